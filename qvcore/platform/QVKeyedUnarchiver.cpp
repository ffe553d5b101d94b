/*
 * Reads a keyed archive back into values in two stages. The constructor first checks the raw
 * binary plist without libplist, then parses it and keeps pointers to "$objects" and "$top" only
 * if the layout fits; otherwise lookups find nothing. A lookup takes the UID stored under a root
 * key, and a fresh Decoder follows UIDs through "$objects", rebuilding containers by recursion.
 * Both stages limit nesting and expanded size, because the first sees a UID as a plain scalar and
 * cannot notice loops or sharing made of UIDs.
 */
#include <qvcore/platform/QVKeyedUnarchiver.h>

#include <plist/plist.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The property-list reader copies an object once for every reference to it and walks nested
// containers by recursion, so a hostile file could exhaust memory or the stack inside it. The
// binary structure is therefore checked first: references in range, no cycles, bounded nesting
// and a bounded size once every reference is expanded. A keyed archive nests only a few levels
// (the root, "$objects", an object, its key or value list), far below these limits.
class BinaryPlistCheck {
 public:
  static constexpr std::size_t kMaxNesting = 64;

  explicit BinaryPlistCheck(std::string_view bytes) : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  // Reads the 32-byte trailer at the end: the offset and reference widths, the object count, the
  // top object's index and the start of the offset table. All of it comes from the file, so these
  // fields are range-checked before walk uses them to form pointers.
  bool acceptable() {
    if (size_ < 8 + 32 || std::memcmp(data_, "bplist00", 8) != 0) return false;
    const unsigned char* trailer = data_ + size_ - 32;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    std::uint64_t count = readBE(trailer + 8, 8);
    std::uint64_t topObject = readBE(trailer + 16, 8);
    std::uint64_t tableOffset = readBE(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (count == 0 || count > size_ || topObject >= count) return false;
    // The tests run in this order so that the last subtraction cannot wrap. With 200 bytes and a
    // table at 150, 18 bytes remain before the trailer: nine 2-byte offsets fit, ten do not.
    if (tableOffset < 8 || tableOffset > size_ - 32 || count * offsetSize_ > size_ - 32 - tableOffset) return false;
    objectsEnd_ = tableOffset;
    count_ = count;
    table_ = data_ + tableOffset;
    // Expanded size allowed: generous for honest files, where only scalars are shared.
    budget_ = 64 * static_cast<std::uint64_t>(size_) + (1u << 20);
    return walk(topObject);
  }

 private:
  struct Object {
    bool ok = false;
    bool container = false;
    std::uint64_t refs = 0;        // number of references that follow
    const unsigned char* refsAt = nullptr;
    std::uint64_t payload = 0;     // bytes a scalar expands to
  };

  // Big-endian, as binary plists store numbers: the bytes 01 2C give 300. `n` may be at most 8, or
  // leading bytes would be shifted out.
  static std::uint64_t readBE(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }

  // `index` must be below count_; acceptable checks this for the top object and walk for the
  // children.
  std::uint64_t offsetOf(std::uint64_t index) const { return readBE(table_ + index * offsetSize_, offsetSize_); }
  std::uint64_t refAt(const unsigned char* at, std::uint64_t i) const { return readBE(at + i * refSize_, refSize_); }

  // Reads the object's marker and, for containers and sized scalars, its count.
  Object inspect(std::uint64_t index) const {
    Object o;
    std::uint64_t offset = offsetOf(index);
    if (offset < 8 || offset >= objectsEnd_) return o;
    const unsigned char* p = data_ + offset;
    const unsigned char* end = data_ + objectsEnd_;
    unsigned type = *p >> 4, info = *p & 0x0F;
    ++p;
    std::uint64_t n = info;
    // For these types the low four bits of the marker are a count, and 15 means that the count
    // follows as an integer object. The bytes 5F 10 14 start a text of 20 characters: 10 announces
    // a one-byte integer, 14 is its value.
    bool sized = type == 0x4 || type == 0x5 || type == 0x6 || type == 0x7 || type >= 0xA;
    if (sized && info == 0x0F) {
      if (p >= end || (*p >> 4) != 0x1 || (*p & 0x0F) > 3) return o;
      std::size_t width = std::size_t{1} << (*p & 0x0F);
      ++p;
      if (static_cast<std::size_t>(end - p) < width) return o;
      n = readBE(p, width);
      p += width;
    }
    // Bounding the count by the input size first keeps the products below, at most 2 * n * 8, from
    // wrapping.
    if (n > size_) return o;
    if (type == 0xA || type == 0xB || type == 0xC || type == 0xD) {
      // A dictionary lists its keys and then its values, so three entries make six references.
      std::uint64_t refs = type == 0xD ? 2 * n : n;
      if (refs * refSize_ > static_cast<std::uint64_t>(end - p)) return o;
      o.container = true;
      o.refs = refs;
      o.refsAt = p;
    } else {
      std::uint64_t bytes = 0;
      if (type == 0x1 || type == 0x2) {
        if (info > 4) return o;
        bytes = std::uint64_t{1} << info;
      } else if (type == 0x3) {
        bytes = 8;
      } else if (type == 0x8) {
        bytes = info + 1;
      } else if (type == 0x6) {
        bytes = 2 * n;
      } else if (sized) {
        bytes = n;
      }
      if (bytes > static_cast<std::uint64_t>(end - p)) return o;
      // Texts may grow up to three bytes per UTF-16 unit when converted to UTF-8.
      o.payload = (type == 0x5 || type == 0x6 || type == 0x7) ? 3 * n : (type == 0x4 ? n : 8);
    }
    o.ok = true;
    return o;
  }

  // Depth-first, without recursion: the nesting of the file is what is under test.
  bool walk(std::uint64_t top) {
    // kOpen marks the containers on the stack, the ancestors of the object being looked at, so
    // meeting one again is a cycle. kDone objects have a final height and cost, which later
    // references reuse without walking them again.
    enum : unsigned char { kUnseen, kOpen, kDone };
    std::vector<unsigned char> state(count_, kUnseen);
    // Container levels from the object down: 0 for a scalar, 1 for a container without containers
    // in it.
    std::vector<std::uint32_t> height(count_, 0);
    // Size with the references expanded: a scalar costs 1 plus its payload, a container 1 plus the
    // cost of its children, counted once per reference.
    std::vector<std::uint64_t> cost(count_, 0);
    struct Frame {
      std::uint64_t index;
      Object object;
      std::uint64_t next = 0;
      std::uint32_t height = 0;
      std::uint64_t cost = 1;
    };
    std::vector<Frame> stack;

    auto open = [&](std::uint64_t index) -> bool {
      Object o = inspect(index);
      if (!o.ok) return false;
      if (!o.container) {
        state[index] = kDone;
        height[index] = 0;
        cost[index] = 1 + o.payload;
        return cost[index] <= budget_;
      }
      if (stack.size() >= kMaxNesting) return false;
      state[index] = kOpen;
      stack.push_back(Frame{index, o});
      return true;
    };

    if (!open(top)) return false;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.object.refs) {
        state[f.index] = kDone;
        height[f.index] = f.height + 1;
        cost[f.index] = f.cost;
        std::uint64_t index = f.index;
        stack.pop_back();
        if (!stack.empty()) {
          Frame& parent = stack.back();
          parent.height = std::max(parent.height, height[index]);
          parent.cost += cost[index];
          // Both terms are within the budget before the addition, so the sum is tested long before
          // it could wrap.
          if (parent.cost > budget_) return false;
        }
        continue;
      }
      // `next` advances before the child is opened, because a push may move the frames and leave
      // `f` dangling.
      std::uint64_t child = refAt(f.object.refsAt, f.next++);
      if (child >= count_) return false;
      if (state[child] == kOpen) return false;  // a cycle
      if (state[child] == kDone) {
        // A shared container can pass at its first place and be too deep at another: with 60
        // containers open, a finished child of height 5 would reach 65.
        if (stack.size() + height[child] > kMaxNesting) return false;
        f.height = std::max(f.height, height[child]);
        f.cost += cost[child];
        if (f.cost > budget_) return false;
        continue;
      }
      std::size_t depthBefore = stack.size();
      if (!open(child)) return false;
      if (stack.size() == depthBefore) {  // a scalar, finished at once
        Frame& same = stack.back();
        same.cost += cost[child];
        if (same.cost > budget_) return false;
      }
    }
    return true;
  }

  const unsigned char* data_;
  std::size_t size_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  std::uint64_t count_ = 0, objectsEnd_ = 0, budget_ = 0;
  const unsigned char* table_ = nullptr;
};

bool isUid(plist_t node) { return node && plist_get_node_type(node) == PLIST_UID; }

bool stringEquals(plist_t node, const char* text) {
  return node && plist_get_node_type(node) == PLIST_STRING && plist_string_val_compare(node, text) == 0;
}

// Decoding of one root entry. `budget` bounds the size of the result: shared references in a
// small archive must not expand into an enormous value.
class Decoder {
 public:
  // One decoder serves one lookup, so the budget starts afresh for each root entry.
  Decoder(plist_t objects, std::size_t inputSize)
      : objects_(objects), count_(plist_array_get_size(objects)), budget_(64 * static_cast<std::uint64_t>(inputSize) + (1u << 20)) {}

  std::optional<QVValue> decodeReference(plist_t ref, std::size_t depth) {
    if (!isUid(ref)) return std::nullopt;
    std::uint64_t uid = 0;
    plist_get_uid_val(ref, &uid);
    return decode(uid, depth);
  }

 private:
  // Charged before a text or data block is copied, so an oversized one is refused without
  // allocating it; nothing is subtracted when the amount does not fit.
  bool spend(std::uint64_t amount) {
    if (amount > budget_) return false;
    budget_ -= amount;
    return true;
  }

  // Follows "$class" to the class description in "$objects" and reads its "$classname"; the
  // "$classes" chain is not consulted. A broken step gives std::nullopt.
  std::optional<std::string> className(plist_t object) const {
    plist_t ref = plist_dict_get_item(object, "$class");
    if (!isUid(ref)) return std::nullopt;
    std::uint64_t uid = 0;
    plist_get_uid_val(ref, &uid);
    if (uid >= count_) return std::nullopt;
    plist_t cls = plist_array_get_item(objects_, static_cast<std::uint32_t>(uid));
    if (!cls || plist_get_node_type(cls) != PLIST_DICT) return std::nullopt;
    plist_t name = plist_dict_get_item(cls, "$classname");
    if (!name || plist_get_node_type(name) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(name, &length);
    if (!text) return std::nullopt;
    return std::string(text, length);
  }

  std::optional<QVValue> decode(std::uint64_t uid, std::size_t depth) {
    // count_ comes from a 32-bit array size, so once this test has passed the cast to 32 bits
    // below loses nothing.
    if (uid >= count_) return std::nullopt;
    // Even null and empty containers cost 1, so a flood of references to tiny objects runs out of
    // budget too.
    if (!spend(1)) return std::nullopt;
    if (uid == 0) return QVValue(nullptr);  // "$null"
    plist_t node = plist_array_get_item(objects_, static_cast<std::uint32_t>(uid));
    if (!node) return std::nullopt;
    switch (plist_get_node_type(node)) {
      case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (!text || !spend(length)) return std::nullopt;
        return QVValue(std::string(text, length));
      }
      case PLIST_BOOLEAN:
        return QVValue(plist_bool_val_is_true(node) != 0);
      case PLIST_UINT: {
        // Both writers put a 64-bit integer in its signed form.
        std::uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVValue(static_cast<std::int64_t>(v));
      }
      case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVValue(d);
      }
      case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        if (!spend(length)) return std::nullopt;
        const auto* b = reinterpret_cast<const std::uint8_t*>(bytes);
        return QVValue::binary(std::vector<std::uint8_t>(b, b + (bytes ? length : 0)));
      }
      case PLIST_DICT:
        return decodeObject(node, depth);
      default:
        return std::nullopt;  // dates, bare UIDs and arrays are not values of a keyed archive here
    }
  }

  // The reference list under `key`, or null when it is missing or not an array.
  static plist_t refList(plist_t object, const char* key) {
    plist_t list = plist_dict_get_item(object, key);
    return list && plist_get_node_type(list) == PLIST_ARRAY ? list : nullptr;
  }

  std::optional<QVValue> decodeObject(plist_t object, std::size_t depth) {
    // A class not named below fails the whole lookup, because containers pass a child's
    // std::nullopt upwards.
    std::optional<std::string> cls = className(object);
    if (!cls) return std::nullopt;
    if (*cls == "NSDictionary" || *cls == "NSMutableDictionary") {
      // UIDs can form a loop, such as an array listing its own UID, that the structure check
      // cannot see; this limit ends it.
      if (depth >= QVKeyedUnarchiver::kMaxDepth) return std::nullopt;
      plist_t keys = refList(object, "NS.keys");
      plist_t values = refList(object, "NS.objects");
      if (!keys || !values || plist_array_get_size(keys) != plist_array_get_size(values)) return std::nullopt;
      QVValue out = QVValue::object();
      std::uint32_t n = plist_array_get_size(keys);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::optional<QVValue> key = decodeReference(plist_array_get_item(keys, i), depth + 1);
        if (!key || !key->is_string()) return std::nullopt;
        std::optional<QVValue> value = decodeReference(plist_array_get_item(values, i), depth + 1);
        if (!value) return std::nullopt;
        // A repeated key overwrites: the later value stays.
        out[key->get_ref<const std::string&>()] = std::move(*value);
      }
      return out;
    }
    if (*cls == "NSArray" || *cls == "NSMutableArray") {
      if (depth >= QVKeyedUnarchiver::kMaxDepth) return std::nullopt;
      plist_t values = refList(object, "NS.objects");
      if (!values) return std::nullopt;
      QVValue out = QVValue::array();
      std::uint32_t n = plist_array_get_size(values);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::optional<QVValue> value = decodeReference(plist_array_get_item(values, i), depth + 1);
        if (!value) return std::nullopt;
        out.push_back(std::move(*value));
      }
      return out;
    }
    if (*cls == "NSString" || *cls == "NSMutableString") {
      // Two forms: a text under "NS.string", or raw bytes under "NS.bytes", which QVKeyedArchiver
      // writes for texts a plist string cannot carry. The bytes are taken as they are, without a
      // UTF-8 check.
      plist_t text = plist_dict_get_item(object, "NS.string");
      if (text && plist_get_node_type(text) == PLIST_STRING) {
        std::uint64_t length = 0;
        const char* p = plist_get_string_ptr(text, &length);
        if (!p || !spend(length)) return std::nullopt;
        return QVValue(std::string(p, length));
      }
      plist_t bytes = plist_dict_get_item(object, "NS.bytes");
      if (bytes && plist_get_node_type(bytes) == PLIST_DATA) {
        std::uint64_t length = 0;
        const char* p = plist_get_data_ptr(bytes, &length);
        if (!spend(length)) return std::nullopt;
        return QVValue(p ? std::string(p, length) : std::string());
      }
      return std::nullopt;
    }
    if (*cls == "NSData" || *cls == "NSMutableData") {
      plist_t bytes = plist_dict_get_item(object, "NS.bytes");
      if (!bytes || plist_get_node_type(bytes) != PLIST_DATA) return std::nullopt;
      std::uint64_t length = 0;
      const char* p = plist_get_data_ptr(bytes, &length);
      if (!spend(length)) return std::nullopt;
      const auto* b = reinterpret_cast<const std::uint8_t*>(p);
      return QVValue::binary(std::vector<std::uint8_t>(b, b + (p ? length : 0)));
    }
    if (*cls == "NSNull") return QVValue(nullptr);
    return std::nullopt;
  }

  plist_t objects_;
  std::uint64_t count_;
  std::uint64_t budget_;
};

}  // namespace

QVKeyedUnarchiver::QVKeyedUnarchiver(std::string_view bytes) : inputSize_(bytes.size()) {
  // plist_from_bin takes a 32-bit length, so the cast below would truncate a longer one.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return;
  try {
    if (!BinaryPlistCheck(bytes).acceptable()) return;
  } catch (...) {
    return;  // no memory for the check: treat the bytes as unreadable
  }
  plist_t root = nullptr;
  plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root) return;
  // Stored before the layout checks, so the destructor frees the tree even when the archive turns
  // out invalid.
  root_ = root;
  if (plist_get_node_type(root) != PLIST_DICT) return;
  if (!stringEquals(plist_dict_get_item(root, "$archiver"), "NSKeyedArchiver")) return;
  plist_t objects = plist_dict_get_item(root, "$objects");
  plist_t top = plist_dict_get_item(root, "$top");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || plist_array_get_size(objects) == 0) return;
  if (!top || plist_get_node_type(top) != PLIST_DICT) return;
  // Set together and last: both point into root_'s tree and are not freed separately, and a
  // non-null top_ means that the checks have passed.
  objects_ = objects;
  top_ = top;
}

QVKeyedUnarchiver::~QVKeyedUnarchiver() {
  if (root_) plist_free(static_cast<plist_t>(root_));
}

bool QVKeyedUnarchiver::valid() const { return top_ != nullptr; }

bool QVKeyedUnarchiver::containsValueForKey(std::string_view key) const {
  if (!top_ || key.find('\0') != std::string_view::npos) return false;
  return plist_dict_get_item(static_cast<plist_t>(top_), std::string(key).c_str()) != nullptr;
}

std::optional<QVValue> QVKeyedUnarchiver::decodeObjectForKey(std::string_view key) const {
  // plist_dict_get_item takes a C string, so a key with a NUL would be cut and could match a
  // shorter one.
  if (!top_ || key.find('\0') != std::string_view::npos) return std::nullopt;
  plist_t ref = plist_dict_get_item(static_cast<plist_t>(top_), std::string(key).c_str());
  if (!ref) return std::nullopt;
  try {
    Decoder decoder(static_cast<plist_t>(objects_), inputSize_);
    // An entry archived as null returns a null value, which differs from the std::nullopt of an
    // absent or undecodable one.
    return decoder.decodeReference(ref, 0);
  } catch (...) {
    // Allocation failure on a huge but admissible archive: the entry reads as absent.
    return std::nullopt;
  }
}
