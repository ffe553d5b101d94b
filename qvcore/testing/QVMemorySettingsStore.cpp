#include <qvcore/testing/QVMemorySettingsStore.h>

#include <qvcore/platform/internal/QVSettingsValue.h>

std::optional<QVValue> QVMemorySettingsStore::value(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

bool QVMemorySettingsStore::setValue(std::string_view key, const std::optional<QVValue>& value) {
  // Refuses what the SQLite store refuses, so that code tested against this store behaves the same.
  if (value && !qv::detail::acceptSettingsValue(key, *value, nullptr)) return false;
  std::lock_guard lock(mutex_);
  if (!value) {
    auto found = values_.find(key);
    if (found != values_.end()) values_.erase(found);
    return true;
  }
  values_.insert_or_assign(std::string(key), *value);
  return true;
}
