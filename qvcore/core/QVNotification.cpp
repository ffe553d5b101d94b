/*
 * Looks up a user-info entry in place, without copying it.
 */
#include <qvcore/core/QVNotification.h>

const QVValue* QVNotification::userInfoValue(std::string_view key) const {
  if (!userInfo || !userInfo->is_object()) return nullptr;
  auto it = userInfo->find(key);
  // Points into userInfo, so it must not outlive the notification.
  return it == userInfo->end() ? nullptr : &*it;
}
