#pragma once
// The reachability monitor: whether the internet can be reached now, and over what kind of
// route, with a change event whenever that changes.
//
// What the core relies on, for every implementation:
// - The first answer is known when the monitor is created (computed synchronously).
// - After startNotifier(), each change of the computed state is announced by posting
//   kQVReachabilityChangedNotification on QVNotificationCenter::defaultCenter(), from the main
//   queue (QVMainQueue::main()), with the monitor itself as the event's object and no user
//   info. After stopNotifier() returns, no further change event of this monitor is posted.
// - The answers are safe to read from any thread.
// - Tasks that a monitor queues on the main queue keep it alive, so releasing it from another
//   thread is safe.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>

#include <memory>

enum QVNetworkStatus : int {
  QVNotReachable = 0,
  QVReachableViaWiFi = 1,  // reachable over a route that is not cellular
  QVReachableViaWWAN = 2,  // reachable over the cellular network
};

class QV_EXPORT QVReachability : public QVObject {
 public:
  // Starts posting change events; true when the monitor could start watching.
  virtual bool startNotifier() = 0;
  virtual void stopNotifier() = 0;

  virtual QVNetworkStatus currentReachabilityStatus() const = 0;
  bool isReachable() const { return currentReachabilityStatus() != QVNotReachable; }
  bool isReachableViaWiFi() const { return currentReachabilityStatus() == QVReachableViaWiFi; }
  bool isReachableViaWWAN() const { return currentReachabilityStatus() == QVReachableViaWWAN; }
};

class QV_EXPORT QVReachabilityFactory {
 public:
  virtual ~QVReachabilityFactory() = default;
  // A new monitor for the internet connection in general (not for one host). Safe from any
  // thread; the monitor's change events still come from the main queue.
  virtual std::shared_ptr<QVReachability> reachabilityForInternetConnection() = 0;
};
