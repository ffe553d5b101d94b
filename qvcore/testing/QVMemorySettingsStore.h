#pragma once
// Settings kept in memory only, for tests and for hosts that want no file. Holds to the same
// contract as the SQLite store, except that nothing survives the object.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVSettingsStore.h>

#include <map>
#include <mutex>
#include <string>

class QV_EXPORT QVMemorySettingsStore : public QVSettingsStore {
 public:
  std::optional<QVValue> value(std::string_view key) override;
  bool setValue(std::string_view key, const std::optional<QVValue>& value) override;

 private:
  std::mutex mutex_;
  std::map<std::string, QVValue, std::less<>> values_;
};
