#include <qvcore/platform/internal/QVReachabilityNotifier.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVNotificationCenter.h>

#include <algorithm>

namespace qv::detail {

std::uint64_t ReachabilityNotifier::start() {
  std::lock_guard lock(mutex_);
  if (!started_) {
    started_ = true;
    ++generation_;
  }
  return generation_;
}

bool ReachabilityNotifier::stop() {
  std::unique_lock lock(mutex_);
  const bool wasStarted = started_;
  started_ = false;
  ++generation_;
  const auto self = std::this_thread::get_id();
  idle_.wait(lock, [&] { return std::all_of(posting_.begin(), posting_.end(), [&](auto id) { return id == self; }); });
  return wasStarted;
}

bool ReachabilityNotifier::isStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::uint64_t ReachabilityNotifier::activeGeneration() const {
  std::lock_guard lock(mutex_);
  return started_ ? generation_ : 0;
}

void ReachabilityNotifier::post(const QVReachability& monitor, std::uint64_t generation) {
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard lock(mutex_);
    if (!started_ || generation != generation_) return;
    posting_.push_back(self);
  }
  try {
    QVNotificationCenter::defaultCenter()->post(
        QVNotification{std::string(kQVReachabilityChangedNotification), &monitor, std::nullopt});
  } catch (...) {
    // A receiver's failure must not end the main queue's callback; the center reports nothing.
  }
  // Notified under the lock: a stop() woken by it cannot return (and let the notifier go)
  // before this call has left the object.
  std::lock_guard lock(mutex_);
  posting_.erase(std::find(posting_.begin(), posting_.end(), self));
  idle_.notify_all();
}

}  // namespace qv::detail
