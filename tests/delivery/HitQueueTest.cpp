// The network manager's queue of hits on its own: the hand-over of its waiting hits to the next
// queue while other threads keep adding, and the index its room-making keeps of the hits' ages.
#include "DeliveryHarness.h"

#include <qvcore/delivery/internal/HitQueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::detail::HitQueue;
using qvtest::DeliveryHarness;
using qvtest::hitRecord;
using qvtest::postRequest;

std::shared_ptr<QVHTTPOperation> numberedHit(int seq) {
  QVValue record = hitRecord("http://127.0.0.1:1/h");
  record["seq"] = seq;
  return std::make_shared<QVHTTPOperation>(std::move(record));
}

// Four threads add hits to a queue while it is handed over to a second one, which is handed over
// to a third one in its turn; the records each hand-over returns are added to its successor again,
// as the manager does. Every hit ends up in the last queue exactly once, and the queues handed
// over list no hit any more: none of them could still run there.
TEST(HitQueue, HitsAddedWhileTheQueueIsHandedOverOnAndOnLandExactlyOnce) {
  DeliveryHarness harness;
  constexpr int kThreads = 4, kEach = 400;
  for (int round = 0; round < 10; ++round) {
    auto first = std::make_shared<HitQueue>();
    auto second = std::make_shared<HitQueue>();
    auto third = std::make_shared<HitQueue>();
    std::atomic<int> added{0};
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t)
      adders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          first->add(numberedHit(t * kEach + i));
          added.fetch_add(1);
        }
      });
    // The hand-overs come while the adders are under way (what they find depends on the round).
    while (added.load() < kThreads * kEach / 4) std::this_thread::yield();
    for (QVValue& record : first->handOverTo(second)) second->add(std::make_shared<QVHTTPOperation>(std::move(record)));
    while (added.load() < kThreads * kEach / 2) std::this_thread::yield();
    for (QVValue& record : second->handOverTo(third)) third->add(std::make_shared<QVHTTPOperation>(std::move(record)));
    for (auto& adder : adders) adder.join();

    std::map<int, int> seen;
    for (const auto& hit : third->hits()) {
      ASSERT_FALSE(hit->isCancelled());
      ++seen[(*hit->userInfo())["seq"].get<int>()];
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach)) << "round " << round << ": every hit is there";
    for (const auto& [seq, times] : seen) ASSERT_EQ(times, 1) << "round " << round << ": hit " << seq;
    EXPECT_TRUE(first->operations().empty());
    EXPECT_TRUE(second->operations().empty());
    EXPECT_TRUE(first->isSuspended());
    EXPECT_TRUE(second->isSuspended());
  }
}

// What a hand-over takes leaves the old queue for good: the hits there are cancelled and have let
// their records go (the records went to the caller, in queue order), they keep their places in
// the count, and a hit cancelled before the hand-over is not handed on.
TEST(HitQueue, AHandOverCancelsTheWaitingHitsThereAndHandsOnTheirRecordsInOrder) {
  DeliveryHarness harness;
  auto old = std::make_shared<HitQueue>();
  auto next = std::make_shared<HitQueue>();
  std::vector<std::shared_ptr<QVHTTPOperation>> hits;
  for (int i = 0; i < 5; ++i) {
    hits.push_back(numberedHit(i));
    old->add(hits.back());
  }
  hits[2]->cancel();

  const std::vector<QVValue> records = old->handOverTo(next);
  ASSERT_EQ(records.size(), 4u);
  const int expected[] = {0, 1, 3, 4};
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]["seq"], expected[i]);
  for (const auto& hit : hits) {
    EXPECT_TRUE(hit->isCancelled());
    EXPECT_FALSE(hit->userInfo()) << "the record left with the hand-over";
  }
  EXPECT_EQ(old->operationCount(), 5u);
  EXPECT_TRUE(old->operations().empty());

  auto late = numberedHit(9);
  old->add(late);
  ASSERT_EQ(next->hits().size(), 1u);
  EXPECT_EQ(next->hits()[0], late) << "an addition after the hand-over goes to the next queue";
  EXPECT_EQ(old->operationCount(), 5u);
}

// Room-making keeps an index of the ages of the hits it has seen; a hit whose timestamp is set
// again while it waits (initWithData on a queued hit) must be seen with its new age, however
// many requests have been indexed before.
TEST(HitQueue, RoomMakingSeesTheNewAgeOfAHitThatWasGivenANewRecordWhileItWaited) {
  DeliveryHarness harness(/*consentModule=*/false, QVNotReachable);
  QVNetworkManager* manager = harness.manager();
  manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(100, 3);
  for (int i = 0; i < 3; ++i) postRequest(hitRecord("http://127.0.0.1:1/" + std::to_string(i)));
  // A first room-making by position indexes the three, none too old.
  postRequest(hitRecord("http://127.0.0.1:1/3"));
  auto operations = manager->operationQueue()->operations();
  ASSERT_EQ(operations.size(), 3u);
  ASSERT_EQ(manager->nextRequestIDToCancel(), 1u);

  // The middle one, indexed already, is given a record again at a time 1,000 seconds back: it
  // is the one too old now (by position, the first one would go).
  harness.clock->advance(-1000);
  std::shared_ptr<QVHTTPOperation> renewed = HitQueue::hitOf(operations[1]);
  ASSERT_TRUE(renewed);
  renewed->initWithData(hitRecord("http://127.0.0.1:1/renewed"));
  harness.clock->advance(1000);

  postRequest(hitRecord("http://127.0.0.1:1/4"));
  EXPECT_TRUE(renewed->isCancelled()) << "the first hit older than the lifetime goes";
  EXPECT_FALSE(operations[0]->isCancelled());
  EXPECT_FALSE(operations[2]->isCancelled());
  EXPECT_EQ(manager->nextRequestIDToCancel(), 1u) << "no room made by position";
}

}  // namespace
