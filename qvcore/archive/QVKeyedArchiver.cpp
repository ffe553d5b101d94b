#include <qvcore/archive/QVKeyedArchiver.h>

#include <qvcore/core/QVUtf8.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

// The archive is kept as the list of its "$objects" (an object's UID is its position) and
// turned into a binary property list only by encodedData. The writer below knows the few shapes
// a keyed archive has, so it numbers every property-list object in advance and writes each once,
// in order: linear in the size of the archive. (libplist's general writer grows faster than the
// number of objects: 14 ms for 5,000 small dictionaries, 350 ms for 40,000; on 2,000 request
// records it alone took longer than building and writing them here.)

namespace {

// True when `value` nests no more than `limit` containers; stops looking once past it.
bool nestsWithin(const QVValue& value, std::size_t limit) {
  if (!value.is_structured()) return true;
  if (limit == 0) return false;
  for (const auto& child : value) {
    if (!nestsWithin(child, limit - 1)) return false;
  }
  return true;
}

// What a property-list string carries through every reader unchanged: strict UTF-8 without NUL
// (libplist, for one, ends a string at a NUL).
bool isPlainPlistText(std::string_view s) { return s.find('\0') == std::string_view::npos && qv::isValidUtf8(s); }

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

enum class Kind : std::uint8_t { Text, Integer, Real, Boolean, Data, Dictionary, Array, BoxedText, Class };

// The classes an archive refers to, with their chains as Foundation writes them.
enum ClassId : std::uint8_t { kDictionaryClass, kArrayClass, kStringClass, kClassCount };

// One entry of "$objects".
struct Object {
  Kind kind = Kind::Text;
  ClassId classId = kDictionaryClass;  // Class: the class it describes
  std::uint32_t count = 0;             // Dictionary: entries; Array: elements
  std::uint64_t scalar = 0;            // Integer: the bits of the int64; Real: the bits of the double;
                                       // Boolean: 0 or 1; Dictionary, Array, BoxedText: the class's UID
  std::size_t refsAt = 0;              // Dictionary: count key UIDs then count value UIDs; Array: count UIDs
  std::string bytes;                   // Text, Data, BoxedText
};

Object scalarObject(Kind kind, std::uint64_t scalar) {
  Object o;
  o.kind = kind;
  o.scalar = scalar;
  return o;
}

// A text, data or boxed text (whose class is `cls`).
Object bytesObject(Kind kind, std::string bytes, std::uint64_t cls = 0) {
  Object o;
  o.kind = kind;
  o.scalar = cls;
  o.bytes = std::move(bytes);
  return o;
}

// A dictionary or an array of `count` entries whose UIDs start at `refsAt`.
Object containerObject(Kind kind, std::size_t count, std::uint64_t cls, std::size_t refsAt) {
  Object o;
  o.kind = kind;
  o.count = static_cast<std::uint32_t>(count);
  o.scalar = cls;
  o.refsAt = refsAt;
  return o;
}

// The fixed texts of the layout, each written once.
enum Fixed : std::uint8_t {
  kVersionKey, kArchiverKey, kTopKey, kObjectsKey, kArchiverName, kKeysKey, kObjectsListKey, kClassKey, kBytesKey,
  kClassNameKey, kClassesKey, kNSObject, kNSMutableDictionary, kNSDictionary, kNSMutableArray, kNSArray,
  kNSMutableString, kNSString, kFixedCount
};
constexpr std::array<const char*, kFixedCount> kFixedTexts = {
    "$version", "$archiver", "$top", "$objects", "NSKeyedArchiver", "NS.keys", "NS.objects", "$class", "NS.bytes",
    "$classname", "$classes", "NSObject", "NSMutableDictionary", "NSDictionary", "NSMutableArray", "NSArray",
    "NSMutableString", "NSString"};
// Each class: its name and its superclass, then NSObject.
constexpr std::array<std::array<Fixed, 2>, kClassCount> kClassChains = {{
    {kNSMutableDictionary, kNSDictionary},
    {kNSMutableArray, kNSArray},
    {kNSMutableString, kNSString},
}};

std::size_t bytesFor(std::uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFu) return 4;
  return 8;
}

// Writes the objects of one binary property list in the order of their numbers.
class BinaryWriter {
 public:
  BinaryWriter(std::uint64_t objectCount, std::size_t sizeHint) : refSize_(bytesFor(objectCount > 0 ? objectCount - 1 : 0)) {
    offsets_.reserve(objectCount);
    out_.reserve(sizeHint);
    out_ = "bplist00";
  }

  // Marks the start of the next object.
  void begin() { offsets_.push_back(out_.size()); }

  void integer(std::int64_t v) {
    begin();
    if (v < 0) {
      out_.push_back(static_cast<char>(0x13));
      bigEndian(static_cast<std::uint64_t>(v), 8);
      return;
    }
    const std::size_t n = bytesFor(static_cast<std::uint64_t>(v));
    out_.push_back(static_cast<char>(0x10 | std::countr_zero(n)));
    bigEndian(static_cast<std::uint64_t>(v), n);
  }

  void real(std::uint64_t bits) {
    begin();
    out_.push_back(static_cast<char>(0x23));
    bigEndian(bits, 8);
  }

  void boolean(bool b) {
    begin();
    out_.push_back(static_cast<char>(b ? 0x09 : 0x08));
  }

  void uid(std::uint64_t v) {
    begin();
    const std::size_t n = bytesFor(v);
    out_.push_back(static_cast<char>(0x80 | (n - 1)));
    bigEndian(v, n);
  }

  void data(std::string_view bytes) {
    begin();
    marker(0x4, bytes.size());
    out_.append(bytes);
  }

  // A text that is valid UTF-8: ASCII as it is, anything else in UTF-16 (big-endian).
  void text(std::string_view s) {
    begin();
    if (isAscii(s)) {
      marker(0x5, s.size());
      out_.append(s);
      return;
    }
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = sequenceLength(static_cast<unsigned char>(s[i]));
      units += n == 4 ? 2 : 1;
      i += n;
    }
    marker(0x6, units);
    for (std::size_t i = 0; i < s.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
      const std::size_t n = sequenceLength(p[0]);
      std::uint32_t cp = n == 1 ? p[0] : p[0] & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        bigEndian(0xD800 | (cp >> 10), 2);
        bigEndian(0xDC00 | (cp & 0x3FF), 2);
      } else {
        bigEndian(cp, 2);
      }
      i += n;
    }
  }

  // A container's marker; its references follow through ref().
  void array(std::size_t count) {
    begin();
    marker(0xA, count);
  }
  void dictionary(std::size_t entries) {
    begin();
    marker(0xD, entries);
  }
  void ref(std::uint64_t object) { bigEndian(object, refSize_); }

  // The offset table and the trailer; `top` is the root object.
  std::string finish(std::uint64_t top) {
    const std::uint64_t tableOffset = out_.size();
    const std::size_t offsetSize = bytesFor(tableOffset);
    for (std::uint64_t offset : offsets_) bigEndian(offset, offsetSize);
    out_.append(6, '\0');
    out_.push_back(static_cast<char>(offsetSize));
    out_.push_back(static_cast<char>(refSize_));
    bigEndian(offsets_.size(), 8);
    bigEndian(top, 8);
    bigEndian(tableOffset, 8);
    return std::move(out_);
  }

  std::size_t written() const { return offsets_.size(); }

 private:
  static std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
  }

  void bigEndian(std::uint64_t v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }

  // The type nibble and the count: in the marker below 15, else as an integer object after it.
  void marker(unsigned type, std::uint64_t count) {
    if (count < 15) {
      out_.push_back(static_cast<char>((type << 4) | count));
      return;
    }
    out_.push_back(static_cast<char>((type << 4) | 0x0F));
    const std::size_t n = bytesFor(count);
    out_.push_back(static_cast<char>(0x10 | std::countr_zero(n)));
    bigEndian(count, n);
  }

  std::size_t refSize_;
  std::vector<std::uint64_t> offsets_;
  std::string out_;
};

}  // namespace

struct QVKeyedArchiver::Impl {
  std::vector<Object> objects;        // "$objects"; objects[0] is the "$null" text
  std::vector<std::uint64_t> refs;    // the UID lists of dictionaries and arrays
  std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> sharedTexts;
  std::array<std::optional<std::uint64_t>, kClassCount> classes;
  std::map<std::string, std::uint64_t, std::less<>> top;

  Impl() { objects.push_back(bytesObject(Kind::Text, "$null")); }

  // Where the archive stood before an encoding, to go back to if it fails half-way.
  struct Mark {
    std::size_t objects, refs;
  };
  Mark mark() const { return {objects.size(), refs.size()}; }

  void rollBack(const Mark& m) {
    objects.resize(m.objects);
    refs.resize(m.refs);
    std::erase_if(sharedTexts, [&](const auto& entry) { return entry.second >= m.objects; });
    for (auto& cls : classes) {
      if (cls && *cls >= m.objects) cls.reset();
    }
  }

  std::uint64_t append(Object object) {
    objects.push_back(std::move(object));
    return objects.size() - 1;
  }

  std::uint64_t classObject(ClassId id) {
    if (!classes[id]) {
      Object cls = scalarObject(Kind::Class, 0);
      cls.classId = id;
      classes[id] = append(std::move(cls));
    }
    return *classes[id];
  }

  std::uint64_t encodeText(const std::string& text) {
    const bool shared = text.size() <= kMaxSharedText;
    if (shared) {
      if (auto it = sharedTexts.find(std::string_view(text)); it != sharedTexts.end()) return it->second;
    }
    std::uint64_t uid;
    if (isPlainPlistText(text)) {
      uid = append(bytesObject(Kind::Text, text));
    } else {
      const std::uint64_t cls = classObject(kStringClass);
      uid = append(bytesObject(Kind::BoxedText, text, cls));
    }
    if (shared) sharedTexts.emplace(text, uid);
    return uid;
  }

  // The UID of `value`, appending what it needs. Nesting was checked before, so the recursion is
  // bounded by kMaxDepth.
  std::uint64_t encode(const QVValue& value) {
    switch (value.type()) {
      case QVValue::value_t::null:
      case QVValue::value_t::discarded:
        return 0;
      case QVValue::value_t::string:
        return encodeText(value.get_ref<const std::string&>());
      case QVValue::value_t::boolean:
        return append(scalarObject(Kind::Boolean, value.get<bool>() ? 1 : 0));
      case QVValue::value_t::number_integer:
        return append(scalarObject(Kind::Integer, static_cast<std::uint64_t>(value.get<std::int64_t>())));
      case QVValue::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return append(scalarObject(Kind::Integer, u));
        return append(scalarObject(Kind::Real, std::bit_cast<std::uint64_t>(static_cast<double>(u))));
      }
      case QVValue::value_t::number_float:
        return append(scalarObject(Kind::Real, std::bit_cast<std::uint64_t>(value.get<double>())));
      case QVValue::value_t::binary: {
        const auto& bytes = value.get_binary();
        return append(bytesObject(Kind::Data, std::string(bytes.begin(), bytes.end())));
      }
      case QVValue::value_t::object: {
        const auto& map = value.get_ref<const QVValue::object_t&>();
        // The UID slots are taken first, so that the children's own lists come after them.
        const std::size_t at = refs.size();
        refs.resize(at + 2 * map.size());
        std::size_t i = 0;
        for (const auto& [key, child] : map) {
          const std::uint64_t keyUid = encodeText(key);
          const std::uint64_t valueUid = encode(child);
          refs[at + i] = keyUid;
          refs[at + map.size() + i] = valueUid;
          ++i;
        }
        const std::uint64_t cls = classObject(kDictionaryClass);
        return append(containerObject(Kind::Dictionary, map.size(), cls, at));
      }
      case QVValue::value_t::array: {
        const auto& list = value.get_ref<const QVValue::array_t&>();
        const std::size_t at = refs.size();
        refs.resize(at + list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
          const std::uint64_t uid = encode(list[i]);
          refs[at + i] = uid;
        }
        const std::uint64_t cls = classObject(kArrayClass);
        return append(containerObject(Kind::Array, list.size(), cls, at));
      }
    }
    return 0;
  }

  // Encodes `value` whole or not at all.
  std::optional<std::uint64_t> tryEncode(const QVValue& value, std::size_t depthLimit) {
    if (!nestsWithin(value, depthLimit)) return std::nullopt;
    if (value.is_structured() && value.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const Mark before = mark();
    try {
      return encode(value);
    } catch (...) {
      // Out of memory: nothing of the value stays behind.
      rollBack(before);
      return std::nullopt;
    }
  }

  std::string write() const;

 private:
  struct Layout;
  void writeHead(BinaryWriter& w, const Layout& l) const;
  void writeUidList(BinaryWriter& w, const Layout& l, std::size_t at, std::uint32_t count) const;
  void writeEntry(BinaryWriter& w, const Layout& l, std::size_t k) const;
};

// Numbering of the property-list objects:
//   0                      the root dictionary
//   1 .. kFixedCount       the fixed texts
//   then                   the version number, the "$top" dictionary, the "$objects" array,
//                          one text per root key, one UID object per entry of "$objects",
//   then, per entry        its own object and the lists it needs (a dictionary: its key and
//                          value lists; an array: its list; a boxed text: its bytes; a class: its
//                          chain)
struct QVKeyedArchiver::Impl::Layout {
  static constexpr std::uint64_t kFixedBase = 1;
  static constexpr std::uint64_t kVersionObject = kFixedBase + kFixedCount;
  static constexpr std::uint64_t kTopObject = kVersionObject + 1;
  static constexpr std::uint64_t kObjectsObject = kTopObject + 1;
  static constexpr std::uint64_t kTopKeysBase = kObjectsObject + 1;
  std::uint64_t uidBase = 0;
  std::vector<std::uint64_t> first;  // per entry of "$objects": the number of its own object
  std::uint64_t count = 0;           // property-list objects in all
  std::size_t sizeHint = 0;          // a guess at the archive's bytes

  static std::uint64_t fixed(Fixed f) { return kFixedBase + f; }

  // The objects an entry needs beside its own.
  static std::uint64_t extras(const Object& o) {
    switch (o.kind) {
      case Kind::Dictionary: return 2;
      case Kind::Array:
      case Kind::BoxedText:
      case Kind::Class: return 1;
      default: return 0;
    }
  }

  explicit Layout(const Impl& archive) : uidBase(kTopKeysBase + archive.top.size()), first(archive.objects.size()) {
    count = uidBase + archive.objects.size();
    sizeHint = 64 + 16 * archive.objects.size() + 8 * archive.refs.size();
    for (std::size_t k = 0; k < archive.objects.size(); ++k) {
      first[k] = count;
      count += 1 + extras(archive.objects[k]);
      sizeHint += 2 * archive.objects[k].bytes.size();
    }
  }
};

// The root dictionary and everything numbered before the entries' own objects.
void QVKeyedArchiver::Impl::writeHead(BinaryWriter& w, const Layout& l) const {
  w.dictionary(4);
  for (Fixed key : {kVersionKey, kArchiverKey, kTopKey, kObjectsKey}) w.ref(Layout::fixed(key));
  w.ref(Layout::kVersionObject);
  w.ref(Layout::fixed(kArchiverName));
  w.ref(Layout::kTopObject);
  w.ref(Layout::kObjectsObject);
  for (const char* text : kFixedTexts) w.text(text);
  w.integer(100000);
  w.dictionary(top.size());
  for (std::uint64_t i = 0; i < top.size(); ++i) w.ref(Layout::kTopKeysBase + i);
  for (const auto& entry : top) w.ref(l.uidBase + entry.second);
  w.array(objects.size());
  for (std::uint64_t k = 0; k < objects.size(); ++k) w.ref(l.first[k]);
  for (const auto& entry : top) w.text(entry.first);
  for (std::uint64_t k = 0; k < objects.size(); ++k) w.uid(k);
}

// A list of `count` UIDs of "$objects" entries, from refs[at].
void QVKeyedArchiver::Impl::writeUidList(BinaryWriter& w, const Layout& l, std::size_t at, std::uint32_t count) const {
  w.array(count);
  for (std::uint32_t i = 0; i < count; ++i) w.ref(l.uidBase + refs[at + i]);
}

// Entry k of "$objects": its own object, then the ones it needs.
void QVKeyedArchiver::Impl::writeEntry(BinaryWriter& w, const Layout& l, std::size_t k) const {
  const Object& o = objects[k];
  const std::uint64_t own = l.first[k];
  switch (o.kind) {
    case Kind::Text:
      w.text(o.bytes);
      break;
    case Kind::Integer:
      w.integer(static_cast<std::int64_t>(o.scalar));
      break;
    case Kind::Real:
      w.real(o.scalar);
      break;
    case Kind::Boolean:
      w.boolean(o.scalar != 0);
      break;
    case Kind::Data:
      w.data(o.bytes);
      break;
    case Kind::Dictionary:
      w.dictionary(3);
      w.ref(Layout::fixed(kKeysKey));
      w.ref(Layout::fixed(kObjectsListKey));
      w.ref(Layout::fixed(kClassKey));
      w.ref(own + 1);
      w.ref(own + 2);
      w.ref(l.uidBase + o.scalar);
      writeUidList(w, l, o.refsAt, o.count);
      writeUidList(w, l, o.refsAt + o.count, o.count);
      break;
    case Kind::Array:
      w.dictionary(2);
      w.ref(Layout::fixed(kObjectsListKey));
      w.ref(Layout::fixed(kClassKey));
      w.ref(own + 1);
      w.ref(l.uidBase + o.scalar);
      writeUidList(w, l, o.refsAt, o.count);
      break;
    case Kind::BoxedText:
      w.dictionary(2);
      w.ref(Layout::fixed(kBytesKey));
      w.ref(Layout::fixed(kClassKey));
      w.ref(own + 1);
      w.ref(l.uidBase + o.scalar);
      w.data(o.bytes);
      break;
    case Kind::Class: {
      const auto& chain = kClassChains[o.classId];
      w.dictionary(2);
      w.ref(Layout::fixed(kClassNameKey));
      w.ref(Layout::fixed(kClassesKey));
      w.ref(Layout::fixed(chain[0]));
      w.ref(own + 1);
      w.array(3);
      w.ref(Layout::fixed(chain[0]));
      w.ref(Layout::fixed(chain[1]));
      w.ref(Layout::fixed(kNSObject));
      break;
    }
  }
}

std::string QVKeyedArchiver::Impl::write() const {
  const Layout layout(*this);
  BinaryWriter w(layout.count, layout.sizeHint);
  writeHead(w, layout);
  for (std::size_t k = 0; k < objects.size(); ++k) writeEntry(w, layout, k);
  return w.finish(0);
}

QVKeyedArchiver::QVKeyedArchiver() : impl_(std::make_unique<Impl>()) {}

QVKeyedArchiver::~QVKeyedArchiver() = default;

namespace {

bool isAcceptableKey(std::string_view key) { return isPlainPlistText(key); }

}  // namespace

bool QVKeyedArchiver::encodeObject_forKey(const QVValue& value, std::string_view key) {
  if (!isAcceptableKey(key)) return false;
  std::optional<std::uint64_t> uid = impl_->tryEncode(value, kMaxDepth);
  if (!uid) return false;
  try {
    impl_->top.insert_or_assign(std::string(key), *uid);
  } catch (...) {
    return false;  // the objects stay unreferenced; the archive reads as before
  }
  return true;
}

std::optional<std::size_t> QVKeyedArchiver::encodeArray_forKey(const std::vector<QVValue>& elements, std::string_view key) {
  if (!isAcceptableKey(key)) return std::nullopt;
  if (elements.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::size_t skipped = 0;
  const Impl::Mark before = impl_->mark();
  try {
    std::vector<std::uint64_t> uids;
    uids.reserve(elements.size());
    for (const QVValue& element : elements) {
      // Inside the array, one level of the depth is the array's own.
      if (std::optional<std::uint64_t> uid = impl_->tryEncode(element, kMaxDepth - 1)) {
        uids.push_back(*uid);
      } else {
        ++skipped;
      }
    }
    const std::size_t at = impl_->refs.size();
    impl_->refs.insert(impl_->refs.end(), uids.begin(), uids.end());
    const std::uint64_t cls = impl_->classObject(kArrayClass);
    const std::uint64_t uid = impl_->append(containerObject(Kind::Array, uids.size(), cls, at));
    impl_->top.insert_or_assign(std::string(key), uid);
  } catch (...) {
    impl_->rollBack(before);
    return std::nullopt;
  }
  return skipped;
}

std::string QVKeyedArchiver::encodedData() const {
  try {
    return impl_->write();
  } catch (...) {
    return std::string();
  }
}

QVKeyedArchiver::ArchivedArray QVKeyedArchiver::archivedDataWithArray_forKey(const std::vector<QVValue>& elements,
                                                                              std::string_view key) {
  ArchivedArray result;
  try {
    QVKeyedArchiver archiver;
    std::optional<std::size_t> skipped = archiver.encodeArray_forKey(elements, key);
    if (!skipped) return result;
    result.skipped = *skipped;
    std::string data = archiver.encodedData();
    if (!data.empty()) result.data = std::move(data);
  } catch (...) {
    // No memory for even an empty archiver: no data.
  }
  return result;
}
