#pragma once
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVNotification.h>

#include <memory>

class QVNotificationCenter;

// The role of an owner of a QVEventListener: it receives the events its listener is registered for.
class QV_EXPORT IQVEventListenerDelegate {
 public:
  virtual ~IQVEventListenerDelegate() = default;
  virtual void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) = 0;
  // Called once for every delivery of an event to the owner's listener, in the posting thread.
  virtual void onNotificationReceived(const QVNotification& notification) = 0;
};
