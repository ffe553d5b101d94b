// The network manager on the real netlink monitor, inside a network namespace made for the test:
// the kernel's default route going away and coming back holds and releases the manager's hits.
// (The event table itself is NetworkManagerTest, on the scripted monitor.)
#include "DeliveryHarness.h"
#include "LoopbackServer.h"
#include "MainQueuePump.h"
#include "support/NetworkNamespace.h"

#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/linux/QVNetlinkReachability.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::DeliveryHarness;
using qvtest::EventRecorder;
using qvtest::hitRecord;
using qvtest::LoopbackServer;
using qvtest::postRequest;

class NetworkManagerNetlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace_ = std::make_unique<qvtest::NetworkNamespace>();
    if (!namespace_->ok()) GTEST_SKIP() << "needs a network namespace of its own: " << namespace_->error();
    char pattern[] = "/tmp/qvsysfs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    sysfs_ = pattern;
    std::filesystem::create_directories(sysfs_ + "/class/net");
    // The collector listens on the namespace's own loopback, which no default route concerns.
    ip("link set lo up");
    // A veth pair stands in for the network (this kernel has no dummy links).
    ip("link add qva type veth peer name qvb");
    ip("link set qvb up");
    ip("link set qva up");
    ip("addr add 10.77.0.1/24 dev qva");
  }

  void TearDown() override {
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

  std::unique_ptr<qvtest::NetworkNamespace> namespace_;
  std::string sysfs_;
};

TEST_F(NetworkManagerNetlinkTest, TheDefaultRouteGoingAndComingBackHoldsAndReleasesTheHits) {
  ip("route add default via 10.77.0.2 dev qva");
  DeliveryHarness harness;
  // The real monitor in place of the harness's scripted one; made in this thread's namespace.
  QVPlatform::setReachabilityFactory(std::make_shared<QVNetlinkReachabilityFactory>(sysfs_));
  LoopbackServer server;
  EventRecorder internet({std::string(kQVNotification_InternetUp), std::string(kQVNotification_InternetDown)});
  QVNetworkManager* manager = harness.manager();
  auto queue = manager->operationQueue();
  ASSERT_TRUE(dynamic_cast<QVNetlinkReachability*>(manager->reachability().get()));
  ASSERT_TRUE(manager->isInternetReachable());
  ASSERT_FALSE(queue->isSuspended());

  postRequest(hitRecord(server.url("/online"), "n=1"));
  ASSERT_TRUE(server.waitForCount(1));

  // The route goes: the monitor's change event, on the main queue, becomes "Internet Down".
  ip("route del default via 10.77.0.2 dev qva");
  ASSERT_TRUE(qvtest::pumpMainQueueUntil([&] { return internet.count() >= 1; }));
  EXPECT_EQ(internet.names(), (std::vector<std::string>{std::string(kQVNotification_InternetDown)}));
  EXPECT_FALSE(manager->isInternetReachable());
  EXPECT_TRUE(queue->isSuspended());
  EXPECT_TRUE(manager->consentQueue()->isSuspended());
  queue->waitUntilAllOperationsAreFinished();  // the first hit's run has ended

  // A hit posted now waits: a held queue starts nothing.
  postRequest(hitRecord(server.url("/offline"), "n=2"));
  EXPECT_EQ(queue->operationCount(), 1u);
  EXPECT_EQ(server.count(), 1u);

  // The route comes back: "Internet Up" releases the queue and the waiting hit goes out.
  ip("route add default via 10.77.0.2 dev qva");
  ASSERT_TRUE(qvtest::pumpMainQueueUntil([&] { return internet.count() >= 2; }));
  EXPECT_EQ(internet.names()[1], kQVNotification_InternetUp);
  EXPECT_TRUE(manager->isInternetReachable());
  EXPECT_FALSE(queue->isSuspended());
  ASSERT_TRUE(server.waitForCount(2));
  const auto received = server.received();
  EXPECT_EQ(received[0].path, "/online");
  EXPECT_EQ(received[1].path, "/offline");
  EXPECT_EQ(received[1].body, "n=2");
}

}  // namespace
