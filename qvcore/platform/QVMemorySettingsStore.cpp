/*
 * Holds settings in a map in memory, with one mutex serialising reads and writes.
 */
#include <qvcore/platform/QVMemorySettingsStore.h>

std::optional<QVValue> QVMemorySettingsStore::value(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

bool QVMemorySettingsStore::setValue(std::string_view key, const std::optional<QVValue>& value) {
  std::lock_guard lock(mutex_);
  // An absent value erases the key; erasing one that was never stored also returns true.
  if (!value) {
    auto found = values_.find(key);
    if (found != values_.end()) values_.erase(found);
    return true;
  }
  values_.insert_or_assign(std::string(key), *value);
  return true;
}
