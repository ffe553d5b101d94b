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
// For a host's own tests it also counts the calls of its notifier and lets a test stand at the
// two points where a monitor meets its caller's threads (see the hooks below), so that a race can
// be widened on purpose instead of waited for.
//
// Create monitors with create() (they are shared: queued events keep them alive).
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVReachability.h>

#include <functional>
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
  QVScriptedReachability(const QVScriptedReachability&) = delete;
  QVScriptedReachability& operator=(const QVScriptedReachability&) = delete;

  // Sets the status; see above. A value outside QVNetworkStatus counts as QVNotReachable.
  void setStatus(QVNetworkStatus status);
  // Sets the status without any change event: a network that changed before the system has
  // reported it. Safe from any thread.
  void setStatusSilently(QVNetworkStatus status);
  // True while the notifier is on.
  bool isNotifying() const;
  // How many times startNotifier() and stopNotifier() were called (the destructor's own stop is
  // not counted).
  int notifierStarts() const;
  int notifierStops() const;

  // Runs `hook` on the stopping thread at the start of every stopNotifier(), before the notifier
  // stops. nullptr removes it. The hook may block (to hold a stop half-way); it must not call
  // this monitor's stopNotifier() or set a hook.
  void setStopHook(std::function<void()> hook);
  // Runs `hook` on the reading thread in every currentReachabilityStatus(), after the answer was
  // taken and before it is returned. nullptr removes it. Same rules as the stop hook.
  void setReadHook(std::function<void()> hook);

  bool startNotifier() override;
  void stopNotifier() override;
  QVNetworkStatus currentReachabilityStatus() const override;
  std::string description() const override;

 private:
  struct QV_NO_EXPORT Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes scripted monitors: a new one at each call (a manager that replaces its monitor stops
// the old one without touching the new), all following the factory's status.
class QV_EXPORT QVScriptedReachabilityFactory : public QVReachabilityFactory {
 public:
  explicit QVScriptedReachabilityFactory(QVNetworkStatus initial = QVNotReachable);

  // Becomes the status of every monitor made so far that is still alive, and of those made
  // later. Safe from any thread.
  void setStatus(QVNetworkStatus status);
  // Becomes the status of the monitors made from now on only; those made earlier keep theirs.
  // Safe from any thread.
  void setStatusForNewMonitors(QVNetworkStatus status);
  // The status the next monitor starts with.
  QVNetworkStatus status() const;
  // The monitor made last, or nullptr.
  std::shared_ptr<QVScriptedReachability> lastMonitor() const;

  std::shared_ptr<QVReachability> reachabilityForInternetConnection() override;

 private:
  mutable std::mutex mutex_;
  QVNetworkStatus status_;
  std::vector<std::weak_ptr<QVScriptedReachability>> monitors_;
};
