#pragma once
// The sending end of a participant of the event bus. Owned by its owner; `parent` points back
// without owning it. Posting is synchronous: send() returns after every receiver has run.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/IQVEventSenderDelegate.h>
#include <qvcore/core/QVNotificationCenter.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class QV_EXPORT QVEventSender : public QVObject {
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
  // send() reads the center through a plain atomic pointer, so posts from several threads share
  // no lock; every center ever set is retained for the sender's lifetime so that pointer stays
  // valid (the default center lives for the whole process and needs no reference).
  std::atomic<QVNotificationCenter*> center_{nullptr};
  mutable std::mutex mutex_;  // guards retained_
  std::vector<std::shared_ptr<QVNotificationCenter>> retained_;
};
