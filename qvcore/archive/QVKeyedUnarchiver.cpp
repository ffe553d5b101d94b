#include <qvcore/archive/QVKeyedUnarchiver.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// The archive is read in place from its bytes: every property-list object is found through the
// offset table and checked against the bounds of the object area before any of it is read, and
// each keyed object is decoded straight into the value it stands for. Nothing is copied per
// reference, so shared objects cost nothing until they are decoded, and each decoding pays from
// a budget in (estimated) bytes of the result. The recursion follows the keyed objects only and
// stops at kMaxDepth; a keyed object met again while it is being decoded is a cycle.

namespace {

// Inlined: it is the innermost step of every object and reference look-up.
[[gnu::always_inline]] inline std::uint64_t readBE(const unsigned char* p, std::size_t n) {
  // Offsets and references are 1, 2 or 4 bytes wide in nearly every archive: those widths are
  // read with one load each instead of a loop over the bytes.
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return (std::uint64_t{p[0]} << 8) | p[1];
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
      return v;
    }
    case 8: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
      return v;
    }
    default: {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
      return v;
    }
  }
}

// A binary property list ("bplist00"), read in place.
class BinaryPlist {
 public:
  struct Object {
    unsigned type = 0;  // the marker's high nibble
    unsigned info = 0;  // its low nibble
    std::uint64_t count = 0;  // bytes of a scalar; elements, bytes, UTF-16 units or entries of a sized object
    const unsigned char* data = nullptr;  // the payload, or the first reference of a container
  };

  bool open(std::string_view bytes) {
    data_ = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint64_t size = bytes.size();
    if (size < 8 + 1 + 32 || std::memcmp(data_, "bplist00", 8) != 0) return false;
    const unsigned char* trailer = data_ + size - 32;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    count_ = readBE(trailer + 8, 8);
    top_ = readBE(trailer + 16, 8);
    const std::uint64_t tableOffset = readBE(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (count_ == 0 || top_ >= count_) return false;
    const std::uint64_t tableEnd = size - 32;
    if (tableOffset < 9 || tableOffset > tableEnd || count_ > (tableEnd - tableOffset) / offsetSize_) return false;
    objectsEnd_ = tableOffset;
    table_ = data_ + tableOffset;
    return true;
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t top() const { return top_; }

  // The object numbered `index`, or false when it is out of range or does not fit the file.
  bool object(std::uint64_t index, Object& o) const {
    if (index >= count_) return false;
    const std::uint64_t offset = readBE(table_ + index * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= objectsEnd_) return false;
    const unsigned char* p = data_ + offset;
    const unsigned char* end = data_ + objectsEnd_;
    o.type = *p >> 4;
    o.info = *p & 0x0F;
    ++p;
    std::uint64_t unit;  // bytes per counted element of a sized object
    switch (o.type) {
      case 0x0:  // only false and true are values here (not null or fill)
        if (o.info != 0x8 && o.info != 0x9) return false;
        o.count = 0;
        o.data = p;
        return true;
      case 0x1:  // integer of 1, 2, 4, 8 or 16 bytes
        if (o.info > 4) return false;
        return fixed(o, p, end, std::uint64_t{1} << o.info);
      case 0x2:  // real of 4 or 8 bytes
        if (o.info != 2 && o.info != 3) return false;
        return fixed(o, p, end, std::uint64_t{1} << o.info);
      case 0x8:  // UID of 1 to 8 bytes
        if (o.info > 7) return false;
        return fixed(o, p, end, o.info + 1);
      case 0x4:  // data
      case 0x5:  // ASCII text
        unit = 1;
        break;
      case 0x6:  // UTF-16 text
        unit = 2;
        break;
      case 0xA:  // array
        unit = refSize_;
        break;
      case 0xD:  // dictionary: the key references, then the value references
        unit = 2 * refSize_;
        break;
      default:  // dates, sets and the rest are no values of a keyed archive
        return false;
    }
    std::uint64_t count = o.info;
    if (o.info == 0x0F) {
      if (p >= end || (*p >> 4) != 0x1 || (*p & 0x0F) > 3) return false;
      const std::size_t width = std::size_t{1} << (*p & 0x0F);
      ++p;
      if (static_cast<std::uint64_t>(end - p) < width) return false;
      count = readBE(p, width);
      p += width;
    }
    if (count > static_cast<std::uint64_t>(end - p) / unit) return false;
    o.count = count;
    o.data = p;
    return true;
  }

  // The i-th reference of a container (a dictionary's values start at its entry count).
  std::uint64_t ref(const Object& container, std::uint64_t i) const { return readBE(container.data + i * refSize_, refSize_); }

 private:
  static bool fixed(Object& o, const unsigned char* p, const unsigned char* end, std::uint64_t bytes) {
    if (static_cast<std::uint64_t>(end - p) < bytes) return false;
    o.count = bytes;
    o.data = p;
    return true;
  }

  const unsigned char* data_ = nullptr;
  const unsigned char* table_ = nullptr;
  std::uint64_t count_ = 0, top_ = 0, objectsEnd_ = 0;
  unsigned offsetSize_ = 0, refSize_ = 0;
};

// A text object as UTF-8: ASCII (7-bit only) or UTF-16 (big-endian, surrogates paired).
bool readText(const BinaryPlist::Object& o, std::string& out) {
  if (o.type == 0x5) {
    // An OR over the bytes, eight at a time, rather than a test per byte.
    std::uint64_t bits = 0;
    std::uint64_t i = 0;
    for (; i + 8 <= o.count; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, o.data + i, 8);
      bits |= word;
    }
    for (; i < o.count; ++i) bits |= o.data[i];
    if (bits & 0x8080808080808080u) return false;
    out.assign(reinterpret_cast<const char*>(o.data), o.count);
    return true;
  }
  if (o.type != 0x6) return false;
  out.clear();
  out.reserve(o.count);
  for (std::uint64_t i = 0; i < o.count; ++i) {
    std::uint32_t cp = (std::uint32_t{o.data[2 * i]} << 8) | o.data[2 * i + 1];
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= o.count) return false;
      const std::uint32_t low = (std::uint32_t{o.data[2 * i + 2]} << 8) | o.data[2 * i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

// Estimated bytes of a decoded value, by what it allocates (a text's heap object and buffer
// beyond the short-string size, a dictionary's node per entry, an array's slots).
constexpr std::uint64_t kValueSlot = 16;
constexpr std::uint64_t kTextCost = 32;
constexpr std::uint64_t kBinaryCost = 40;
constexpr std::uint64_t kDictionaryCost = 48;
constexpr std::uint64_t kEntryCost = 80;
constexpr std::uint64_t kArrayCost = 24;
constexpr std::uint64_t heapBytes(std::uint64_t length) { return length > 15 ? length + 1 : 0; }

// The entry names of keyed objects that decoding looks at.
enum KeyName : std::uint8_t { kUnknownKey, kKeysKey, kObjectsKey, kClassKey, kStringKey, kBytesKey, kClassNameKey, kOtherKey };
// The classes decoding knows.
enum ClassKind : std::uint8_t { kUnknownClass, kDictionaryClass, kArrayClass, kStringClass, kDataClass, kNullClass, kBadClass };

constexpr std::uint64_t kNone = ~std::uint64_t{0};

}  // namespace

struct QVKeyedUnarchiver::Impl {
  std::string copy;        // the bytes, when the archive keeps its own
  std::string_view bytes;  // what is read: `copy`, or the caller's bytes for a decoding in one call
  BinaryPlist plist;
  BinaryPlist::Object objects;  // "$objects": entry k is the object of UID k
  BinaryPlist::Object top;      // "$top"
  bool valid = false;

  enum class Storage { copy, borrow };

  // A borrowing archive reads `input` in place: its caller keeps the bytes alive and unchanged
  // while the archive is in use.
  Impl(std::string_view input, Storage storage) {
    if (storage == Storage::copy) {
      copy.assign(input);
      bytes = copy;
    } else {
      bytes = input;
    }
    if (!plist.open(bytes)) return;
    BinaryPlist::Object root;
    if (!plist.object(plist.top(), root) || root.type != 0xD) return;
    std::uint64_t archiver = entry(root, "$archiver"), topIndex = entry(root, "$top"), objectsIndex = entry(root, "$objects");
    BinaryPlist::Object name;
    std::string text;
    if (archiver == kNone || !plist.object(archiver, name) || !readText(name, text) || text != "NSKeyedArchiver") return;
    if (topIndex == kNone || !plist.object(topIndex, top) || top.type != 0xD) return;
    if (objectsIndex == kNone || !plist.object(objectsIndex, objects) || objects.type != 0xA || objects.count == 0) return;
    valid = true;
  }

  // The value of the dictionary entry whose key is the text `key`, or kNone.
  std::uint64_t entry(const BinaryPlist::Object& dictionary, std::string_view key) const {
    BinaryPlist::Object k;
    std::string text;
    for (std::uint64_t i = 0; i < dictionary.count; ++i) {
      if (plist.object(plist.ref(dictionary, i), k) && readText(k, text) && text == key) {
        return plist.ref(dictionary, dictionary.count + i);
      }
    }
    return kNone;
  }

  // The UID object under the root key, or kNone.
  std::uint64_t topEntry(std::string_view key) const { return valid ? entry(top, key) : kNone; }
};

// One decoding: its caches and its budget. Per call, so that the unarchiver stays unchanged.
class QVKeyedUnarchiver::Decoder {
 public:
  explicit Decoder(const Impl& archive)
      : a_(archive),
        plist_(archive.plist),
        keyNames_(archive.plist.count(), kUnknownKey),
        classes_(archive.objects.count, kUnknownClass),
        open_(archive.objects.count, 0) {
    const std::uint64_t budget =
        QVKeyedUnarchiver::kBudgetFloor + QVKeyedUnarchiver::kBudgetPerInputByte * archive.bytes.size();
    memory_ = budget;
    // Memory given back by a dropped element may be spent again, but the work never: decoding
    // the same expensive element over and over stays bounded.
    work_ = 4 * budget;
  }

  // The array under the root key `key`, element by element (see decodeArrayForKey).
  static std::optional<QVValue> arrayForKey(const Impl& archive, std::string_view key, std::size_t* dropped) {
    if (dropped) *dropped = 0;
    const std::uint64_t entry = archive.topEntry(key);
    if (entry == kNone) return std::nullopt;
    try {
      Decoder decoder(archive);
      BinaryPlist::Object o;
      if (!archive.plist.object(entry, o) || o.type != 0x8) return std::nullopt;
      const std::uint64_t uid = readBE(o.data, o.count);
      if (uid == 0 || uid >= archive.objects.count) return std::nullopt;
      QVValue out;
      std::size_t count = 0;
      if (!decoder.decodeArrayElements(uid, out, count)) return std::nullopt;
      if (dropped) *dropped = count;
      return out;
    } catch (...) {
      return std::nullopt;
    }
  }

  // The value of the UID object numbered `index`.
  bool decodeReference(std::uint64_t index, std::size_t depth, QVValue& out) {
    if (const CachedText* cached = cachedText(index)) {
      if (!spend(cached->cost)) return false;
      out = cached->text;
      return true;
    }
    std::uint64_t uid;
    if (!readUid(index, uid)) return false;
    if (uid == 0) {  // "$null"
      out = nullptr;
      return true;
    }
    BinaryPlist::Object o;
    if (!plist_.object(plist_.ref(a_.objects, uid), o)) return false;
    if (o.type == 0x5 || o.type == 0x6) {
      std::string text;
      if (!readPlainText(index, o, text)) return false;
      out = std::move(text);
      return true;
    }
    return decode(uid, o, depth, out);
  }

  bool spend(std::uint64_t bytes) {
    if (bytes > memory_ || bytes > work_) return false;
    memory_ -= bytes;
    work_ -= bytes;
    return true;
  }

  // The array of UID `uid`, element by element.
  bool decodeArrayElements(std::uint64_t uid, QVValue& out, std::size_t& dropped) {
    BinaryPlist::Object list;
    if (!keyedList(uid, kArrayClass, list)) return false;
    if (!spend(kArrayCost + kValueSlot * list.count)) return false;
    out = QVValue::array();
    auto& elements = out.get_ref<QVValue::array_t&>();
    elements.reserve(list.count);
    open_[uid] = 1;
    for (std::uint64_t i = 0; i < list.count; ++i) {
      const std::uint64_t before = memory_;
      bool decoded = false;
      try {
        QVValue element;
        decoded = decodeReference(plist_.ref(list, i), 1, element);
        if (decoded) elements.push_back(std::move(element));
      } catch (const std::bad_alloc&) {
        // Out of memory half-way through the element: the containers it left open are closed.
        std::fill(open_.begin(), open_.end(), 0);
        open_[uid] = 1;
      }
      if (!decoded) {
        memory_ = before;  // what the element took is freed with it
        ++dropped;
      }
    }
    open_[uid] = 0;
    return true;
  }

 private:
  struct Entries {
    std::uint64_t keys = kNone, objects = kNone, cls = kNone, string = kNone, bytes = kNone, className = kNone;
  };

  bool readUid(std::uint64_t index, std::uint64_t& uid) const {
    BinaryPlist::Object o;
    if (!plist_.object(index, o) || o.type != 0x8) return false;
    uid = readBE(o.data, o.count);
    return uid < a_.objects.count;
  }

  KeyName keyName(std::uint64_t index) {
    if (index >= keyNames_.size()) return kOtherKey;
    std::uint8_t& name = keyNames_[index];
    if (name == kUnknownKey) {
      name = kOtherKey;
      BinaryPlist::Object o;
      if (plist_.object(index, o) && o.type == 0x5) {
        const std::string_view text(reinterpret_cast<const char*>(o.data), o.count);
        if (text == "NS.keys") name = kKeysKey;
        else if (text == "NS.objects") name = kObjectsKey;
        else if (text == "$class") name = kClassKey;
        else if (text == "NS.string") name = kStringKey;
        else if (text == "NS.bytes") name = kBytesKey;
        else if (text == "$classname") name = kClassNameKey;
      }
    }
    return static_cast<KeyName>(name);
  }

  // The entries of a keyed object that decoding looks at; the first of each name counts.
  Entries entries(const BinaryPlist::Object& dictionary) {
    Entries e;
    for (std::uint64_t i = 0; i < dictionary.count; ++i) {
      std::uint64_t* slot = nullptr;
      switch (keyName(plist_.ref(dictionary, i))) {
        case kKeysKey: slot = &e.keys; break;
        case kObjectsKey: slot = &e.objects; break;
        case kClassKey: slot = &e.cls; break;
        case kStringKey: slot = &e.string; break;
        case kBytesKey: slot = &e.bytes; break;
        case kClassNameKey: slot = &e.className; break;
        default: break;
      }
      if (slot && *slot == kNone) *slot = plist_.ref(dictionary, dictionary.count + i);
    }
    return e;
  }

  // What the class behind the UID object numbered `index` is.
  ClassKind classOf(std::uint64_t index) {
    std::uint64_t uid;
    if (!readUid(index, uid)) return kBadClass;
    std::uint8_t& kind = classes_[uid];
    if (kind == kUnknownClass) {
      kind = kBadClass;
      BinaryPlist::Object cls, name;
      std::string text;
      if (plist_.object(plist_.ref(a_.objects, uid), cls) && cls.type == 0xD) {
        const std::uint64_t nameIndex = entries(cls).className;
        if (nameIndex != kNone && plist_.object(nameIndex, name) && readText(name, text)) {
          if (text == "NSDictionary" || text == "NSMutableDictionary") kind = kDictionaryClass;
          else if (text == "NSArray" || text == "NSMutableArray") kind = kArrayClass;
          else if (text == "NSString" || text == "NSMutableString") kind = kStringClass;
          else if (text == "NSData" || text == "NSMutableData") kind = kDataClass;
          else if (text == "NSNull") kind = kNullClass;
        }
      }
    }
    return static_cast<ClassKind>(kind);
  }

  // The reference list of the keyed array of UID `uid`.
  bool keyedList(std::uint64_t uid, ClassKind expected, BinaryPlist::Object& list) {
    BinaryPlist::Object o;
    if (!plist_.object(plist_.ref(a_.objects, uid), o) || o.type != 0xD) return false;
    const Entries e = entries(o);
    return e.cls != kNone && classOf(e.cls) == expected && e.objects != kNone && plist_.object(e.objects, list) &&
           list.type == 0xA;
  }

  // The value of the UID `uid` (not "$null"), whose object is `o`.
  bool decode(std::uint64_t uid, const BinaryPlist::Object& o, std::size_t depth, QVValue& out) {
    switch (o.type) {
      case 0x0:
        out = o.info == 0x9;
        return true;
      case 0x1:
        return readInteger(o, out);
      case 0x2:
        if (o.count == 4) {
          out = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(readBE(o.data, 4))));
        } else {
          out = std::bit_cast<double>(readBE(o.data, 8));
        }
        return true;
      case 0x4:
        return readData(o, out);
      case 0x5:
      case 0x6:
        return readTextValue(o, out);
      case 0xD:
        return decodeObject(uid, o, depth, out);
      default:
        return false;  // bare UIDs and arrays are not values of a keyed archive
    }
  }

  static bool readInteger(const BinaryPlist::Object& o, QVValue& out) {
    if (o.count < 8) {  // 1, 2 and 4 bytes are unsigned
      out = static_cast<std::int64_t>(readBE(o.data, o.count));
    } else if (o.count == 8) {  // 8 bytes are signed
      out = static_cast<std::int64_t>(readBE(o.data, 8));
    } else {  // 16 bytes: an unsigned 64-bit number in the low half
      if (readBE(o.data, 8) != 0) return false;
      const std::uint64_t u = readBE(o.data + 8, 8);
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<std::int64_t>(u);
      } else {
        out = u;
      }
    }
    return true;
  }

  bool readData(const BinaryPlist::Object& o, QVValue& out) {
    if (!spend(kBinaryCost + o.count)) return false;
    out = QVValue::binary(std::vector<std::uint8_t>(o.data, o.data + o.count));
    return true;
  }

  bool readTextValue(const BinaryPlist::Object& o, QVValue& out) {
    // A UTF-16 unit takes up to three bytes in UTF-8.
    if (!spend(kTextCost + heapBytes(o.type == 0x6 ? 3 * o.count : o.count))) return false;
    std::string text;
    if (!readText(o, text)) return false;
    out = std::move(text);
    return true;
  }

  bool decodeObject(std::uint64_t uid, const BinaryPlist::Object& object, std::size_t depth, QVValue& out) {
    const Entries e = entries(object);
    if (e.cls == kNone) return false;
    switch (classOf(e.cls)) {
      case kDictionaryClass:
      case kArrayClass: {
        if (depth >= QVKeyedUnarchiver::kMaxDepth || open_[uid]) return false;  // too deep, or a cycle
        open_[uid] = 1;
        const bool ok = classOf(e.cls) == kDictionaryClass ? decodeDictionary(e, depth, out) : decodeArray(e, depth, out);
        open_[uid] = 0;
        return ok;
      }
      case kStringClass: {
        BinaryPlist::Object text;
        if (e.string != kNone) return plist_.object(e.string, text) && readTextValue(text, out);
        if (e.bytes == kNone || !plist_.object(e.bytes, text) || text.type != 0x4) return false;
        if (!spend(kTextCost + heapBytes(text.count))) return false;
        out = std::string(reinterpret_cast<const char*>(text.data), text.count);  // the bytes as they are
        return true;
      }
      case kDataClass: {
        BinaryPlist::Object data;
        return e.bytes != kNone && plist_.object(e.bytes, data) && data.type == 0x4 && readData(data, out);
      }
      case kNullClass:
        out = nullptr;
        return true;
      default:
        return false;
    }
  }

  bool decodeDictionary(const Entries& e, std::size_t depth, QVValue& out) {
    BinaryPlist::Object keys, values;
    if (e.keys == kNone || e.objects == kNone || !plist_.object(e.keys, keys) || keys.type != 0xA ||
        !plist_.object(e.objects, values) || values.type != 0xA || keys.count != values.count) {
      return false;
    }
    if (!spend(kDictionaryCost)) return false;
    out = QVValue::object();
    auto& map = out.get_ref<QVValue::object_t&>();
    std::string name;
    for (std::uint64_t i = 0; i < keys.count; ++i) {
      if (!decodeKey(plist_.ref(keys, i), depth + 1, name)) return false;
      if (!spend(kEntryCost + heapBytes(name.size()))) return false;
      // The archiver writes the keys in order, so each usually goes at the end without a
      // search; a key met twice keeps its last value.
      auto slot = map.empty() || map.rbegin()->first < name ? map.emplace_hint(map.end(), std::move(name), nullptr)
                                                            : map.insert_or_assign(std::move(name), nullptr).first;
      if (!decodeReference(plist_.ref(values, i), depth + 1, slot->second)) return false;
    }
    return true;
  }

  // A dictionary key: the text of the UID object numbered `index`, read straight into `name`
  // when it is a plain text (it nearly always is), at the same cost to the budget as a value.
  bool decodeKey(std::uint64_t index, std::size_t depth, std::string& name) {
    if (const CachedText* cached = cachedText(index)) {
      if (!spend(cached->cost)) return false;
      name = cached->text;
      return true;
    }
    std::uint64_t uid;
    if (!readUid(index, uid)) return false;
    BinaryPlist::Object o;
    if (uid == 0 || !plist_.object(plist_.ref(a_.objects, uid), o)) return false;
    if (o.type == 0x5 || o.type == 0x6) return readPlainText(index, o, name);
    QVValue key;
    if (!decode(uid, o, depth, key) || !key.is_string()) return false;
    name = std::move(key.get_ref<std::string&>());
    return true;
  }

  // A text object (ASCII or UTF-16) that the UID object numbered `index` refers to, paid for
  // like any decoded text, and remembered when it is short.
  bool readPlainText(std::uint64_t index, const BinaryPlist::Object& o, std::string& text) {
    // A UTF-16 unit takes up to three bytes in UTF-8.
    const std::uint64_t cost = kTextCost + heapBytes(o.type == 0x6 ? 3 * o.count : o.count);
    if (!spend(cost) || !readText(o, text)) return false;
    if (text.size() <= kMaxCachedText) {
      CachedText& slot = texts_[index % texts_.size()];
      slot.index = kNone;  // a copy that runs out of memory leaves the slot empty, not wrong
      slot.text = text;
      slot.cost = cost;
      slot.index = index;
    }
    return true;
  }

  // Texts met lately, by the number of the UID object that refers to them: the records of an
  // archive refer to the same few keys, and often the same values, over and over. A small table
  // of fixed size, whatever the archive; a text is taken from it at the price it was first paid.
  struct CachedText {
    std::uint64_t index = kNone;
    std::uint64_t cost = 0;
    std::string text;
  };
  static constexpr std::size_t kMaxCachedText = 64;

  const CachedText* cachedText(std::uint64_t index) const {
    const CachedText& slot = texts_[index % texts_.size()];
    return slot.index == index ? &slot : nullptr;
  }

  bool decodeArray(const Entries& e, std::size_t depth, QVValue& out) {
    BinaryPlist::Object list;
    if (e.objects == kNone || !plist_.object(e.objects, list) || list.type != 0xA) return false;
    if (!spend(kArrayCost + kValueSlot * list.count)) return false;
    out = QVValue::array();
    auto& elements = out.get_ref<QVValue::array_t&>();
    elements.reserve(list.count);
    for (std::uint64_t i = 0; i < list.count; ++i) {
      if (!decodeReference(plist_.ref(list, i), depth + 1, elements.emplace_back())) return false;
    }
    return true;
  }

  const Impl& a_;
  const BinaryPlist& plist_;
  std::vector<std::uint8_t> keyNames_;  // per property-list object
  std::vector<std::uint8_t> classes_;   // per UID
  std::vector<std::uint8_t> open_;      // per UID: a container being decoded
  std::array<CachedText, 64> texts_;
  std::uint64_t memory_ = 0, work_ = 0;
};

QVKeyedUnarchiver::QVKeyedUnarchiver(std::string_view bytes) {
  try {
    impl_ = std::make_unique<const Impl>(bytes, Impl::Storage::copy);
  } catch (...) {
    // No memory for a copy of the bytes: an unarchiver that is not valid.
  }
}

QVKeyedUnarchiver::~QVKeyedUnarchiver() = default;

bool QVKeyedUnarchiver::valid() const { return impl_ && impl_->valid; }

std::unique_ptr<QVKeyedUnarchiver> QVKeyedUnarchiver::unarchiverForObjectForKey(std::string_view key) const {
  if (!valid()) return nullptr;
  try {
    const std::uint64_t index = impl_->topEntry(key);
    BinaryPlist::Object uid;
    if (index == kNone || !impl_->plist.object(index, uid) || uid.type != 0x8) return nullptr;
    const std::uint64_t number = readBE(uid.data, uid.count);
    if (number >= impl_->objects.count) return nullptr;
    auto nested = std::make_unique<Impl>(impl_->bytes, Impl::Storage::copy);
    BinaryPlist::Object object;
    if (!nested->valid || !nested->plist.object(nested->plist.ref(nested->objects, number), object) ||
        object.type != 0xD) {
      return nullptr;
    }
    // Its entries are reached the way the archive's own root keys are: through "$top".
    nested->top = object;
    std::unique_ptr<QVKeyedUnarchiver> unarchiver(new QVKeyedUnarchiver());
    unarchiver->impl_ = std::move(nested);
    return unarchiver;
  } catch (...) {
    return nullptr;  // no memory for the copy of the bytes
  }
}

bool QVKeyedUnarchiver::containsValueForKey(std::string_view key) const {
  return impl_ && impl_->topEntry(key) != kNone;
}

std::optional<QVValue> QVKeyedUnarchiver::decodeObjectForKey(std::string_view key) const {
  if (!impl_) return std::nullopt;
  const std::uint64_t entry = impl_->topEntry(key);
  if (entry == kNone) return std::nullopt;
  try {
    Decoder decoder(*impl_);
    QVValue out;
    if (!decoder.spend(kValueSlot) || !decoder.decodeReference(entry, 0, out)) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;  // out of memory within the budget: the entry reads as absent
  }
}

std::optional<QVValue> QVKeyedUnarchiver::decodeArrayForKey(std::string_view key, std::size_t* dropped) const {
  if (dropped) *dropped = 0;
  if (!impl_) return std::nullopt;
  return Decoder::arrayForKey(*impl_, key, dropped);
}

QVKeyedUnarchiver::UnarchivedArray QVKeyedUnarchiver::unarchivedArrayFromData_forKey(std::string_view bytes,
                                                                                     std::string_view key) {
  UnarchivedArray result;
  try {
    // Decoded in one call: the archive reads the caller's bytes in place rather than a copy.
    const Impl archive(bytes, Impl::Storage::borrow);
    result.isArchive = archive.valid;
    if (result.isArchive) result.array = Decoder::arrayForKey(archive, key, &result.dropped);
  } catch (...) {
    // Out of memory before any element was decoded: what a missing entry reads as.
  }
  return result;
}
