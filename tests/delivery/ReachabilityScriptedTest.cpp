// What is particular to the scripted monitor and its factory, the test seam of the reachability
// service (the shared contract is ReachabilityContractTest).
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/testing/QVScriptedReachability.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

// Tests drive a scripted reachability monitor or its factory and compare what it reports with the
// change events logged here. A status change goes onto the main queue, and an event reaches the
// observer only once a test drains that queue by hand, so each test decides when delivery happens.
// The observer stores the event's object together with the status read at that moment, not the
// status that caused the event. The log is therefore checked empty before a drain and counted
// after it.
class ReachabilityScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QVNotificationCenter::defaultCenter()->addObserver(observation_, std::string(kQVReachabilityChangedNotification));
  }
  void TearDown() override {
    // Closed before the queue is emptied, so events a test left behind are dispatched without
    // being logged, and none remain for the next test.
    observation_.close();
    while (QVMainQueue::main().dispatchPending() > 0) {
    }
  }
  void drain() {
    // Repeats until a pass dispatches nothing, which also covers work that a handler queues while
    // it runs.
    while (QVMainQueue::main().dispatchPending() > 0) {
    }
  }

  std::vector<std::pair<const QVObject*, QVNetworkStatus>> events_;
  // Declared after events_, which its handler writes to: members are destroyed in reverse order,
  // so the observation goes before the log.
  QVObservation observation_{[this](const QVNotification& n) {
    auto* monitor = dynamic_cast<const QVReachability*>(n.object);
    // An event whose object is no reachability monitor is still logged, with QVNotReachable in
    // place of a status.
    events_.emplace_back(n.object, monitor ? monitor->currentReachabilityStatus() : QVNotReachable);
  }};
};

TEST_F(ReachabilityScriptedTest, EveryChangeQueuesOneEventAndRepeatsPostNothing) {
  auto monitor = QVScriptedReachability::create(QVReachableViaWWAN);
  EXPECT_EQ(monitor->currentReachabilityStatus(), QVReachableViaWWAN);
  ASSERT_TRUE(monitor->startNotifier());
  EXPECT_TRUE(monitor->isNotifying());
  // Starting from WWAN, the four calls make three changes: WiFi, not reachable, WWAN. The second
  // WiFi call repeats the current status and queues nothing.
  std::thread other([&] {
    monitor->setStatus(QVReachableViaWiFi);
    monitor->setStatus(QVReachableViaWiFi);
    monitor->setStatus(QVNotReachable);
    monitor->setStatus(QVReachableViaWWAN);
  });
  other.join();
  EXPECT_TRUE(events_.empty()) << "posted from the main queue, not from the setter's thread";
  EXPECT_EQ(monitor->currentReachabilityStatus(), QVReachableViaWWAN) << "the status changes at once";
  drain();
  ASSERT_EQ(events_.size(), 3u);
  // Each handler reads the status current when it runs.
  for (auto& [object, status] : events_) {
    EXPECT_EQ(object, monitor.get());
    EXPECT_EQ(status, QVReachableViaWWAN);
  }
}

TEST_F(ReachabilityScriptedTest, ChangesQueuedBeforeAStopAreDroppedAndNotAnnouncedOnRestart) {
  auto monitor = QVScriptedReachability::create();
  ASSERT_TRUE(monitor->startNotifier());
  monitor->setStatus(QVReachableViaWiFi);
  monitor->stopNotifier();
  EXPECT_FALSE(monitor->isNotifying());
  // The restart comes before the drain, so the notifier is running again when the queue is
  // dispatched. Asking only whether it is notifying at that moment would let the old WiFi event
  // through.
  ASSERT_TRUE(monitor->startNotifier());
  drain();
  EXPECT_TRUE(events_.empty());
  // Shows that the restarted notifier does work: WiFi to not reachable is a change, and its event
  // is the only one logged.
  monitor->setStatus(QVNotReachable);
  drain();
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ReachabilityScriptedTest, AQueuedEventKeepsItsMonitorAlive) {
  std::weak_ptr<QVScriptedReachability> weak;
  {
    auto monitor = QVScriptedReachability::create();
    weak = monitor;
    monitor->startNotifier();
    monitor->setStatus(QVReachableViaWiFi);
  }
  EXPECT_FALSE(weak.expired()) << "the queued event holds it";
  drain();
  ASSERT_EQ(events_.size(), 1u);
  // Only the status is compared. The log keeps plain pointers, and by now the monitor behind this
  // one has been destroyed.
  EXPECT_EQ(events_[0].second, QVReachableViaWiFi);
  EXPECT_TRUE(weak.expired());
}

TEST_F(ReachabilityScriptedTest, StatusesOutsideTheEnumCountAsNotReachable) {
  auto monitor = QVScriptedReachability::create(static_cast<QVNetworkStatus>(7));
  EXPECT_EQ(monitor->currentReachabilityStatus(), QVNotReachable);
  // Moves away from not reachable first, so the next check sees the effect of the -1 and not a
  // status left from before.
  monitor->setStatus(QVReachableViaWiFi);
  monitor->setStatus(static_cast<QVNetworkStatus>(-1));
  EXPECT_EQ(monitor->currentReachabilityStatus(), QVNotReachable);
}

TEST_F(ReachabilityScriptedTest, FactoryMakesANewMonitorEachTimeAllFollowingItsStatus) {
  QVScriptedReachabilityFactory factory(QVReachableViaWiFi);
  EXPECT_EQ(factory.lastMonitor(), nullptr);
  auto first = factory.reachabilityForInternetConnection();
  auto second = factory.reachabilityForInternetConnection();
  EXPECT_NE(first, second);
  EXPECT_EQ(factory.lastMonitor(), second);
  EXPECT_EQ(first->currentReachabilityStatus(), QVReachableViaWiFi);

  // Stopping the old monitor leaves the new one notifying (a manager replacing its monitor).
  first->startNotifier();
  second->startNotifier();
  first->stopNotifier();
  // Reaches both living monitors, but only the second is notifying, so two status changes give one
  // event.
  factory.setStatus(QVReachableViaWWAN);
  EXPECT_EQ(factory.status(), QVReachableViaWWAN);
  EXPECT_EQ(first->currentReachabilityStatus(), QVReachableViaWWAN);
  drain();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, second.get());

  second.reset();
  // The factory does not keep its monitors alive. Once the newest is gone, the last monitor is the
  // newest one still living, and null when none is left.
  EXPECT_EQ(factory.lastMonitor().get(), first.get());
  first.reset();
  EXPECT_EQ(factory.lastMonitor(), nullptr);
  // A new monitor starts with the factory's current status, WWAN, not with the WiFi the factory
  // was constructed with.
  EXPECT_EQ(factory.reachabilityForInternetConnection()->currentReachabilityStatus(), QVReachableViaWWAN);
}

TEST_F(ReachabilityScriptedTest, ASilentChangeIsReadAtOnceAndNeverAnnounced) {
  auto monitor = QVScriptedReachability::create(QVReachableViaWiFi);
  ASSERT_TRUE(monitor->startNotifier());
  monitor->setStatusSilently(QVNotReachable);
  EXPECT_EQ(monitor->currentReachabilityStatus(), QVNotReachable);
  monitor->setStatusSilently(static_cast<QVNetworkStatus>(9));
  EXPECT_EQ(monitor->currentReachabilityStatus(), QVNotReachable);
  drain();
  EXPECT_TRUE(events_.empty());
  // A change back to what the status silently became is no change.
  monitor->setStatus(QVNotReachable);
  // The one event comes from this call. Had the silent change been ignored when comparing, the
  // call before it would have counted as WiFi to not reachable and made two.
  monitor->setStatus(QVReachableViaWWAN);
  drain();
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ReachabilityScriptedTest, TheNotifierCallsAreCountedButNotTheDestructorsStop) {
  std::weak_ptr<QVScriptedReachability> weak;
  {
    auto monitor = QVScriptedReachability::create();
    weak = monitor;
    monitor->startNotifier();
    // Starts are counted but do not nest: after two starts a single stop ends the notifying.
    monitor->startNotifier();
    monitor->stopNotifier();
    EXPECT_EQ(monitor->notifierStarts(), 2);
    EXPECT_EQ(monitor->notifierStops(), 1);
    EXPECT_FALSE(monitor->isNotifying());
  }
  // No status was changed, so no queued event holds the monitor and it ends with the block.
  EXPECT_TRUE(weak.expired());
}

// The hooks let a test stand a thread at a chosen point: a stop that is held in its hook has not
// stopped the notifier yet, and a read that is held in its hook has taken its answer already.
TEST_F(ReachabilityScriptedTest, TheHooksRunOnTheCallingThreadAtTheirPoints) {
  auto monitor = QVScriptedReachability::create(QVReachableViaWiFi);
  ASSERT_TRUE(monitor->startNotifier());
  std::thread::id stopThread, readThread;
  bool notifyingInStop = false;
  QVNetworkStatus statusSetInRead = QVReachableViaWiFi;
  monitor->setStopHook([&] {
    stopThread = std::this_thread::get_id();
    notifyingInStop = monitor->isNotifying();
  });
  monitor->setReadHook([&] {
    readThread = std::this_thread::get_id();
    // Changes the status while the read is under way. The caller still gets WiFi, and the next
    // read gives WWAN.
    monitor->setStatusSilently(statusSetInRead = QVReachableViaWWAN);
  });
  std::thread other([&] {
    EXPECT_EQ(monitor->currentReachabilityStatus(), QVReachableViaWiFi) << "the answer is taken before the hook";
    monitor->stopNotifier();
  });
  // Taken before the join, because a joined thread object no longer has the id of its thread.
  const auto otherId = other.get_id();
  other.join();
  EXPECT_EQ(stopThread, otherId);
  EXPECT_EQ(readThread, otherId);
  EXPECT_TRUE(notifyingInStop) << "the stop hook runs before the notifier stops";
  EXPECT_FALSE(monitor->isNotifying());

  // The hooks refer to locals that are declared after the monitor and so destroyed before it. Once
  // removed, they cannot be called during its destruction.
  monitor->setStopHook(nullptr);
  monitor->setReadHook(nullptr);
  // Back to the id that stands for no thread, so a call of the removed hook would show.
  readThread = {};
  EXPECT_EQ(monitor->currentReachabilityStatus(), statusSetInRead);
  EXPECT_EQ(readThread, std::thread::id{}) << "a removed hook is not called";
}

TEST_F(ReachabilityScriptedTest, StatusForNewMonitorsLeavesTheMonitorsMadeEarlierAlone) {
  QVScriptedReachabilityFactory factory(QVReachableViaWiFi);
  auto earlier = factory.reachabilityForInternetConnection();
  earlier->startNotifier();
  factory.setStatusForNewMonitors(QVNotReachable);
  EXPECT_EQ(factory.status(), QVNotReachable);
  EXPECT_EQ(earlier->currentReachabilityStatus(), QVReachableViaWiFi);
  EXPECT_EQ(factory.reachabilityForInternetConnection()->currentReachabilityStatus(), QVNotReachable);
  // The earlier monitor is notifying, so a change of its status would have left an event here.
  drain();
  EXPECT_TRUE(events_.empty());
}

TEST_F(ReachabilityScriptedTest, APlatformFactoryIsWhatTheServiceSetHandsOut) {
  auto factory = std::make_shared<QVScriptedReachabilityFactory>(QVReachableViaWiFi);
  QVPlatform::setReachabilityFactory(factory);
  EXPECT_EQ(QVPlatform::reachabilityFactory(), factory);
  EXPECT_TRUE(QVPlatform::reachabilityFactory()->reachabilityForInternetConnection()->isReachableViaWiFi());
  // The platform setting outlives the test, so the factory is taken out again. What replaces it is
  // left open; it only must not be this one.
  QVPlatform::setReachabilityFactory(nullptr);
  EXPECT_NE(QVPlatform::reachabilityFactory(), factory);
}

}  // namespace
