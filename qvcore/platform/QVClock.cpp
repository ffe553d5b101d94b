/*
 * Joins CLOCK_REALTIME's whole seconds and nanoseconds into one double of seconds.
 */
#include <qvcore/platform/QVClock.h>

#include <time.h>

double QVSystemClock::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
