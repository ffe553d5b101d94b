#pragma once
// The one Bluetooth service of the tests and benchmarks: it answers a set authorization and makes
// peripheral managers whose state the test sets, reporting each state to the delegate on the
// main queue as BlueZ's does. FakeBluetooth(QVBluetoothAuthorizationDenied) is Bluetooth that is
// not permitted: the network manager asks once and makes no peripheral manager, so nothing waits
// for a bus. Header-only, so that the benchmarks (linked against the shared library) use it too.
#include <qvcore/platform/QVBluetooth.h>
#include <qvcore/platform/QVMainQueue.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qvtest {

class FakePeripheralManager : public QVBluetoothPeripheralManager,
                              public std::enable_shared_from_this<FakePeripheralManager> {
 public:
  FakePeripheralManager(IQVBluetoothPeripheralManagerDelegate* delegate, QVBluetoothManagerState state)
      : delegate_(delegate), state_(state) {}
  ~FakePeripheralManager() override {
    std::lock_guard lock(mutex_);
    delegate_ = nullptr;
  }
  QVBluetoothManagerState state() const override { return state_.load(); }
  // Sets the state and reports it to the delegate on the main queue.
  void change(QVBluetoothManagerState state) {
    state_ = state;
    std::weak_ptr<FakePeripheralManager> weak = shared_from_this();
    QVMainQueue::main().async([weak] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex_);
      if (self->delegate_) self->delegate_->peripheralManagerDidUpdateState(*self);
    });
  }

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
      IQVBluetoothPeripheralManagerDelegate* delegate) override {
    auto manager = std::make_shared<FakePeripheralManager>(delegate, initialState_);
    {
      std::lock_guard lock(mutex_);
      made_.push_back(manager);
    }
    // Like the platform's, the first state is reported once it is known.
    manager->change(initialState_);
    return manager;
  }
  void setAuthorization(QVBluetoothAuthorization a) { authorization_ = a; }
  // The peripheral manager made last, while it is alive.
  std::shared_ptr<FakePeripheralManager> last() const {
    std::lock_guard lock(mutex_);
    return made_.empty() ? nullptr : made_.back().lock();
  }
  int made() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(made_.size());
  }

 private:
  std::atomic<QVBluetoothAuthorization> authorization_;
  QVBluetoothManagerState initialState_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<FakePeripheralManager>> made_;
};

}  // namespace qvtest
