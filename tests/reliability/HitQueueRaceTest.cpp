// The hit queue's ownership of its hits under threads that meet: re-initialisations racing the
// posts and the worker's start of each hit, and room-making racing the worker's start of the
// first hit. Whatever the interleaving, a hit goes out at most once, and one that goes out is
// reported once, with its record.
#include "DeliveryRig.h"

#include "support/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qvrel::DeliveryRig;
using qvrel::hit;
using qvrel::Outcomes;

class HitQueueRace : public ::testing::Test {
 protected:
  void SetUp() override {
    server.onAny([this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex);
        ++arrivals[request.get_param_value("tag")];
      }
      response.set_content("ok", "text/plain");
    });
    rig.manager();
  }

  std::string url(const std::string& tag) { return server.url("/hit?tag=" + tag); }

  // Every hit tagged in `tags` went out at most once, and reported what it did exactly once,
  // with its record; none went out without its Sent event.
  void expectEachAtMostOnceAndReportedWithItsRecord(const std::vector<std::string>& tags) {
    const auto all = outcomes.all();
    std::lock_guard lock(mutex);
    for (const std::string& tag : tags) {
      auto it = all.find(tag);
      const int sent = it == all.end() ? 0 : it->second.sent;
      const int ends = it == all.end() ? 0 : it->second.errors + it->second.responses;
      auto arrived = arrivals.find(tag);
      const int arrivedTimes = arrived == arrivals.end() ? 0 : arrived->second;
      EXPECT_LE(arrivedTimes, 1) << tag;
      EXPECT_EQ(sent, arrivedTimes) << tag;
      EXPECT_EQ(ends, sent) << tag;
    }
    EXPECT_EQ(outcomes.untagged(), 0u) << "events about a hit without its record";
  }

  DeliveryRig rig;
  Outcomes outcomes;
  qvtest::TestHTTPServer server;
  std::mutex mutex;
  std::map<std::string, int> arrivals;
};

// Three threads post while the manager is re-initialised again and again and the workers send:
// every hit is sent exactly once (from its old queue, when its run had begun there, or from the
// queue that took it over).
TEST_F(HitQueueRace, ReinitialisationsRacingThePostsAndTheWorkersSendEachHitExactlyOnce) {
  constexpr int kPosters = 3, kEach = 150;
  std::atomic<int> running{kPosters};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = std::to_string(p) + "-" + std::to_string(i);
        qvrel::post(kQVNotification_HTTPRequest, hit(url(tag), tag));
      }
      running.fetch_sub(1);
    });
  int reinits = 0;
  while (running.load() > 0 || reinits < 3) {
    rig.manager()->reinit();
    ++reinits;
    std::this_thread::yield();
  }
  for (auto& poster : posters) poster.join();

  std::vector<std::string> tags;
  for (int p = 0; p < kPosters; ++p)
    for (int i = 0; i < kEach; ++i) tags.push_back(std::to_string(p) + "-" + std::to_string(i));
  ASSERT_TRUE(outcomes.waitUntil(
      [&](const auto& all) {
        for (const auto& tag : tags) {
          auto it = all.find(tag);
          if (it == all.end() || it->second.responses + it->second.errors == 0) return false;
        }
        return true;
      },
      60s))
      << "some hit was neither sent nor reported";
  rig.manager()->operationQueue()->waitUntilAllOperationsAreFinished();
  expectEachAtMostOnceAndReportedWithItsRecord(tags);
  for (const auto& tag : tags) EXPECT_EQ(outcomes.of(tag).responses, 1) << tag;
  RecordProperty("reinits", reinits);
}

// A full queue whose every hit is too old, released while requests keep coming: each request
// makes room by cancelling the first hit, which the worker may be starting at that very moment.
// A hit the cancel reached first is never sent; one whose run had begun is sent and reported with
// its record; no hit is both.
TEST_F(HitQueueRace, RoomMakingRacingTheWorkersStartOfTheFirstHitNeverSplitsAHit) {
  QVNetworkManager* manager = rig.manager();
  std::vector<std::string> tags;
  for (int round = 0; round < 20; ++round) {
    manager->operationQueue()->setSuspended(true);
    manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(0, 4);
    for (int i = 0; i < 4; ++i) {
      tags.push_back("r" + std::to_string(round) + "-w" + std::to_string(i));
      qvrel::post(kQVNotification_HTTPRequest, hit(url(tags.back()), tags.back()));
    }
    rig.clock->advance(10);  // every waiting hit is too old now
    std::thread more([&, round] {
      for (int i = 0; i < 8; ++i) {
        const std::string tag = "r" + std::to_string(round) + "-m" + std::to_string(i);
        {
          std::lock_guard lock(mutex);
          tags.push_back(tag);
        }
        qvrel::post(kQVNotification_HTTPRequest, hit(url(tag), tag));
      }
    });
    manager->operationQueue()->setSuspended(false);
    more.join();
    manager->operationQueue()->waitUntilAllOperationsAreFinished();
  }
  std::vector<std::string> all;
  {
    std::lock_guard lock(mutex);
    all = tags;
  }
  expectEachAtMostOnceAndReportedWithItsRecord(all);
}

}  // namespace
