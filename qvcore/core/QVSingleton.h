#pragma once
// The shared-instance pattern, written once.
//
// A shared-instance class `T` derives from `QVSharedInstance<T>` (and, for the logger, the
// network manager, the core variables and the configuration registry, from the marker base
// `QVSingleton`). It gets:
//   - `T::sharedInstance()`: created once per process with `new` and `init()`, never destroyed;
//     concurrent first callers wait and receive the same instance;
//   - `T::QV_INIT_STATE`: the class's init-state guard (0 not initialised, 1 in progress,
//     2 initialised, 3 re-initialisation requested);
//   - `reinit()`: sets the state to 3 and calls `init()` on the same object.
//
// `T::init()` is the class's own, and runs its body under the guard:
//
//   T* T::init() {
//     if (!QV_INIT_STATE.begin()) return this;   // 2: at once; 1: after waiting
//     ... body ...
//     QV_INIT_STATE.markInitialised();           // at the class's own point
//     ... rest of the body ...
//     return this;
//   }
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// The init-state guard of one class.
class QV_EXPORT QVInitState {
 public:
  static constexpr std::int32_t kNotInitialised = 0;
  static constexpr std::int32_t kInProgress = 1;
  static constexpr std::int32_t kInitialised = 2;
  static constexpr std::int32_t kReinitRequested = 3;

  // Starts an initialisation: true when the state was 0 or 3 (it is now 1) and the caller must
  // run the body. On state 1 it waits until the state has left 1, then returns false; on state 2
  // it returns false at once.
  bool begin();
  // Records state 2 and wakes the threads waiting in begin().
  void markInitialised();
  // Asks for the next begin() to run the body again.
  void requestReinit() { state_.store(kReinitRequested, std::memory_order_release); }

  std::int32_t load() const { return state_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::int32_t> state_{kNotInitialised};
};

// Marks a class as a shared-instance class; no fields, no operations.
class QVSingleton : public QVObject {};

template <class T>
class QV_EXPORT QVSharedInstance {
 public:
  static T* sharedInstance() {
    std::call_once(onceFlag_, [] {
      T* created = new T();  // never released: no static destruction order can bite
      created->init();
      instance_.store(created, std::memory_order_release);
    });
    return instance_.load(std::memory_order_acquire);
  }

  // The shared instance if it exists, without creating it.
  static T* existingInstance() { return instance_.load(std::memory_order_acquire); }

  T* reinit() {
    QV_INIT_STATE.requestReinit();
    return static_cast<T*>(this)->init();
  }

  static inline QVInitState QV_INIT_STATE;

 protected:
  QVSharedInstance() = default;
  ~QVSharedInstance() = default;

 private:
  static inline std::once_flag onceFlag_;
  static inline std::atomic<T*> instance_{nullptr};
};
