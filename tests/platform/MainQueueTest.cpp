/*
 * Drives the process-wide main queue through its public calls: tasks posted with async,
 * descriptors registered with watch, and the pumping calls that run both. The test thread plays
 * the main thread, so tasks run inside its own calls to dispatchPending, dispatchFor or run, and
 * their results can be read once the call returns. The count a dispatch returns covers tasks as
 * well as watch callbacks. The queue's own descriptor is polled to see whether an outer event loop
 * would notice waiting work. Because one queue serves all the tests, each has to leave it without
 * watches and bound to the test thread.
 */
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>

#include "support/RecordingSystemLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The zero timeout makes this a snapshot that never blocks. POLLIN is checked in revents as well,
// because poll also returns 1 for a descriptor that reports nothing but an error or a hang-up.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Every test leaves the process-wide queue empty for the next one in the same process.
class MainQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // One dispatch is bounded and may leave tasks behind, so this repeats until a pass runs
    // nothing. A task that requeues itself without end would hang here.
    while (queue.dispatchPending() > 0) {
    }
  }
  QVMainQueue& queue = QVMainQueue::main();
};

TEST_F(MainQueueTest, TasksRunInOrderOnlyWhenThePumpRuns) {
  std::vector<int> order;
  for (int i = 1; i <= 3; ++i) queue.async([&order, i] { order.push_back(i); });
  // Posting from the main thread must not run the task inline, so nothing has been appended yet.
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(readable(queue.fd()));
  EXPECT_EQ(queue.dispatchPending(), 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // The descriptor has to go quiet once the queue is drained, or a loop that polls it would spin.
  EXPECT_FALSE(readable(queue.fd()));
  EXPECT_EQ(queue.dispatchPending(), 0);
}

TEST_F(MainQueueTest, TasksFromOtherThreadsAllRunOnTheMainThreadInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offMain{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i)
        queue.async([&, t, i] {
          if (!queue.isMainThread()) ++offMain;
          // No lock is needed: the tasks run one after another on the dispatching thread,
          // whichever thread posted them.
          seen[t].push_back(i);
        });
    });
  // Joining first makes the count exact: all 4 * 200 = 800 tasks are queued before the single
  // dispatch, which must then return 800.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(queue.dispatchPending(), kThreads * kTasks);
  EXPECT_EQ(offMain.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kTasks));
    // Only the order within one producer is fixed; how the four threads interleave is left open.
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST_F(MainQueueTest, TaskQueuedByATaskRunsInTheSameDispatchAfterTheOthers) {
  std::vector<std::string> order;
  queue.async([&] {
    order.push_back("outer");
    queue.async([&] { order.push_back("nested"); });
  });
  queue.async([&] { order.push_back("second"); });
  // The nested task is queued while "outer" runs, so it lands behind "second" but still counts in
  // this call: 3, not 2.
  EXPECT_EQ(queue.dispatchPending(), 3);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "second", "nested"}));
}

TEST_F(MainQueueTest, TaskThatRequeuesItselfIsBoundedPerDispatchAndStaysReady) {
  std::atomic<bool> keepGoing{true};
  int runs = 0;
  // A named std::function, since a lambda cannot refer to itself in its own initialiser. It
  // captures locals by reference, so no run may stay queued when the test returns.
  std::function<void()> again = [&] {
    ++runs;
    if (keepGoing) queue.async(again);
  };
  queue.async(again);
  // Each round runs one task, which queues the next, so the runs equal the round limit and one
  // task is left over. That leftover keeps the descriptor readable.
  EXPECT_EQ(queue.dispatchPending(), QVMainQueue::kMaxDispatchRounds);
  EXPECT_TRUE(readable(queue.fd()));
  keepGoing = false;
  EXPECT_EQ(queue.dispatchPending(), 1);
  EXPECT_EQ(runs, QVMainQueue::kMaxDispatchRounds + 1);
}

TEST_F(MainQueueTest, ThrowingTaskIsReportedAndTheNextTasksStillRun) {
  auto log = std::make_shared<qvtest::RecordingSystemLog>();
  QVPlatform::setSystemLog(log);
  bool after = false;
  queue.async([] { throw std::runtime_error("boom"); });
  // An int has no what() text, so this takes the path for exceptions outside std::exception. A
  // task that throws still counts as run, hence 3 dispatched and 2 messages.
  queue.async([] { throw 42; });
  queue.async([&] { after = true; });
  EXPECT_EQ(queue.dispatchPending(), 3);
  EXPECT_TRUE(after);
  EXPECT_TRUE(log->contains("boom"));
  EXPECT_EQ(log->messages().size(), 2u);
  // Detaches the recording log from the process-wide platform, so that later tests do not write
  // into it.
  QVPlatform::setSystemLog(nullptr);
}

TEST_F(MainQueueTest, WatchedEventfdCallsBackWhileReadableAndNotAfterUnwatch) {
  int event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(event, 0);
  int calls = 0;
  std::uint32_t bits = 0;
  auto id = queue.watch(event, EPOLLIN, [&](std::uint32_t events) {
    ++calls;
    bits = events;
    std::uint64_t count;
    // Reading resets the eventfd counter to zero, which ends its readiness; without it the watch
    // would stay ready and be called again.
    ASSERT_EQ(::read(event, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  });
  ASSERT_NE(id, 0u);
  EXPECT_EQ(queue.dispatchPending(), 0);

  std::uint64_t one = 1;
  ASSERT_EQ(::write(event, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_TRUE(readable(queue.fd()));
  EXPECT_EQ(queue.dispatchPending(), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(bits & EPOLLIN);

  queue.unwatch(id);
  // The eventfd becomes readable again, so an unchanged call count shows that unwatch worked and
  // not merely that no event came.
  ASSERT_EQ(::write(event, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ(queue.dispatchPending(), 0);
  EXPECT_EQ(calls, 1);
  queue.unwatch(id);  // a second unwatch is harmless
  ::close(event);
}

TEST_F(MainQueueTest, UnwatchInsideACallbackStopsAWatchReadyInTheSameRound) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC), 0);
  int calls = 0;
  // Declared before the callback, which captures them by reference and so sees the ids assigned
  // later by watch.
  QVMainQueue::WatchId first = 0, second = 0;
  // Whichever watch is called first removes both, itself included, so one call is expected in
  // either order. The byte is never read: the pipe stays readable, and only the removal can
  // explain the final 0.
  auto callback = [&](std::uint32_t) {
    ++calls;
    queue.unwatch(first);
    queue.unwatch(second);
  };
  first = queue.watch(pipeFds[0], EPOLLIN, callback);
  // An epoll instance refuses to add the same descriptor twice, yet the queue has to give two
  // working ids for one read end.
  second = queue.watch(pipeFds[0], EPOLLIN, callback);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
  EXPECT_EQ(queue.dispatchPending(), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(queue.dispatchPending(), 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// epoll refuses a regular file, which has no readiness to wait for, and -1 is no descriptor at
// all; watch reports both as id 0.
TEST_F(MainQueueTest, DescriptorsThatCannotBeWatchedGiveZero) {
  int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_EQ(queue.watch(file, EPOLLIN, [](std::uint32_t) {}), 0u);
  ::close(file);
  EXPECT_EQ(queue.watch(-1, EPOLLIN, [](std::uint32_t) {}), 0u);
}

TEST_F(MainQueueTest, RunReturnsAfterStopFromAnotherThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ran = false;
  std::thread other([&] {
    queue.async([&] {
      std::lock_guard lock(mutex);
      ran = true;
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    // Waiting for the task proves that run is already pumping, so stop cannot come before run has
    // begun.
    changed.wait(lock, [&] { return ran; });
    queue.stop();
  });
  queue.run();
  other.join();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(ran);
}

TEST_F(MainQueueTest, StopFromATaskLeavesLaterTasksQueued) {
  bool later = false;
  queue.async([&] { queue.stop(); });
  queue.async([&] { later = true; });
  queue.run();
  // stop takes effect between two tasks that were queued together. The second is neither run nor
  // dropped: it keeps the descriptor readable and runs in the next dispatch.
  EXPECT_FALSE(later);
  EXPECT_TRUE(readable(queue.fd()));
  EXPECT_EQ(queue.dispatchPending(), 1);
  EXPECT_TRUE(later);
}

TEST_F(MainQueueTest, DispatchForWaitsForATaskFromAnotherThread) {
  std::atomic<bool> ran{false};
  std::thread other([&] { queue.async([&] { ran = true; }); });
  // Summed over the loop, because a wait may return without having run the task; only the total of
  // 1 is fixed.
  int count = 0;
  while (!ran) count += queue.dispatchFor(-1);
  other.join();
  EXPECT_EQ(count, 1);
}

TEST_F(MainQueueTest, MainThreadIsTheInitialThreadUntilAnotherIsBound) {
  EXPECT_TRUE(queue.isMainThread());
  bool otherIsMain = true;
  // Joined in the same statement, so the plain bool is read only after the thread that wrote it
  // has ended.
  std::thread([&] { otherIsMain = queue.isMainThread(); }).join();
  EXPECT_FALSE(otherIsMain);

  bool boundIsMain = false;
  std::thread([&] {
    queue.bindToCurrentThread();
    boundIsMain = queue.isMainThread();
  }).join();
  EXPECT_TRUE(boundIsMain);
  EXPECT_FALSE(queue.isMainThread());
  // The binding belongs to the shared queue, so the test thread takes it back for the tests that
  // follow.
  queue.bindToCurrentThread();
  EXPECT_TRUE(queue.isMainThread());
}

}  // namespace
