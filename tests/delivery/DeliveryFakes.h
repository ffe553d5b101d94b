#pragma once
// Test doubles of the platform services the network manager uses, and an event recorder.
//
// - ScriptedReachabilityFactory makes monitors whose status the test sets; a change is posted
//   like the real monitor's: kQVReachabilityChangedNotification on the default center, from the
//   main queue (the test pumps it), with the monitor as the event's object.
// - FakeBluetooth answers a set authorization and makes peripheral managers whose state the test
//   sets; the delegate is called on the main queue.
// - FakeClassLookup holds a set of class names.
// - EventRecorder records every event of the given names on a center, with its thread.
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/platform/QVBluetooth.h>
#include <qvcore/platform/QVClassLookup.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVReachability.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class ScriptedReachability : public QVReachability, public std::enable_shared_from_this<ScriptedReachability> {
 public:
  explicit ScriptedReachability(QVNetworkStatus status) : status_(status) {}
  bool startNotifier() override {
    notifying_ = true;
    starts_.fetch_add(1);
    return true;
  }
  // Like the platform's monitors, a barrier: once it returns no change event of this monitor is
  // being delivered on another thread (it waits for one under way there).
  void stopNotifier() override;
  // Called at the start of every stopNotifier(), on the stopping thread.
  void setStopHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex_);
    stopHook_ = std::move(hook);
  }
  QVNetworkStatus currentReachabilityStatus() const override {
    const QVNetworkStatus status = status_.load();
    std::function<void()> hook;
    {
      std::lock_guard lock(hookMutex_);
      hook = readHook_;
    }
    if (hook) hook();  // after the answer is taken: lets a test widen a race on purpose
    return status;
  }
  void setReadHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex_);
    readHook_ = std::move(hook);
  }

  // Sets the status and, while notifying, queues the change event on the main queue.
  void change(QVNetworkStatus status);
  void postChange();
  // Sets the status without any event (a change the system has not reported yet).
  void setStatusSilently(QVNetworkStatus status) { status_ = status; }
  bool notifying() const { return notifying_.load(); }
  int starts() const { return starts_.load(); }
  int stops() const { return stops_.load(); }

 private:
  std::atomic<QVNetworkStatus> status_;
  mutable std::mutex hookMutex_;
  std::function<void()> readHook_;
  std::function<void()> stopHook_;
  std::mutex postMutex_;
  std::condition_variable postDone_;
  std::vector<std::thread::id> posting_;
  std::atomic<bool> notifying_{false};
  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
};

class ScriptedReachabilityFactory : public QVReachabilityFactory {
 public:
  explicit ScriptedReachabilityFactory(QVNetworkStatus initial = QVReachableViaWiFi) : initial_(initial) {}
  std::shared_ptr<QVReachability> reachabilityForInternetConnection() override;
  // The monitors made so far, oldest first.
  std::vector<std::shared_ptr<ScriptedReachability>> monitors() const;
  std::shared_ptr<ScriptedReachability> last() const;
  void setInitial(QVNetworkStatus status) { initial_ = status; }

 private:
  std::atomic<QVNetworkStatus> initial_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedReachability>> monitors_;
};

class FakePeripheralManager : public QVBluetoothPeripheralManager,
                              public std::enable_shared_from_this<FakePeripheralManager> {
 public:
  FakePeripheralManager(IQVBluetoothPeripheralManagerDelegate* delegate, QVBluetoothManagerState state)
      : delegate_(delegate), state_(state) {}
  ~FakePeripheralManager() override;
  QVBluetoothManagerState state() const override { return state_.load(); }
  // Sets the state and reports it to the delegate on the main queue.
  void change(QVBluetoothManagerState state);

 private:
  std::mutex mutex_;  // guards delegate_ against teardown
  IQVBluetoothPeripheralManagerDelegate* delegate_;
  std::atomic<QVBluetoothManagerState> state_;
};

class FakeBluetooth : public QVBluetoothService {
 public:
  explicit FakeBluetooth(QVBluetoothAuthorization authorization = QVBluetoothAuthorizationAllowedAlways,
                         QVBluetoothManagerState initialState = QVBluetoothStatePoweredOn)
      : authorization_(authorization), initialState_(initialState) {}
  QVBluetoothAuthorization authorization() override { return authorization_.load(); }
  std::shared_ptr<QVBluetoothPeripheralManager> makePeripheralManager(
      IQVBluetoothPeripheralManagerDelegate* delegate) override;
  void setAuthorization(QVBluetoothAuthorization a) { authorization_ = a; }
  std::shared_ptr<FakePeripheralManager> last() const;
  int made() const;

 private:
  std::atomic<QVBluetoothAuthorization> authorization_;
  QVBluetoothManagerState initialState_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<FakePeripheralManager>> made_;
};

class FakeClassLookup : public QVClassLookup {
 public:
  explicit FakeClassLookup(std::set<std::string> names = {}) : names_(std::move(names)) {}
  bool classExists(std::string_view name) override {
    std::lock_guard lock(mutex_);
    asked_.fetch_add(1);
    return names_.count(std::string(name)) > 0;
  }
  int asked() const { return asked_.load(); }

 private:
  std::mutex mutex_;
  std::set<std::string> names_;
  std::atomic<int> asked_{0};
};

class EventRecorder {
 public:
  struct Event {
    std::string name;
    const QVObject* object = nullptr;
    std::optional<QVValue> userInfo;
    std::thread::id thread;
  };

  explicit EventRecorder(const std::vector<std::string>& names,
                         std::shared_ptr<QVNotificationCenter> center = QVNotificationCenter::defaultCenter());
  ~EventRecorder();

  std::vector<Event> events() const;
  std::vector<std::string> names() const;
  std::size_t count() const;
  std::size_t count(std::string_view name) const;
  // Waits until at least `n` events were recorded; false after the time-out.
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::unique_ptr<QVObservation> observation_;
};

// Runs the main queue's ready tasks until none is left (bounded).
void pumpMainQueue();

}  // namespace qvtest
