// Keyed archives from outside (the offline hits file, a dynamic store's archive form): whatever
// the bytes, reading them neither crashes nor runs away, what decodes can be archived again and
// reads back the same, and the three readers of the library agree with each other:
// - QVKeyedUnarchiver itself (every root key the library reads);
// - unarchivedArrayFromData_forKey, as the offline hits are restored: each element on its own;
// - QVDynamicStore::initWithData, which always gives a store that keeps its invariants.
#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/data/QVDynamicStore.h>
#include <qvcore/util/QVUtils.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

namespace {

// Equal, except for what a value cannot equal itself (NaN).
bool same(const QVValue& a, const QVValue& b) {
  return a == b || a.dump(-1, ' ', false, QVValue::error_handler_t::replace) ==
                       b.dump(-1, ' ', false, QVValue::error_handler_t::replace);
}

void roundTrip(const QVValue& value) {
  QVKeyedArchiver archiver;
  if (!archiver.encodeObject_forKey(value, "root")) std::abort();  // decoded values always fit
  std::optional<QVValue> back = QVKeyedUnarchiver(archiver.encodedData()).decodeObjectForKey("root");
  if (!back || !same(*back, value)) std::abort();
}

void offlineHits(std::string_view bytes, const QVKeyedUnarchiver& unarchiver) {
  auto restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(bytes, "offlineHits");
  if (restored.isArchive != unarchiver.valid()) std::abort();
  std::size_t dropped = 0;
  std::optional<QVValue> direct = unarchiver.decodeArrayForKey("offlineHits", &dropped);
  if (direct.has_value() != restored.array.has_value()) std::abort();
  if (!restored.array) return;
  if (!restored.array->is_array() || !same(*direct, *restored.array) || dropped != restored.dropped) std::abort();

  // What was restored is saved again whole and restores to the same records.
  const auto& records = restored.array->get_ref<const QVValue::array_t&>();
  auto saved = QVKeyedArchiver::archivedDataWithArray_forKey(records, "offlineHits");
  if (!saved.data || saved.skipped != 0) std::abort();
  auto again = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(*saved.data, "offlineHits");
  if (!again.isArchive || !again.array || again.dropped != 0 || !same(*again.array, *restored.array)) std::abort();
}

void checkStore(const QVDynamicStore& store) {
  const QVDynamicStore::Map map = store.dynamicStore();
  const QVDynamicStore::Keys keys = store.orderedKeys();
  if (keys.size() != map.size()) std::abort();
  std::set<std::string> seen;
  for (const auto& key : keys) {
    if (!seen.insert(key).second || !map.count(key)) std::abort();
  }
}

void dynamicStore(std::string_view bytes) {
  std::unique_ptr<QVDynamicStore> store = QVDynamicStore::initWithData(bytes);
  if (!store) std::abort();
  checkStore(*store);
  (void)store->debugDescription();
  const std::string archived = store->archivedData();
  if (archived.empty()) std::abort();  // whatever was read can be written
  std::unique_ptr<QVDynamicStore> back = QVDynamicStore::initWithData(archived);
  if (!back) std::abort();
  checkStore(*back);
  if (back->orderedKeys() != store->orderedKeys()) std::abort();
  const auto map = store->dynamicStore();
  const auto backMap = back->dynamicStore();
  for (const auto& [key, value] : map) {
    auto it = backMap.find(key);
    if (it == backMap.end() || !same(it->second, value)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  QVKeyedUnarchiver unarchiver(bytes);
  offlineHits(bytes, unarchiver);
  dynamicStore(bytes);
  if (!unarchiver.valid()) return 0;
  for (const char* key : {"root", "offlineHits", "dynamicStore", "orderedKeys"}) {
    (void)unarchiver.containsValueForKey(key);
    if (std::optional<QVValue> value = unarchiver.decodeObjectForKey(key)) {
      roundTrip(*value);
      (void)QVUtils::jsonDictionaryToString(*value);
    }
    std::size_t dropped = 0;
    if (std::optional<QVValue> array = unarchiver.decodeArrayForKey(key, &dropped)) roundTrip(*array);
  }
  if (auto root = unarchiver.unarchiverForObjectForKey("root")) (void)root->decodeObjectForKey("dynamicStore");
  return 0;
}
