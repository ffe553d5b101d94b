#pragma once
// The sending end of a participant of the event bus. Owned by its owner; `parent` points back
// without owning it. Posting is synchronous: send() returns after every receiver has run.
#include <qvcore/core/IQVEventSenderDelegate.h>
#include <qvcore/core/QVNotificationCenter.h>

#include <atomic>
#include <memory>
#include <mutex>

class QVEventSender : public QVObject {
 public:
  // On the process's default notification center.
  QVEventSender();
  ~QVEventSender() override;

  // Posts `notification` on the current center; always true, received or not.
  bool send(const QVNotification& notification);

  IQVEventSenderDelegate* parent() const { return parent_.load(std::memory_order_acquire); }
  void setParent(IQVEventSenderDelegate* parent) { parent_.store(parent, std::memory_order_release); }
  std::shared_ptr<QVNotificationCenter> notificationCenter() const;
  // Changes where later events are posted.
  void setNotificationCenter(std::shared_ptr<QVNotificationCenter> center);

 private:
  std::atomic<IQVEventSenderDelegate*> parent_{nullptr};
  mutable std::mutex mutex_;  // guards notificationCenter_ (swapped while others post)
  std::shared_ptr<QVNotificationCenter> notificationCenter_;
};
