#include <qvcore/core/QVOperationQueue.h>

#include <qvcore/core/internal/QVFailureReport.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

// How the queue works, in short:
// - QueueState holds everything, under one mutex. The queue object and its worker thread share
//   ownership of it, so the worker never needs the queue object and is never joined: it is
//   detached as soon as it starts and leaves on its own once the queue is closed (destroyed).
// - The worker takes the first waiting operation as `current`, releases the lock, runs main()
//   (or skips it when the operation was cancelled), then takes the lock again to drop it.
// - The worker is woken only when it sleeps and has something to run: an addition to a held
//   queue (a hit while offline, a restore) or to a queue whose worker is busy costs no wake-up.
//   The waker clears `workerSleeps` under the lock, so one sleep gets one notification, and
//   notifies after releasing the lock, so the worker does not wake to a lock still held.
// - A waiting operation that the queue itself cancels (cancelAllOperations, cancelOperation,
//   cancelFirstOperationFromPosition) leaves the list at once and becomes a number: each entry
//   of `waiting` counts the cancelled operations just before it (`cancelledBefore`), and
//   `cancelledAtEnd` those after the last one. They still count and still hold their positions
//   until the worker reaches them, and then they end together, as one change of the count. So a
//   held queue costs one entry per operation that may still run, however many were cancelled.
// - Observers are called with no lock held. Each registration counts the calls under way, and
//   every thread keeps a small stack of the registrations it is calling, so that removing an
//   observer (or destroying the queue) waits for calls on other threads but not for its own.

namespace {

constexpr std::string_view kOperationCountKeyPath = "operationCount";

}  // namespace

namespace qv::detail {

struct OperationState {
  std::atomic<bool> enqueued{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> executing{false};
  std::atomic<bool> finished{false};
  std::mutex mutex;                 // guards `queue`
  std::weak_ptr<QueueState> queue;  // the queue it was added to, for changedForQueue()
};

namespace {

struct Registration {
  Registration(IQVKeyValueObserver* o, void* c, std::uint32_t opts) : observer(o), context(c), options(opts) {}
  IQVKeyValueObserver* const observer;
  void* const context;
  const std::uint32_t options;
  // Both guarded by the queue's mutex.
  bool removed = false;
  int callsUnderWay = 0;
};

// The registrations this thread is calling right now, innermost first. Plain pointers to frames
// on this thread's stack: nothing here needs destroying at thread or process exit.
struct CallFrame {
  const Registration* registration;
  CallFrame* outer;
};
thread_local CallFrame* tCalls = nullptr;

int callsOnThisThread(const Registration* registration) {
  int count = 0;
  for (const CallFrame* frame = tCalls; frame; frame = frame->outer)
    if (frame->registration == registration) ++count;
  return count;
}

void reportException(const char* what) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    std::string message = std::string("QVCore operation queue: ") + what + " ended with an exception: " + e.what();
    reportFailure(message);
  } catch (...) {
    std::string message = std::string("QVCore operation queue: ") + what + " ended with an exception";
    reportFailure(message);
  }
}

}  // namespace

// One operation that may still run, and the cancelled ones dropped just before it.
struct Entry {
  std::shared_ptr<QVOperation> operation;
  std::uint64_t cancelledBefore = 0;
};

// An operation a cancelling call lets go of outside the lock; `first` when that call cancelled it
// first, so that it owes the operation its didCancel().
struct Released {
  std::shared_ptr<QVOperation> operation;
  bool first = false;
};

struct QueueState {
  explicit QueueState(const QVOperationQueue* queue) : owner(queue) {}

  static void work(std::shared_ptr<QueueState> self);
  static OperationState& stateOf(const QVOperation& operation) { return *operation.state_; }

  std::size_t countLocked() const { return waiting.size() + static_cast<std::size_t>(dropped) + (current ? 1 : 0); }
  bool canRunLocked() const { return !closed && !suspended && (!waiting.empty() || dropped > 0); }
  // Takes the waiting operation at `index` of `waiting` out of the list, leaving its place as a
  // number, and returns it (its last share is let go outside the lock).
  std::shared_ptr<QVOperation> takeWaitingLocked(std::size_t index);
  // takeWaitingLocked(), and the operation becomes cancelled. It goes into `released`, to be let
  // go outside the lock, after its didCancel() when this cancel was its first.
  void dropWaitingLocked(std::size_t index, std::vector<Released>& released);
  // Marks `operation` cancelled; `released` gets it for its didCancel() when this was the first.
  static void markCancelledLocked(const std::shared_ptr<QVOperation>& operation, std::vector<Released>& released);
  // Outside the lock: the didCancel() calls owed, then the queue's shares go.
  static void finishCancels(std::vector<Released>& released);
  // Takes the dropped operations in front of the first waiting one (or at the end when none
  // waits): their number, now ended.
  std::uint64_t takeDroppedAtFrontLocked();
  // visit(index, position) for each entry of `waiting` in order, with its position in the list
  // that operationCount() counts (the running operation and the dropped ones included), until
  // visit returns false.
  template <typename Visit>
  void forEachWaitingLocked(Visit&& visit) const;
  // True when the worker sleeps and now has something to run; it then counts as woken. Called
  // with the lock held; the caller notifies workAvailable after releasing it.
  bool takeWakeUpLocked() {
    if (!workerSleeps || !canRunLocked()) return false;
    workerSleeps = false;
    return true;
  }
  // Starts the worker if there is work for it and it is not running. Called with the lock held;
  // returns false when the thread could not be made (the operations stay, the next call retries).
  bool ensureWorkerLocked(const std::shared_ptr<QueueState>& self);
  // Calls every registered observer with `count`; called with no lock held.
  void notifyCount(std::size_t count);
  // Waits until no call to `registration` is under way on another thread.
  void waitForOtherCallsLocked(std::unique_lock<std::mutex>& lock, const Registration& registration);

  // The queue object, handed to observers. Not used once `closed` is set.
  const QVOperationQueue* const owner;
  std::atomic<std::int64_t> maxConcurrentOperationCount{-1};

  mutable std::mutex mutex;
  std::condition_variable workAvailable;
  // Signalled when the queue empties, when it closes and when an observer call ends.
  mutable std::condition_variable changed;
  std::deque<Entry> waiting;
  // Cancelled operations dropped after the last waiting one.
  std::uint64_t cancelledAtEnd = 0;
  // All dropped operations not yet reached: the sum of every cancelledBefore and cancelledAtEnd.
  std::uint64_t dropped = 0;
  // The operation the worker has taken (running, or cancelled and being dropped).
  std::shared_ptr<QVOperation> current;
  std::vector<std::shared_ptr<Registration>> registrations;
  bool suspended = false;
  bool closed = false;
  bool workerStarted = false;
  // Set by handOverWaitingOperations(): addOperationUnlessHandedOver() refuses from then on.
  bool handedOver = false;
  // The changedForQueue() calls of the operations added to this queue.
  std::uint64_t operationChanges = 0;
  // True while the worker waits on workAvailable and nobody has woken it yet.
  bool workerSleeps = false;
  // True while the worker releases the operation that just left and announces the new count.
  bool releasing = false;
  std::thread::id workerId;
};

std::shared_ptr<QVOperation> QueueState::takeWaitingLocked(std::size_t index) {
  Entry& entry = waiting[index];
  const std::uint64_t carried = entry.cancelledBefore + 1;
  std::shared_ptr<QVOperation> operation = std::move(entry.operation);
  // It has left the list: no queue will run it or hold it any more.
  stateOf(*operation).finished.store(true);
  waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(index));
  if (index < waiting.size())
    waiting[index].cancelledBefore += carried;
  else
    cancelledAtEnd += carried;
  ++dropped;
  return operation;
}

void QueueState::dropWaitingLocked(std::size_t index, std::vector<Released>& released) {
  const bool first = !stateOf(*waiting[index].operation).cancelled.exchange(true);
  released.push_back({takeWaitingLocked(index), first});
}

void QueueState::markCancelledLocked(const std::shared_ptr<QVOperation>& operation, std::vector<Released>& released) {
  if (!stateOf(*operation).cancelled.exchange(true)) released.push_back({operation, true});
}

void QueueState::finishCancels(std::vector<Released>& released) {
  for (Released& r : released)
    if (r.first) r.operation->didCancel();
  released.clear();
}

std::uint64_t QueueState::takeDroppedAtFrontLocked() {
  std::uint64_t ended;
  if (!waiting.empty()) {
    ended = std::exchange(waiting.front().cancelledBefore, 0);
  } else {
    ended = std::exchange(cancelledAtEnd, 0);
  }
  dropped -= ended;
  return ended;
}

template <typename Visit>
void QueueState::forEachWaitingLocked(Visit&& visit) const {
  std::size_t position = current ? 1 : 0;
  for (std::size_t index = 0; index < waiting.size(); ++index) {
    position += static_cast<std::size_t>(waiting[index].cancelledBefore);
    if (!visit(index, position)) return;
    ++position;
  }
}

bool QueueState::ensureWorkerLocked(const std::shared_ptr<QueueState>& self) {
  if (workerStarted || !canRunLocked()) return true;
  try {
    std::thread thread(&QueueState::work, self);
    workerId = thread.get_id();
    // Never joined: the worker holds its own share of the state and leaves once closed.
    thread.detach();
    workerStarted = true;
    return true;
  } catch (...) {
    return false;
  }
}

void QueueState::work(std::shared_ptr<QueueState> self) {
  QueueState& q = *self;
  std::unique_lock lock(q.mutex);
  for (;;) {
    while (!q.closed && !q.canRunLocked()) {
      q.workerSleeps = true;
      q.workAvailable.wait(lock);
      q.workerSleeps = false;
    }
    if (q.closed) break;
    if (const std::uint64_t ended = q.takeDroppedAtFrontLocked(); ended > 0) {
      // The cancelled operations the worker has reached end here, all at once.
      q.releasing = true;
      const std::size_t count = q.countLocked();
      const bool notify = !q.registrations.empty();
      lock.unlock();
      if (notify) q.notifyCount(count);
      lock.lock();
      q.releasing = false;
      if (q.countLocked() == 0) q.changed.notify_all();
      continue;
    }
    std::shared_ptr<QVOperation> operation = std::move(q.waiting.front().operation);
    q.waiting.pop_front();
    q.current = operation;
    OperationState& state = stateOf(*operation);
    const bool run = !state.cancelled.load();
    if (run) state.executing.store(true);
    lock.unlock();

    if (run) {
      try {
        operation->main();
      } catch (...) {
        reportException("an operation's main()");
      }
    }
    state.executing.store(false);
    state.finished.store(true);

    lock.lock();
    q.current.reset();
    q.releasing = true;
    const std::size_t count = q.countLocked();
    const bool notify = !q.closed && !q.registrations.empty();
    lock.unlock();
    // The operation's last share (usually) goes here, outside the lock: what it holds is freed
    // now, and its destructor may use the queue.
    operation.reset();
    if (notify) q.notifyCount(count);
    lock.lock();
    // Only now is the operation fully gone: released and its count change announced.
    q.releasing = false;
    if (q.countLocked() == 0) q.changed.notify_all();
  }
}

void QueueState::notifyCount(std::size_t count) {
  std::vector<std::shared_ptr<Registration>> targets;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    targets = registrations;
  }
  QVValue withNew;
  QVValue withoutNew;
  for (const auto& registration : targets) {
    {
      std::lock_guard lock(mutex);
      if (closed || registration->removed) continue;
      ++registration->callsUnderWay;
    }
    CallFrame frame{registration.get(), tCalls};
    tCalls = &frame;
    try {
      const bool wantsNew = (registration->options & QVOperationQueue::kObservingOptionNew) != 0;
      QVValue& change = wantsNew ? withNew : withoutNew;
      if (change.is_null()) {
        change = QVValue::object();
        change["kind"] = 1;
        if (wantsNew) change[std::string(QVOperationQueue::kChangeNewKey)] = count;
      }
      registration->observer->observeValueForKeyPath_ofObject_change_context(
          std::string(kOperationCountKeyPath), owner, change, registration->context);
    } catch (...) {
      reportException("an operationCount observer");
    }
    tCalls = frame.outer;
    {
      std::lock_guard lock(mutex);
      --registration->callsUnderWay;
    }
    changed.notify_all();
  }
}

void QueueState::waitForOtherCallsLocked(std::unique_lock<std::mutex>& lock, const Registration& registration) {
  const int own = callsOnThisThread(&registration);
  changed.wait(lock, [&] { return registration.callsUnderWay <= own; });
}

}  // namespace qv::detail

using qv::detail::OperationState;
using qv::detail::QueueState;
using qv::detail::Registration;

// --- QVOperation ---

QVOperation::QVOperation() : state_(std::make_shared<OperationState>()) {}
QVOperation::QVOperation(const QVOperationKind* kind) : state_(std::make_shared<OperationState>()), kind_(kind) {}
QVOperation::~QVOperation() = default;

void QVOperation::cancel() {
  if (!state_->cancelled.exchange(true)) didCancel();
}

void QVOperation::changedForQueue() {
  std::shared_ptr<QueueState> queue;
  {
    std::lock_guard lock(state_->mutex);
    queue = state_->queue.lock();
  }
  if (!queue) return;
  std::lock_guard lock(queue->mutex);
  ++queue->operationChanges;
}
bool QVOperation::isCancelled() const { return state_->cancelled.load(); }
bool QVOperation::isExecuting() const { return state_->executing.load(); }
bool QVOperation::isFinished() const { return state_->finished.load(); }

std::string QVOperation::description() const {
  return QVObject::description() + "{isCancelled = " + (isCancelled() ? "1" : "0") +
         ", isExecuting = " + (isExecuting() ? "1" : "0") + ", isFinished = " + (isFinished() ? "1" : "0") + "}";
}

// --- QVOperationQueue ---

QVOperationQueue::QVOperationQueue() : state_(std::make_shared<QueueState>(this)) {}

QVOperationQueue::~QVOperationQueue() {
  QueueState& q = *state_;
  std::deque<qv::detail::Entry> dropped;
  {
    std::unique_lock lock(q.mutex);
    q.closed = true;
    dropped.swap(q.waiting);
    std::vector<std::shared_ptr<Registration>> registrations;
    registrations.swap(q.registrations);
    for (auto& registration : registrations) registration->removed = true;
    q.workAvailable.notify_all();
    q.changed.notify_all();
    // Observers are handed this object: let calls under way on other threads end first.
    for (auto& registration : registrations) q.waitForOtherCallsLocked(lock, *registration);
  }
  // The operations that never started are released here, outside the lock. A running one
  // finishes on the worker, which then leaves.
  dropped.clear();
}

void QVOperationQueue::setMaxConcurrentOperationCount(std::int64_t count) {
  state_->maxConcurrentOperationCount.store(count);
}

std::int64_t QVOperationQueue::maxConcurrentOperationCount() const {
  return state_->maxConcurrentOperationCount.load();
}

void QVOperationQueue::addOperation(std::shared_ptr<QVOperation> operation) {
  addOperation(std::move(operation), /*unlessHandedOver=*/false);
}

bool QVOperationQueue::addOperationUnlessHandedOver(std::shared_ptr<QVOperation> operation) {
  return addOperation(std::move(operation), /*unlessHandedOver=*/true);
}

bool QVOperationQueue::addOperation(std::shared_ptr<QVOperation> operation, bool unlessHandedOver) {
  if (!operation) return true;
  OperationState& operationState = QueueState::stateOf(*operation);
  if (operationState.enqueued.load()) return true;
  // An observer may destroy this queue: keep the state for the rest of the call.
  std::shared_ptr<QueueState> state = state_;
  std::size_t count;
  bool notify;
  bool started;
  bool wake;
  {
    std::lock_guard lock(state->mutex);
    if (unlessHandedOver && state->handedOver) return false;
    // Tested and set under the lock, so that a refused operation stays free for its next queue.
    if (operationState.enqueued.exchange(true)) return true;
    {
      std::lock_guard operationLock(operationState.mutex);
      operationState.queue = state;
    }
    state->waiting.push_back({std::move(operation), std::exchange(state->cancelledAtEnd, 0)});
    count = state->countLocked();
    notify = !state->registrations.empty();
    started = state->ensureWorkerLocked(state);
    wake = state->takeWakeUpLocked();
  }
  if (wake) state->workAvailable.notify_one();
  if (!started) qv::detail::reportFailure("QVCore operation queue: could not start the worker thread");
  if (notify) state->notifyCount(count);
  return true;
}

std::vector<std::shared_ptr<QVOperation>> QVOperationQueue::handOverWaitingOperations() {
  std::vector<std::shared_ptr<QVOperation>> taken;
  std::lock_guard lock(state_->mutex);
  QueueState& q = *state_;
  q.suspended = true;
  q.handedOver = true;
  taken.reserve(q.waiting.size());
  // From the last back, so that each taken place joins the count in front of the next entry.
  while (!q.waiting.empty()) taken.push_back(q.takeWaitingLocked(q.waiting.size() - 1));
  std::reverse(taken.begin(), taken.end());
  return taken;
}

std::uint64_t QVOperationQueue::operationChanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->operationChanges;
}

void QVOperationQueue::setSuspended(bool suspended) {
  std::shared_ptr<QueueState> state = state_;
  bool started = true;
  bool wake = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->suspended == suspended) return;
    state->suspended = suspended;
    if (!suspended) {
      started = state->ensureWorkerLocked(state);
      wake = state->takeWakeUpLocked();
    }
  }
  if (wake) state->workAvailable.notify_one();
  if (!started) qv::detail::reportFailure("QVCore operation queue: could not start the worker thread");
}

bool QVOperationQueue::isSuspended() const {
  std::lock_guard lock(state_->mutex);
  return state_->suspended;
}

void QVOperationQueue::cancelAllOperations() {
  std::vector<qv::detail::Released> released;
  {
    std::lock_guard lock(state_->mutex);
    QueueState& q = *state_;
    released.reserve(q.waiting.size() + 1);
    if (q.current) QueueState::markCancelledLocked(q.current, released);
    while (!q.waiting.empty()) q.dropWaitingLocked(q.waiting.size() - 1, released);
  }
  // Outside the lock: didCancel() and an operation's destructor may use the queue.
  QueueState::finishCancels(released);
}

bool QVOperationQueue::cancelOperation(const std::shared_ptr<QVOperation>& operation) {
  if (!operation) return false;
  std::vector<qv::detail::Released> released;
  bool found = false;
  {
    std::lock_guard lock(state_->mutex);
    QueueState& q = *state_;
    if (q.current == operation) {
      QueueState::markCancelledLocked(operation, released);
      found = true;
    } else {
      for (std::size_t index = 0; index < q.waiting.size(); ++index) {
        if (q.waiting[index].operation != operation) continue;
        q.dropWaitingLocked(index, released);
        found = true;
        break;
      }
    }
  }
  QueueState::finishCancels(released);
  return found;
}

std::optional<std::size_t> QVOperationQueue::cancelFirstOperationFromPosition(std::size_t position) {
  std::vector<qv::detail::Released> released;
  std::optional<std::size_t> cancelled;
  {
    std::lock_guard lock(state_->mutex);
    QueueState& q = *state_;
    if (position == 0 && q.current && !q.current->isCancelled()) {
      QueueState::markCancelledLocked(q.current, released);
      cancelled = 0;
    } else {
      q.forEachWaitingLocked([&](std::size_t index, std::size_t at) {
        if (at < position || q.waiting[index].operation->isCancelled()) return true;
        q.dropWaitingLocked(index, released);
        cancelled = at;
        return false;
      });
    }
  }
  QueueState::finishCancels(released);
  return cancelled;
}

std::vector<std::shared_ptr<QVOperation>> QVOperationQueue::operations() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<QVOperation>> snapshot;
  snapshot.reserve(state_->waiting.size() + 1);
  if (state_->current) snapshot.push_back(state_->current);
  for (const auto& entry : state_->waiting) snapshot.push_back(entry.operation);
  return snapshot;
}

void QVOperationQueue::visitOperations(
    const std::function<bool(const std::shared_ptr<QVOperation>&, std::size_t)>& visit, bool fromTheLast) const {
  if (!visit) return;
  std::lock_guard lock(state_->mutex);
  const QueueState& q = *state_;
  // The running operation is listed first, as in operations(); dropped ones hold their
  // positions but are not visited.
  if (fromTheLast) {
    std::size_t position = q.countLocked() - static_cast<std::size_t>(q.cancelledAtEnd);
    for (std::size_t index = q.waiting.size(); index-- > 0;) {
      --position;
      if (!visit(q.waiting[index].operation, position)) return;
      position -= static_cast<std::size_t>(q.waiting[index].cancelledBefore);
    }
    if (q.current) visit(q.current, 0);
  } else {
    if (q.current && !visit(q.current, 0)) return;
    q.forEachWaitingLocked(
        [&](std::size_t index, std::size_t position) { return visit(q.waiting[index].operation, position); });
  }
}

std::shared_ptr<QVOperation> QVOperationQueue::operationAtPosition(std::size_t position) const {
  std::lock_guard lock(state_->mutex);
  const QueueState& q = *state_;
  if (q.current && position == 0) return q.current;
  std::shared_ptr<QVOperation> found;
  q.forEachWaitingLocked([&](std::size_t index, std::size_t at) {
    if (at < position) return true;
    if (at == position) found = q.waiting[index].operation;
    return false;
  });
  return found;
}

std::size_t QVOperationQueue::operationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->countLocked();
}

void QVOperationQueue::addObserver_forKeyPath_options_context(IQVKeyValueObserver* observer, std::string_view keyPath,
                                                              std::uint32_t options, void* context) {
  if (!observer || keyPath != kOperationCountKeyPath) return;
  auto registration = std::make_shared<Registration>(observer, context, options);
  std::lock_guard lock(state_->mutex);
  state_->registrations.push_back(std::move(registration));
}

void QVOperationQueue::removeObserver_forKeyPath_context(IQVKeyValueObserver* observer, std::string_view keyPath,
                                                         void* context) {
  if (!observer || keyPath != kOperationCountKeyPath) return;
  std::shared_ptr<QueueState> state = state_;
  std::unique_lock lock(state->mutex);
  auto& registrations = state->registrations;
  // The latest matching registration goes; the others stay.
  for (auto it = registrations.rbegin(); it != registrations.rend(); ++it) {
    if ((*it)->observer != observer || (*it)->context != context) continue;
    std::shared_ptr<Registration> registration = *it;
    registrations.erase(std::next(it).base());
    registration->removed = true;
    state->waitForOtherCallsLocked(lock, *registration);
    return;
  }
}

void QVOperationQueue::waitUntilAllOperationsAreFinished() const {
  std::shared_ptr<QueueState> state = state_;
  std::unique_lock lock(state->mutex);
  // On the worker itself the wait could never end.
  if (state->workerStarted && state->workerId == std::this_thread::get_id()) return;
  state->changed.wait(lock, [&] { return state->closed || (state->countLocked() == 0 && !state->releasing); });
}

std::string QVOperationQueue::description() const {
  std::size_t count;
  bool suspended;
  {
    std::lock_guard lock(state_->mutex);
    count = state_->countLocked();
    suspended = state_->suspended;
  }
  return QVObject::description() + "{operationCount = " + std::to_string(count) +
         ", suspended = " + (suspended ? "1" : "0") +
         ", maxConcurrentOperationCount = " + std::to_string(maxConcurrentOperationCount()) + "}";
}
