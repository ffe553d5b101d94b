#include <qvcore/testing/QVScriptedReachability.h>

#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/internal/QVReachabilityNotifier.h>

#include <algorithm>
#include <atomic>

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

struct QVScriptedReachability::Impl {
  explicit Impl(QVNetworkStatus initial) : status(sanitized(initial)) {}

  std::function<void()> hook(std::function<void()> Impl::*which) const {
    std::lock_guard lock(hookMutex);
    return this->*which;
  }

  std::atomic<QVNetworkStatus> status;
  qv::detail::ReachabilityNotifier notifier;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  mutable std::mutex hookMutex;  // guards the hooks; never held while one runs
  std::function<void()> stopHook;
  std::function<void()> readHook;
};

std::shared_ptr<QVScriptedReachability> QVScriptedReachability::create(QVNetworkStatus initial) {
  return std::make_shared<QVScriptedReachability>(Key{}, initial);
}

QVScriptedReachability::QVScriptedReachability(Key, QVNetworkStatus initial) : impl_(std::make_unique<Impl>(initial)) {}

QVScriptedReachability::~QVScriptedReachability() { impl_->notifier.stop(); }

void QVScriptedReachability::setStatus(QVNetworkStatus status) {
  status = sanitized(status);
  if (impl_->status.exchange(status, std::memory_order_acq_rel) == status) return;
  // The generation is read now: a stop (and a restart) before the task runs drops this event.
  const std::uint64_t generation = impl_->notifier.activeGeneration();
  if (generation == 0) return;
  // The task holds the monitor, so the event's object is alive while it is delivered.
  QVMainQueue::main().async([self = shared_from_this(), generation] { self->impl_->notifier.post(*self, generation); });
}

void QVScriptedReachability::setStatusSilently(QVNetworkStatus status) {
  impl_->status.store(sanitized(status), std::memory_order_release);
}

bool QVScriptedReachability::isNotifying() const { return impl_->notifier.isStarted(); }

int QVScriptedReachability::notifierStarts() const { return impl_->starts.load(); }

int QVScriptedReachability::notifierStops() const { return impl_->stops.load(); }

void QVScriptedReachability::setStopHook(std::function<void()> hook) {
  std::lock_guard lock(impl_->hookMutex);
  impl_->stopHook = std::move(hook);
}

void QVScriptedReachability::setReadHook(std::function<void()> hook) {
  std::lock_guard lock(impl_->hookMutex);
  impl_->readHook = std::move(hook);
}

bool QVScriptedReachability::startNotifier() {
  impl_->starts.fetch_add(1);
  impl_->notifier.start();
  return true;
}

void QVScriptedReachability::stopNotifier() {
  if (auto hook = impl_->hook(&Impl::stopHook)) {
    try {
      hook();
    } catch (...) {
      // A test's hook must not keep the notifier from stopping.
    }
  }
  impl_->stops.fetch_add(1);
  impl_->notifier.stop();
}

QVNetworkStatus QVScriptedReachability::currentReachabilityStatus() const {
  const QVNetworkStatus status = impl_->status.load(std::memory_order_acquire);
  if (auto hook = impl_->hook(&Impl::readHook)) {
    try {
      hook();
    } catch (...) {
      // The answer was taken already; a hook's failure does not change it.
    }
  }
  return status;
}

std::string QVScriptedReachability::description() const {
  return QVObject::description() + " scripted " +
         qv::detail::networkStatusName(impl_->status.load(std::memory_order_acquire));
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

void QVScriptedReachabilityFactory::setStatusForNewMonitors(QVNetworkStatus status) {
  std::lock_guard lock(mutex_);
  status_ = sanitized(status);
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
