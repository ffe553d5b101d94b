#pragma once
// A one-way gate between test threads: closed until open(), then open for good.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qvtest {

class Gate {
 public:
  // Notifies under the lock: a waiter may destroy the gate as soon as it
  // sees it open, so open() must not touch the gate after releasing it.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // True when the gate opened within `timeout`.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }
  bool isOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace qvtest
