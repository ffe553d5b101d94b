// What is particular to the netlink reachability monitor, against the real kernel inside a
// network namespace made for each test (a veth pair stands in for the network: this kernel has
// no dummy links). The contract it shares with the scripted monitor is ReachabilityContractTest.
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVNetlinkReachability.h>

#include "MainQueuePump.h"
#include "support/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

namespace {

using namespace std::chrono_literals;

class ReachabilityNetlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace_ = std::make_unique<qvtest::NetworkNamespace>();
    if (!namespace_->ok()) GTEST_SKIP() << "needs a network namespace of its own: " << namespace_->error();
    char pattern[] = "/tmp/qvsysfs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    sysfs_ = pattern;
    std::filesystem::create_directories(sysfs_ + "/class/net");
    log_ = std::make_unique<qvtest::ReachabilityEventLog>();
  }

  void TearDown() override {
    log_.reset();
    monitor_.reset();
    while (QVMainQueue::main().dispatchPending() > 0) {
    }
    namespace_.reset();
    std::error_code ignored;
    if (!sysfs_.empty()) std::filesystem::remove_all(sysfs_, ignored);
  }

  void ip(const std::string& arguments) {
    auto result = namespace_->ip(arguments);
    ASSERT_EQ(result.exitCode, 0) << "ip " << arguments << ": " << result.output;
  }

  // A veth pair, both ends up (so `name` has carrier), with 10.77.<subnet>.1/24 on `name`.
  void addVeth(const std::string& name, const std::string& peer, int subnet = 0) {
    ip("link add " + name + " type veth peer name " + peer);
    ip("link set " + peer + " up");
    ip("link set " + name + " up");
    ip("addr add 10.77." + std::to_string(subnet) + ".1/24 dev " + name);
  }

  void markWwan(const std::string& name) {
    std::filesystem::create_directories(sysfs_ + "/class/net/" + name);
    std::ofstream(sysfs_ + "/class/net/" + name + "/uevent") << "DEVTYPE=wwan\nINTERFACE=" << name << "\nIFINDEX=7\n";
  }

  std::shared_ptr<QVNetlinkReachability> makeMonitor(int receiveBufferBytes = 1 << 20) {
    QVNetlinkReachability::Options options;
    options.sysfsRoot = sysfs_;
    options.receiveBufferBytes = receiveBufferBytes;
    return QVNetlinkReachability::create(options);
  }

  static bool pumpUntil(const std::function<bool()>& done) { return qvtest::pumpMainQueueUntil(done); }

  // Lets whatever the kernel still has to say arrive, so that an extra event would show.
  void settle() {
    for (int i = 0; i < 5; ++i) QVMainQueue::main().dispatchFor(40);
  }

  bool pumpUntilEvents(std::size_t count) {
    return pumpUntil([&] { return log_->events.size() >= count; });
  }

  std::unique_ptr<qvtest::NetworkNamespace> namespace_;
  std::string sysfs_;
  std::unique_ptr<qvtest::ReachabilityEventLog> log_;
  std::shared_ptr<QVNetlinkReachability> monitor_;
};

TEST_F(ReachabilityNetlinkTest, FirstAnswerIsKnownAtCreationWithoutPostingAnything) {
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    QVNetworkStatus expected;
  };
  const std::vector<Case> cases = {
      {"no default route", {}, QVNotReachable},
      {"default route via an up veth", {"route add default via 10.77.0.2 dev qva"}, QVReachableViaWiFi},
      {"IPv6 unreachable default via lo", {"route del default", "-6 route add unreachable default"}, QVNotReachable},
      {"IPv6 unicast default beside it",
       {"-6 addr add fd77::1/64 dev qva nodad", "-6 route add default via fd77::2 dev qva metric 1"},
       QVReachableViaWiFi},
  };
  addVeth("qva", "qvb");
  for (const auto& c : cases) {
    for (const auto& command : c.commands) ip(command);
    auto monitor = makeMonitor();
    EXPECT_EQ(monitor->currentReachabilityStatus(), c.expected) << c.what;
    EXPECT_EQ(monitor->isReachable(), c.expected != QVNotReachable) << c.what;
  }
  settle();
  EXPECT_TRUE(log_->events.empty()) << "no notifier was started";
}

TEST_F(ReachabilityNetlinkTest, RouteChangesPostOnlyWhenTheAnswerChanges) {
  addVeth("qva", "qvb");
  monitor_ = makeMonitor();
  ASSERT_EQ(monitor_->currentReachabilityStatus(), QVNotReachable);
  ASSERT_TRUE(monitor_->startNotifier());
  settle();
  EXPECT_TRUE(log_->events.empty()) << "starting changes nothing";

  ip("route add default via 10.77.0.2 dev qva");
  ASSERT_TRUE(pumpUntilEvents(1));
  // Changes that leave the answer as it is: another route, a second default route, an address.
  ip("route add 10.88.0.0/16 via 10.77.0.3 dev qva");
  ip("route add default via 10.77.0.4 dev qva metric 50");
  ip("addr add 10.77.0.9/24 dev qva");
  ip("route del default via 10.77.0.2 dev qva");
  settle();
  ASSERT_EQ(log_->events.size(), 1u);
  ip("route del default via 10.77.0.4 dev qva metric 50");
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
  EXPECT_EQ(monitor_->currentReachabilityStatus(), QVNotReachable);
}

TEST_F(ReachabilityNetlinkTest, LinkDownDropsTheRouteAndLostCarrierSuspendsIt) {
  addVeth("qva", "qvb");
  ip("route add default via 10.77.0.2 dev qva");
  monitor_ = makeMonitor();
  ASSERT_EQ(monitor_->currentReachabilityStatus(), QVReachableViaWiFi);
  ASSERT_TRUE(monitor_->startNotifier());

  // Administratively down: the kernel deletes the default route (without telling, for IPv4).
  ip("link set qva down");
  ASSERT_TRUE(pumpUntilEvents(1));
  EXPECT_EQ(log_->events[0].status, QVNotReachable);
  // Up again: the route stays gone.
  ip("link set qva up");
  settle();
  EXPECT_EQ(log_->events.size(), 1u);
  EXPECT_EQ(monitor_->currentReachabilityStatus(), QVNotReachable);
  ip("route add default via 10.77.0.2 dev qva");
  ASSERT_TRUE(pumpUntilEvents(2));
  EXPECT_EQ(log_->events[1].status, QVReachableViaWiFi);

  // The peer goes down: qva stays up but loses its carrier (not running); the route remains.
  ip("link set qvb down");
  ASSERT_TRUE(pumpUntilEvents(3));
  EXPECT_EQ(log_->events[2].status, QVNotReachable);
  ip("link set qvb up");
  ASSERT_TRUE(pumpUntilEvents(4));
  EXPECT_EQ(log_->events[3].status, QVReachableViaWiFi);

  // The link is deleted.
  ip("link del qva");
  ASSERT_TRUE(pumpUntilEvents(5));
  EXPECT_EQ(log_->events[4].status, QVNotReachable);
  settle();
  EXPECT_EQ(log_->events.size(), 5u);
}

TEST_F(ReachabilityNetlinkTest, IPv6UnreachableDefaultIsNotCountedButAUnicastOneIs) {
  addVeth("qva", "qvb");
  ip("-6 route add unreachable default");
  monitor_ = makeMonitor();
  EXPECT_EQ(monitor_->currentReachabilityStatus(), QVNotReachable);
  ASSERT_TRUE(monitor_->startNotifier());
  ip("-6 route add prohibit default metric 10");
  ip("-6 route add blackhole default metric 20");
  settle();
  EXPECT_TRUE(log_->events.empty());

  ip("-6 addr add fd77::1/64 dev qva nodad");
  ip("-6 route add default via fd77::2 dev qva metric 5");
  ASSERT_TRUE(pumpUntilEvents(1));
  EXPECT_EQ(log_->events[0].status, QVReachableViaWiFi);
  ip("-6 route del default via fd77::2 dev qva metric 5");
  ASSERT_TRUE(pumpUntilEvents(2));
  EXPECT_EQ(log_->events[1].status, QVNotReachable);
}

TEST_F(ReachabilityNetlinkTest, WwanDeviceIsRecognisedThroughTheSysfsRootAndTheLowestMetricWins) {
  markWwan("qvwwan0");
  addVeth("qvwwan0", "qvwwanp", 1);
  ip("route add default via 10.77.1.2 dev qvwwan0 metric 700");
  monitor_ = makeMonitor();
  EXPECT_EQ(monitor_->currentReachabilityStatus(), QVReachableViaWWAN);
  EXPECT_TRUE(monitor_->isReachableViaWWAN());
  ASSERT_TRUE(monitor_->startNotifier());

  // A Wi-Fi-like route with a lower metric wins...
  addVeth("qva", "qvb", 0);
  ip("route add default via 10.77.0.2 dev qva metric 600");
  ASSERT_TRUE(pumpUntilEvents(1));
  EXPECT_EQ(log_->events[0].status, QVReachableViaWiFi);
  // ...and on equal metrics too.
  ip("route del default via 10.77.0.2 dev qva metric 600");
  ip("route append default via 10.77.0.2 dev qva metric 700");
  settle();
  EXPECT_EQ(log_->events.size(), 1u);
  EXPECT_EQ(monitor_->currentReachabilityStatus(), QVReachableViaWiFi);
  // The modem with the lower metric wins, whatever the family of the other route.
  ip("route del default via 10.77.0.2 dev qva metric 700");
  ip("-6 addr add fd77::1/64 dev qva nodad");
  ip("-6 route add default via fd77::2 dev qva metric 800");
  ASSERT_TRUE(pumpUntilEvents(2));
  EXPECT_EQ(log_->events[1].status, QVReachableViaWWAN);
  // The modem loses its carrier: the other route takes over.
  ip("link set qvwwanp down");
  ASSERT_TRUE(pumpUntilEvents(3));
  EXPECT_EQ(log_->events[2].status, QVReachableViaWiFi);
}

TEST_F(ReachabilityNetlinkTest, InterfacesWithoutTheWwanMarkAreNotCellular) {
  // The real /sys: a veth (like a tun device of a VPN) is no WWAN device.
  addVeth("qvtun0", "qvtunp");
  ip("route add default via 10.77.0.2 dev qvtun0");
  auto monitor = QVNetlinkReachability::create();
  EXPECT_EQ(monitor->currentReachabilityStatus(), QVReachableViaWiFi);
  // A uevent that names another device type, or mentions wwan only in passing.
  std::filesystem::create_directories(sysfs_ + "/class/net/qvtun0");
  std::ofstream(sysfs_ + "/class/net/qvtun0/uevent") << "DEVTYPE=wlan\nINTERFACE=qvtun0\nX=DEVTYPE=wwan\n";
  EXPECT_EQ(makeMonitor()->currentReachabilityStatus(), QVReachableViaWiFi);
}

TEST_F(ReachabilityNetlinkTest, StopNotifierEndsEventsAndARestartCatchesUp) {
  addVeth("qva", "qvb");
  monitor_ = makeMonitor();
  ASSERT_TRUE(monitor_->startNotifier());
  monitor_->stopNotifier();
  monitor_->stopNotifier();  // twice is harmless
  ip("route add default via 10.77.0.2 dev qva");
  settle();
  EXPECT_TRUE(log_->events.empty());
  EXPECT_EQ(monitor_->currentReachabilityStatus(), QVNotReachable) << "not followed while stopped";

  // A restart dumps again: the change made while stopped is announced once.
  ASSERT_TRUE(monitor_->startNotifier());
  ASSERT_TRUE(pumpUntilEvents(1));
  EXPECT_EQ(log_->events[0].status, QVReachableViaWiFi);
  settle();
  EXPECT_EQ(log_->events.size(), 1u);
}

TEST_F(ReachabilityNetlinkTest, LostNotificationsAreRecoveredByDumpingAgain) {
  addVeth("qva", "qvb");
  // The smallest receive buffer the kernel allows: a burst of changes overflows it.
  monitor_ = makeMonitor(1);
  ASSERT_TRUE(monitor_->startNotifier());
  settle();
  std::ostringstream burst;
  for (int i = 0; i < 400; ++i) burst << "route add 10.99." << i / 250 << "." << i % 250 << "/32 dev qva\n";
  burst << "route add default via 10.77.0.2 dev qva\n";
  auto result = namespace_->ipBatch(burst.str());
  ASSERT_EQ(result.exitCode, 0) << result.output;
  ASSERT_TRUE(pumpUntilEvents(1));
  EXPECT_EQ(log_->events[0].status, QVReachableViaWiFi);
  settle();
  EXPECT_EQ(log_->events.size(), 1u);
}

TEST_F(ReachabilityNetlinkTest, DefaultFactoryMakesNetlinkMonitorsOfTheCreatingThreadsNamespace) {
  addVeth("qva", "qvb");
  ip("route add default via 10.77.0.2 dev qva");
  QVPlatform::setReachabilityFactory(nullptr);
  auto monitor = QVPlatform::reachabilityFactory()->reachabilityForInternetConnection();
  ASSERT_NE(dynamic_cast<QVNetlinkReachability*>(monitor.get()), nullptr);
  EXPECT_EQ(monitor->currentReachabilityStatus(), QVReachableViaWiFi);
  EXPECT_NE(monitor->description().find("WiFi"), std::string::npos) << monitor->description();
}

}  // namespace
