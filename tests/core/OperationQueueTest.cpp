/*
 * Exercises the operation queue: one worker runs the added operations in order, while the tests
 * suspend, cancel, observe and destroy the queue around it. Gates hold an operation at a known
 * point, so that a test can act while it runs; where a result comes from another thread, the test
 * waits for it with a bound. Observers record each change of the count together with the thread
 * that reported it. Weak pointers show when the queue lets go of an operation. The tests of
 * process exit run in forked children, because they need a whole process to end while a worker is
 * busy.
 */
#include <qvcore/core/QVOperationQueue.h>
#include <qvcore/platform/QVPlatform.h>

#include "support/Gate.h"
#include "support/RecordingSystemLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Bounds every wait of these tests, so that a fault shows as a failure and never as a hang.
constexpr auto kPatience = 20s;

using qvtest::Gate;

// Polls a condition that another thread brings about and gives up after the patience. The
// condition is tested before the clock, so one that already holds passes at once. The steady clock
// keeps the bound independent of changes to the system time.
template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Wraps a function as an operation. Captures live as long as the task does, so whatever they refer
// to has to outlast the task, not just the call that added it.
class Task : public QVOperation {
 public:
  explicit Task(std::function<void()> work) : work_(std::move(work)) {}
  void main() override { work_(); }

 private:
  std::function<void()> work_;
};

// By default the work does nothing, for tests that care only about counting, listing or freeing.
std::shared_ptr<Task> task(std::function<void()> work = [] {}) { return std::make_shared<Task>(std::move(work)); }

// One observer call as it was received. The change is a copy; the object and context are pointers
// kept for comparing identity, so they are not followed later.
struct Call {
  std::thread::id thread;
  std::string keyPath;
  const QVObject* object;
  QVValue change;
  void* context;
};

// Stores each call first and then runs the hook outside the mutex. A hook may therefore call back
// into the queue, throw, or delete the queue, and the call is counted even while its hook is still
// running.
class RecordingObserver : public IQVKeyValueObserver {
 public:
  void observeValueForKeyPath_ofObject_change_context(const std::string& keyPath, const QVObject* object,
                                                      const QVValue& change, void* context) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({std::this_thread::get_id(), keyPath, object, change, context});
    }
    if (hook) hook(change);
  }
  // A copy under the lock, because the worker may add calls while the test looks at earlier ones.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t callCount() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // Read without the mutex, so it is set before the observer is registered.
  std::function<void(const QVValue&)> hook;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Reads the number of threads from the status file that Linux keeps for the process. "Threads:"
// has 8 characters, and std::stoi skips the white space after them, so "Threads:" followed by a
// tab and 3 gives 3. Without such a line the answer is -1.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(OperationQueueTest, RunsOperationsOneAtATimeInOrderOfAddition) {
  QVOperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 300; ++i) {
    queue.addOperation(task([&, i] {
      const int now = ++inside;
      // Raises the maximum without a lock. When the exchange fails, `seen` is loaded with the
      // current value, so the loop ends either by storing `now` or by finding a maximum at least
      // as high.
      int seen = mostInside.load();
      while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
      }
      if (std::this_thread::get_id() == caller) onCaller = true;
      // A pause in every fiftieth operation gives a second operation, if one could run, time to
      // enter and be counted.
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --inside;
    }));
  }
  queue.waitUntilAllOperationsAreFinished();
  ASSERT_EQ(order.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(mostInside.load(), 1);
  EXPECT_FALSE(onCaller.load());
  EXPECT_EQ(queue.operationCount(), 0u);
  EXPECT_EQ(queue.maxConcurrentOperationCount(), 1);
}

// The threads' additions may interleave in any way, so only the order within each thread is
// checked, by one list per thread. Together they add 4 x 250 = 1000 operations.
TEST(OperationQueueTest, OperationsFromSeveralThreadsKeepEachThreadsOrderAndNeverOverlap) {
  QVOperationQueue queue;
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        queue.addOperation(task([&, t, i] {
          // The counter goes from 0 to 1 when the operation is alone; any other result means that
          // a second one is inside.
          if (++inside != 1) overlapped = true;
          {
            std::lock_guard lock(mutex);
            seen[t].push_back(i);
          }
          --inside;
        }));
    });
  // The wait covers what has been added, so the adding threads have to be done before it begins.
  for (auto& thread : threads) thread.join();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(overlapped.load());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(OperationQueueTest, AbsentAndAlreadyAddedOperationsAreIgnored) {
  QVOperationQueue queue;
  QVOperationQueue other;
  // Held, so that nothing runs and the counts below stay put while the same operation is offered
  // three times.
  queue.setSuspended(true);
  queue.addOperation(nullptr);
  EXPECT_EQ(queue.operationCount(), 0u);
  std::atomic<int> runs{0};
  auto once = task([&] { ++runs; });
  queue.addOperation(once);
  queue.addOperation(once);
  // An operation belongs to the first queue that took it, so another queue refuses it as well.
  other.addOperation(once);
  EXPECT_EQ(queue.operationCount(), 1u);
  EXPECT_EQ(other.operationCount(), 0u);
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  queue.addOperation(once);  // finished operations do not run again
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(once->isFinished());
}

// The first operation is kept inside main() by a gate, so that the suspension surely falls while
// it runs and the other three wait.
TEST(OperationQueueTest, SuspensionLetsTheRunningOperationFinishAndHoldsTheRestInOrder) {
  QVOperationQueue queue;
  Gate started, release;
  std::mutex mutex;
  std::vector<int> order;
  auto first = task([&] {
    started.open();
    release.waitFor(kPatience);
    std::lock_guard lock(mutex);
    order.push_back(0);
  });
  queue.addOperation(first);
  for (int i = 1; i <= 3; ++i)
    queue.addOperation(task([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    }));
  // Suspending before the first operation has started would hold it as well, and the test would be
  // about something else.
  ASSERT_TRUE(started.waitFor(kPatience));
  EXPECT_TRUE(first->isExecuting());
  queue.setSuspended(true);
  queue.setSuspended(true);  // the same value changes nothing
  EXPECT_TRUE(queue.isSuspended());
  release.open();
  // The operation may be marked finished before the queue has taken it off its count, so the two
  // conditions are awaited one after the other.
  ASSERT_TRUE(eventually([&] { return first->isFinished(); }));
  // The running one finished; nothing else starts while suspended.
  ASSERT_TRUE(eventually([&] { return queue.operationCount() == 3; }));
  // Time for a waiting operation to start, if the suspension did not hold it.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0}));
  }
  EXPECT_EQ(queue.operationCount(), 3u);
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(OperationQueueTest, CancelledOperationsStayListedAndCountedUntilReachedThenEndWithoutRunning) {
  QVOperationQueue queue;
  queue.setSuspended(true);
  std::atomic<int> ran{0};
  std::atomic<bool> cancelledRan{false};
  auto a = task([&] { ++ran; });
  auto b = task([&] { cancelledRan = true; });
  auto c = task([&] { ++ran; });
  queue.addOperation(a);
  queue.addOperation(b);
  queue.addOperation(c);
  // Cancelled through the operation itself, not through the queue: it keeps its place and stays in
  // the list until the worker reaches it.
  b->cancel();
  EXPECT_TRUE(b->isCancelled());
  EXPECT_FALSE(a->isCancelled());
  EXPECT_EQ(queue.operationCount(), 3u);
  auto listed = queue.operations();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1], b);
  // In a suspended queue it stays, however long.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queue.operationCount(), 3u);
  EXPECT_FALSE(b->isFinished());

  std::weak_ptr<QVOperation> weakB = b;
  // `b` and the copy in `listed` are the test's own references. Both have to go before an expired
  // weak pointer can prove that the queue has let go too.
  b.reset();
  listed.clear();
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(cancelledRan.load());
  EXPECT_EQ(queue.operationCount(), 0u);
  // Reached, it ended and the queue let go of it.
  EXPECT_TRUE(weakB.expired());
}

// The running operation reads its own flag after the cancellation, which shows that cancelling is
// only a mark that the work may look at. The five that wait never start.
TEST(OperationQueueTest, CancelAllMarksEveryOperationButDoesNotInterruptTheRunningOne) {
  QVOperationQueue queue;
  Gate started, release;
  std::atomic<bool> sawCancelInside{false};
  std::atomic<int> laterRuns{0};
  std::shared_ptr<Task> running;
  // The variable is captured by reference and is filled before the operation is added. A captured
  // copy would have made the task own itself.
  running = task([&] {
    started.open();
    release.waitFor(kPatience);
    sawCancelInside = running->isCancelled();
  });
  queue.addOperation(running);
  for (int i = 0; i < 5; ++i) queue.addOperation(task([&] { ++laterRuns; }));
  ASSERT_TRUE(started.waitFor(kPatience));
  queue.cancelAllOperations();
  // One running and five waiting: a cancellation takes none of them off the count.
  EXPECT_EQ(queue.operationCount(), 6u);
  for (const auto& operation : queue.operations()) EXPECT_TRUE(operation->isCancelled());
  release.open();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(sawCancelInside.load());
  EXPECT_EQ(laterRuns.load(), 0);
  running.reset();
}

// The snapshot keeps its own list and its own references. The fourth operation, added later, does
// not appear in it, and the first three live on until it is cleared, although the queue has long
// dropped them.
TEST(OperationQueueTest, SnapshotsAreIndependentAndKeepTheirOperationsAlive) {
  QVOperationQueue queue;
  queue.setSuspended(true);
  std::vector<std::weak_ptr<QVOperation>> weak;
  for (int i = 0; i < 3; ++i) {
    auto operation = task();
    weak.push_back(operation);
    queue.addOperation(std::move(operation));
  }
  auto snapshot = queue.operations();
  queue.addOperation(task());
  queue.cancelAllOperations();
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  ASSERT_EQ(snapshot.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(snapshot[i], weak[i].lock());
    // Cancelled without having run, they still end as finished.
    EXPECT_TRUE(snapshot[i]->isFinished());
  }
  EXPECT_TRUE(queue.operations().empty());
  snapshot.clear();
  for (const auto& w : weak) EXPECT_TRUE(w.expired());
}

// The count includes the running operation, and the list puts it before those that wait.
TEST(OperationQueueTest, SnapshotListsTheRunningOperationFirst) {
  QVOperationQueue queue;
  Gate started, release;
  auto running = task([&] {
    started.open();
    release.waitFor(kPatience);
  });
  auto waiting = task();
  queue.addOperation(running);
  queue.addOperation(waiting);
  ASSERT_TRUE(started.waitFor(kPatience));
  auto snapshot = queue.operations();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0], running);
  EXPECT_EQ(snapshot[1], waiting);
  EXPECT_EQ(queue.operationCount(), 2u);
  release.open();
  queue.waitUntilAllOperationsAreFinished();
}

// Visiting and indexing go through the snapshot's list in place: the same operations at the same
// positions, the running one first, cancelled ones included.
TEST(OperationQueueTest, VisitsAndPositionsFollowTheSnapshotsList) {
  QVOperationQueue queue;
  Gate started, release;
  auto running = task([&] {
    started.open();
    release.waitFor(kPatience);
  });
  queue.addOperation(running);
  ASSERT_TRUE(started.waitFor(kPatience));
  // Suspended only after the first operation has started, so that one keeps running and the four
  // added next stay where they are.
  queue.setSuspended(true);
  for (int i = 0; i < 4; ++i) queue.addOperation(task());
  // Goes through the operation's own cancel(), so it stays listed at position 2 and the visits
  // below have to include it.
  queue.operations()[2]->cancel();
  const auto snapshot = queue.operations();
  ASSERT_EQ(snapshot.size(), 5u);

  std::vector<std::pair<std::shared_ptr<QVOperation>, std::size_t>> forward, backward, stopped;
  queue.visitOperations([&](const std::shared_ptr<QVOperation>& operation, std::size_t position) {
    forward.emplace_back(operation, position);
    return true;
  });
  queue.visitOperations(
      [&](const std::shared_ptr<QVOperation>& operation, std::size_t position) {
        backward.emplace_back(operation, position);
        return true;
      },
      /*fromTheLast=*/true);
  queue.visitOperations([&](const std::shared_ptr<QVOperation>& operation, std::size_t position) {
    stopped.emplace_back(operation, position);
    // Position 0 answers true and goes on; position 1 is recorded and then answers false. So two
    // operations are visited.
    return position < 1;  // a false answer ends the visit
  });
  ASSERT_EQ(forward.size(), 5u);
  ASSERT_EQ(backward.size(), 5u);
  ASSERT_EQ(stopped.size(), 2u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(forward[i].first, snapshot[i]);
    EXPECT_EQ(forward[i].second, i);
    // Going backwards changes the order of the visits but not the positions: the last entry,
    // backward[4], is the operation at position 0.
    EXPECT_EQ(backward[4 - i].first, snapshot[i]);
    EXPECT_EQ(backward[4 - i].second, i);
    EXPECT_EQ(queue.operationAtPosition(i), snapshot[i]);
  }
  EXPECT_EQ(forward[0].first, running);
  EXPECT_EQ(queue.operationAtPosition(5), nullptr);
  // The largest index there is, which would wrap around to a small one if anything were added to
  // it before the bounds check.
  EXPECT_EQ(queue.operationAtPosition(static_cast<std::size_t>(-1)), nullptr);

  // With nothing running, position 0 is the first waiting operation.
  release.open();
  ASSERT_TRUE(eventually([&] { return running->isFinished() && queue.operationCount() == 4; }));
  // The running operation has left, so each position moves down by one: snapshot[1] is now at 0
  // and snapshot[4] at 3.
  EXPECT_EQ(queue.operationAtPosition(0), snapshot[1]);
  EXPECT_EQ(queue.operationAtPosition(3), snapshot[4]);
  EXPECT_EQ(queue.operationAtPosition(4), nullptr);
  std::size_t visited = 0;
  queue.visitOperations([&](const std::shared_ptr<QVOperation>& operation, std::size_t position) {
    EXPECT_EQ(operation, snapshot[position + 1]);
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, 4u);
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  queue.visitOperations([&](const std::shared_ptr<QVOperation>&, std::size_t) {
    ADD_FAILURE() << "an empty queue has nothing to visit";
    return true;
  });
  EXPECT_EQ(queue.operationAtPosition(0), nullptr);
}

// Adding reports the new count on the thread that adds, before addOperation() returns; the end of
// an operation reports it on the worker. The gate keeps the operation from ending, so exactly one
// call exists at the first check.
TEST(OperationQueueTest, CountObserverIsCalledInTheAddingThreadAndInTheWorkerWithTheNewCount) {
  QVOperationQueue queue;
  RecordingObserver observer;
  int tag = 0;
  queue.addObserver_forKeyPath_options_context(&observer, "operationCount", QVOperationQueue::kObservingOptionNew,
                                               &tag);
  Gate release;
  std::thread::id worker;
  queue.addOperation(task([&] {
    worker = std::this_thread::get_id();
    release.waitFor(kPatience);
  }));
  auto calls = observer.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[0].keyPath, "operationCount");
  EXPECT_EQ(calls[0].object, &queue);
  EXPECT_EQ(calls[0].context, &tag);
  EXPECT_EQ(calls[0].change, (QVValue{{"kind", 1}, {"new", 1}}));
  release.open();
  queue.waitUntilAllOperationsAreFinished();
  // The return of the wait is not taken as proof that the observer has been called already, so the
  // second call is awaited by itself.
  ASSERT_TRUE(eventually([&] { return observer.callCount() == 2; }));
  calls = observer.calls();
  EXPECT_EQ(calls[1].thread, worker);
  EXPECT_NE(calls[1].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[1].change, (QVValue{{"kind", 1}, {"new", 0}}));
  queue.removeObserver_forKeyPath_context(&observer, "operationCount", &tag);
  // After the removal neither the addition nor the end of this operation may reach the observer,
  // so its calls stay at 2.
  queue.addOperation(task());
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(observer.callCount(), 2u);
}

// A registration is identified by observer, key path and context together. The same observer
// registered with two contexts is called twice per change, in order of registration, and each
// registration is removed on its own.
TEST(OperationQueueTest, ObservationIsPerRegistrationAndOnlyForTheCountKeyPath) {
  QVOperationQueue queue;
  queue.setSuspended(true);
  RecordingObserver observer, ignored, plain;
  int first = 1, second = 2;
  queue.addObserver_forKeyPath_options_context(&observer, "operationCount", QVOperationQueue::kObservingOptionNew,
                                               &first);
  queue.addObserver_forKeyPath_options_context(&observer, "operationCount", QVOperationQueue::kObservingOptionNew,
                                               &second);
  queue.addObserver_forKeyPath_options_context(&ignored, "operations", QVOperationQueue::kObservingOptionNew, nullptr);
  // Without the option for new values, the change carries no "new" entry.
  queue.addObserver_forKeyPath_options_context(&plain, "operationCount", 0, nullptr);
  queue.addOperation(task());
  auto calls = observer.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].context, &first);
  EXPECT_EQ(calls[1].context, &second);
  EXPECT_EQ(ignored.callCount(), 0u);
  ASSERT_EQ(plain.callCount(), 1u);
  EXPECT_EQ(plain.calls()[0].change, (QVValue{{"kind", 1}}));
  // Removing one registration leaves the other.
  queue.removeObserver_forKeyPath_context(&observer, "operationCount", &first);
  queue.addOperation(task());
  calls = observer.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].context, &second);
  // The queue is held, so the first operation still waits and the second one brings the count to
  // 2.
  EXPECT_EQ(calls[2].change["new"], 2);
  queue.removeObserver_forKeyPath_context(&observer, "operationCount", &second);
  queue.removeObserver_forKeyPath_context(&plain, "operationCount", nullptr);
}

// The hook uses the queue from inside its own notification, on the adding thread and on the
// worker. If the queue held its lock during the call, the first operations() here would never
// return.
TEST(OperationQueueTest, ObserverMaySnapshotAndAddFromInsideWithNoLockHeld) {
  QVOperationQueue queue;
  RecordingObserver observer;
  std::atomic<int> extraAdded{0};
  std::atomic<std::size_t> lastSnapshot{0};
  std::atomic<int> ran{0};
  observer.hook = [&](const QVValue& change) {
    lastSnapshot = queue.operations().size();
    (void)queue.operationCount();
    (void)queue.isSuspended();
    // Each time the queue empties, add one more, three times in all (from the worker).
    if (change["new"] == 0 && extraAdded < 3) {
      ++extraAdded;
      queue.addOperation(task([&] { ++ran; }));
    }
  };
  queue.addObserver_forKeyPath_options_context(&observer, "operationCount", QVOperationQueue::kObservingOptionNew,
                                               nullptr);
  queue.addOperation(task([&] { ++ran; }));
  // The first operation and the three extra ones make 4 runs. The count is awaited too, because
  // the fourth run is over before its end has been counted.
  ASSERT_TRUE(eventually([&] { return ran == 4 && queue.operationCount() == 0 && extraAdded == 3; }));
  // `observer` is declared after `queue` and so is destroyed before it; it has to be withdrawn
  // first.
  queue.removeObserver_forKeyPath_context(&observer, "operationCount", nullptr);
}

// Once a removal returns, the caller may destroy the observer, so it has to wait for a call that
// another thread is making. A removal from inside that very call would wait for itself forever,
// and is let through.
TEST(OperationQueueTest, RemovingAnObserverWaitsForItsCallOnAnotherThreadButNotForItsOwn) {
  QVOperationQueue queue;
  RecordingObserver slow;
  Gate inside, release;
  std::atomic<bool> callEnded{false};
  slow.hook = [&](const QVValue& change) {
    // The addition is reported on the test's own thread; blocking there would hold up the test
    // instead of the worker.
    if (change["new"] != 0) return;
    inside.open();
    release.waitFor(kPatience);
    callEnded = true;
  };
  queue.addObserver_forKeyPath_options_context(&slow, "operationCount", QVOperationQueue::kObservingOptionNew, nullptr);
  queue.addOperation(task());
  ASSERT_TRUE(inside.waitFor(kPatience));  // the worker is inside the observer
  std::thread releaser([&] {
    // The delay lets the removal begin while the observer is still blocked. A removal that did not
    // wait would return with `callEnded` still false.
    std::this_thread::sleep_for(30ms);
    release.open();
  });
  queue.removeObserver_forKeyPath_context(&slow, "operationCount", nullptr);
  EXPECT_TRUE(callEnded.load());
  releaser.join();

  // An observer that removes itself from inside its call does not wait for itself.
  RecordingObserver selfRemoving;
  selfRemoving.hook = [&](const QVValue&) {
    queue.removeObserver_forKeyPath_context(&selfRemoving, "operationCount", nullptr);
  };
  queue.addObserver_forKeyPath_options_context(&selfRemoving, "operationCount", QVOperationQueue::kObservingOptionNew,
                                               nullptr);
  // Held, so that the addition is the only change before the check and the observer removes itself
  // on the thread that adds.
  queue.setSuspended(true);  // only the adding thread's call
  queue.addOperation(task());
  EXPECT_EQ(selfRemoving.callCount(), 1u);
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  // The end of the operation changes the count again, but the observer is no longer registered.
  EXPECT_EQ(selfRemoving.callCount(), 1u);
}

TEST(OperationQueueTest, AnOperationMayAddToSuspendAndWaitOnItsOwnQueue) {
  QVOperationQueue queue;
  std::atomic<int> childRan{0};
  Gate childDone;
  queue.addOperation(task([&] {
    queue.addOperation(task([&] {
      ++childRan;
      childDone.open();
    }));
    // Waiting here for the queue to empty could never end, because this operation is itself part
    // of what would be waited for.
    queue.waitUntilAllOperationsAreFinished();  // on the worker: returns at once
    // Suspends before the operation ends, so the child it has added cannot start until the test
    // resumes the queue.
    queue.setSuspended(true);
  }));
  // A count of 1 under suspension means that the outer operation has ended and only the child is
  // left.
  ASSERT_TRUE(eventually([&] { return queue.isSuspended() && queue.operationCount() == 1; }));
  EXPECT_EQ(childRan.load(), 0);
  queue.setSuspended(false);
  ASSERT_TRUE(childDone.waitFor(kPatience));
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(childRan.load(), 1);
}

// The worker runs the operation that deletes the queue, so after main() returns it has to go on
// without touching the queue.
TEST(OperationQueueTest, AnOperationMayDestroyItsOwnQueue) {
  auto* queue = new QVOperationQueue();
  Gate done;
  std::atomic<bool> laterRan{false};
  std::weak_ptr<QVOperation> later;
  // Holds both operations until the second is in place; otherwise the first could delete the queue
  // before the test has added it.
  queue->setSuspended(true);
  queue->addOperation(task([&] {
    delete queue;
    done.open();
  }));
  {
    auto operation = task([&] { laterRan = true; });
    later = operation;
    queue->addOperation(std::move(operation));
  }
  queue->setSuspended(false);  // the last use of the queue from this thread
  ASSERT_TRUE(done.waitFor(kPatience));
  // The gate opens only after the delete has returned, so by now the destructor has already
  // dropped the waiting operation.
  EXPECT_TRUE(later.expired());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(laterRan.load());
}

// The first block deletes the queue inside addOperation() on this thread, the second on the worker
// at the end of an operation. In both, the code that called the observer has to stop using the
// queue as soon as the call returns.
TEST(OperationQueueTest, AnObserverMayDestroyTheQueueInTheAddingThreadAndOnTheWorker) {
  {
    auto* queue = new QVOperationQueue();
    RecordingObserver observer;
    observer.hook = [&](const QVValue&) { delete queue; };
    // Keeps the worker out of it, so the deletion can only happen in the call made by the
    // addition.
    queue->setSuspended(true);
    queue->addObserver_forKeyPath_options_context(&observer, "operationCount", QVOperationQueue::kObservingOptionNew,
                                                  nullptr);
    RecordingObserver second;  // registered after: not called once the queue is gone
    queue->addObserver_forKeyPath_options_context(&second, "operationCount", QVOperationQueue::kObservingOptionNew,
                                                  nullptr);
    queue->addOperation(task());
    EXPECT_EQ(observer.callCount(), 1u);
    EXPECT_EQ(second.callCount(), 0u);
  }
  {
    auto* queue = new QVOperationQueue();
    RecordingObserver observer;
    Gate destroyed;
    observer.hook = [&](const QVValue& change) {
      // The call for the addition, with a count of 1, passes by; the call for the end, with 0,
      // deletes the queue.
      if (change["new"] == 0) {
        delete queue;
        destroyed.open();
      }
    };
    queue->addObserver_forKeyPath_options_context(&observer, "operationCount", QVOperationQueue::kObservingOptionNew,
                                                  nullptr);
    queue->setSuspended(true);
    queue->addOperation(task());
    queue->setSuspended(false);  // the last use of the queue from this thread
    ASSERT_TRUE(destroyed.waitFor(kPatience));
    // The observer stores a call before it runs the hook, so the call that deletes the queue is
    // included.
    EXPECT_EQ(observer.callCount(), 2u);
  }
}

// An exception in an operation or in an observer may not end the worker, so each test of a throw
// is followed by an operation that has to run.
TEST(OperationQueueTest, ExceptionsFromMainAndFromObserversGoToTheSystemLogAndTheWorkerGoesOn) {
  auto log = std::make_shared<qvtest::RecordingSystemLog>();
  QVPlatform::setSystemLog(log);
  QVOperationQueue queue;
  std::atomic<int> after{0};
  queue.addOperation(task([] { throw std::runtime_error("the work broke"); }));
  queue.addOperation(task([] { throw 42; }));
  queue.addOperation(task([&] { ++after; }));
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(after.load(), 1);
  EXPECT_TRUE(log->contains("the work broke"));
  // One message for each failed operation, also for the thrown int, which has no text of its own
  // to log.
  EXPECT_EQ(log->messages().size(), 2u);

  RecordingObserver throwing;
  throwing.hook = [](const QVValue&) { throw std::logic_error("observer broke"); };
  queue.addObserver_forKeyPath_options_context(&throwing, "operationCount", QVOperationQueue::kObservingOptionNew,
                                               nullptr);
  queue.addOperation(task([&] { ++after; }));  // the adding thread's call throws: no exception reaches us
  queue.waitUntilAllOperationsAreFinished();
  // The observer throws in both calls, once on the adding thread and once on the worker.
  ASSERT_TRUE(eventually([&] { return throwing.callCount() == 2; }));
  EXPECT_EQ(after.load(), 2);
  EXPECT_TRUE(log->contains("observer broke"));
  queue.removeObserver_forKeyPath_context(&throwing, "operationCount", nullptr);
  // The log is set for the whole process, so it is taken out before later tests run.
  QVPlatform::setSystemLog(nullptr);
}

TEST(OperationQueueTest, DestroyingAHeldQueueDropsItsWaitingOperationsWithoutRunningThem) {
  std::vector<std::weak_ptr<QVOperation>> weak;
  std::atomic<int> ran{0};
  // Taken before the queue exists, so that a thread started by the queue would show as a
  // difference.
  const int threadsBefore = threadCount();
  {
    QVOperationQueue queue;
    queue.setSuspended(true);
    for (int i = 0; i < 1000; ++i) {
      auto operation = task([&] { ++ran; });
      weak.push_back(operation);
      queue.addOperation(std::move(operation));
    }
    // A held queue has no thread to wait for.
    EXPECT_EQ(threadCount(), threadsBefore);
  }
  // The test moved its references into the queue, so nothing else can keep an operation alive once
  // the queue is gone.
  for (const auto& w : weak) EXPECT_TRUE(w.expired());
  EXPECT_EQ(ran.load(), 0);
}

// The destructor neither waits for the running operation nor interrupts it. The gates are declared
// outside the block because that operation goes on using them after the queue has gone.
TEST(OperationQueueTest, DestroyingAQueueWhoseOperationRunsReturnsAtOnceAndTheOperationFinishesAlone) {
  Gate started, release, finished;
  std::weak_ptr<QVOperation> running, waiting;
  std::atomic<bool> waitingRan{false};
  {
    QVOperationQueue queue;
    auto first = task([&] {
      started.open();
      release.waitFor(kPatience);
      finished.open();
    });
    auto second = task([&] { waitingRan = true; });
    running = first;
    waiting = second;
    // Moved, so that the queue side holds the only strong references and the weak pointers tell
    // when it lets go.
    queue.addOperation(std::move(first));
    queue.addOperation(std::move(second));
    ASSERT_TRUE(started.waitFor(kPatience));
  }
  // The queue is gone while its operation still runs.
  EXPECT_FALSE(finished.isOpen());
  EXPECT_TRUE(waiting.expired());
  release.open();
  ASSERT_TRUE(finished.waitFor(kPatience));
  // The operation is released a little after main() has opened the gate, so its end is awaited
  // rather than checked at once.
  ASSERT_TRUE(eventually([&] { return running.expired(); }));
  EXPECT_FALSE(waitingRan.load());
}

TEST(OperationQueueTest, TwentyThousandOperationsOnAHeldQueueNeedNoThreadsAndCancelledOnesAreFreedWhenReached) {
  const int threadsBefore = threadCount();
  QVOperationQueue queue;
  queue.setSuspended(true);
  std::vector<std::weak_ptr<QVOperation>> weak;
  weak.reserve(20000);
  for (int i = 0; i < 20000; ++i) {
    auto operation = task();
    weak.push_back(operation);
    queue.addOperation(std::move(operation));
  }
  EXPECT_EQ(queue.operationCount(), 20000u);
  EXPECT_EQ(threadCount(), threadsBefore);
  queue.cancelAllOperations();
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  // One worker (and, under ThreadSanitizer, its helper thread), never one per operation.
  EXPECT_LE(threadCount(), threadsBefore + 2);
  // Stops at the first one still alive instead of reporting up to 20000 failures.
  for (const auto& w : weak) ASSERT_TRUE(w.expired());
}

// Operations the queue cancels while it is held leave its list of objects at once and are freed;
// they keep their places in the count and the positions, and end together when reached.
TEST(OperationQueueTest, CancelledOperationsOfAHeldQueueAreDroppedButKeepTheirPlaces) {
  QVOperationQueue queue;
  queue.setSuspended(true);
  RecordingObserver observer;
  std::vector<int> ran;
  std::mutex mutex;
  std::vector<std::weak_ptr<QVOperation>> weak;
  for (int i = 0; i < 8; ++i) {
    auto operation = task([&, i] {
      std::lock_guard lock(mutex);
      ran.push_back(i);
    });
    weak.push_back(operation);
    queue.addOperation(std::move(operation));
  }
  // Drops 0 (by position), 1 (the next one from position 0), 4 (by identity) and 7 (the last).
  EXPECT_EQ(queue.cancelFirstOperationFromPosition(0), 0u);
  EXPECT_EQ(queue.cancelFirstOperationFromPosition(0), 1u);
  // The reference from lock() lives only to the end of this statement, so it does not keep the
  // operation alive for the check below.
  EXPECT_TRUE(queue.cancelOperation(weak[4].lock()));
  EXPECT_EQ(queue.cancelFirstOperationFromPosition(7), 7u);
  EXPECT_FALSE(queue.cancelFirstOperationFromPosition(7)) << "nothing left from there on";
  EXPECT_FALSE(queue.cancelOperation(task())) << "not in this queue";
  for (int i : {0, 1, 4, 7}) EXPECT_TRUE(weak[i].expired()) << i;
  EXPECT_EQ(queue.operationCount(), 8u) << "they still count";
  EXPECT_EQ(queue.operations().size(), 4u);
  std::vector<std::size_t> positions;
  queue.visitOperations([&](const std::shared_ptr<QVOperation>& operation, std::size_t position) {
    // Dropped operations keep their places, so a position still equals the index at which the
    // operation was added.
    EXPECT_EQ(operation, weak[position].lock());
    positions.push_back(position);
    return true;
  });
  EXPECT_EQ(positions, (std::vector<std::size_t>{2, 3, 5, 6}));
  positions.clear();
  queue.visitOperations(
      [&](const std::shared_ptr<QVOperation>&, std::size_t position) {
        positions.push_back(position);
        return true;
      },
      /*fromTheLast=*/true);
  EXPECT_EQ(positions, (std::vector<std::size_t>{6, 5, 3, 2}));
  EXPECT_EQ(queue.operationAtPosition(3), weak[3].lock());
  EXPECT_FALSE(queue.operationAtPosition(4)) << "a dropped one";
  EXPECT_FALSE(queue.operationAtPosition(8)) << "past the end";
  // An operation cancelled through its own cancel() stays listed until it is reached.
  weak[5].lock()->cancel();
  EXPECT_EQ(queue.operations().size(), 4u);
  EXPECT_EQ(queue.cancelFirstOperationFromPosition(5), 6u) << "a cancelled one is passed over";

  // Registered after the additions, so that it records only how the count falls.
  queue.addObserver_forKeyPath_options_context(&observer, "operationCount", QVOperationQueue::kObservingOptionNew,
                                               nullptr);
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran, (std::vector<int>{2, 3}));
  // The ends, each run of cancelled operations as one change: 0-1, 2, 3, 4, 5, 6-7.
  std::vector<int> counts;
  for (const auto& call : observer.calls()) counts.push_back(call.change["new"].get<int>());
  // From 8 the count falls to 6 when 0 and 1 end together, then to 5, 4, 3 and 2 for operations 2
  // to 5. Operation 5 is still listed and so ends by itself, while 6 and 7, both dropped, take the
  // count from 2 to 0 in one change.
  EXPECT_EQ(counts, (std::vector<int>{6, 5, 4, 3, 2, 0}));
  queue.removeObserver_forKeyPath_context(&observer, "operationCount", nullptr);
}

// cancelAllOperations on a held queue keeps nothing of its operations but their number.
TEST(OperationQueueTest, CancellingAllOfAHeldQueueFreesEveryOperation) {
  QVOperationQueue queue;
  queue.setSuspended(true);
  std::vector<std::weak_ptr<QVOperation>> weak;
  for (int i = 0; i < 1000; ++i) {
    auto operation = task();
    weak.push_back(operation);
    queue.addOperation(std::move(operation));
  }
  queue.cancelAllOperations();
  for (const auto& w : weak) ASSERT_TRUE(w.expired());
  EXPECT_TRUE(queue.operations().empty());
  EXPECT_EQ(queue.operationCount(), 1000u);
  queue.addOperation(task());
  // The new operation counts on top of the 1000 places that the dropped ones still take.
  EXPECT_EQ(queue.operationCount(), 1001u);
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, DescriptionsNameCountAndState) {
  QVOperationQueue queue;
  queue.setSuspended(true);
  auto operation = task();
  queue.addOperation(operation);
  operation->cancel();
  // Looks for a part of the text, so the rest of the description may change without breaking the
  // test.
  EXPECT_NE(queue.description().find("operationCount = 1, suspended = 1"), std::string::npos) << queue.description();
  EXPECT_NE(operation->description().find("isCancelled = 1"), std::string::npos) << operation->description();
}

// The worker sleeps whenever it has nothing to run and is woken only when it has: neither an
// addition nor a resumption may go unanswered, however they interleave with the worker going
// to sleep after its last operation.
TEST(OperationQueueTest, AnAdditionOrAResumptionAlwaysWakesASleepingWorker) {
  QVOperationQueue queue;
  std::mutex mutex;
  std::condition_variable changed;
  int ran = 0;
  // Each operation counts itself under the mutex and then signals, so a waiting thread cannot miss
  // the change.
  auto counted = [&] {
    return task([&] {
      std::lock_guard lock(mutex);
      ++ran;
      changed.notify_all();
    });
  };
  // Returns whether the number was reached, so a wakeup that got lost shows as a timeout and not
  // as a hang.
  auto waitForRan = [&](int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return ran >= n; });
  };
  int expected = 0;
  // Runs each of the three cases 200 times. They add 1, 2 and 2 operations, so all rounds together
  // expect 1000 runs.
  for (int round = 0; round < 600; ++round) {
    switch (round % 3) {
      case 0:  // onto a running queue whose worker has just gone (or is going) to sleep
        queue.addOperation(counted());
        expected += 1;
        break;
      case 1: {  // onto a held queue, released by another thread while more are added
        queue.setSuspended(true);
        queue.addOperation(counted());
        // The resumption races with the addition below. Whichever comes second has to find the
        // worker awake or wake it.
        std::thread resume([&] { queue.setSuspended(false); });
        queue.addOperation(counted());
        resume.join();
        expected += 2;
        break;
      }
      case 2: {  // from two threads at once
        std::thread other([&] { queue.addOperation(counted()); });
        queue.addOperation(counted());
        other.join();
        expected += 2;
        break;
      }
    }
    // Waiting in each round lets the worker run dry, so the next round meets it asleep or on its
    // way there.
    ASSERT_TRUE(waitForRan(expected)) << "round " << round << ": " << ran << " of " << expected << " ran";
  }
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(queue.operationCount(), 0u);
}

// Three threads add 900 operations while one keeps toggling the suspension and another takes
// snapshots and cancels. How many operations run depends on timing, so the checks are bounds and a
// final state.
TEST(OperationQueueTest, EverythingAtOnceFromManyThreads) {
  QVOperationQueue queue;
  RecordingObserver observer;
  observer.hook = [&](const QVValue&) { (void)queue.operations(); };
  queue.addObserver_forKeyPath_options_context(&observer, "operationCount", QVOperationQueue::kObservingOptionNew,
                                               nullptr);
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) queue.addOperation(task([&] { ++ran; }));
    });
  threads.emplace_back([&] {
    bool suspended = false;
    while (!stop) {
      queue.setSuspended(suspended = !suspended);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      for (const auto& operation : queue.operations()) (void)operation->isExecuting();
      // Cancels only when much has piled up, so that some operations run and others are dropped in
      // the same test.
      if (queue.operationCount() > 400) queue.cancelAllOperations();
    }
  });
  // The adding threads end by themselves; the other two loop until `stop`, so they can only be
  // joined after it is set.
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  threads[3].join();
  threads[4].join();
  // The toggling thread may have stopped with the queue held, and the wait below would then never
  // end.
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(queue.operationCount(), 0u);
  EXPECT_LE(ran.load(), 900);
  // Every count change reached the observer: 900 additions, and the ends (the cancelled
  // operations of a run end together, as one change), the last one leaving the queue empty.
  const auto calls = observer.calls();
  // There are 900 calls for additions and at least one for an end. If each operation ended by
  // itself there would be 900 of those, hence the upper bound of 1800.
  EXPECT_GT(calls.size(), 900u);
  EXPECT_LE(calls.size(), 1800u);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().change["new"], 0);
  queue.removeObserver_forKeyPath_context(&observer, "operationCount", nullptr);
}

// --- process exit ---

// Runs `child` in a forked process and expects it to exit with 0 within the patience.
void expectChildExitsCleanly(const std::function<void()>& child) {
  // Only the calling thread exists in the child, so a worker there comes from the queue that the
  // child makes itself.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    child();
    std::exit(0);  // static destructors and exit handlers run while the worker is busy
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // WNOHANG makes the call return at once while the child still runs, so the loop can watch the
    // deadline. A child that hangs is killed and then collected, and the test fails instead of
    // hanging too.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the child process did not exit";
    }
    std::this_thread::sleep_for(5ms);
  }
  // Tells a normal exit from an end by a signal, such as a crash while static objects are being
  // destroyed; only a normal exit has a status to compare.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An operation that never returns by itself.
std::shared_ptr<Task> blockedForever(Gate& started) {
  // The gate is captured by reference and the operation never ends, so callers pass a static one
  // that outlives the function which adds it.
  return task([&started] {
    started.open();
    Gate never;
    // Nobody opens this gate, so the wait only runs out its time; the loop after it is what keeps
    // main() from ever returning.
    never.waitFor(kPatience);
    for (;;) std::this_thread::sleep_for(1s);
  });
}

// The queue is reached through a static pointer, so no destructor runs for it at exit, and its
// blocked worker alone must not keep the process from ending.
TEST(OperationQueueTest, ProcessExitsWhileAWorkerIsBlockedInMain) {
  expectChildExitsCleanly([] {
    static QVOperationQueue* queue = new QVOperationQueue();  // never destroyed
    static Gate started;
    queue->addOperation(blockedForever(started));
    queue->addOperation(task());
    // _Exit() skips destructors and exit handlers, and the status 3 tells the parent that the
    // operation never started, which is different from an exit that went wrong.
    if (!started.waitFor(kPatience)) std::_Exit(3);
  });
}

TEST(OperationQueueTest, ProcessExitsWhileAStaticQueueIsDestroyedWithItsWorkerBlockedInMain) {
  expectChildExitsCleanly([] {
    // Static objects are destroyed in reverse order of construction, so this queue goes after the
    // gate declared below. Its destructor then finds one operation that never returns and 100 that
    // wait, and may not wait for the first.
    static QVOperationQueue queue;  // destroyed at exit, while its operation runs
    static Gate started;
    // Never deleted, so the worker can still reach it while static objects are being destroyed.
    static RecordingObserver* observer = new RecordingObserver();  // left for the process to end
    queue.addObserver_forKeyPath_options_context(observer, "operationCount", QVOperationQueue::kObservingOptionNew,
                                                 nullptr);
    queue.addOperation(blockedForever(started));
    for (int i = 0; i < 100; ++i) queue.addOperation(task());
    if (!started.waitFor(kPatience)) std::_Exit(3);
  });
}

// One queue is destroyed at exit and has to drop its 2000 operations; the other is never destroyed
// and keeps them until the process ends. Both are held, so none of the operations runs.
TEST(OperationQueueTest, ProcessExitsWithAHeldQueueFullOfWaitingOperations) {
  expectChildExitsCleanly([] {
    static QVOperationQueue held;
    static QVOperationQueue* leaked = new QVOperationQueue();  // never destroyed
    held.setSuspended(true);
    leaked->setSuspended(true);
    for (int i = 0; i < 2000; ++i) {
      held.addOperation(task());
      leaked->addOperation(task());
    }
  });
}

TEST(OperationQueueTest, ProcessExitsWhileTheWorkerIsBusyWithItsOwnQueue) {
  expectChildExitsCleanly([] {
    // A queue that lives for the whole process, as the shared instances' queues do.
    static QVOperationQueue* queue = new QVOperationQueue();
    static Gate started;
    queue->addOperation(task([] {
      started.open();
      // Keeps using the queue, up to and through exit.
      for (;;) {
        queue->addOperation(task());
        (void)queue->operations();
        // This marks the running operation as cancelled as well, but a cancellation does not
        // interrupt main(), so the loop goes on.
        queue->cancelAllOperations();
      }
    }));
    if (!started.waitFor(kPatience)) std::_Exit(3);
  });
}

}  // namespace

// ---- The first cancellation's hook --------------------------------------------------------------

namespace {

// An operation that records its didCancel() calls and, inside each, asks its queue for its count:
// a hook called under the queue's lock would never get the answer.
class CancelWatcher : public QVOperation {
 public:
  // The queue is kept weakly because it holds the operation in turn; two strong references would
  // keep both alive forever.
  explicit CancelWatcher(std::shared_ptr<QVOperationQueue> queue, std::function<void()> work = [] {})
      : queue_(std::move(queue)), work_(std::move(work)) {}
  void main() override { work_(); }
  int calls() const { return calls_.load(); }

 protected:
  // Asks the queue for its count before it adds to its own, so a call made under the queue's lock
  // would hang here and never be counted.
  void didCancel() override {
    if (auto queue = queue_.lock()) (void)queue->operationCount();
    calls_.fetch_add(1);
  }

 private:
  std::weak_ptr<QVOperationQueue> queue_;
  std::function<void()> work_;
  std::atomic<int> calls_{0};
};

// Gives every way of cancelling the same form. Each one receives both the queue and the operation
// and uses what it needs; the name appears in the message when a check fails.
struct CancelWay {
  const char* name;
  std::function<void(QVOperationQueue&, const std::shared_ptr<QVOperation>&)> cancel;
};

}  // namespace

// Whoever cancels (the operation itself, or its queue by any of its three ways), a waiting or a
// running operation hears of it exactly once, even when it is cancelled again afterwards, and
// with no lock of the queue held.
TEST(OperationQueue, TheFirstCancellationCallsDidCancelOnceOutsideTheQueuesLockWhoeverMakesIt) {
  // Each case has a single operation in its queue, so the ways that name no operation, cancelling
  // all or the first from position 0, also hit exactly this one.
  const std::vector<CancelWay> ways = {
      {"cancel()", [](QVOperationQueue&, const std::shared_ptr<QVOperation>& op) { op->cancel(); }},
      {"cancelAllOperations", [](QVOperationQueue& q, const std::shared_ptr<QVOperation>&) { q.cancelAllOperations(); }},
      {"cancelOperation", [](QVOperationQueue& q, const std::shared_ptr<QVOperation>& op) { q.cancelOperation(op); }},
      // The operation is the first one not cancelled yet in both cases below (again, nothing is).
      {"cancelFirstOperationFromPosition",
       [](QVOperationQueue& q, const std::shared_ptr<QVOperation>&) { q.cancelFirstOperationFromPosition(0); }},
  };
  for (const CancelWay& way : ways) {
    SCOPED_TRACE(way.name);
    // Waiting in a held queue.
    {
      auto queue = std::make_shared<QVOperationQueue>();
      queue->setSuspended(true);
      // The test's own reference keeps the operation alive after the held queue has dropped it, so
      // that its calls can still be counted.
      auto waiting = std::make_shared<CancelWatcher>(queue);
      queue->addOperation(waiting);
      way.cancel(*queue, waiting);
      EXPECT_TRUE(waiting->isCancelled());
      EXPECT_EQ(waiting->calls(), 1);
      // Repeats the same way first and then tries two others, since the single call has to hold
      // across different ways as well.
      way.cancel(*queue, waiting);
      waiting->cancel();
      queue->cancelAllOperations();
      EXPECT_EQ(waiting->calls(), 1) << "only the first cancellation";
    }
    // Running: the hook comes while main() goes on.
    {
      auto queue = std::make_shared<QVOperationQueue>();
      Gate started, release;
      auto running = std::make_shared<CancelWatcher>(queue, [&] {
        started.open();
        release.waitFor(kPatience);
      });
      queue->addOperation(running);
      // Cancels only once main() is running, which makes this a different case from the waiting
      // operation above.
      ASSERT_TRUE(started.waitFor(kPatience));
      way.cancel(*queue, running);
      EXPECT_EQ(running->calls(), 1);
      EXPECT_TRUE(running->isExecuting()) << "a cancel does not stop a run";
      running->cancel();
      EXPECT_EQ(running->calls(), 1);
      release.open();
      // The work refers to the gates of this block, so the operation has to end before they are
      // destroyed.
      queue->waitUntilAllOperationsAreFinished();
    }
  }
}
