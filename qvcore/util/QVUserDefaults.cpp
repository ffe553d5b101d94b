#include <qvcore/util/QVUserDefaults.h>

#include <qvcore/platform/QVPlatform.h>

// The store itself guarantees durability, thread and process safety, and reports its failures
// to the system log; this facade only routes to the store in use.

void QVUserDefaults::saveInfoToUserDefaults_forLabel(const std::optional<QVValue>& value, std::string_view key) {
  if (auto settings = QVPlatform::settings()) settings->setValue(key, value);
}

std::optional<QVValue> QVUserDefaults::retrieveInfoFromUserDefaults(std::string_view key) {
  if (auto settings = QVPlatform::settings()) return settings->value(key);
  return std::nullopt;
}
