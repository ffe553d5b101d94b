#pragma once
#include <qvcore/core/QVExport.h>
#include <atomic>

// The current time. Tests install a settable clock so that ages and lifetimes need no waiting.
class QV_EXPORT QVClock {
 public:
  virtual ~QVClock() = default;
  // Seconds since 1970-01-01T00:00:00Z, with the fraction. Safe from any thread.
  virtual double now() = 0;
};

// The system's real-time clock.
class QV_EXPORT QVSystemClock : public QVClock {
 public:
  double now() override;
};

// A clock that shows the time it is set to. Safe from any thread.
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
