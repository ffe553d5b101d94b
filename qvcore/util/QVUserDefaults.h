#pragma once
// The persistent settings as the core uses them: each save is on permanent storage when the call
// returns, and is read back in this and later launches. Safe from any thread and process.
// Any key is a key, the empty one included. A text is kept byte for byte, also when it is not
// valid UTF-8. A save that cannot be made leaves a line in the system log; nothing throws.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <optional>
#include <string_view>

class QV_EXPORT QVUserDefaults : public QVObject {
 public:
  // Stores `value` under `key`; an absent value removes the key.
  static void saveInfoToUserDefaults_forLabel(const std::optional<QVValue>& value, std::string_view key);
  // The value stored under `key`, or absent.
  static std::optional<QVValue> retrieveInfoFromUserDefaults(std::string_view key);
};
