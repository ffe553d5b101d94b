/*
 * Records posted notifications and lets a test inspect or await them. The observation's callback
 * appends under the mutex and wakes waiters, while readers take the same lock and get copies, so
 * posting and reading may happen on different threads. Events handled through the main queue
 * appear after pumpMainQueue has run it.
 */
#include "DeliveryFakes.h"

#include <qvcore/core/QVConstants.h>

#include <algorithm>

namespace qvtest {

EventRecorder::EventRecorder(const std::vector<std::string>& names, std::shared_ptr<QVNotificationCenter> center)
    : observation_(std::make_unique<QVObservation>([this](const QVNotification& n) {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{n.name, n.object, n.userInfo, std::this_thread::get_id()});
        changed_.notify_all();
      })) {
  for (const auto& name : names) center->addObserver(*observation_, name);
}

// Closed first because its callback reaches the mutex and the list through this object.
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
  // The limit of 100 rounds keeps a task that always queues another from hanging the test.
  for (int i = 0; i < 100 && QVMainQueue::main().dispatchPending() > 0; ++i) {
  }
}

}  // namespace qvtest
