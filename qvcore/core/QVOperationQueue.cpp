#include <qvcore/core/QVOperationQueue.h>

#include <qvcore/core/QVFailureReport.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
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

struct QueueState {
  explicit QueueState(const QVOperationQueue* queue) : owner(queue) {}

  static void work(std::shared_ptr<QueueState> self);
  static OperationState& stateOf(const QVOperation& operation) { return *operation.state_; }

  std::size_t countLocked() const { return waiting.size() + (current ? 1 : 0); }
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
  std::deque<std::shared_ptr<QVOperation>> waiting;
  // The operation the worker has taken (running, or cancelled and being dropped).
  std::shared_ptr<QVOperation> current;
  std::vector<std::shared_ptr<Registration>> registrations;
  bool suspended = false;
  bool closed = false;
  bool workerStarted = false;
  // True while the worker releases the operation that just left and announces the new count.
  bool releasing = false;
  std::thread::id workerId;
};

bool QueueState::ensureWorkerLocked(const std::shared_ptr<QueueState>& self) {
  if (workerStarted || closed || suspended || waiting.empty()) return true;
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
    q.workAvailable.wait(lock, [&] { return q.closed || (!q.suspended && !q.waiting.empty()); });
    if (q.closed) break;
    std::shared_ptr<QVOperation> operation = std::move(q.waiting.front());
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
QVOperation::~QVOperation() = default;

void QVOperation::cancel() { state_->cancelled.store(true); }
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
  std::deque<std::shared_ptr<QVOperation>> dropped;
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
  if (!operation) return;
  if (QueueState::stateOf(*operation).enqueued.exchange(true)) return;
  // An observer may destroy this queue: keep the state for the rest of the call.
  std::shared_ptr<QueueState> state = state_;
  std::size_t count;
  bool notify;
  bool started;
  {
    std::lock_guard lock(state->mutex);
    state->waiting.push_back(std::move(operation));
    count = state->countLocked();
    notify = !state->registrations.empty();
    started = state->ensureWorkerLocked(state);
    state->workAvailable.notify_one();
  }
  if (!started) qv::detail::reportFailure("QVCore operation queue: could not start the worker thread");
  if (notify) state->notifyCount(count);
}

void QVOperationQueue::setSuspended(bool suspended) {
  bool started = true;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->suspended == suspended) return;
    state_->suspended = suspended;
    if (!suspended) {
      started = state_->ensureWorkerLocked(state_);
      state_->workAvailable.notify_one();
    }
  }
  if (!started) qv::detail::reportFailure("QVCore operation queue: could not start the worker thread");
}

bool QVOperationQueue::isSuspended() const {
  std::lock_guard lock(state_->mutex);
  return state_->suspended;
}

void QVOperationQueue::cancelAllOperations() {
  std::lock_guard lock(state_->mutex);
  if (state_->current) state_->current->cancel();
  for (const auto& operation : state_->waiting) operation->cancel();
}

std::vector<std::shared_ptr<QVOperation>> QVOperationQueue::operations() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<QVOperation>> snapshot;
  snapshot.reserve(state_->countLocked());
  if (state_->current) snapshot.push_back(state_->current);
  snapshot.insert(snapshot.end(), state_->waiting.begin(), state_->waiting.end());
  return snapshot;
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
