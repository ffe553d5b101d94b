/*
 * Builds a keyed archive as a libplist tree: encoding a value flattens it into entries of one
 * "$objects" array, in which containers refer to their children by UID, and "$top" maps a root key
 * to the UID of its value. A UID is a position in that array, so entries are only ever appended,
 * children before the container that lists them. Texts and class descriptions are remembered
 * across calls and shared. encodedData serialises a copy of the tree, so encoding can continue
 * afterwards.
 */
#include <qvcore/platform/QVKeyedArchiver.h>

#include <qvcore/core/QVUtf8.h>

#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct PlistFree {
  void operator()(void* node) const {
    if (node) plist_free(static_cast<plist_t>(node));
  }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// What a property-list string carries through libplist unchanged: strict UTF-8 without NUL.
bool isPlainPlistText(const std::string& s) {
  return s.find('\0') == std::string::npos && qv::isValidUtf8(s);
}

// True when `value` nests no more than `limit` containers; stops looking once past it.
bool nestsWithin(const QVValue& value, std::size_t limit) {
  // Recursion here is bounded by `limit` itself. Empty containers count too: with a limit of 1,
  // [1, 2] passes and [[]] does not.
  if (!value.is_structured()) return true;
  if (limit == 0) return false;
  for (const auto& child : value) {
    if (!nestsWithin(child, limit - 1)) return false;
  }
  return true;
}

plist_t uidArray(const std::vector<std::uint64_t>& uids) {
  plist_t array = plist_new_array();
  for (auto uid : uids) plist_array_append_item(array, plist_new_uid(uid));
  return array;
}

}  // namespace

struct QVKeyedArchiver::Impl {
  PlistPtr objects{plist_new_array()};
  PlistPtr top{plist_new_dict()};
  // Equals the number of entries in `objects`, hence the UID the next append gives out.
  std::uint64_t count = 0;
  std::unordered_map<std::string, std::uint64_t> texts;
  std::optional<std::uint64_t> dictionaryClass, arrayClass, stringClass;

  // Null must be the first entry: encode answers 0 for null, and readers take UID 0 as "$null".
  Impl() { append(plist_new_string("$null")); }

  std::uint64_t append(plist_t node) {
    plist_array_append_item(objects.get(), node);
    return count++;
  }

  std::uint64_t classObject(std::optional<std::uint64_t>& cached, std::initializer_list<const char*> chain) {
    // `chain` runs from the class itself to its root ancestor, and its first name doubles as
    // "$classname". It matters on the first call only; later ones reuse the cached UID.
    if (cached) return *cached;
    plist_t cls = plist_new_dict();
    plist_dict_set_item(cls, "$classname", plist_new_string(*chain.begin()));
    plist_t classes = plist_new_array();
    for (const char* name : chain) plist_array_append_item(classes, plist_new_string(name));
    plist_dict_set_item(cls, "$classes", classes);
    cached = append(cls);
    return *cached;
  }

  std::uint64_t encodeText(const std::string& text) {
    // Dictionary keys and text values share this table, so {"a": "a"} stores one string and refers
    // to it twice.
    if (auto it = texts.find(text); it != texts.end()) return it->second;
    std::uint64_t uid;
    if (isPlainPlistText(text)) {
      uid = append(plist_new_string(text.c_str()));
    } else {
      std::uint64_t cls = classObject(stringClass, {"NSMutableString", "NSString", "NSObject"});
      plist_t object = plist_new_dict();
      plist_dict_set_item(object, "NS.bytes", plist_new_data(text.data(), text.size()));
      plist_dict_set_item(object, "$class", plist_new_uid(cls));
      uid = append(object);
    }
    texts.emplace(text, uid);
    return uid;
  }

  std::uint64_t encode(const QVValue& value) {
    switch (value.type()) {
      case QVValue::value_t::null:
      case QVValue::value_t::discarded:
        return 0;
      case QVValue::value_t::string:
        return encodeText(value.get_ref<const std::string&>());
      case QVValue::value_t::boolean:
        return append(plist_new_bool(value.get<bool>() ? 1 : 0));
      case QVValue::value_t::number_integer:
        // libplist writes a 64-bit integer as the signed 8-byte form, as Foundation does.
        return append(plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>())));
      case QVValue::value_t::number_unsigned: {
        auto u = value.get<std::uint64_t>();
        // 2^64 - 1, for example, becomes the real 18446744073709551616, because a double has 53
        // bits of precision.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return append(plist_new_uint(u));
        return append(plist_new_real(static_cast<double>(u)));
      }
      case QVValue::value_t::number_float:
        return append(plist_new_real(value.get<double>()));
      case QVValue::value_t::binary: {
        const auto& bytes = value.get_binary();
        return append(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      }
      case QVValue::value_t::object: {
        std::vector<std::uint64_t> keys, values;
        keys.reserve(value.size());
        values.reserve(value.size());
        // Traced for {"a": 1} in a fresh archiver: the key gets UID 1, the number 2, the class
        // description 3 and the dictionary 4, with "NS.keys" [1] and "NS.objects" [2]. Both lists
        // must stay in step, since the reader pairs them by position.
        for (const auto& [key, child] : value.items()) {
          keys.push_back(encodeText(key));
          values.push_back(encode(child));
        }
        std::uint64_t cls = classObject(dictionaryClass, {"NSMutableDictionary", "NSDictionary", "NSObject"});
        plist_t object = plist_new_dict();
        plist_dict_set_item(object, "NS.keys", uidArray(keys));
        plist_dict_set_item(object, "NS.objects", uidArray(values));
        plist_dict_set_item(object, "$class", plist_new_uid(cls));
        return append(object);
      }
      case QVValue::value_t::array: {
        std::vector<std::uint64_t> values;
        values.reserve(value.size());
        for (const auto& child : value) values.push_back(encode(child));
        std::uint64_t cls = classObject(arrayClass, {"NSMutableArray", "NSArray", "NSObject"});
        plist_t object = plist_new_dict();
        plist_dict_set_item(object, "NS.objects", uidArray(values));
        plist_dict_set_item(object, "$class", plist_new_uid(cls));
        return append(object);
      }
    }
    return 0;
  }
};

QVKeyedArchiver::QVKeyedArchiver() : impl_(std::make_unique<Impl>()) {}

QVKeyedArchiver::~QVKeyedArchiver() = default;

bool QVKeyedArchiver::encodeObject_forKey(const QVValue& value, std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return false;
  // Checked before anything is appended, so a refusal leaves no stray objects behind; it also
  // bounds the recursion in encode.
  if (!nestsWithin(value, kMaxDepth)) return false;
  std::uint64_t uid = impl_->encode(value);
  // Replacing a key changes only its UID in "$top"; the objects of the earlier value stay in
  // "$objects".
  plist_dict_set_item(impl_->top.get(), std::string(key).c_str(), plist_new_uid(uid));
  return true;
}

std::string QVKeyedArchiver::encodedData() const {
  PlistPtr root(plist_new_dict());
  plist_dict_set_item(root.get(), "$version", plist_new_uint(100000));
  plist_dict_set_item(root.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
  // plist_dict_set_item takes over the node it is given, so the members are copied: otherwise
  // freeing `root` would free them too.
  plist_dict_set_item(root.get(), "$top", plist_copy(impl_->top.get()));
  plist_dict_set_item(root.get(), "$objects", plist_copy(impl_->objects.get()));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  if (!bytes) return {};
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  return out;
}
