#pragma once
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <optional>
#include <string>

// An event on the bus: a name, the posting object (or none) and an optional user-info
// dictionary. Built by the poster and not changed afterwards; receivers get it by reference
// and copy what they keep.
struct QV_EXPORT QVNotification {
  std::string name;
  const QVObject* object = nullptr;
  std::optional<QVValue> userInfo;

  // The user-info value under `key`, or nullptr when there is no user info or no such key.
  const QVValue* userInfoValue(std::string_view key) const;
};
