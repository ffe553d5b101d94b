#pragma once
// A serial operation queue, as the network manager uses it: one worker thread per queue runs
// one operation at a time, in the order in which the operations were added.
//
// What a caller may rely on:
// - Every operation below is safe from any thread, also from inside a running operation and
//   from a count observer, and also while the worker runs an operation.
// - Suspension: while suspended the queue starts no operation; one already running runs to its
//   end; the waiting ones keep their order and start in that order once resumed. Setting the
//   value the queue already has changes nothing.
// - Cancellation marks an operation; it does not interrupt a running main(). A cancelled
//   operation stays counted by operationCount(), and keeps its position, until the queue
//   reaches it in turn (in a suspended queue: until it is resumed); then it ends at once,
//   without its main() being called.
// - Cancelled operations cost a held queue nothing each: an operation that the queue itself
//   cancels while it waits (cancelAllOperations, cancelOperation,
//   cancelFirstOperationFromPosition) leaves the list of objects at once, is released (its
//   isFinished() becomes true) and stays only as a number in the count and the positions; a
//   run of such operations ends, when the queue reaches it, as one change of the count. An
//   operation cancelled through its own cancel() stays listed until it is reached.
// - operations() is a snapshot in order of addition of the operation objects the queue holds
//   (waiting, cancelled through cancel() and not yet reached, and the running one) that holds
//   shared ownership of them; later changes of the queue do not change it. visitOperations()
//   goes through the same objects in place, without a copy, with their positions.
// - Positions count what operationCount() counts: the running operation first (position 0),
//   then every operation in order of addition, the dropped cancelled ones included.
// - "operationCount" observers are called after every change of the count, in the thread where
//   the change happened (the adding thread, or the worker when an operation ends), with no lock
//   of the queue held, so they may call back into the queue.
// - No lock of the queue is held while an operation runs. An exception that leaves main() or a
//   count observer is caught and reported to the system log (through the reporter of
//   QVFailureReport.h, which the platform layer installs); the worker goes on.
// - The worker thread starts with the first operation that can run (a queue held from the
//   start has none) and is never joined: it shares the queue's state and leaves by itself once
//   the queue is destroyed.
// - Destruction and process exit never hang: destroying a queue never waits for a held or
//   running operation to finish; the operations that have not started are dropped (released
//   at once, main() never called), and a running one finishes on its own, after which nothing
//   more runs. The destructor does wait, like removeObserver_forKeyPath_context(), for count
//   observer calls under way on other threads, since they were handed this queue; a queue may
//   be destroyed from inside its own operation or observer. Exiting the process while a worker
//   runs, or while a held queue has operations waiting, is safe.
// - Memory: a waiting operation costs the queue one shared pointer and a counter; an operation
//   that has left the queue (run, cancelled and reached, or dropped as above) is released by it
//   at once.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::detail {
struct OperationState;
struct QueueState;
}  // namespace qv::detail

// What kind of operation an object is, for code that looks for one subclass among the operations
// of a queue: the subclass hands its kind to QVOperation's constructor and kind() gives it back,
// so that a comparison of addresses tells the subclass, without a run-time type query.
struct QVOperationKind {
  const char* name;
};

// One unit of work for a QVOperationQueue. Subclasses override main().
class QV_EXPORT QVOperation : public QVObject {
 public:
  QVOperation();
  ~QVOperation() override;
  QVOperation(const QVOperation&) = delete;
  QVOperation& operator=(const QVOperation&) = delete;

  // The work, run once on the queue's worker thread. When it returns the operation is finished
  // and leaves the queue.
  virtual void main() = 0;

  // Marks the operation cancelled; a running main() is not interrupted. Safe from any thread.
  // The first cancellation, whoever makes it (this call or the queue), calls didCancel() once.
  void cancel();
  bool isCancelled() const;
  // True while main() runs.
  bool isExecuting() const;
  // True once the operation has left its queue (it ran, or it was cancelled and reached).
  bool isFinished() const;

  std::string description() const override;

  // The kind given at construction; nullptr for an operation made without one.
  const QVOperationKind* kind() const { return kind_; }

 protected:
  explicit QVOperation(const QVOperationKind* kind);
  // Called once, right after the operation became cancelled (through cancel() or by its queue),
  // on the cancelling thread and with no lock of the queue held (unless cancel() itself was
  // called inside visitOperations()); main() may be running. A subclass lets go here of what a
  // cancelled operation no longer needs. The default does nothing.
  virtual void didCancel() {}
  // Tells the queue this operation was added to that a value of it changed which the queue's
  // owner may keep an index of (an HTTP operation's timestamp); see operationChanges().
  void changedForQueue();

 private:
  friend struct qv::detail::QueueState;
  std::shared_ptr<qv::detail::OperationState> state_;
  const QVOperationKind* const kind_ = nullptr;
};

// The observer role for "operationCount" (key-value observation).
class QV_EXPORT IQVKeyValueObserver {
 public:
  virtual ~IQVKeyValueObserver() = default;
  // `change` is a dictionary with the new value under "new" (and "kind" = 1). `object` is the
  // queue. `context` is the tag given at registration.
  virtual void observeValueForKeyPath_ofObject_change_context(const std::string& keyPath, const QVObject* object,
                                                              const QVValue& change, void* context) = 0;
};

class QV_EXPORT QVOperationQueue : public QVObject {
 public:
  // The change-dictionary key of the new value, and the observation option that asks for it.
  static constexpr std::string_view kChangeNewKey = "new";
  static constexpr std::uint32_t kObservingOptionNew = 0x01;

  QVOperationQueue();
  ~QVOperationQueue() override;
  QVOperationQueue(const QVOperationQueue&) = delete;
  QVOperationQueue& operator=(const QVOperationQueue&) = delete;

  // Only 1 (serial) is meaningful; any other value is stored and the queue stays serial. The
  // initial value is -1 (the platform's "default"), and the queue is serial then too.
  void setMaxConcurrentOperationCount(std::int64_t count);
  std::int64_t maxConcurrentOperationCount() const;

  // Appends `operation`; it starts when the queue is not suspended and every earlier operation
  // has left. An absent operation, or one already added to a queue, is ignored.
  void addOperation(std::shared_ptr<QVOperation> operation);
  void setSuspended(bool suspended);
  bool isSuspended() const;
  // Cancels every operation in the queue; the waiting ones are dropped (see above).
  void cancelAllOperations();
  // Cancels `operation` when it is in this queue (true), dropping it when it waits.
  bool cancelOperation(const std::shared_ptr<QVOperation>& operation);
  // Cancels the first operation at `position` or after it that is not cancelled yet (the running
  // one included, when `position` is 0), dropping it when it waits, and returns its position;
  // nothing (std::nullopt) when there is none.
  std::optional<std::size_t> cancelFirstOperationFromPosition(std::size_t position);
  std::vector<std::shared_ptr<QVOperation>> operations() const;
  std::size_t operationCount() const;
  // Goes through the objects that operations() would return, without copying them:
  // visit(operation, position) for each in order (from the last back to the first with
  // fromTheLast) until visit returns false. The queue's lock is held meanwhile, so the list cannot change:
  // `visit` must be quick and must not call into this queue or into anything that might (an
  // operation's state queries are fine, and so is cancel() where the operation's didCancel()
  // does not use the queue, as an HTTP operation's does not; changedForQueue() is not). An exception from `visit` ends the visit
  // and reaches the caller.
  void visitOperations(const std::function<bool(const std::shared_ptr<QVOperation>&, std::size_t)>& visit,
                       bool fromTheLast = false) const;
  // The operation at `position` (counted as above); nullptr past the end and for a dropped one.
  std::shared_ptr<QVOperation> operationAtPosition(std::size_t position) const;

  // Key-value observation of "operationCount" (any other key path is ignored). Registrations
  // are not merged: each call adds one, and the observer is called once per registration.
  // The observer is not owned; removeObserver_forKeyPath_context() returns only when no call to
  // it is under way on another thread.
  void addObserver_forKeyPath_options_context(IQVKeyValueObserver* observer, std::string_view keyPath,
                                              std::uint32_t options, void* context);
  void removeObserver_forKeyPath_context(IQVKeyValueObserver* observer, std::string_view keyPath, void* context);

  // Blocks until the queue holds no operation, the last one released and its count change
  // announced to the observers. For tests and tools; never call it on a
  // suspended queue from the thread that would resume it. Called from the queue's own worker
  // (inside one of its operations) it returns at once.
  void waitUntilAllOperationsAreFinished() const;

  std::string description() const override;

 protected:
  // For a queue that hands its waiting operations over to a successor (the network manager's
  // queue of hits at a re-initialisation). Both are one step under the queue's lock, so an
  // addition lands either before the hand-over, and is handed over, or after it, and is refused.
  //
  // addOperation(), unless handOverWaitingOperations() has run: then `operation` is left as it
  // was and the answer is false.
  bool addOperationUnlessHandedOver(std::shared_ptr<QVOperation> operation);
  // Holds the queue, refuses every later addOperationUnlessHandedOver(), and takes the waiting
  // operations out of the list, in order, neither cancelled nor run: the caller owns them now.
  // They keep their places in the count and the positions, as cancelled ones do, until the queue
  // reaches them. The running one stays and finishes here.
  std::vector<std::shared_ptr<QVOperation>> handOverWaitingOperations();
  // How many times the operations added to this queue called changedForQueue(): an owner that
  // keeps an index of such values builds it again when the number has moved.
  std::uint64_t operationChanges() const;

 private:
  bool addOperation(std::shared_ptr<QVOperation> operation, bool unlessHandedOver);

  std::shared_ptr<qv::detail::QueueState> state_;
};
