#pragma once
// Shared by the reachability monitors: whether a monitor's notifier is on, and the posting of
// its change events, with stop() as a barrier: once stop() returns, no change event of the
// monitor is posted any more, also when the post was about to start on the main thread.
// stop() waits for a post under way on another thread; it does not wait for one under way on
// its own thread (a receiver of the event may stop the notifier from inside its handler).
#include <qvcore/platform/QVReachability.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::detail {

class ReachabilityNotifier {
 public:
  // Turns notifications on; returns the new generation (see post()). Idempotent: a second
  // start() while on returns the current generation.
  std::uint64_t start();
  // Turns notifications off; returns false when they were off already. A barrier, see above.
  bool stop();
  bool isStarted() const;
  // The generation while the notifier is on, 0 while it is off.
  std::uint64_t activeGeneration() const;
  // Posts kQVReachabilityChangedNotification for `monitor` on the default center, when the
  // notifier is on and still in `generation` (so a change noticed before a stop, and a restart,
  // is dropped). No lock is held while the event is delivered.
  void post(const QVReachability& monitor, std::uint64_t generation);

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool started_ = false;
  std::uint64_t generation_ = 0;
  std::vector<std::thread::id> posting_;  // one entry per post under way
};

// The monitors' descriptions name their status so: "WiFi", "WWAN" or "NotReachable".
inline const char* networkStatusName(QVNetworkStatus status) {
  switch (status) {
    case QVReachableViaWiFi: return "WiFi";
    case QVReachableViaWWAN: return "WWAN";
    default: return "NotReachable";
  }
}

}  // namespace qv::detail
