// A held operation queue stays bounded by the limit however many hits are posted: the hits the
// limit rules cancel are freed at once and live on only as a number in the queue's count.
#include "DeliveryHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::DeliveryHarness;
using qvtest::EventRecorder;
using qvtest::hitRecord;
using qvtest::postRequest;

std::shared_ptr<QVOperation> lastOperation(const QVOperationQueue& queue) {
  std::shared_ptr<QVOperation> last;
  queue.visitOperations(
      [&](const std::shared_ptr<QVOperation>& operation, std::size_t) {
        last = operation;
        return false;
      },
      /*fromTheLast=*/true);
  return last;
}

// 100,000 hits posted offline at the default limit of 2,000: the queue holds the 2,000 newest,
// every other one has been freed, and the count and the description say what each means.
TEST(HeldQueueMemory, HundredThousandOfflinePostsKeepOnlyTheLimitsOperations) {
  DeliveryHarness harness(/*consentModule=*/false, QVNotReachable);
  QVNetworkManager* manager = harness.manager();
  ASSERT_EQ(manager->maxRequestsInQueue(), 2000u);
  auto queue = manager->operationQueue();
  constexpr int kPosts = 100000;
  constexpr int kEvery = 997;  // a sample of the operations, to see which are still alive
  std::vector<std::pair<int, std::weak_ptr<QVOperation>>> sampled;
  const std::string body(200, 'b');
  for (int i = 0; i < kPosts; ++i) {
    postRequest(hitRecord("http://127.0.0.1:1/hit?n=" + std::to_string(i), body));
    if (i % kEvery == 0) sampled.emplace_back(i, lastOperation(*queue));
  }

  const auto operations = queue->operations();
  ASSERT_EQ(operations.size(), 2000u) << "the list never outgrows the limit";
  for (std::size_t i = 0; i < operations.size(); ++i) {
    auto* http = dynamic_cast<QVHTTPOperation*>(operations[i].get());
    ASSERT_TRUE(http);
    ASSERT_FALSE(http->isCancelled());
    ASSERT_EQ((*http->userInfo())["ID"], kPosts - 2000 + static_cast<int>(i)) << "the newest, in order";
  }
  for (const auto& [number, operation] : sampled)
    EXPECT_EQ(operation.expired(), number < kPosts - 2000) << "hit " << number;
  // The cancelled ones count until the queue reaches them; the waiting hits are those that will
  // still be sent.
  EXPECT_EQ(queue->operationCount(), static_cast<std::size_t>(kPosts));
  EXPECT_EQ(manager->description(), "QVNetworkManager : (waiting hits: 1999)");
  EXPECT_EQ(manager->nextRequestIDToCancel(), static_cast<std::uint32_t>(kPosts - 2000));
}

// Hits cancelled one by one through their own cancel() while the queue is held stay listed
// until the queue reaches them, but let their records go at once; released, the queue sends
// none of them.
TEST(HeldQueueMemory, HitsCancelledThroughTheirOwnCancelLetTheirRecordsGoWhileTheQueueIsHeld) {
  DeliveryHarness harness(/*consentModule=*/false, QVNotReachable);
  QVNetworkManager* manager = harness.manager();
  auto queue = manager->operationQueue();
  EventRecorder sent({std::string(kQVNotification_HTTPRequestSent), std::string(kQVNotification_HTTPRequestError),
                      std::string(kQVNotification_HTTPResponse)});
  const std::string body(4096, 'b');
  for (int i = 0; i < 50; ++i) postRequest(hitRecord("http://127.0.0.1:1/hit?n=" + std::to_string(i), body));
  const auto operations = queue->operations();
  ASSERT_EQ(operations.size(), 50u);
  for (const auto& operation : operations) operation->cancel();

  for (const auto& operation : operations) {
    auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
    ASSERT_TRUE(http);
    EXPECT_FALSE(http->userInfo()) << "a cancelled hit keeps no record while it waits";
  }
  EXPECT_EQ(queue->operations().size(), 50u) << "listed until the queue reaches them";
  EXPECT_EQ(manager->description(), "QVNetworkManager");

  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(sent.count(), 0u) << "none of them is sent";
}

}  // namespace
