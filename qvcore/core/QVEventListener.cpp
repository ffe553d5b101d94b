#include <qvcore/core/QVEventListener.h>

QVEventListener::QVEventListener()
    : notificationCenter_(QVNotificationCenter::defaultCenter()),
      observation_([](void* self, const QVNotification& n) { static_cast<QVEventListener*>(self)->onNotification(n); },
                   this) {}

QVEventListener::~QVEventListener() {
  // Ends the registrations on every center this listener was ever registered on, and waits for
  // deliveries under way on other threads, before any member goes away.
  observation_.close();
}

void QVEventListener::listen(std::string_view name) {
  if (auto center = notificationCenter()) center->addObserver(observation_, name);
}

void QVEventListener::onNotification(const QVNotification& notification) {
  if (IQVEventListenerDelegate* owner = parent()) owner->onNotificationReceived(notification);
}

void QVEventListener::stopListening() {
  if (auto center = notificationCenter()) center->removeObserver(observation_);
}

std::shared_ptr<QVNotificationCenter> QVEventListener::notificationCenter() const {
  std::lock_guard lock(mutex_);
  return notificationCenter_;
}

void QVEventListener::setNotificationCenter(std::shared_ptr<QVNotificationCenter> center) {
  std::lock_guard lock(mutex_);
  notificationCenter_ = std::move(center);
}
