#pragma once
// A clock that shows the time it is set to, for tests of ages and lifetimes that must not wait:
// install it with QVPlatform::setClock(). Safe from any thread.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVClock.h>

#include <atomic>

class QV_EXPORT QVSettableClock : public QVClock {
 public:
  explicit QVSettableClock(double now = 0) : now_(now) {}
  double now() override { return now_.load(std::memory_order_acquire); }
  void set(double now) { now_.store(now, std::memory_order_release); }
  void advance(double seconds) {
    double current = now_.load(std::memory_order_acquire);
    while (!now_.compare_exchange_weak(current, current + seconds, std::memory_order_acq_rel)) {
    }
  }

 private:
  std::atomic<double> now_;
};
