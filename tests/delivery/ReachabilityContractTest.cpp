// The contract of every reachability monitor, held against the netlink monitor (in a network
// namespace of the test's own) and the scripted one alike: the first answer at creation, one
// change event per change, posted from the main queue with the monitor as object and no user
// info, nothing before startNotifier() or after stopNotifier(), and safe release and reads
// from other threads.
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/linux/QVNetlinkReachability.h>
#include <qvcore/testing/QVScriptedReachability.h>

#include "MainQueuePump.h"
#include "support/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Makes monitors and changes what they see.
class Driver {
 public:
  virtual ~Driver() = default;
  // Why this driver cannot run here (the test skips), or empty.
  virtual std::string unavailable() const { return {}; }
  virtual std::shared_ptr<QVReachability> makeMonitor() = 0;
  // Reachable over a route that is not cellular / not reachable. A change of what the system
  // sees, whether or not a monitor exists.
  virtual void goOnline() = 0;
  virtual void goOffline() = 0;
};

// The switch between online and offline is one IPv4 default route through qva. The veth pair and
// its address stay in place for the driver's lifetime, so a test changes nothing but that route.
class NetlinkDriver : public Driver {
 public:
  NetlinkDriver() {
    if (!network_.ok()) return;
    char pattern[] = "/tmp/qvsysfs-XXXXXX";
    if (::mkdtemp(pattern)) sysfs_ = pattern;
    ready_ = run("link add qva type veth peer name qvb") && run("link set qvb up") && run("link set qva up") &&
             run("addr add 10.77.0.1/24 dev qva");
  }
  ~NetlinkDriver() override {
    std::error_code ignored;
    if (!sysfs_.empty()) std::filesystem::remove_all(sysfs_, ignored);
  }
  std::string unavailable() const override {
    if (!network_.ok()) return "needs a network namespace of its own: " + network_.error();
    return ready_ ? std::string() : "cannot set up a veth pair";
  }
  // This driver puts nothing in the directory, so nothing there marks qva as cellular and the
  // online answer is QVReachableViaWiFi, the same as the scripted driver sets.
  std::shared_ptr<QVReachability> makeMonitor() override { return QVNetlinkReachability::create(sysfs_); }
  // Adding a route that exists fails, and so does deleting one that does not, so tests must
  // alternate the two calls, starting with goOnline().
  void goOnline() override { EXPECT_TRUE(run("route add default via 10.77.0.2 dev qva")); }
  void goOffline() override { EXPECT_TRUE(run("route del default via 10.77.0.2 dev qva")); }

 private:
  bool run(const std::string& arguments) {
    auto result = network_.ip(arguments);
    if (result.exitCode != 0) ADD_FAILURE() << "ip " << arguments << ": " << result.output;
    return result.exitCode == 0;
  }
  qvtest::NetworkNamespace network_;
  std::string sysfs_;
  bool ready_ = false;
};

class ScriptedDriver : public Driver {
 public:
  std::shared_ptr<QVReachability> makeMonitor() override { return factory_.reachabilityForInternetConnection(); }
  void goOnline() override { factory_.setStatus(QVReachableViaWiFi); }
  void goOffline() override { factory_.setStatus(QVNotReachable); }

 private:
  // The same factory makes the monitors and takes the status changes, so goOnline() reaches
  // monitors made before it as well as those made after.
  QVScriptedReachabilityFactory factory_;
};

struct Implementation {
  const char* name;
  // A maker rather than a driver, so that SetUp() gives each test a fresh namespace or factory.
  std::function<std::unique_ptr<Driver>()> make;
};

void PrintTo(const Implementation& implementation, std::ostream* out) { *out << implementation.name; }

class ReachabilityContractTest : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    driver_ = GetParam().make();
    // A skip leaves SetUp() before log_ exists. The test body then does not run but TearDown()
    // does, so it has to cope with a null log_ and monitor_.
    if (auto why = driver_->unavailable(); !why.empty()) GTEST_SKIP() << why;
    log_ = std::make_unique<qvtest::ReachabilityEventLog>();
  }

  void TearDown() override {
    // The log goes first: its handler may refer to locals of a test body that has already
    // returned, and the drain below could still deliver an event.
    log_.reset();
    monitor_.reset();
    while (QVMainQueue::main().dispatchPending() > 0) {
    }
    // Kept until here so that the namespace or factory outlives the fixture's monitor and the work
    // the queue still held.
    driver_.reset();
  }

  static bool pumpUntil(const std::function<bool()>& done) { return qvtest::pumpMainQueueUntil(done); }
  bool pumpUntilEvents(std::size_t count) {
    // At least count, not exactly: a surplus event must not hang the wait. Exact numbers are
    // checked after settle().
    return pumpUntil([&] { return log_->events.size() >= count; });
  }
  void settle() {
    for (int i = 0; i < 5; ++i) QVMainQueue::main().dispatchFor(40);
  }

  std::unique_ptr<Driver> driver_;
  std::unique_ptr<qvtest::ReachabilityEventLog> log_;
  std::shared_ptr<QVReachability> monitor_;
};

TEST_P(ReachabilityContractTest, FirstAnswerIsKnownAtCreation) {
  auto offline = driver_->makeMonitor();
  EXPECT_EQ(offline->currentReachabilityStatus(), QVNotReachable);
  EXPECT_FALSE(offline->isReachable());
  driver_->goOnline();
  // The main queue is not run between the change and this creation, so the monitor has to find the
  // status itself rather than learn it from a change event.
  auto online = driver_->makeMonitor();
  EXPECT_EQ(online->currentReachabilityStatus(), QVReachableViaWiFi);
  EXPECT_TRUE(online->isReachable());
  EXPECT_TRUE(online->isReachableViaWiFi());
  EXPECT_FALSE(online->isReachableViaWWAN());
}

TEST_P(ReachabilityContractTest, EachChangePostsOneEventFromTheMainQueueWithTheMonitorAsObject) {
  monitor_ = driver_->makeMonitor();
  ASSERT_TRUE(monitor_->startNotifier());
  // Were the second start to subscribe again, the two changes below would give more than two
  // events.
  ASSERT_TRUE(monitor_->startNotifier()) << "a second start is harmless";
  driver_->goOnline();
  // Waiting here keeps the two changes apart. If the route were gone again before the monitor
  // looked, there might be no change to post.
  ASSERT_TRUE(pumpUntilEvents(1));
  driver_->goOffline();
  ASSERT_TRUE(pumpUntilEvents(2));
  settle();
  ASSERT_EQ(log_->events.size(), 2u);
  EXPECT_EQ(log_->events[0].status, QVReachableViaWiFi);
  EXPECT_EQ(log_->events[1].status, QVNotReachable);
  for (const auto& event : log_->events) {
    EXPECT_EQ(event.object, monitor_.get());
    EXPECT_FALSE(event.hasUserInfo);
    EXPECT_TRUE(event.onMainThread);
  }
}

TEST_P(ReachabilityContractTest, NothingIsPostedBeforeStartOrAfterStop) {
  monitor_ = driver_->makeMonitor();
  driver_->goOnline();
  settle();
  EXPECT_TRUE(log_->events.empty()) << "not started";

  // Made while online, so the goOffline() below is a change for this monitor, one it would post if
  // the stop had not taken hold.
  auto started = driver_->makeMonitor();
  ASSERT_TRUE(started->startNotifier());
  started->stopNotifier();
  started->stopNotifier();
  driver_->goOffline();
  settle();
  EXPECT_TRUE(log_->events.empty()) << "stopped";
}

TEST_P(ReachabilityContractTest, AReceiverMayStopTheNotifierFromInsideItsHandler) {
  monitor_ = driver_->makeMonitor();
  ASSERT_TRUE(monitor_->startNotifier());
  // The stop runs on the thread that is posting. It cannot wait for the post to end, as a stop
  // from another thread must, or this would hang.
  log_->onEvent = [this](const QVNotification&) { monitor_->stopNotifier(); };
  driver_->goOnline();
  ASSERT_TRUE(pumpUntilEvents(1));
  driver_->goOffline();
  settle();
  EXPECT_EQ(log_->events.size(), 1u);
}

TEST_P(ReachabilityContractTest, AReceiverMayReleaseTheMonitorFromInsideItsHandler) {
  monitor_ = driver_->makeMonitor();
  ASSERT_TRUE(monitor_->startNotifier());
  // Drops the test's only reference while the monitor is still posting, so the post must not
  // depend on that reference. monitor_ is null from here on.
  log_->onEvent = [this](const QVNotification&) { monitor_.reset(); };
  driver_->goOnline();
  ASSERT_TRUE(pumpUntilEvents(1));
  driver_->goOffline();
  settle();
  EXPECT_EQ(log_->events.size(), 1u);
}

TEST_P(ReachabilityContractTest, StopFromAnotherThreadWaitsForThePostUnderWay) {
  monitor_ = driver_->makeMonitor();
  ASSERT_TRUE(monitor_->startNotifier());
  std::atomic<bool> inPost{false};
  std::atomic<bool> stopped{false};
  bool stopReturnedDuringPost = false;
  log_->onEvent = [&](const QVNotification&) {
    inPost = true;
    // Every chance for the other thread to return from stopNotifier() too early.
    for (int i = 0; i < 50 && !stopped; ++i) std::this_thread::sleep_for(2ms);
    // With a stop that waits, stopped is still false after 50 sleeps of 2 ms, about 100 ms. The
    // handler then returns, which lets the stop finish.
    stopReturnedDuringPost = stopped;
    inPost = false;
  };
  std::thread stopper([&] {
    while (!inPost) std::this_thread::sleep_for(1ms);
    monitor_->stopNotifier();
    stopped = true;
  });
  driver_->goOnline();
  // The stopper waits for inPost, which is set by a handler that runs from this pump, so joining
  // the thread first would block for good.
  ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }));
  stopper.join();
  EXPECT_FALSE(stopReturnedDuringPost);
  driver_->goOffline();
  settle();
  EXPECT_EQ(log_->events.size(), 1u);
}

TEST_P(ReachabilityContractTest, MonitorReleasedOnAnotherThreadWhileChangesArrivePostsNothingMore) {
  for (int round = 0; round < 5; ++round) {
    auto monitor = driver_->makeMonitor();
    ASSERT_TRUE(monitor->startNotifier());
    // The move gives the thread the test's only reference. Its 5 ms sleep aims the release at the
    // middle of the changes below.
    std::thread releaser([m = std::move(monitor)]() mutable {
      std::this_thread::sleep_for(5ms);
      m.reset();
    });
    // The main queue keeps delivering while the other thread lets go of the monitor.
    for (int i = 0; i < 3; ++i) {
      driver_->goOnline();
      QVMainQueue::main().dispatchFor(5);
      driver_->goOffline();
      QVMainQueue::main().dispatchFor(5);
    }
    releaser.join();
    // Any number of events may come before the release, so the count is taken after the join. The
    // loop ended offline, which makes the next goOnline() a real change.
    const std::size_t before = log_->events.size();
    driver_->goOnline();
    settle();
    driver_->goOffline();
    settle();
    EXPECT_EQ(log_->events.size(), before) << "round " << round;
  }
}

TEST_P(ReachabilityContractTest, StatusIsSafeToReadFromAnyThreadWhileItChanges) {
  monitor_ = driver_->makeMonitor();
  ASSERT_TRUE(monitor_->startNotifier());
  std::atomic<bool> done{false};
  std::atomic<int> invalid{0};
  std::thread reader([&] {
    while (!done) {
      auto status = monitor_->currentReachabilityStatus();
      if (status != QVNotReachable && status != QVReachableViaWiFi && status != QVReachableViaWWAN) ++invalid;
      (void)monitor_->description();
    }
  });
  for (int i = 0; i < 5; ++i) {
    driver_->goOnline();
    ASSERT_TRUE(pumpUntil([&] { return monitor_->isReachable(); }));
    driver_->goOffline();
    ASSERT_TRUE(pumpUntil([&] { return !monitor_->isReachable(); }));
  }
  // The reader uses monitor_ without a reference of its own, so it must end before TearDown()
  // resets the pointer.
  done = true;
  reader.join();
  EXPECT_EQ(invalid.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Monitors, ReachabilityContractTest,
                         ::testing::Values(Implementation{"Netlink", [] { return std::make_unique<NetlinkDriver>(); }},
                                           Implementation{"Scripted", [] { return std::make_unique<ScriptedDriver>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
