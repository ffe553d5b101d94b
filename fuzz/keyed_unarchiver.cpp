// Keyed archives from outside (the offline hits file, a store's archive form): whatever the
// bytes, reading them neither crashes nor runs away, and what decodes can be archived again and
// reads back the same.
#include <qvcore/platform/QVKeyedArchiver.h>
#include <qvcore/platform/QVKeyedUnarchiver.h>
#include <qvcore/util/QVUtils.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void roundTrip(const QVValue& value) {
  QVKeyedArchiver archiver;
  if (!archiver.encodeObject_forKey(value, "root")) std::abort();  // decoded values always fit
  std::optional<QVValue> back = QVKeyedUnarchiver(archiver.encodedData()).decodeObjectForKey("root");
  // Equal except for what a value cannot equal itself (NaN).
  if (!back || (*back != value && back->dump(-1, ' ', false, QVValue::error_handler_t::replace) !=
                                      value.dump(-1, ' ', false, QVValue::error_handler_t::replace))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  QVKeyedUnarchiver unarchiver(bytes);
  if (!unarchiver.valid()) return 0;
  for (const char* key : {"root", "offlineHits", "dynamicStore"}) {
    (void)unarchiver.containsValueForKey(key);
    if (std::optional<QVValue> value = unarchiver.decodeObjectForKey(key)) {
      roundTrip(*value);
      (void)QVUtils::jsonDictionaryToString(*value);
    }
    std::size_t dropped = 0;
    if (std::optional<QVValue> array = unarchiver.decodeArrayForKey(key, &dropped)) roundTrip(*array);
  }
  return 0;
}
