// Re-initialisation while work is under way, and code reached from the manager's own start.
#include "DeliveryHarness.h"
#include "LoopbackServer.h"
#include "support/StdoutCapture.h"

#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/linux/QVLinuxFileSystem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvtest::DeliveryHarness;
using qvtest::EventRecorder;
using qvtest::hitRecord;
using qvtest::LoopbackServer;
using qvtest::postEvent;
using qvtest::postRequest;

std::vector<QVValue> records(const std::shared_ptr<QVOperationQueue>& queue) {
  std::vector<QVValue> out;
  for (const auto& operation : queue->operations())
    if (auto* http = dynamic_cast<QVHTTPOperation*>(operation.get()))
      if (!operation->isCancelled())
        if (auto record = http->userInfo()) out.push_back(*record);
  return out;
}

TEST(Reinit, WaitingHitsMoveToTheNewQueueAndTheOldOnesNeverGoOut) {
  DeliveryHarness harness(/*consentModule=*/true);
  QVNetworkManager* manager = harness.manager();
  harness.listenForConfiguration();
  for (int i = 0; i < 3; ++i) postRequest(hitRecord("http://127.0.0.1:1/h" + std::to_string(i)));
  harness.monitor()->setStatusSilently(QVNotReachable);
  harness.reachability->setStatusForNewMonitors(QVNotReachable);  // the monitor reinit() makes is offline too
  postEvent(kQVNotification_InternetDown);
  QVValue config = hitRecord("http://127.0.0.1:1/c");
  config["HTTPURLResponse"] = "configuration";
  postRequest(config, std::string(kQVNotification_ConfigurationRequest) + "Privacy");
  auto oldOperations = manager->operationQueue();
  auto oldConsent = manager->consentQueue();
  // An earlier save of the same queue: the moved records are newer.
  postEvent(kQVNotification_OnBackground);
  ASSERT_TRUE(QVPlatform::fileSystem()->exists(harness.offlineHitsPath()));

  manager->reinit();

  EXPECT_NE(manager->operationQueue(), oldOperations);
  EXPECT_NE(manager->consentQueue(), oldConsent);
  auto moved = records(manager->operationQueue());
  ASSERT_EQ(moved.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(moved[i]["url"], "http://127.0.0.1:1/h" + std::to_string(i));
    EXPECT_EQ(moved[i]["ID"], i) << "they keep their numbers";
  }
  EXPECT_EQ(records(manager->consentQueue()).size(), 1u);
  for (const auto& operation : oldOperations->operations()) EXPECT_TRUE(operation->isCancelled());
  for (const auto& operation : oldConsent->operations()) EXPECT_TRUE(operation->isCancelled());
  EXPECT_TRUE(oldOperations->isSuspended());
  EXPECT_FALSE(QVPlatform::fileSystem()->exists(harness.offlineHitsPath())) << "nothing is queued twice from it";
  EXPECT_EQ(manager->managerState(), QVManagerStateWaitingForConsent);
}

TEST(Reinit, WithoutALibraryDirectoryTheWaitingHitsMoveDirectly) {
  DeliveryHarness harness(/*consentModule=*/true);
  QVNetworkManager* manager = harness.manager();
  for (int i = 0; i < 3; ++i) postRequest(hitRecord("http://127.0.0.1:1/h" + std::to_string(i)));
  QVPlatform::setLibraryDirectory("", "");
  manager->reinit();
  EXPECT_EQ(records(manager->operationQueue()).size(), 3u);
}

// A re-initialisation starts the numbering, the position of the next cancellation and both limits
// afresh; the hits it takes over keep their numbers and take none.
TEST(Reinit, ResetsTheNumberingThePositionToCancelAndTheLimits) {
  DeliveryHarness harness(/*consentModule=*/true);
  QVNetworkManager* manager = harness.manager();
  manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(5000, 2);
  for (int i = 0; i < 5; ++i) postRequest(hitRecord("http://127.0.0.1:1/h" + std::to_string(i)));
  ASSERT_EQ(manager->nextRequestIDToCancel(), 3u) << "three requests made room by position";
  ASSERT_EQ(manager->maxRequestsInQueue(), 2u);
  ASSERT_EQ(manager->maxRequestLifetime(), 5000u);

  manager->reinit();
  EXPECT_EQ(manager->nextRequestIDToCancel(), 0u);
  EXPECT_EQ(manager->maxRequestsInQueue(), 2000u);
  EXPECT_EQ(manager->maxRequestLifetime(), 200000u);
  auto moved = records(manager->operationQueue());
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0]["ID"], 3);
  EXPECT_EQ(moved[1]["ID"], 4);
  postRequest(hitRecord("http://127.0.0.1:1/next"));
  moved = records(manager->operationQueue());
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[2]["ID"], 0) << "the first request after the re-initialisation";
  EXPECT_EQ(manager->nextRequestIDToCancel(), 0u) << "no room was made in the new queue";
}

// Requests from several threads while the manager is re-initialised again and again: every one
// ends up exactly once in the final queue (held while waiting for consent).
TEST(Reinit, ConcurrentRequestsAreQueuedExactlyOnce) {
  DeliveryHarness harness(/*consentModule=*/true);
  QVNetworkManager* manager = harness.manager();
  constexpr int kPosters = 4, kEach = 150;
  std::atomic<int> running{kPosters};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        QVValue record = hitRecord("http://127.0.0.1:1/h");
        record["seq"] = p * kEach + i;
        postRequest(record);
      }
      running.fetch_sub(1);
    });
  int reinits = 0;
  while (running.load() > 0 || reinits < 3) {
    manager->reinit();
    ++reinits;
  }
  for (auto& t : posters) t.join();
  std::multiset<int> seen;
  for (const auto& record : records(manager->operationQueue())) seen.insert(record["seq"].get<int>());
  const std::set<int> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kPosters * kEach)) << "every request is there";
  EXPECT_EQ(seen.size(), distinct.size()) << "no request twice";
  RecordProperty("reinits", reinits);
}

// A count observer of the operation queue re-initialises the manager from inside the addition
// that called it: nothing of the manager is locked there, and the hit being added ends up once,
// in the new queue.
TEST(Reinit, FromInsideACountObserverOfTheAddition) {
  DeliveryHarness harness(/*consentModule=*/true);
  QVNetworkManager* manager = harness.manager();
  struct ReinitOnce : IQVKeyValueObserver {
    QVNetworkManager* manager = nullptr;
    std::atomic<int> calls{0};
    void observeValueForKeyPath_ofObject_change_context(const std::string&, const QVObject*, const QVValue&,
                                                        void*) override {
      if (calls.fetch_add(1) == 0) manager->reinit();
    }
  } observer;
  observer.manager = manager;
  auto first = manager->operationQueue();
  first->addObserver_forKeyPath_options_context(&observer, "operationCount", QVOperationQueue::kObservingOptionNew,
                                                nullptr);
  postRequest(hitRecord("http://127.0.0.1:1/once"));
  first->removeObserver_forKeyPath_context(&observer, "operationCount", nullptr);
  EXPECT_NE(manager->operationQueue(), first);
  auto moved = records(manager->operationQueue());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["url"], "http://127.0.0.1:1/once");
  EXPECT_EQ(records(first).size(), 0u) << "the old queue's copy was cancelled";
}

// A receiver of a response re-initialises the manager on the old queue's worker: the run that is
// under way finishes, the others move to the new queue and go out from there.
TEST(Reinit, FromInsideAResponseHandlerOnTheWorker) {
  DeliveryHarness harness;
  LoopbackServer server;
  QVNetworkManager* manager = harness.manager();
  postEvent(kQVNotification_InternetDown);
  for (int i = 0; i < 3; ++i) postRequest(hitRecord(server.url("/h" + std::to_string(i))));
  std::atomic<int> responses{0};
  QVObservation onResponse([&](const QVNotification&) {
    if (responses.fetch_add(1) == 0) QVNetworkManager::sharedInstance()->reinit();
  });
  QVNotificationCenter::defaultCenter()->addObserver(onResponse, std::string(kQVNotification_HTTPResponse));
  postEvent(kQVNotification_InternetUp);
  ASSERT_TRUE(server.waitForCount(3));
  manager->operationQueue()->waitUntilAllOperationsAreFinished();
  std::set<std::string> paths;
  for (const auto& r : server.received()) paths.insert(r.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/h0", "/h1", "/h2"}));
  EXPECT_EQ(server.count(), 3u) << "nothing twice";
  onResponse.close();
}

// reinit() on one thread while the main thread delivers a change event of the monitor that
// reinit() replaces: stopping that monitor waits for the delivery, and the delivery's Internet
// rows take the table lock, so the old monitor must be stopped before reinit() takes that lock.
TEST(Reinit, WhileTheMainThreadDeliversAChangeOfTheOldMonitor) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  postEvent(kQVNotification_EnablingTheServerSide);  // a second registration: each change is handled twice
  auto old = harness.monitor();

  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  old->setStopHook([&] {
    std::lock_guard lock(mutex);
    stopping = true;
    changed.notify_all();
  });
  std::atomic<int> downs{0};
  std::thread reinitThread;
  QVObservation onDown([&](const QVNotification&) {
    if (downs.fetch_add(1) != 0) return;
    // Between the two handlings of the change: reinit() starts on another thread, and this
    // delivery goes on once reinit() is stopping the monitor whose event this is.
    reinitThread = std::thread([manager] { manager->reinit(); });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping; });
  });
  QVNotificationCenter::defaultCenter()->addObserver(onDown, std::string(kQVNotification_InternetDown));

  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !finished.load(); ++i) std::this_thread::sleep_for(100ms);
    if (!finished.load()) {
      std::fprintf(stderr, "deadlock: reinit() and the main thread's change delivery wait for each other\n");
      std::_Exit(3);
    }
  });
  old->setStatus(QVNotReachable);
  qvtest::pumpMainQueue();
  if (reinitThread.joinable()) reinitThread.join();
  finished = true;
  watchdog.join();
  onDown.close();
  EXPECT_EQ(downs.load(), 2);
  EXPECT_EQ(QVNetworkManager::QV_INIT_STATE.load(), QVInitState::kInitialised);
  EXPECT_NE(harness.monitor(), old);
}

// Code reached from the manager's own start (an error event of a restored hit) may post new
// requests on the creating thread: they are queued on the object under construction.
TEST(StartUpReentry, AHandlerOfARestoredHitsErrorMayPostARequest) {
  DeliveryHarness harness(/*consentModule=*/true);
  QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits");
  QVKeyedArchiver archiver;
  archiver.encodeObject_forKey(QVValue::array({hitRecord("no longer valid"), hitRecord("http://127.0.0.1:1/ok")}),
                               "offlineHits");
  ASSERT_TRUE(QVLinuxFileSystem().writeFileAtomically(harness.offlineHitsPath(), archiver.encodedData()));
  std::atomic<int> errors{0};
  QVObservation onError([&](const QVNotification&) {
    if (errors.fetch_add(1) == 0) postRequest(hitRecord("http://127.0.0.1:1/from-handler"));
  });
  QVNotificationCenter::defaultCenter()->addObserver(onError, std::string(kQVNotification_HTTPRequestError));
  QVNetworkManager* manager = harness.manager();
  EXPECT_EQ(errors.load(), 1);
  std::set<std::string> urls;
  for (const auto& record : records(manager->operationQueue())) urls.insert(record["url"].get<std::string>());
  EXPECT_EQ(urls, (std::set<std::string>{"http://127.0.0.1:1/ok", "http://127.0.0.1:1/from-handler"}));
  onError.close();
}

}  // namespace
