#pragma once
// The receiving end of a participant of the event bus. Owned by its owner; `parent` points back
// without owning it and receives every event through onNotificationReceived().
//
// Any component may call listen() on any listener. Registrations stay on the center they were
// made on: after setNotificationCenter(), stopListening() acts on the new center only, while
// events posted on the old one under earlier names still arrive. Destroying the listener ends
// its registrations on every center, and it is never called again afterwards, also when it is
// destroyed on one thread while an event is being delivered to it on another (the destructor
// waits for that delivery; it does not wait for one under way on its own thread).
#include <qvcore/core/QVExport.h>
#include <qvcore/core/IQVEventListenerDelegate.h>
#include <qvcore/core/QVNotificationCenter.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class QV_EXPORT QVEventListener : public QVObject {
 public:
  // On the process's default notification center, with no registrations.
  QVEventListener();
  ~QVEventListener() override;

  // Registers for events named exactly `name`, on the current center. Each call adds one.
  void listen(std::string_view name);
  // Hands the event to the parent's onNotificationReceived(); without a parent, nothing happens.
  void onNotification(const QVNotification& notification);
  // Removes every registration of this listener from its current center.
  void stopListening();

  IQVEventListenerDelegate* parent() const { return parent_.load(std::memory_order_acquire); }
  void setParent(IQVEventListenerDelegate* parent) { parent_.store(parent, std::memory_order_release); }
  std::shared_ptr<QVNotificationCenter> notificationCenter() const;
  // Changes where later registrations and removals are made.
  void setNotificationCenter(std::shared_ptr<QVNotificationCenter> center);

 private:
  std::atomic<IQVEventListenerDelegate*> parent_{nullptr};
  // Where listen() and stopListening() go, read without a lock. Every center this listener was
  // set to stays referenced until the listener goes (current_, retired_), so the pointer stays
  // valid; the default center lives for the whole process and takes no reference, so making a
  // listener touches no count shared by every thread.
  std::atomic<QVNotificationCenter*> center_;
  mutable std::mutex mutex_;  // guards current_ and retired_
  std::shared_ptr<QVNotificationCenter> current_;
  std::vector<std::shared_ptr<QVNotificationCenter>> retired_;
  QVObservation observation_;  // last: destroyed first, so no call arrives while others go
};
