#include <qvcore/platform/QVScriptedReachability.h>

#include <qvcore/platform/QVMainQueue.h>

#include <algorithm>

namespace {

QVNetworkStatus sanitized(QVNetworkStatus status) {
  switch (status) {
    case QVReachableViaWiFi:
    case QVReachableViaWWAN:
      return status;
    default:
      return QVNotReachable;
  }
}

}  // namespace

std::shared_ptr<QVScriptedReachability> QVScriptedReachability::create(QVNetworkStatus initial) {
  return std::make_shared<QVScriptedReachability>(Key{}, initial);
}

QVScriptedReachability::QVScriptedReachability(Key, QVNetworkStatus initial) : status_(sanitized(initial)) {}

QVScriptedReachability::~QVScriptedReachability() { notifier_.stop(); }

void QVScriptedReachability::setStatus(QVNetworkStatus status) {
  status = sanitized(status);
  if (status_.exchange(status, std::memory_order_acq_rel) == status) return;
  // The generation is read now: a stop (and a restart) before the task runs drops this event.
  const std::uint64_t generation = notifier_.activeGeneration();
  if (generation == 0) return;
  // The task holds the monitor, so the event's object is alive while it is delivered.
  QVMainQueue::main().async([self = shared_from_this(), generation] { self->notifier_.post(*self, generation); });
}

bool QVScriptedReachability::isNotifying() const { return notifier_.isStarted(); }

bool QVScriptedReachability::startNotifier() {
  notifier_.start();
  return true;
}

void QVScriptedReachability::stopNotifier() { notifier_.stop(); }

QVNetworkStatus QVScriptedReachability::currentReachabilityStatus() const {
  return status_.load(std::memory_order_acquire);
}

std::string QVScriptedReachability::description() const {
  return QVObject::description() + " scripted " + qv::detail::networkStatusName(currentReachabilityStatus());
}

QVScriptedReachabilityFactory::QVScriptedReachabilityFactory(QVNetworkStatus initial) : status_(sanitized(initial)) {}

void QVScriptedReachabilityFactory::setStatus(QVNetworkStatus status) {
  // Under the lock, so that two threads setting at once leave every monitor with the status
  // the factory keeps. A monitor's setStatus only queues a task: it never calls back here.
  std::vector<std::shared_ptr<QVScriptedReachability>> alive;
  std::lock_guard lock(mutex_);
  status_ = sanitized(status);
  monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(), [](auto& weak) { return weak.expired(); }),
                  monitors_.end());
  for (auto& weak : monitors_)
    if (auto monitor = weak.lock()) alive.push_back(std::move(monitor));
  for (auto& monitor : alive) monitor->setStatus(status_);
}

QVNetworkStatus QVScriptedReachabilityFactory::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::shared_ptr<QVScriptedReachability> QVScriptedReachabilityFactory::lastMonitor() const {
  std::lock_guard lock(mutex_);
  for (auto it = monitors_.rbegin(); it != monitors_.rend(); ++it)
    if (auto monitor = it->lock()) return monitor;
  return nullptr;
}

std::shared_ptr<QVReachability> QVScriptedReachabilityFactory::reachabilityForInternetConnection() {
  std::lock_guard lock(mutex_);
  auto monitor = QVScriptedReachability::create(status_);
  monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(), [](auto& weak) { return weak.expired(); }),
                  monitors_.end());
  monitors_.push_back(monitor);
  return monitor;
}
