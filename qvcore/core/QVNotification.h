#pragma once
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// An event on the bus: a name, the posting object (or none) and an optional user-info
// dictionary. Built by the poster and not changed afterwards; receivers get it by reference
// and copy what they keep.
struct QV_EXPORT QVNotification {
  QVNotification() = default;
  // The name may be any text: a published constant (std::string_view), a std::string or a literal.
  QVNotification(std::string eventName, const QVObject* poster = nullptr, std::optional<QVValue> info = std::nullopt)
      : name(std::move(eventName)), object(poster), userInfo(std::move(info)) {}
  QVNotification(std::string_view eventName, const QVObject* poster = nullptr,
                 std::optional<QVValue> info = std::nullopt)
      : name(eventName), object(poster), userInfo(std::move(info)) {}
  QVNotification(const char* eventName, const QVObject* poster = nullptr, std::optional<QVValue> info = std::nullopt)
      : name(eventName), object(poster), userInfo(std::move(info)) {}

  std::string name;
  const QVObject* object = nullptr;
  std::optional<QVValue> userInfo;

  // The user-info value under `key`, or nullptr when there is no user info or no such key.
  const QVValue* userInfoValue(std::string_view key) const;
};
