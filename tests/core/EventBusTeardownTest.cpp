// Teardown of observers while events are being delivered: the scenarios that would break the
// guarantee that a closed observer is never called again and that closing waits for calls under
// way on other threads, without ever deadlocking.
//
// Scenarios that could hang run under a watchdog that ends the process with a clear message, so
// that a deadlock shows as a failure within seconds rather than as the suite's time-out.
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/core/QVNotificationCenter.h>

#include <gtest/gtest.h>

#include "support/Gate.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

QVNotification event(const char* name) { return QVNotification{std::string(name), nullptr, std::nullopt}; }

using qvtest::Gate;

// Counts threads that arrive, and lets each wait (bounded) until `count` have.
class Meeting {
 public:
  explicit Meeting(int count) : count_(count) {}
  bool arriveAndWait(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    if (++arrived_ >= count_) cv_.notify_all();
    return cv_.wait_for(lock, timeout, [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
  int arrived_ = 0;
};

// Runs `scenario` and ends the process if it has not finished within `limit`: the threads of a
// deadlock cannot be joined.
void finishesWithin(std::chrono::seconds limit, const char* what, const std::function<void()>& scenario) {
  Gate done;
  std::thread watchdog([&] {
    if (!done.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(limit))) {
      std::fprintf(stderr, "deadlock: %s did not finish within %lld s\n", what, static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::_Exit(3);
    }
  });
  scenario();
  done.open();
  watchdog.join();
}

constexpr auto kLimit = std::chrono::seconds(20);

// How long a callback gives a close on another thread to return early, which it must not do.
constexpr auto kGrace = 200ms;

// A callback closes its own observer while the owner destroys the observation on another thread:
// the owner's close must wait for the call, though the observer was already closed.
TEST(EventBusTeardown, CloseWaitsForARunningCallbackThatClosedItselfFirst) {
  auto center = QVNotificationCenter::create();
  struct Owner {
    int value = 0;
  };
  auto owner = std::make_unique<Owner>();
  Gate closedItself;
  Gate ownerCloseReturned;
  std::atomic<bool> returnedWhileRunning{false};
  std::unique_ptr<QVObservation> observation;
  QVObservation* raw = nullptr;
  observation = std::make_unique<QVObservation>([&](const QVNotification&) {
    raw->close();
    closedItself.open();
    // A close that returns now lets the owner go while this call still uses it.
    if (ownerCloseReturned.waitFor(kGrace)) {
      returnedWhileRunning = true;
      return;
    }
    owner->value = 1;
  });
  raw = observation.get();
  center->addObserver(*observation, "e");

  finishesWithin(kLimit, "close beside a self-closing callback", [&] {
    std::thread poster([&] { center->post(event("e")); });
    ASSERT_TRUE(closedItself.waitFor(5000ms));
    observation.reset();  // the owner destroys its observation, then itself
    ownerCloseReturned.open();
    owner.reset();
    poster.join();
  });
  EXPECT_FALSE(returnedWhileRunning.load()) << "destroying the observation returned while its callback ran";
}

// Two threads close the same observer at once while its callback runs on a third: neither close
// may return before the call has.
TEST(EventBusTeardown, EveryConcurrentCloseWaitsForTheRunningCallback) {
  auto center = QVNotificationCenter::create();
  Gate entered;
  std::atomic<int> returnedCloses{0};
  std::atomic<bool> returnedWhileRunning{false};
  QVObservation observation([&](const QVNotification&) {
    entered.open();
    auto deadline = std::chrono::steady_clock::now() + kGrace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (returnedCloses.load() > 0) returnedWhileRunning = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  center->addObserver(observation, "e");

  finishesWithin(kLimit, "two closes beside a running callback", [&] {
    std::thread poster([&] { center->post(event("e")); });
    ASSERT_TRUE(entered.waitFor(5000ms));
    std::thread first([&] {
      observation.close();
      ++returnedCloses;
    });
    std::thread second([&] {
      observation.close();
      ++returnedCloses;
    });
    first.join();
    second.join();
    poster.join();
  });
  EXPECT_FALSE(returnedWhileRunning.load()) << "a close returned while the callback ran on another thread";
  EXPECT_EQ(returnedCloses.load(), 2);
}

// Two threads are inside the same callback, and each closes the observer from there at the same
// moment (repeated, so that the two closes overlap).
TEST(EventBusTeardown, TwoThreadsInsideOneCallbackMayBothCloseIt) {
  auto center = QVNotificationCenter::create();
  finishesWithin(kLimit, "two threads closing the callback they are in", [&] {
    for (int round = 0; round < 2000; ++round) {
      std::atomic<int> calls{0};
      std::atomic<int> closesReturned{0};
      std::unique_ptr<QVObservation> observation;
      observation = std::make_unique<QVObservation>([&](const QVNotification&) {
        // Both threads spin until both are inside, so that their closes start together.
        ++calls;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (calls.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        }
        observation->close();
        ++closesReturned;
      });
      center->addObserver(*observation, "e");
      std::thread a([&] { center->post(event("e")); });
      std::thread b([&] { center->post(event("e")); });
      a.join();
      b.join();
      ASSERT_EQ(calls.load(), 2);
      ASSERT_EQ(closesReturned.load(), 2);
      ASSERT_TRUE(observation->isClosed());
      center->post(event("e"));
      ASSERT_EQ(calls.load(), 2);
    }
  });
}

// A thread inside X's callback closes Y while another thread inside Y's callback closes X.
TEST(EventBusTeardown, CrossClosesFromInsideTwoCallbacksDoNotDeadlock) {
  auto center = QVNotificationCenter::create();
  Meeting bothInside(2);
  std::unique_ptr<QVObservation> x;
  std::unique_ptr<QVObservation> y;
  std::atomic<int> calls{0};
  x = std::make_unique<QVObservation>([&](const QVNotification&) {
    ++calls;
    bothInside.arriveAndWait();
    y->close();
  });
  y = std::make_unique<QVObservation>([&](const QVNotification&) {
    ++calls;
    bothInside.arriveAndWait();
    x->close();
  });
  center->addObserver(*x, "x");
  center->addObserver(*y, "y");

  finishesWithin(kLimit, "cross closes", [&] {
    std::thread a([&] { center->post(event("x")); });
    std::thread b([&] { center->post(event("y")); });
    a.join();
    b.join();
  });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(x->isClosed());
  EXPECT_TRUE(y->isClosed());
}

// A close from inside a delivery still waits for a call on a thread that is busy closing
// something else (it is not waiting for this thread, so waiting cannot deadlock).
TEST(EventBusTeardown, CloseInsideADeliveryWaitsForACallThatClosesAnUnrelatedObserver) {
  auto center = QVNotificationCenter::create();
  Gate yEntered;
  Gate zEntered;
  Gate xClosedY;
  std::atomic<bool> yFinished{false};
  std::atomic<bool> closeReturnedEarly{false};
  // Z runs on a third thread and is closed by Y's thread from inside Y: Y's close waits for Z.
  QVObservation z([&](const QVNotification&) {
    zEntered.open();
    std::this_thread::sleep_for(kGrace);
  });
  QVObservation y([&](const QVNotification&) {
    yEntered.open();
    ASSERT_TRUE(zEntered.waitFor(5000ms));
    z.close();  // waits for z's call on the third thread
    yFinished = true;
  });
  QVObservation x([&](const QVNotification&) {
    ASSERT_TRUE(yEntered.waitFor(5000ms));
    y.close();  // must wait until y's call returns
    if (!yFinished.load()) closeReturnedEarly = true;
    xClosedY.open();
  });
  center->addObserver(x, "x");
  center->addObserver(y, "y");
  center->addObserver(z, "z");

  finishesWithin(kLimit, "close beside a closing callback", [&] {
    std::thread third([&] { center->post(event("z")); });
    ASSERT_TRUE(zEntered.waitFor(5000ms));
    std::thread yThread([&] { center->post(event("y")); });
    std::thread xThread([&] { center->post(event("x")); });
    xThread.join();
    yThread.join();
    third.join();
  });
  EXPECT_TRUE(xClosedY.isOpen());
  EXPECT_FALSE(closeReturnedEarly.load()) << "a close inside a delivery returned while the observer still ran";
}

// A thread-local destructor posts after the thread's posting state is gone, and the callback
// closes itself.
struct PostsAtThreadExit {
  std::shared_ptr<QVNotificationCenter> center;
  ~PostsAtThreadExit() {
    if (center) center->post(event("at-exit"));
  }
};

TEST(EventBusTeardown, CallbackClosingItselfDuringAThreadLocalDestructorReturns) {
  auto center = QVNotificationCenter::create();
  std::atomic<int> calls{0};
  std::unique_ptr<QVObservation> observation;
  observation = std::make_unique<QVObservation>([&](const QVNotification&) {
    ++calls;
    observation->close();
  });
  center->addObserver(*observation, "at-exit");
  finishesWithin(kLimit, "self-close from a thread-local destructor", [&] {
    std::thread thread([&] {
      // Made before the thread's first post, so it is destroyed after the posting state.
      thread_local PostsAtThreadExit late;
      late.center = center;
      center->post(event("warm-up"));
    });
    thread.join();
  });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(observation->isClosed());
}

// The same at process exit: a static object's destructor posts, the callback closes itself, and
// the process ends.
TEST(EventBusTeardownDeathTest, CallbackClosingItselfDuringAStaticDestructorLetsTheProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);  // a hang ends the child with SIGALRM
        static auto center = QVNotificationCenter::create();
        static QVObservation* observation = nullptr;
        observation = new QVObservation([](const QVNotification&) { observation->close(); });
        center->addObserver(*observation, "at-exit");
        static PostsAtThreadExit late;  // destroyed at exit, after the main thread's posting state
        late.center = center;
        center->post(event("warm-up"));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Destroying an observer's callback runs its captures' destructors; those may post, register
// and close, also when the observer closed itself inside its own callback, and the observers
// they reach may do the same.
TEST(EventBusTeardown, CapturesWhoseDestructorsUseTheBusAreDestroyedOnceAfterTheCall) {
  auto center = QVNotificationCenter::create();
  std::atomic<int> destroyed{0};
  std::atomic<int> lateCalls{0};
  QVObservation keeps([](const QVNotification&) {});
  // Reached from the destructor; registers and posts in turn, one level deeper.
  auto other = std::make_shared<QVObservation>([&](const QVNotification&) {
    ++lateCalls;
    center->addObserver(keeps, "deeper");
    center->post(event("deeper"));
  });
  center->addObserver(*other, "from-destructor");
  class UsesTheBusWhenDestroyed {
   public:
    UsesTheBusWhenDestroyed(std::shared_ptr<QVNotificationCenter> center, std::shared_ptr<QVObservation> other,
                            std::atomic<int>& destroyed)
        : center_(std::move(center)), other_(std::move(other)), destroyed_(destroyed) {}
    UsesTheBusWhenDestroyed(const UsesTheBusWhenDestroyed&) = delete;
    ~UsesTheBusWhenDestroyed() {
      ++destroyed_;
      QVObservation fresh([](const QVNotification&) {});
      for (int i = 0; i < 40; ++i) center_->addObserver(fresh, "fresh-" + std::to_string(i));
      center_->post(event("from-destructor"));
      other_->close();
      center_->post(event("from-destructor"));
    }

   private:
    std::shared_ptr<QVNotificationCenter> center_;
    std::shared_ptr<QVObservation> other_;
    std::atomic<int>& destroyed_;
  };
  auto capture = std::make_shared<UsesTheBusWhenDestroyed>(center, other, destroyed);
  std::unique_ptr<QVObservation> observation;
  std::atomic<bool> releasedDuringCall{false};
  observation = std::make_unique<QVObservation>([&, capture](const QVNotification&) {
    observation.reset();  // closes and destroys itself inside its own callback
    center->post(event("nested"));
    QVObservation more([](const QVNotification&) {});
    center->addObserver(more, "nested");
    center->post(event("nested"));
    if (destroyed.load() != 0) releasedDuringCall = true;
  });
  capture.reset();
  center->addObserver(*observation, "e");
  center->addObserver(*observation, "e");
  QVObservation nested([&](const QVNotification&) {});
  center->addObserver(nested, "nested");
  center->post(event("e"));
  EXPECT_FALSE(releasedDuringCall.load());
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(lateCalls.load(), 1);
}

// After fork, the child has only the forking thread; a close there must not wait for calls that
// were under way on the parent's other threads, and the bus keeps working in the child.
TEST(EventBusTeardown, ChildOfForkClosesObserversThatOtherParentThreadsWereCalling) {
  auto center = QVNotificationCenter::create();
  Gate entered;
  Gate release;
  QVObservation observation([&](const QVNotification&) {
    entered.open();
    release.waitFor(10000ms);
  });
  center->addObserver(observation, "e");
  std::atomic<bool> stopChurn{false};
  // Registers and removes on another thread while fork happens.
  std::thread churn([&] {
    QVObservation churning([](const QVNotification&) {});
    while (!stopChurn.load()) {
      center->addObserver(churning, "churn");
      center->removeObserver(churning);
    }
  });
  std::thread poster([&] { center->post(event("e")); });
  ASSERT_TRUE(entered.waitFor(5000ms));

  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);
    observation.close();
    int calls = 0;
    QVObservation fresh([&](const QVNotification&) { ++calls; });
    center->addObserver(fresh, "churn");
    center->post(event("churn"));
    fresh.close();
    std::_Exit(calls == 1 ? 0 : 4);
  }
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 2000 && waited == 0; ++i) {
    waited = waitpid(child, &status, WNOHANG);
    if (waited == 0) std::this_thread::sleep_for(10ms);
  }
  if (waited == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  release.open();
  stopChurn = true;
  poster.join();
  churn.join();
  ASSERT_NE(waited, 0) << "the child's close did not return";
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What a callback wrote is visible to the thread whose close returned, also when the poster has
// moved on to the next observer of the event. The threads signal each other only through relaxed
// atomics, which order nothing, so the close alone must order the callback's writes before it
// (ThreadSanitizer checks this).
TEST(EventBusTeardown, ACallbacksWritesHappenBeforeTheCloseThatWaitedForIt) {
  for (int round = 0; round < 50; ++round) {
    auto center = QVNotificationCenter::create();
    struct Receiver {
      long written = 0;  // plain memory, as an owner's fields are
    };
    auto receiver = std::make_unique<Receiver>();
    std::atomic<bool> inSecond{false};
    std::atomic<bool> closed{false};
    auto spinUntil = [](const std::atomic<bool>& flag) {
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!flag.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
      }
      return flag.load(std::memory_order_relaxed);
    };
    QVObservation first([&](const QVNotification&) { receiver->written = round + 1; });
    QVObservation second([&](const QVNotification&) {
      inSecond.store(true, std::memory_order_relaxed);
      spinUntil(closed);
    });
    center->addObserver(first, "e");
    center->addObserver(second, "e");
    std::thread poster([&] { center->post(event("e")); });
    ASSERT_TRUE(spinUntil(inSecond));
    first.close();
    EXPECT_EQ(receiver->written, round + 1);
    receiver.reset();  // the owner goes once its observer is closed
    closed.store(true, std::memory_order_relaxed);
    poster.join();
  }
}

// Closing, registering and posting at once from many threads, with callbacks that close
// themselves and each other: no call starts after a close returned, nothing deadlocks (bounded
// in time), and AddressSanitizer sees no callback outlive its captures.
TEST(EventBusTeardown, StressOfClosesInsideAndOutsideDeliveries) {
  auto center = QVNotificationCenter::create();
  constexpr int kObservers = 8;
  constexpr int kThreads = 4;
  constexpr auto kDuration = 400ms;
  struct Observer {
    std::unique_ptr<QVObservation> observation;
    std::atomic<bool> open{true};  // false once some close() of it has returned
    void close() {
      observation->close();
      open = false;
    }
  };
  std::mutex slotsMutex;
  std::vector<std::shared_ptr<Observer>> slots(kObservers);
  auto current = [&](int i) {
    std::lock_guard lock(slotsMutex);
    return slots[static_cast<std::size_t>(i % kObservers)];
  };
  std::atomic<long> callsAfterClose{0};
  std::atomic<long> calls{0};
  auto make = [&](int i) {
    auto observer = std::make_shared<Observer>();
    std::weak_ptr<Observer> self = observer;
    auto capture = std::make_shared<int>(i);  // AddressSanitizer watches it outlive every call
    observer->observation = std::make_unique<QVObservation>([&, self, capture](const QVNotification& n) {
      ++calls;
      auto me = self.lock();
      if (me && !me->open.load()) ++callsAfterClose;
      const int index = *capture;
      if (n.name == "close-next") {
        if (auto next = current(index + 1)) next->close();
      } else if (n.name == "close-self") {
        if (me) me->close();
      }
    });
    for (const char* name : {"plain", "close-next", "close-self"}) center->addObserver(*observer->observation, name);
    return observer;
  };
  for (int i = 0; i < kObservers; ++i) slots[static_cast<std::size_t>(i)] = make(i);

  std::atomic<bool> stop{false};
  finishesWithin(kLimit, "the close stress", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const char* names[] = {"plain", "close-next", "plain", "close-self"};
        for (long round = 0; !stop.load(); ++round) {
          if ((round + t) % 5 == 0) {
            // Replace an observer; the old one is closed outside any delivery.
            const int i = static_cast<int>((round * 3 + t) % kObservers);
            auto fresh = make(i);
            std::shared_ptr<Observer> old;
            {
              std::lock_guard lock(slotsMutex);
              old = std::exchange(slots[static_cast<std::size_t>(i)], fresh);
            }
            old->close();
          }
          center->post(event(names[(round + t) % 4]));
        }
      });
    }
    std::this_thread::sleep_for(kDuration);
    stop = true;
    for (auto& t : threads) t.join();
  });
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(callsAfterClose.load(), 0);
  for (auto& slot : slots) slot->close();
}

// Three threads, each inside one callback, close in a ring: the thread in X closes Y, the one in Y
// closes Z, the one in Z closes X. Whichever close comes last would close the ring of waits, and
// only a check that follows a chain of waits through more than one other thread sees it.
TEST(EventBusTeardown, ThreeClosesInARingFromInsideCallbacksDoNotDeadlock) {
  auto center = QVNotificationCenter::create();
  Meeting allInside(3);
  std::unique_ptr<QVObservation> ring[3];
  std::atomic<int> calls{0};
  for (int i = 0; i < 3; ++i) {
    ring[i] = std::make_unique<QVObservation>([&, i](const QVNotification&) {
      ++calls;
      allInside.arriveAndWait();
      ring[(i + 1) % 3]->close();
    });
    center->addObserver(*ring[i], "ring-" + std::to_string(i));
  }

  finishesWithin(kLimit, "three closes in a ring", [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { center->post(event(("ring-" + std::to_string(i)).c_str())); });
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(calls.load(), 3);
  for (auto& observation : ring) EXPECT_TRUE(observation->isClosed());
}

// The last reference to a center goes on one thread while a post on it is under way on another:
// that post calls no further receiver, and nothing touches the center's memory afterwards
// (AddressSanitizer).
TEST(EventBusTeardown, CenterDestroyedOnAnotherThreadDuringADeliveryEndsThatPost) {
  auto center = QVNotificationCenter::create();
  QVNotificationCenter* raw = center.get();
  Gate entered;
  Gate destroyed;
  std::atomic<int> laterCalls{0};
  QVObservation first([&](const QVNotification&) {
    entered.open();
    destroyed.waitFor(5000ms);
  });
  QVObservation second([&](const QVNotification&) { ++laterCalls; });
  center->addObserver(first, "e");
  center->addObserver(second, "e");

  finishesWithin(kLimit, "a center destroyed beside its delivery", [&] {
    std::thread poster([&] { raw->post(event("e")); });
    ASSERT_TRUE(entered.waitFor(5000ms));
    center.reset();
    destroyed.open();
    poster.join();
  });
  EXPECT_EQ(laterCalls.load(), 0);
  first.close();
  second.close();
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// fork() while, in the parent, one thread is inside a callback, another waits in a close for
// that call and a third posts in a loop: the child inherits none of those calls and waits. Its
// closes return at once for the parent's calls, and still wait for the calls of a thread of its
// own (ThreadSanitizer cannot start threads in such a child, so there that part is left out).
TEST(EventBusTeardown, ChildOfForkWaitsForItsOwnThreadsThoughParentThreadsWereWaitingAtTheFork) {
  auto center = QVNotificationCenter::create();
  Gate entered;
  Gate release;
  QVObservation observation([&](const QVNotification&) {
    entered.open();
    release.waitFor(10000ms);
  });
  center->addObserver(observation, "e");
  std::thread poster([&] { center->post(event("e")); });
  ASSERT_TRUE(entered.waitFor(5000ms));
  std::atomic<bool> closerReturned{false};
  std::thread closer([&] {
    observation.close();
    closerReturned = true;
  });
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    QVObservation quiet([](const QVNotification&) {});
    center->addObserver(quiet, "busy");
    while (!stop.load()) center->post(event("busy"));
  });
  // Gives the closer time to start waiting; the test holds whether or not it has.
  std::this_thread::sleep_for(50ms);

  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);
    observation.close();
    std::atomic<int> calls{0};
    std::atomic<bool> callEnded{false};
    Gate childEntered;
    QVObservation fresh([&](const QVNotification&) {
      ++calls;
      childEntered.open();
      std::this_thread::sleep_for(kGrace);
      callEnded = true;
    });
    center->addObserver(fresh, "child");
    bool waited = true;
    if (kThreadSanitizer) {
      center->post(event("child"));
      fresh.close();
    } else {
      std::thread thread([&] { center->post(event("child")); });
      if (!childEntered.waitFor(5000ms)) std::_Exit(5);
      fresh.close();
      waited = callEnded.load();
      thread.join();
    }
    std::_Exit(calls.load() == 1 && waited ? 0 : 4);
  }
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 2000 && waited == 0; ++i) {
    waited = waitpid(child, &status, WNOHANG);
    if (waited == 0) std::this_thread::sleep_for(10ms);
  }
  if (waited == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_FALSE(closerReturned.load()) << "the parent's close returned while the callback ran";
  release.open();
  stop = true;
  poster.join();
  closer.join();
  busy.join();
  EXPECT_TRUE(closerReturned.load());
  ASSERT_NE(waited, 0) << "the child's close did not return";
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: a close in the child returned before its own thread's call ended";
}

// An owner is destroyed, listener included, while its listener's delivery runs on another thread:
// the destruction waits for that call, which still uses the owner's members.
TEST(EventBusTeardown, OwnerDestroyedDuringItsListenersDeliveryOnAnotherThreadWaitsForTheCall) {
  auto center = QVNotificationCenter::create();
  Gate entered;
  Gate destroyed;
  std::atomic<bool> returnedWhileRunning{false};
  struct Owner : IQVEventListenerDelegate {
    explicit Owner(std::function<void(Owner&)> onEvent) : onEvent(std::move(onEvent)) { listener.setParent(this); }
    void changeNotificationCenter(std::shared_ptr<QVNotificationCenter>) override {}
    void onNotificationReceived(const QVNotification&) override { onEvent(*this); }
    std::function<void(Owner&)> onEvent;
    std::vector<int> seen;
    QVEventListener listener;
  };
  auto owner = std::make_unique<Owner>([&](Owner& self) {
    entered.open();
    // A destruction that returns now frees `self` while this call still uses it.
    if (destroyed.waitFor(kGrace)) {
      returnedWhileRunning = true;
      return;
    }
    self.seen.push_back(1);
  });
  owner->listener.setNotificationCenter(center);
  owner->listener.listen("e");

  finishesWithin(kLimit, "an owner destroyed beside its listener's delivery", [&] {
    std::thread poster([&] { center->post(event("e")); });
    ASSERT_TRUE(entered.waitFor(5000ms));
    owner.reset();
    destroyed.open();
    poster.join();
  });
  EXPECT_FALSE(returnedWhileRunning.load()) << "destroying the listener returned while its delivery ran";
  EXPECT_EQ(center->observerCount("e"), 0u);
}

}  // namespace
