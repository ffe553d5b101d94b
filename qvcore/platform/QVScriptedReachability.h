#pragma once
// A reachability monitor whose status is set by hand: the test seam of the reachability service
// and the demo program's network switch. It keeps the contract of QVReachability as the
// netlink monitor does: change events are posted on the default center from the main queue,
// with the monitor as object and no user info, only while the notifier is on, and never after
// stopNotifier() has returned.
//
// setStatus() is safe from any thread. Each call that changes the status queues one change
// event on the main queue (three changes in a row give three events; each handler reads the
// status current when it runs). Setting the status it already has posts nothing. The status
// changes at once, also while the notifier is off; a change made while it is off is not
// announced later.
//
// Create monitors with create() (they are shared: queued events keep them alive).
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVReachability.h>
#include <qvcore/platform/QVReachabilityNotifier.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class QV_EXPORT QVScriptedReachability : public QVReachability,
                                         public std::enable_shared_from_this<QVScriptedReachability> {
  struct Key {};

 public:
  static std::shared_ptr<QVScriptedReachability> create(QVNetworkStatus initial = QVNotReachable);
  QVScriptedReachability(Key, QVNetworkStatus initial);
  ~QVScriptedReachability() override;

  // Sets the status; see above. A value outside QVNetworkStatus counts as QVNotReachable.
  void setStatus(QVNetworkStatus status);
  // True while the notifier is on.
  bool isNotifying() const;

  bool startNotifier() override;
  void stopNotifier() override;
  QVNetworkStatus currentReachabilityStatus() const override;
  std::string description() const override;

 private:
  std::atomic<QVNetworkStatus> status_;
  qv::detail::ReachabilityNotifier notifier_;
};

// Makes scripted monitors: a new one at each call (a manager that replaces its monitor stops
// the old one without touching the new), all following the factory's status.
class QV_EXPORT QVScriptedReachabilityFactory : public QVReachabilityFactory {
 public:
  explicit QVScriptedReachabilityFactory(QVNetworkStatus initial = QVNotReachable);

  // Becomes the status of every monitor made so far that is still alive, and of those made
  // later. Safe from any thread.
  void setStatus(QVNetworkStatus status);
  QVNetworkStatus status() const;
  // The monitor made last, or nullptr.
  std::shared_ptr<QVScriptedReachability> lastMonitor() const;

  std::shared_ptr<QVReachability> reachabilityForInternetConnection() override;

 private:
  mutable std::mutex mutex_;
  QVNetworkStatus status_;
  std::vector<std::weak_ptr<QVScriptedReachability>> monitors_;
};
