#pragma once
// Test doubles of the platform services the network manager uses, and an event recorder.
//
// - The scripted reachability monitor is the library's own, QVScriptedReachability; the
//   Bluetooth fake is support/FakeBluetooth.h.
// - FakeClassLookup holds a set of class names.
// - EventRecorder records every event of the given names on a center, with its thread.
#include "support/FakeBluetooth.h"

#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/platform/QVClassLookup.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/testing/QVScriptedReachability.h>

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
