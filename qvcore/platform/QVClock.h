#pragma once
#include <qvcore/core/QVExport.h>

// The current time. Tests install a settable clock (qvcore/testing/QVSettableClock.h) so that
// ages and lifetimes need no waiting.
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

// The settable clock was declared here; programs that found it here keep finding it until the
// next major version.
#include <qvcore/testing/QVSettableClock.h>
