// The life-cycle component driven by real signals (in forked children, whose signal mask and
// main queue are their own) and by a private system-like D-Bus daemon with a small fake logind
// (support/PrivateSystemBus.h).
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVLinuxLifeCycle.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/MainQueuePump.h"
#include "support/ForkedChild.h"
#include "support/PrivateSystemBus.h"
#include "support/RecordingSystemLog.h"

namespace {

using namespace std::chrono_literals;

bool pumpUntil(const std::function<bool()>& done) { return qvtest::pumpMainQueueUntil(done); }

// The background and foreground events on the default center, in order, with their objects.
class LifeEvents {
 public:
  // The observer's lambda captures this, so the object has to stay where it was built. The
  // observation is declared last and is thus destroyed first, before the vectors and the callback
  // that its lambda uses.
  LifeEvents() : observation_([this](const QVNotification& n) {
      names.push_back(n.name);
      // Kept for comparing addresses only; the sender may be gone by the time a test looks at it.
      objects.push_back(n.object);
      onMainThread.push_back(QVMainQueue::main().isMainThread());
      // Runs after the event is recorded, so a callback that destroys the sender still leaves a
      // complete record.
      if (onEvent) onEvent(n);
    }) {
    auto center = QVNotificationCenter::defaultCenter();
    center->addObserver(observation_, std::string(kQVNotification_OnBackground));
    center->addObserver(observation_, std::string(kQVNotification_OnForeground));
  }
  std::vector<std::string> names;
  std::vector<const QVObject*> objects;
  std::vector<bool> onMainThread;
  std::function<void(const QVNotification&)> onEvent;

 private:
  QVObservation observation_;
};

bool blocked(int number) {
  sigset_t mask;
  // With a null new set, pthread_sigmask changes nothing and just reports the calling thread's
  // mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, number) == 1;
}

QVLinuxLifeCycle::Options signalsOnly() {
  QVLinuxLifeCycle::Options options;
  options.followLogind = false;
  return options;
}

// Each signal gets its own child, because the signal mask and the stopped main queue would
// otherwise carry over to the next round.
TEST(LinuxLifeCycle, EachTerminationSignalPostsTheBackgroundEventAndStopsTheMainQueue) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    qvtest::ForkedChild child([number](qvtest::ForkedChild& channel) {
      LifeEvents events;
      QVLinuxLifeCycle lifeCycle(signalsOnly());
      if (!lifeCycle.handlingSignals()) return 10;
      // A thread started afterwards inherits the mask: the signal reaches the signalfd even
      // when the kernel picks that thread.
      std::thread worker([] { ::usleep(200000); });
      ::kill(::getpid(), number);
      QVMainQueue::main().run();  // returns once the component has stopped it
      worker.join();
      // The count is sent before the checks, so the parent can show how many events came even if
      // the child then returns 11 or 12. The differing exit codes tell which check failed.
      channel.send(std::to_string(events.names.size()));
      if (events.names.size() != 1 || events.names[0] != kQVNotification_OnBackground) return 11;
      if (events.objects[0] != &lifeCycle || !events.onMainThread[0]) return 12;
      return 0;
    });
    EXPECT_EQ(child.receive(), "1") << strsignal(number);
    EXPECT_EQ(child.wait(), 0) << strsignal(number);
  }
}

// With afterSignal set, nothing stops the main queue, so the child dispatches in bounded rounds
// instead of calling run(), which might not return.
TEST(LinuxLifeCycle, AfterSignalRunsInsteadOfStoppingAndMayDestroyTheComponent) {
  qvtest::ForkedChild child([](qvtest::ForkedChild& channel) {
    LifeEvents events;
    int seen = 0;
    auto options = signalsOnly();
    // Declared before the callback is set, because the callback captures this pointer by reference
    // and resets it while the component is still calling it.
    std::unique_ptr<QVLinuxLifeCycle> lifeCycle;
    options.afterSignal = [&](int number) {
      seen = number;
      lifeCycle.reset();
    };
    lifeCycle = std::make_unique<QVLinuxLifeCycle>(options);
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 500 && seen == 0; ++i) QVMainQueue::main().dispatchFor(20);
    channel.send(std::to_string(seen) + " " + std::to_string(events.names.size()));
    // Destroyed: the mask is back, so SIGTERM ends the child as the default action has it.
    return blocked(SIGTERM) ? 1 : 0;
  });
  // One background event is expected as well: the callback replaces the stopping of the queue, not
  // the posting of the event.
  EXPECT_EQ(child.receive(), std::to_string(SIGTERM) + " 1");
  EXPECT_EQ(child.wait(), 0);
}

// Tells apart three kinds of blocked signal: those the component blocked itself (SIGTERM, SIGINT),
// one blocked before it existed (SIGHUP) and one blocked during its life (SIGUSR1). Only the first
// kind may be unblocked by the destructor, so putting back a saved copy of the whole mask would
// not do: it would lose SIGUSR1.
TEST(LinuxLifeCycle, DestructionRestoresTheSignalMaskAndDropsAPendingSignal) {
  qvtest::ForkedChild child([](qvtest::ForkedChild& channel) {
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hup, nullptr);  // the host's own choice, kept afterwards
    LifeEvents events;
    {
      QVLinuxLifeCycle lifeCycle(signalsOnly());
      if (!blocked(SIGTERM) || !blocked(SIGINT) || !blocked(SIGHUP)) return 10;
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // a change the host makes meanwhile, kept too
      ::kill(::getpid(), SIGINT);  // never dispatched
    }
    channel.send(std::string(blocked(SIGTERM) ? "T" : "-") + (blocked(SIGINT) ? "I" : "-") +
                 (blocked(SIGHUP) ? "H" : "-") + (blocked(SIGUSR1) ? "U" : "-") + std::to_string(events.names.size()));
    return 0;  // a pending SIGINT would have ended the child when its mask came back
  });
  EXPECT_EQ(child.receive(), "--HU0");
  EXPECT_EQ(child.wait(), 0);
}

TEST(LinuxLifeCycle, WithoutSignalHandlingNothingIsBlocked) {
  qvtest::ForkedChild child([](qvtest::ForkedChild& channel) {
    auto options = signalsOnly();
    options.handleSignals = false;
    QVLinuxLifeCycle lifeCycle(options);
    channel.send(lifeCycle.handlingSignals() || blocked(SIGTERM) ? "blocked" : "free");
    return 0;
  });
  EXPECT_EQ(child.receive(), "free");
  EXPECT_EQ(child.wait(), 0);
}

// Runs the component in the test process against a private bus. A test starts the fake logind
// first if it wants one, then creates the component, and usually waits for the inhibitor before
// sending commands. Bus traffic is handled while the main queue is pumped, so state is awaited
// with pumpUntil or heldBecomes instead of being read at once.
class LinuxLifeCycleLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = qvtest::FakeBlueZ::missingTools(); !missing.empty()) GTEST_SKIP() << missing;
    QVPlatform::setSystemLog(log);
    bus = std::make_unique<qvtest::PrivateSystemBus>();
    ASSERT_EQ(bus->unavailable(), "");
  }
  void TearDown() override {
    // Takes things down in the reverse order of their use: the component while logind and the bus
    // still run, then logind, then the bus. This also runs after a skip in SetUp, where resetting
    // the empty pointers does nothing.
    lifeCycle.reset();
    logind.reset();
    bus.reset();
    QVPlatform::setSystemLog(nullptr);
  }
  void startLogind() {
    logind = std::make_unique<qvtest::FakeLogind>(*bus);
    ASSERT_EQ(logind->unavailable(), "");
  }
  static QVLinuxLifeCycle::Options logindOnly() {
    QVLinuxLifeCycle::Options options;
    // These tests share the process with the test runner, so its signal mask is left alone.
    options.handleSignals = false;
    options.who = "lifecycle-test";
    return options;
  }
  std::size_t held() {
    auto locks = logind->inhibitors();
    // If the fake gives no list, 999 is returned. It equals neither of the awaited counts 0 and 1,
    // so a missing answer cannot pass for "no locks held".
    return locks ? locks->size() : 999;
  }
  // Waits until the fake reports `count` locks held, pumping the main queue meanwhile.
  bool heldBecomes(std::size_t count) {
    return pumpUntil([&] { return held() == count; });
  }
  void command(const std::string& line) { ASSERT_TRUE(logind->command(line)) << line; }

  std::shared_ptr<qvtest::RecordingSystemLog> log = std::make_shared<qvtest::RecordingSystemLog>();
  std::unique_ptr<qvtest::PrivateSystemBus> bus;
  std::unique_ptr<qvtest::FakeLogind> logind;
  std::unique_ptr<QVLinuxLifeCycle> lifeCycle;
  LifeEvents events;
};

TEST_F(LinuxLifeCycleLogind, SleepAndShutdownPostTheEventsUnderADelayInhibitor) {
  startLogind();
  lifeCycle = std::make_unique<QVLinuxLifeCycle>(logindOnly());
  // Creating the component does not mean the lock is there yet; a sleep command sent before this
  // point could find nothing to hold the system back.
  ASSERT_TRUE(pumpUntil([&] { return lifeCycle->holdingInhibitor(); }));
  EXPECT_TRUE(lifeCycle->logindAvailable());
  EXPECT_EQ(logind->inhibitors(),
            (std::vector<std::string>{"shutdown:sleep|lifecycle-test|Saving waiting analytics hits|delay"}));

  // Going to sleep: the hits are saved (the event) while the lock still holds the system back.
  std::size_t heldDuringBackground = 0;
  events.onEvent = [&](const QVNotification& n) {
    // The lock has to be sampled inside the event, since it is released soon after and the state
    // during the event could not be seen later. It starts at 0, so a lock missing during the event
    // fails the check.
    if (n.name == kQVNotification_OnBackground) heldDuringBackground = lifeCycle->holdingInhibitor() ? 1 : 0;
  };
  command("sleep 1");
  ASSERT_TRUE(pumpUntil([&] { return events.names.size() == 1; }));
  EXPECT_EQ(events.names[0], kQVNotification_OnBackground);
  EXPECT_EQ(heldDuringBackground, 1u);
  EXPECT_FALSE(lifeCycle->holdingInhibitor());
  // The component's own view and the fake's are checked separately: the component may have let go
  // before logind has noticed, so the fake is polled.
  EXPECT_TRUE(heldBecomes(0));

  // Resume: the foreground event, and the lock is taken again for the next time.
  command("sleep 0");
  // Waits for both, because the event and the renewed lock need not arrive together.
  ASSERT_TRUE(pumpUntil([&] { return events.names.size() == 2 && lifeCycle->holdingInhibitor(); }));
  EXPECT_EQ(events.names[1], kQVNotification_OnForeground);
  EXPECT_TRUE(heldBecomes(1));

  command("shutdown 1");
  ASSERT_TRUE(pumpUntil([&] { return events.names.size() == 3; }));
  EXPECT_EQ(events.names[2], kQVNotification_OnBackground);
  EXPECT_TRUE(heldBecomes(0));
  for (std::size_t i = 0; i < events.names.size(); ++i) {
    EXPECT_EQ(events.objects[i], lifeCycle.get());
    EXPECT_TRUE(events.onMainThread[i]);
  }
  EXPECT_TRUE(log->messages().empty());
}

TEST_F(LinuxLifeCycleLogind, DestructionReleasesTheInhibitor) {
  startLogind();
  lifeCycle = std::make_unique<QVLinuxLifeCycle>(logindOnly());
  ASSERT_TRUE(pumpUntil([&] { return lifeCycle->holdingInhibitor(); }));
  ASSERT_TRUE(heldBecomes(1));
  lifeCycle.reset();
  EXPECT_TRUE(heldBecomes(0));
  command("sleep 1");
  // An absence cannot be waited for, so the queue gets ten more rounds in which a late event would
  // show up.
  for (int i = 0; i < 10; ++i) QVMainQueue::main().dispatchFor(20);
  EXPECT_TRUE(events.names.empty());
}

TEST_F(LinuxLifeCycleLogind, AResumeWithoutASleepPostsNoForegroundEvent) {
  startLogind();
  lifeCycle = std::make_unique<QVLinuxLifeCycle>(logindOnly());
  ASSERT_TRUE(pumpUntil([&] { return lifeCycle->holdingInhibitor(); }));
  command("shutdown 0");  // a shutdown called off that this component never saw begin
  // Serves as a marker behind the ignored command. Had "shutdown 0" posted a foreground event,
  // that event would stand first in names and the comparison would fail.
  command("sleep 1");
  ASSERT_TRUE(pumpUntil([&] { return events.names.size() == 1; }));
  EXPECT_EQ(events.names, std::vector<std::string>{std::string(kQVNotification_OnBackground)});
}

TEST_F(LinuxLifeCycleLogind, ASleepSignalFromAnotherClientIsIgnored) {
  startLogind();
  lifeCycle = std::make_unique<QVLinuxLifeCycle>(logindOnly());
  ASSERT_TRUE(pumpUntil([&] { return lifeCycle->holdingInhibitor(); }));
  ASSERT_TRUE(qvtest::FakeLogind::spoofSleep(*bus));
  command("shutdown 1");  // the real one, after the forged one
  ASSERT_TRUE(pumpUntil([&] { return !events.names.empty(); }));
  for (int i = 0; i < 10; ++i) QVMainQueue::main().dispatchFor(20);
  // Had the forged signal been accepted, it would have added a background event of its own to the
  // one from the real shutdown.
  EXPECT_EQ(events.names.size(), 1u);
  EXPECT_TRUE(heldBecomes(0));
}

TEST_F(LinuxLifeCycleLogind, ASleepSignalOfTheWrongTypeIsIgnored) {
  startLogind();
  lifeCycle = std::make_unique<QVLinuxLifeCycle>(logindOnly());
  ASSERT_TRUE(pumpUntil([&] { return lifeCycle->holdingInhibitor(); }));
  command("sleep 1");
  ASSERT_TRUE(pumpUntil([&] { return !events.names.empty(); }));
  command("badsleep");  // read as a resume, it would post the foreground event
  command("shutdown 1");
  // Waits for at least two, so that a wrongly posted foreground event also ends the wait and then
  // shows up in the comparison. The list must hold the sleep and the shutdown, with nothing
  // between them.
  ASSERT_TRUE(pumpUntil([&] { return events.names.size() >= 2; }));
  EXPECT_EQ(events.names, (std::vector<std::string>{std::string(kQVNotification_OnBackground),
                                                    std::string(kQVNotification_OnBackground)}));
}

TEST_F(LinuxLifeCycleLogind, AReceiverMayDestroyTheComponentFromTheEvent) {
  startLogind();
  lifeCycle = std::make_unique<QVLinuxLifeCycle>(logindOnly());
  ASSERT_TRUE(pumpUntil([&] { return lifeCycle->holdingInhibitor(); }));
  // Destroys the component while it is still posting the event. The test then checks that the lock
  // is released on this path too.
  events.onEvent = [&](const QVNotification&) { lifeCycle.reset(); };
  command("sleep 1");
  ASSERT_TRUE(pumpUntil([&] { return !lifeCycle; }));
  EXPECT_TRUE(heldBecomes(0));
}

TEST_F(LinuxLifeCycleLogind, WithoutLogindItSaysSoOnceAndCarriesOn) {
  // The bus is running but startLogind is not called, so the component finds a bus on which logind
  // does not answer. The timeout is set to two seconds to bound the wait.
  auto options = logindOnly();
  options.answerTimeout = 2s;
  lifeCycle = std::make_unique<QVLinuxLifeCycle>(options);
  ASSERT_TRUE(pumpUntil([&] { return !log->messages().empty(); }));
  // Further rounds after the first message give a repeated one the chance to appear before the
  // count is checked.
  for (int i = 0; i < 10; ++i) QVMainQueue::main().dispatchFor(20);
  auto messages = log->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("QVCore life cycle: logind is not available"), std::string::npos) << messages[0];
  EXPECT_FALSE(lifeCycle->logindAvailable());
  EXPECT_FALSE(lifeCycle->holdingInhibitor());
}

// Runs in a child so that the changed bus address and the blocked signals do not reach the other
// tests. Default options are used here, so signals and logind are both asked for, and the failure
// of one must not disable the other.
TEST(LinuxLifeCycleNoBus, WithoutASystemBusItSaysSoOnceAndStillTakesSignals) {
  qvtest::ForkedChild child([](qvtest::ForkedChild& channel) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qvcore-test-bus", 1);
    auto log = std::make_shared<qvtest::RecordingSystemLog>();
    QVPlatform::setSystemLog(log);
    LifeEvents events;
    QVLinuxLifeCycle lifeCycle;
    for (int i = 0; i < 10; ++i) QVMainQueue::main().dispatchFor(20);
    ::kill(::getpid(), SIGTERM);
    // Returns only if the component still handles SIGTERM and stops the queue, although it found
    // no bus.
    QVMainQueue::main().run();
    auto messages = log->messages();
    channel.send(std::to_string(messages.size()) + " " + std::to_string(events.names.size()));
    for (auto& m : messages) channel.send(m);
    return 0;
  });
  // One log message and one background event.
  EXPECT_EQ(child.receive(), "1 1");
  auto line = child.receive();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("QVCore life cycle: logind is not available (no system bus", 0), 0u) << *line;
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
