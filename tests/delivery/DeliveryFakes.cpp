#include "DeliveryFakes.h"

#include <qvcore/core/QVConstants.h>

#include <algorithm>

namespace qvtest {

void ScriptedReachability::change(QVNetworkStatus status) {
  status_ = status;
  if (!notifying_) return;
  std::weak_ptr<ScriptedReachability> weak = shared_from_this();
  QVMainQueue::main().async([weak] {
    if (auto self = weak.lock()) self->postChange();
  });
}

void ScriptedReachability::postChange() {
  {
    std::lock_guard lock(postMutex_);
    if (!notifying_) return;
    posting_.push_back(std::this_thread::get_id());
  }
  QVNotification event{std::string(kQVReachabilityChangedNotification), this, std::nullopt};
  QVNotificationCenter::defaultCenter()->post(event);
  std::lock_guard lock(postMutex_);
  posting_.erase(std::find(posting_.begin(), posting_.end(), std::this_thread::get_id()));
  postDone_.notify_all();
}

void ScriptedReachability::stopNotifier() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hookMutex_);
    hook = stopHook_;
  }
  if (hook) hook();
  std::unique_lock lock(postMutex_);
  notifying_ = false;
  stops_.fetch_add(1);
  const auto self = std::this_thread::get_id();
  postDone_.wait(lock, [&] { return std::all_of(posting_.begin(), posting_.end(), [&](auto id) { return id == self; }); });
}

std::shared_ptr<QVReachability> ScriptedReachabilityFactory::reachabilityForInternetConnection() {
  auto monitor = std::make_shared<ScriptedReachability>(initial_.load());
  std::lock_guard lock(mutex_);
  monitors_.push_back(monitor);
  return monitor;
}

std::vector<std::shared_ptr<ScriptedReachability>> ScriptedReachabilityFactory::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::shared_ptr<ScriptedReachability> ScriptedReachabilityFactory::last() const {
  std::lock_guard lock(mutex_);
  return monitors_.empty() ? nullptr : monitors_.back();
}

FakePeripheralManager::~FakePeripheralManager() {
  std::lock_guard lock(mutex_);
  delegate_ = nullptr;
}

void FakePeripheralManager::change(QVBluetoothManagerState state) {
  state_ = state;
  std::weak_ptr<FakePeripheralManager> weak = shared_from_this();
  QVMainQueue::main().async([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    if (self->delegate_) self->delegate_->peripheralManagerDidUpdateState(*self);
  });
}

std::shared_ptr<QVBluetoothPeripheralManager> FakeBluetooth::makePeripheralManager(
    IQVBluetoothPeripheralManagerDelegate* delegate) {
  auto manager = std::make_shared<FakePeripheralManager>(delegate, initialState_);
  {
    std::lock_guard lock(mutex_);
    made_.push_back(manager);
  }
  // Like the platform's, the first state is reported once it is known.
  manager->change(initialState_);
  return manager;
}

std::shared_ptr<FakePeripheralManager> FakeBluetooth::last() const {
  std::lock_guard lock(mutex_);
  return made_.empty() ? nullptr : made_.back().lock();
}

int FakeBluetooth::made() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(made_.size());
}

EventRecorder::EventRecorder(const std::vector<std::string>& names, std::shared_ptr<QVNotificationCenter> center)
    : observation_(std::make_unique<QVObservation>([this](const QVNotification& n) {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{n.name, n.object, n.userInfo, std::this_thread::get_id()});
        changed_.notify_all();
      })) {
  for (const auto& name : names) center->addObserver(*observation_, name);
}

EventRecorder::~EventRecorder() { observation_->close(); }

std::vector<EventRecorder::Event> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> EventRecorder::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& e : events_) names.push_back(e.name);
  return names;
}

std::size_t EventRecorder::count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::size_t EventRecorder::count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.name == name;
  return n;
}

bool EventRecorder::waitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

void EventRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void pumpMainQueue() {
  for (int i = 0; i < 100 && QVMainQueue::main().dispatchPending() > 0; ++i) {
  }
}

}  // namespace qvtest
