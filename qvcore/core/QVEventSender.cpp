/*
 * Posts events through a raw center pointer that send() loads without the mutex, while the other
 * two methods lock it to add or look up the owning references.
 */
#include <qvcore/core/QVEventSender.h>

#include <qvcore/core/internal/QVDefaultCenter.h>

// The default center lives for the whole process and is not retained: making a sender touches
// no count shared by every thread.
QVEventSender::QVEventSender() : center_(&qv::detail::defaultCenterInstance()) {}

QVEventSender::~QVEventSender() = default;

bool QVEventSender::send(const QVNotification& notification) {
  if (QVNotificationCenter* center = center_.load(std::memory_order_acquire)) center->post(notification);
  return true;
}

std::shared_ptr<QVNotificationCenter> QVEventSender::notificationCenter() const {
  std::lock_guard lock(mutex_);
  QVNotificationCenter* current = center_.load(std::memory_order_acquire);
  if (current == &qv::detail::defaultCenterInstance()) return QVNotificationCenter::defaultCenter();
  for (const auto& c : retained_)
    if (c.get() == current) return c;
  // Reached when the center was set to null; send() then posts nothing.
  return nullptr;
}

void QVEventSender::setNotificationCenter(std::shared_ptr<QVNotificationCenter> center) {
  std::lock_guard lock(mutex_);
  // Taken before the move below empties `center`.
  QVNotificationCenter* raw = center.get();
  bool known = raw == &qv::detail::defaultCenterInstance();
  for (const auto& c : retained_) known = known || c.get() == raw;
  // Setting A, B and A again keeps two references, not three.
  if (!known && center) retained_.push_back(std::move(center));
  // Stored last, so send() never loads a center not yet retained.
  center_.store(raw, std::memory_order_release);
}
