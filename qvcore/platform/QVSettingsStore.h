#pragma once
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVValue.h>

#include <optional>
#include <string_view>

// The persistent key/value settings, shared by the app, the core and the sibling modules.
// Every implementation is safe for concurrent calls from several threads; the SQLite one also
// from several processes using the same file. Keys are compared byte for byte; the empty key is
// a key like any other.
class QV_EXPORT QVSettingsStore {
 public:
  virtual ~QVSettingsStore() = default;
  // The value stored under `key`, or std::nullopt when there is none or the store is unusable.
  virtual std::optional<QVValue> value(std::string_view key) = 0;
  // Stores `value` under `key` (std::nullopt removes the key). Returns true when the change is on
  // permanent storage; false when it could not be made (the failure is in the system log). A
  // value that would not read back equal is refused the same way: a discarded value, a number
  // that is not finite, a binary value, a text inside a container that is not valid UTF-8.
  virtual bool setValue(std::string_view key, const std::optional<QVValue>& value) = 0;
};
