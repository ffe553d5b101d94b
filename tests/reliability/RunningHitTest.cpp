// A hit whose exchange is under way when the manager cancels it (the queue limit making room,
// a re-initialisation taking over the old queue) is not stopped: it finishes, and its events
// still carry its record, so that the sibling module that posted it learns its outcome. Found
// by the soak with re-initialisations racing the posts: the record of the running hit was
// released along with those of the cancelled waiting ones, and its events went out empty.
#include "DeliveryRig.h"

#include "support/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using qvrel::DeliveryRig;
using qvrel::hit;
using qvrel::Outcomes;

// A handler that holds its answer until released, so that a hit is known to be running.
class Gate {
 public:
  void arrive() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return open_; });
  }
  bool waitForArrival() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

class RunningHit : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on("GET", "/slow", [this](const httplib::Request&, httplib::Response& response) {
      gate.arrive();
      response.set_content("slow", "text/plain");
    });
    server.onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
    rig.manager();
  }
  void TearDown() override { gate.open(); }

  void expectReportedWithItsRecord(const std::string& tag) {
    ASSERT_TRUE(outcomes.waitForEnd(tag)) << tag << " never ended";
    auto o = outcomes.of(tag);
    EXPECT_EQ(o.sent, 1) << tag;
    EXPECT_EQ(o.responses, 1) << tag;
    EXPECT_EQ(outcomes.untagged(), 0u) << "events about a hit without its record";
  }

  DeliveryRig rig;
  Outcomes outcomes;
  Gate gate;
  qvtest::TestHTTPServer server;
};

TEST_F(RunningHit, CancelledByTheQueueLimitItFinishesAndReportsWithItsRecord) {
  qvrel::post(kQVNotification_HTTPRequest, hit(server.url("/slow"), "running"));
  ASSERT_TRUE(gate.waitForArrival());
  // One operation at most, and every one counts as too old: the next request makes room by
  // cancelling the first one, which is the running hit.
  rig.manager()->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(0, 1);
  rig.clock->advance(10);
  qvrel::post(kQVNotification_HTTPRequest, hit(server.url("/hit"), "next"));
  gate.open();
  expectReportedWithItsRecord("running");
  expectReportedWithItsRecord("next");
}

TEST_F(RunningHit, CancelledThroughItsOwnCancelItFinishesAndReportsWithItsRecord) {
  qvrel::post(kQVNotification_HTTPRequest, hit(server.url("/slow"), "running"));
  ASSERT_TRUE(gate.waitForArrival());
  const auto operations = rig.manager()->operationQueue()->operations();
  ASSERT_EQ(operations.size(), 1u);
  operations[0]->cancel();
  gate.open();
  expectReportedWithItsRecord("running");
}

TEST_F(RunningHit, UnderWayWhileTheManagerIsReinitialisedItFinishesAndReportsWithItsRecord) {
  qvrel::post(kQVNotification_HTTPRequest, hit(server.url("/slow"), "running"));
  ASSERT_TRUE(gate.waitForArrival());
  qvrel::post(kQVNotification_HTTPRequest, hit(server.url("/hit"), "waiting"));
  rig.manager()->reinit();
  gate.open();
  expectReportedWithItsRecord("running");
  expectReportedWithItsRecord("waiting");  // moved to the new queue and sent from there
  EXPECT_EQ(server.requestCount(), 2u);
}

// A request whose post is under way when the manager is re-initialised: the post had picked its
// receivers before the re-initialisation, which replaces the manager's ends while the post goes
// on. The bus calls no observer removed during a post, so a hand-over from an old listener to a
// new one loses such a request; it must be queued all the same (exactly once). Here the
// re-initialisation runs inside an earlier receiver of the same post, which makes the
// interleaving certain.
TEST(RequestDuringReinit, APostUnderWayWhileTheManagerIsReinitialisedIsQueuedOnce) {
  DeliveryRig rig;
  qvtest::TestHTTPServer server;
  server.onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
  Outcomes outcomes;
  // Registered before the manager's listener, so it runs first in every request's post.
  std::atomic<bool> reinitialised{false};
  QVObservation first([&](const QVNotification&) {
    if (!reinitialised.exchange(true)) QVNetworkManager::sharedInstance()->reinit();
  });
  QVNotificationCenter::defaultCenter()->addObserver(first, std::string(kQVNotification_HTTPRequest));
  rig.manager();
  qvrel::post(kQVNotification_HTTPRequest, hit(server.url("/hit"), "during"));
  ASSERT_TRUE(outcomes.waitForEnd("during", 10s)) << "the request was neither queued nor refused";
  EXPECT_EQ(outcomes.of("during").sent, 1);
  EXPECT_EQ(server.requestCount(), 1u);
  first.close();
}

}  // namespace
