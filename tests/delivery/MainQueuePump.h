#pragma once
// What the main-queue tests of the monitors share: running the main queue from the test's
// thread until a condition holds, and a record of every reachability change event.
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVReachability.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

// Runs the main queue until `done` holds; false once `timeout` has passed without it.
inline bool pumpMainQueueUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QVMainQueue::main().dispatchFor(20);
  }
  return true;
}

struct SeenReachabilityEvent {
  const QVObject* object;
  bool hasUserInfo;
  bool onMainThread;
  QVNetworkStatus status;  // of the monitor, read by the receiver
};

// Every kQVReachabilityChangedNotification on the default center while it lives, with the
// status its monitor answered inside the receiver. `onEvent` runs after each is recorded.
class ReachabilityEventLog {
 public:
  ReachabilityEventLog()
      : observation_([this](const QVNotification& n) {
          auto* monitor = dynamic_cast<const QVReachability*>(n.object);
          events.push_back({n.object, n.userInfo.has_value(), QVMainQueue::main().isMainThread(),
                            monitor ? monitor->currentReachabilityStatus() : QVNotReachable});
          if (onEvent) onEvent(n);
        }) {
    QVNotificationCenter::defaultCenter()->addObserver(observation_, std::string(kQVReachabilityChangedNotification));
  }

  std::vector<SeenReachabilityEvent> events;
  std::function<void(const QVNotification&)> onEvent;

 private:
  QVObservation observation_;
};

}  // namespace qvtest
