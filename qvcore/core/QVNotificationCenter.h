#pragma once
// The notification center: events are delivered synchronously, in the posting thread, to every
// registration for their exact name, in the order the registrations were made. Registrations are
// not merged: an observer registered twice for a name is called twice. Posts, registrations and
// removals are safe from any thread, at any point of a thread's or the process's life (thread-
// local and static destructors included). No lock is held while an observer runs, so observers
// may post, register, remove and close (themselves or others) from inside their callback. A
// registration made while a post is under way does not receive that post.
//
// Closing an observer (QVObservation::close() or its destructor) is what ends its calls. It
// removes every registration of the observer on every center, and when it returns:
//   - no call of the observer starts any more, on any thread;
//   - every call that was under way on another thread has returned, and what it wrote is visible
//     to the closing thread. This holds for every close: a second one, one made at the same time
//     as another, one made after the callback closed itself.
// One exception, the only way in which waits could form a cycle: a call on a thread that is
// itself waiting, directly or through other closing threads, for the closing thread. It arises
// only when closes are made from inside callbacks on several threads at once (two threads inside
// the same callback both closing it; a thread inside X's callback closing Y while another inside
// Y's closes X). Waiting there would never end, so the close that would complete the cycle does
// not wait for that one call, which is still in progress when it returns; every other wait stays.
// A close made from outside any callback is never part of a cycle and always waits.
//
// A thread's own calls are never waited for: an observer may close itself inside its callback,
// and the callback runs on to its end. No close can deadlock on the bus: a close waits only for
// calls in progress, holds no lock while it waits, and never waits in a cycle. (A close does wait
// for the callback, so its caller must not hold a lock of its own that the callback needs.)
//
// The callback (with everything it captures) is destroyed exactly once, on no lock, as soon as no
// call of it is running: by the close itself when none is, otherwise when the last running call
// returns. Its destructors may post, register and close. A center may be destroyed at any time,
// also from inside one of its own deliveries (that post ends after the current call). In the
// child of fork(), closes do not wait for calls that were under way on the parent's other threads.
//
// An exception thrown by an observer is caught, written to the system log (standard error when
// the platform layer is absent, see QVFailureReport.h), and does not keep the event from the
// other observers nor reach the poster.
//
// Costs: a post allocates nothing beyond what the event carries; it looks the name up once and
// takes a lock of its own thread's, once and then once after each receiver's call (never while a
// receiver runs), so posts on different threads do not wait for each other. A registration or
// removal costs the same whatever the number of other names registered (it grows only with the
// observer's own registrations, the observers of the same name and the threads that post): it
// copies the list of the name's observers, which posts under way keep reading, and makes posts
// wait only while the change itself is made.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVNotification.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QVNotificationCenter;

namespace qv::detail {
struct ObserverCore;
class CenterImpl;
}  // namespace qv::detail

// One observer: a callback and the registrations that lead to it, on any number of centers.
// Closing it (or destroying it) ends every registration; see the center above for what a close
// guarantees.
class QV_EXPORT QVObservation {
 public:
  using Callback = std::function<void(const QVNotification&)>;

  // A plain function and its context, called as trampoline(context, event): no std::function in
  // the delivery path.
  using Trampoline = void (*)(void* context, const QVNotification&);

  explicit QVObservation(Callback callback);
  QVObservation(Trampoline trampoline, void* context);
  ~QVObservation();
  QVObservation(const QVObservation&) = delete;
  QVObservation& operator=(const QVObservation&) = delete;

  void close();
  bool isClosed() const;

 private:
  friend class QVNotificationCenter;
  std::shared_ptr<qv::detail::ObserverCore> core_;
};

class QV_EXPORT QVNotificationCenter : public std::enable_shared_from_this<QVNotificationCenter> {
 public:
  // The process-wide default center, created on first use and never destroyed.
  static std::shared_ptr<QVNotificationCenter> defaultCenter();
  // A further, independent center.
  static std::shared_ptr<QVNotificationCenter> create();

  ~QVNotificationCenter();

  // Delivers `notification` to every registration for its exact name, in this thread, before
  // returning.
  void post(const QVNotification& notification) const;
  // Registers `observer` for events named exactly `name` (any poster). A closed observer is not
  // registered.
  void addObserver(QVObservation& observer, std::string_view name);
  // Removes every registration of `observer` on this center. Unlike close(), it does not wait for
  // calls under way, and the observer may be registered again.
  void removeObserver(QVObservation& observer);
  // The number of registrations for `name` (for diagnostics and tests).
  std::size_t observerCount(std::string_view name) const;

 private:
  QVNotificationCenter();
  std::shared_ptr<qv::detail::CenterImpl> impl_;
};
