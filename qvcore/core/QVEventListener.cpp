#include <qvcore/core/QVEventListener.h>

#include <qvcore/core/internal/QVDefaultCenter.h>

QVEventListener::QVEventListener()
    : center_(&qv::detail::defaultCenterInstance()),
      observation_([](void* self, const QVNotification& n) { static_cast<QVEventListener*>(self)->onNotification(n); },
                   this) {}

// observation_, the last member, goes first: its close ends the registrations on every center
// this listener was ever registered on, and waits for deliveries under way on other threads,
// before any other member goes away.
QVEventListener::~QVEventListener() = default;

void QVEventListener::listen(std::string_view name) {
  if (QVNotificationCenter* center = center_.load(std::memory_order_acquire)) center->addObserver(observation_, name);
}

void QVEventListener::onNotification(const QVNotification& notification) {
  if (IQVEventListenerDelegate* owner = parent()) owner->onNotificationReceived(notification);
}

void QVEventListener::stopListening() {
  if (QVNotificationCenter* center = center_.load(std::memory_order_acquire)) center->removeObserver(observation_);
}

std::shared_ptr<QVNotificationCenter> QVEventListener::notificationCenter() const {
  std::lock_guard lock(mutex_);
  QVNotificationCenter* center = center_.load(std::memory_order_relaxed);
  if (center == &qv::detail::defaultCenterInstance()) return QVNotificationCenter::defaultCenter();
  return current_;
}

void QVEventListener::setNotificationCenter(std::shared_ptr<QVNotificationCenter> center) {
  std::lock_guard lock(mutex_);
  QVNotificationCenter* raw = center.get();
  if (current_ && current_ != center) retired_.push_back(std::move(current_));
  current_ = raw == &qv::detail::defaultCenterInstance() ? nullptr : std::move(center);
  center_.store(raw, std::memory_order_release);
}
