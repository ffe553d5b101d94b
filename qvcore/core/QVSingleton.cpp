#include <qvcore/core/QVSingleton.h>

// Out of line on purpose: the waiting and the waking must use the one waiter table of the
// library, whichever program or library calls init(), and the public header stays free of the
// C++20 wait/notify members.
bool QVInitState::begin() {
  std::int32_t state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state == kNotInitialised || state == kReinitRequested) {
      if (state_.compare_exchange_weak(state, kInProgress, std::memory_order_acq_rel)) return true;
      continue;
    }
    if (state == kInProgress) {
      state_.wait(kInProgress, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
      if (state == kInProgress) continue;
      return false;
    }
    return false;
  }
}

void QVInitState::markInitialised() {
  state_.store(kInitialised, std::memory_order_release);
  state_.notify_all();
}
