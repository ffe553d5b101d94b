#pragma once
// The notification center: events are delivered synchronously, in the posting thread, to every
// registration for their exact name. Registrations are not merged: an observer registered twice
// for a name is called twice. Posts, registrations and removals are safe from any thread; no
// lock is held while an observer runs, so observers may post, register and unregister from
// inside their callback.
//
// Lifetime: the center never keeps an observer's target alive and never calls an observer that
// has been closed (QVObservation::close or its destructor), even from another thread at the
// same moment: closing waits until deliveries under way on other threads have left the
// observer, and does not wait for a delivery under way on its own thread (an observer may close
// itself from inside its callback).
//
// Posting allocates nothing beyond what the event carries.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVNotification.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv::detail {
struct ObserverCore;
class CenterImpl;
}  // namespace qv::detail

class QVNotificationCenter;

// One observer: a callback and the registrations that lead to it, on any number of centers.
// Closing it (or destroying it) ends every registration and guarantees that the callback is not
// running on another thread and will not be called again.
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
  // returning. Registrations made or removed during the post may or may not see this event.
  void post(const QVNotification& notification) const;
  // Registers `observer` for events named exactly `name` (any poster). A closed observer is not
  // registered.
  void addObserver(QVObservation& observer, std::string name);
  // Removes every registration of `observer` on this center.
  void removeObserver(QVObservation& observer);
  // The number of registrations for `name` (for diagnostics and tests).
  std::size_t observerCount(std::string_view name) const;

 private:
  QVNotificationCenter();
  std::shared_ptr<qv::detail::CenterImpl> impl_;
};
