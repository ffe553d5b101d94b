// The app's object against a real collector on 127.0.0.1: hits delivered and flushed, one
// completion per hit whatever becomes of it, the holds of the snapshot following consent,
// network and background, and a clean end whose waiting hits the next QVCore (in this process
// or the next) delivers.
#include "support/FakeBluetooth.h"
#include "support/ForkedChild.h"
#include "support/Gate.h"
#include "support/TempLibrary.h"
#include "support/TestHTTPServer.h"

#include <qvcore/app/QVCore.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVClassLookup.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/testing/QVScriptedReachability.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Every outcome by hit number, and how many times each came.
class Outcomes {
 public:
  // The callback holds a plain pointer to this object, so the object has to outlive any completion
  // that is still pending. Where hits can stay queued, the tests declare it before the core.
  QVCore::Completion completion() {
    return [this](const QVCore::HitOutcome& outcome) {
      std::lock_guard lock(mutex_);
      // A count that is missing starts at zero here, so a second completion for the same hit
      // raises it to 2. The other map keeps the newest outcome and would hide the repetition.
      ++calls_[outcome.id];
      last_[outcome.id] = outcome;
    };
  }
  // Looks the number up without inserting it. A hit that has not completed reads as 0, which lets
  // tests assert that nothing has come yet.
  int calls(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(id);
    return it == calls_.end() ? 0 : it->second;
  }
  // Sums over every number seen, so a completion that arrives under an unexpected number shows
  // here even when the checks by number pass.
  std::size_t total() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [id, count] : calls_) n += static_cast<std::size_t>(count);
    return n;
  }
  // Returns a copy made under the lock. A number without a completion makes at() throw, so ask
  // only after the hit is known to have completed.
  QVCore::HitOutcome outcome(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    return last_.at(id);
  }

 private:
  // Guards both maps, and is mutable so that the const readers can take it.
  mutable std::mutex mutex_;
  std::map<std::uint32_t, int> calls_;
  std::map<std::uint32_t, QVCore::HitOutcome> last_;
};

// Keeps a core inside the temporary directories and gives it scripted network and Bluetooth
// services. Callers that keep their own pointer to the factory can change the network status
// later, or hand the same factory to a second core.
QVCore::Options options(const qvtest::TempLibrary& library, std::shared_ptr<QVReachabilityFactory> reachability) {
  QVCore::Options o;
  o.libraryDirectory = library.library();
  o.bundleDirectory = library.bundle();
  o.logLevel = 6;
  o.services.reachabilityFactory = std::move(reachability);
  o.services.bluetooth = std::make_shared<qvtest::FakeBluetooth>(QVBluetoothAuthorizationDenied);
  return o;
}

// Runs the main queue on the calling thread between checks, so that changes arriving through that
// queue can take effect during the wait. The condition is tested before the deadline: one that
// already holds gives true whatever the timeout. The deadline is looked at between slices, so the
// wait can overrun it by one slice.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QVMainQueue::main().dispatchFor(10);
  }
  return true;
}

// Echoes the path, so that an answer delivered to the wrong hit is visible: a request for /hit/3
// must complete with "got /hit/3".
void answerWithBody(qvtest::TestHTTPServer& server) {
  server.onAny([](const httplib::Request& request, httplib::Response& response) {
    response.set_content("got " + request.path, "text/plain");
  });
}

TEST(QVCore, HitsAreDeliveredFlushedAndEachCompletedOnceWithItsAnswerAndStatus) {
  qvtest::TempLibrary library;
  qvtest::TestHTTPServer server;
  answerWithBody(server);
  Outcomes outcomes;
  // Declared after the server and the outcomes, and so destroyed before them, while the
  // completions and the exchanges still have something to refer to.
  QVCore core(options(library, std::make_shared<QVScriptedReachabilityFactory>(QVReachableViaWiFi)));
  EXPECT_TRUE(core.startProblems().empty());

  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(core.send(QVCore::Hit::post(server.url("/hit/" + std::to_string(i)), {{"n", i}}), outcomes.completion()));
  ids.push_back(core.send(QVCore::Hit::get(server.url("/get")), outcomes.completion()));

  // Waits for the queues to run empty or for the time to pass. The completions must have run by
  // then, since the outcomes are read straight afterwards without another wait.
  QVCore::FlushResult flushed = core.flush(20s);
  ASSERT_TRUE(flushed.idle) << flushed.snapshot.describe();
  EXPECT_EQ(flushed.snapshot.completionsPending, 0u);
  // Fatal on a mismatch, because the loop below indexes the recorded requests by position.
  ASSERT_EQ(server.requestCount(), 6u);
  for (int i = 0; i < 5; ++i) {
    const QVCore::HitOutcome outcome = outcomes.outcome(ids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(outcomes.calls(ids[static_cast<std::size_t>(i)]), 1);
    EXPECT_EQ(outcome.kind, QVCore::HitOutcome::kAnswered);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.answer, "got /hit/" + std::to_string(i));
    // The request at position i is compared with the hit sent as number i, so this checks the
    // order of delivery as well as the body: the fourth request must carry {"n":3}.
    EXPECT_EQ(server.requests().at(static_cast<std::size_t>(i)).body, "{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(server.requests().at(5).method, "GET");
  EXPECT_EQ(outcomes.outcome(ids[5]).answer, "got /get");
  EXPECT_EQ(outcomes.total(), 6u);
}

TEST(QVCore, HitsSentFromSeveralThreadsAtOnceAreEachCompletedOnceWithTheirOwnAnswer) {
  qvtest::TempLibrary library;
  qvtest::TestHTTPServer server;
  answerWithBody(server);
  Outcomes outcomes;
  QVCore core(options(library, std::make_shared<QVScriptedReachabilityFactory>(QVReachableViaWiFi)));
  constexpr int kThreads = 4, kHits = 50;
  std::mutex mutex;
  std::map<std::uint32_t, std::string> paths;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. Everything else is
    // captured by reference, which holds because the threads are joined before those locals go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kHits; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const std::uint32_t id = core.send(QVCore::Hit::get(server.url(path)), outcomes.completion());
        // Taken after send() returns, so sends from different threads can overlap. A completion
        // may therefore run before its path is recorded, and the comparison waits for the joins
        // and the flush.
        std::lock_guard lock(mutex);
        paths[id] = path;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(core.flush(60s).idle);
  // Also shows that the numbers are distinct: 4 threads with 50 hits make 200 entries, and a
  // number given out twice would overwrite one of them.
  ASSERT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kHits));
  for (const auto& [id, path] : paths) {
    EXPECT_EQ(outcomes.calls(id), 1) << path;
    EXPECT_EQ(outcomes.outcome(id).answer, "got " + path);
  }
  // No completion came under a number that send() did not return.
  EXPECT_EQ(outcomes.total(), paths.size());
}

TEST(QVCore, EveryKindOfEndGivesExactlyOneCompletion) {
  qvtest::TempLibrary library;
  qvtest::TestHTTPServer server;
  server.on("GET", "/ok", [](const httplib::Request&, httplib::Response& response) { response.set_content("fine", "text/plain"); });
  server.on("GET", "/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("no", "text/plain");
  });
  server.on("GET", "/unavailable", [](const httplib::Request&, httplib::Response& response) {
    response.status = 503;
    response.set_content("later", "text/plain");
  });
  Outcomes outcomes;
  struct Case {
    QVCore::Hit hit;
    QVCore::HitOutcome::Kind kind;
    std::optional<long> status;
  };
  // The address is a good one, so the refusal expected below can come from the request name alone.
  QVCore::Hit unknown = QVCore::Hit::get(server.url("/ok"));
  unknown.requestName = "QVNotification: No Such Request";
  // Here too the address would be accepted. The name begins with the configuration prefix, and a
  // hit with such a name is expected to be refused.
  QVCore::Hit configuration = QVCore::Hit::get(server.url("/ok"));
  configuration.requestName = std::string(kQVNotification_ConfigurationRequest) + "privacy";
  // Nothing listens on this port, so the exchange fails before there is an HTTP status, and the
  // case expects an absent one.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(qvtest::refusingLoopbackPort()) + "/x";
  // One row for each ending that needs no special state of the core. The two error statuses
  // differ: 503 counts as an answer, while 404 counts as a failure that still carries its status.
  const std::vector<Case> cases = {
      {QVCore::Hit::get(server.url("/ok")), QVCore::HitOutcome::kAnswered, 200},
      {QVCore::Hit::get(server.url("/unavailable")), QVCore::HitOutcome::kAnswered, 503},
      {QVCore::Hit::get(server.url("/missing")), QVCore::HitOutcome::kFailed, 404},
      {QVCore::Hit::get(refusing), QVCore::HitOutcome::kFailed, std::nullopt},
      {QVCore::Hit::get("not a url"), QVCore::HitOutcome::kRefused, std::nullopt},
      {unknown, QVCore::HitOutcome::kRefused, std::nullopt},
      {configuration, QVCore::HitOutcome::kRefused, std::nullopt},
  };
  // Runs parallel to the table, index by index, and lives outside the block because the outcomes
  // are compared after the core is gone.
  std::vector<std::uint32_t> ids;
  {
    // The inner scope makes destruction a step of the test: the hit still held at its end gets its
    // completion from the destructor.
    QVCore core(options(library, std::make_shared<QVScriptedReachabilityFactory>(QVReachableViaWiFi)));
    for (const Case& c : cases) {
      ids.push_back(core.send(c.hit, outcomes.completion()));
      // A refusal is answered before send() returns.
      if (c.kind == QVCore::HitOutcome::kRefused) {
        // Checked at once, with no flush in between. The other kinds complete at a time the test
        // cannot know, so they wait for the flush.
        EXPECT_EQ(outcomes.calls(ids.back()), 1);
      }
    }
    ASSERT_TRUE(core.flush(20s).idle);

    // Blocked hits run without an exchange: dropped.
    QVDebug::blockHits(true);
    // Kept out of the list of numbers, which would otherwise no longer line up with the table.
    const std::uint32_t blocked = core.send(QVCore::Hit::get(server.url("/ok")), outcomes.completion());
    ASSERT_TRUE(core.flush(20s).idle);
    // The switch belongs to the process and not to this core. Left on, it would also affect the
    // hit sent below and the tests that follow.
    QVDebug::blockHits(false);
    ASSERT_EQ(outcomes.calls(blocked), 1);
    EXPECT_EQ(outcomes.outcome(blocked).kind, QVCore::HitOutcome::kDropped);

    // Held with the network down, then the core is destroyed: saved.
    auto* monitor = dynamic_cast<QVScriptedReachabilityFactory*>(QVPlatform::reachabilityFactory().get());
    // The factory was created inside the call that built the options, so the test gets it back
    // from the platform. The cast gives null if another kind of factory is installed.
    ASSERT_NE(monitor, nullptr);
    monitor->setStatus(QVNotReachable);
    // The status change does not take effect at once. Without this wait the next hit could still
    // go out and be answered instead of being held.
    ASSERT_TRUE(pumpUntil([&] { return core.snapshot().noNetwork && core.snapshot().hits.held; }));
    ids.push_back(core.send(QVCore::Hit::get(server.url("/ok")), outcomes.completion()));
    // Still pending while the network is down. The checks after the block find the one completion
    // that destruction adds.
    EXPECT_EQ(outcomes.calls(ids.back()), 0);
  }
  // Runs over the table's seven rows, numbers 0 to 6 in the list. The eighth entry is the saved
  // hit and is checked separately below.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes.calls(ids[i]), 1);
    EXPECT_EQ(outcomes.outcome(ids[i]).kind, cases[i].kind);
    EXPECT_EQ(outcomes.outcome(ids[i]).status, cases[i].status);
  }
  // The row with the refused connection: with no status to report, the error names the transport
  // as its source.
  EXPECT_EQ(outcomes.outcome(ids[3]).error->value("domain", ""), "libcurl");
  EXPECT_EQ(outcomes.calls(ids.back()), 1);
  EXPECT_EQ(outcomes.outcome(ids.back()).kind, QVCore::HitOutcome::kSaved);
}

TEST(QVCore, SnapshotHoldsFollowConsentNetworkAndBackgroundAndTheConsentFillsThePlaceholder) {
  qvtest::TempLibrary library;
  qvtest::TestHTTPServer server;
  answerWithBody(server);
  // Done before the core is built. With this class registered the core starts out waiting for
  // consent, as the first snapshot shows.
  QVClassRegistry::registerClass("QVMobileConsent");
  auto reachability = std::make_shared<QVScriptedReachabilityFactory>(QVReachableViaWiFi);
  Outcomes outcomes;
  QVCore core(options(library, reachability));
  // The placeholder stands where the consent will go. The hit is queued with it, and the value is
  // filled in before the body is sent.
  const std::uint32_t id = core.send(
      QVCore::Hit::post(server.url("/hit"), {{"event", "start"}, {"consent", QVCore::consentPlaceholder()}}),
      outcomes.completion());

  QVCore::Snapshot s = core.snapshot();
  EXPECT_TRUE(s.consentAwaited);
  EXPECT_FALSE(s.noNetwork);
  EXPECT_TRUE(s.hits.held);
  // A held hit counts as an operation and as a pending completion at the same time.
  EXPECT_EQ(s.hits.operations, 1u);
  EXPECT_EQ(s.completionsPending, 1u);
  EXPECT_EQ(s.describe(), "hits 1 (held: consent awaited), consent queue 0 (running), 1 completions pending");

  reachability->setStatus(QVNotReachable);
  // Both effects of the lost network are awaited, since the consent queue must already be held
  // when consent is given below.
  ASSERT_TRUE(pumpUntil([&] { return core.snapshot().noNetwork && core.snapshot().consent.held; }));
  // Given while the network is down: this lifts one reason for the hold and leaves the other, so
  // the hits stay held although consent is no longer awaited.
  core.giveConsent(QVValue{{"PRIVACY_CAT_analytics", true}});
  s = core.snapshot();
  EXPECT_FALSE(s.consentAwaited);
  EXPECT_TRUE(s.noNetwork);
  EXPECT_TRUE(s.hits.held);
  EXPECT_TRUE(s.consent.held);

  core.background();
  EXPECT_TRUE(core.snapshot().background);
  core.foreground();
  EXPECT_FALSE(core.snapshot().background);
  // Expected to run out of time. The result then describes the queues as they stood, with the hit
  // still waiting and the missing network as the cause.
  QVCore::FlushResult held = core.flush(50ms);
  EXPECT_FALSE(held.idle);
  EXPECT_TRUE(held.snapshot.noNetwork);
  EXPECT_EQ(held.snapshot.hits.operations, 1u);

  // Removes the last reason for the hold, so the same hit can now leave and the next flush can
  // reach idle.
  reachability->setStatus(QVReachableViaWiFi);
  QVCore::FlushResult flushed = core.flush(20s);
  ASSERT_TRUE(flushed.idle) << flushed.snapshot.describe();
  EXPECT_FALSE(flushed.snapshot.noNetwork);
  EXPECT_FALSE(flushed.snapshot.hits.held);
  ASSERT_EQ(server.requestCount(), 1u);
  // The placeholder has become the object passed to giveConsent(). The keys come out sorted, which
  // puts "consent" before "event" although the hit named them the other way round.
  EXPECT_EQ(server.requests().at(0).body, R"({"consent":{"PRIVACY_CAT_analytics":true},"event":"start"})");
  EXPECT_EQ(outcomes.outcome(id).kind, QVCore::HitOutcome::kAnswered);
}

TEST(QVCore, WithdrawingConsentWhileItIsAwaitedDropsTheWaitingHitsBeforeItReturns) {
  qvtest::TempLibrary library;
  QVClassRegistry::registerClass("QVMobileConsent");
  Outcomes outcomes;
  // Built after the class is registered, so both hits below wait for consent. No server is needed
  // because neither is ever sent.
  QVCore core(options(library, std::make_shared<QVScriptedReachabilityFactory>(QVReachableViaWiFi)));
  const std::uint32_t a = core.send(QVCore::Hit::get("http://127.0.0.1:9/a"), outcomes.completion());
  const std::uint32_t b = core.send(QVCore::Hit::get("http://127.0.0.1:9/b"), outcomes.completion());
  core.withdrawConsent();
  // Read directly after the call, with no flush and no turn of the main queue: the drops have to
  // happen inside withdrawConsent().
  EXPECT_EQ(outcomes.calls(a), 1);
  EXPECT_EQ(outcomes.calls(b), 1);
  EXPECT_EQ(outcomes.outcome(a).kind, QVCore::HitOutcome::kDropped);
  EXPECT_TRUE(core.snapshot().stopped);
}

TEST(QVCore, AHitCancelledToMakeRoomInAFullQueueIsDroppedBeforeTheSendThatCancelledItReturns) {
  qvtest::TempLibrary library;
  Outcomes outcomes;
  // The network is down from the start, so hits pile up in the queue instead of leaving it.
  QVCore core(options(library, std::make_shared<QVScriptedReachabilityFactory>(QVNotReachable)));
  // Lowers the limit to two waiting operations. The first two hits fill the queue, and the third
  // makes the oldest give way.
  QVNetworkManager::sharedInstance()->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, 2);
  const std::uint32_t first = core.send(QVCore::Hit::get("http://127.0.0.1:9/1"), outcomes.completion());
  const std::uint32_t second = core.send(QVCore::Hit::get("http://127.0.0.1:9/2"), outcomes.completion());
  EXPECT_EQ(outcomes.total(), 0u);
  const std::uint32_t third = core.send(QVCore::Hit::get("http://127.0.0.1:9/3"), outcomes.completion());
  EXPECT_EQ(outcomes.calls(first), 1);
  EXPECT_EQ(outcomes.outcome(first).kind, QVCore::HitOutcome::kDropped);
  // The two younger hits remain queued, so neither has a completion yet.
  EXPECT_EQ(outcomes.calls(second), 0);
  EXPECT_EQ(outcomes.calls(third), 0);
}

TEST(QVCore, NoCompletionRunsAfterTheDestructorReturnsAndTheHitInFlightIsReportedSaved) {
  qvtest::TempLibrary library;
  qvtest::TestHTTPServer server;
  qvtest::Gate release;
  std::atomic<int> arrived{0};
  // The handler holds its answer back until the gate opens, which keeps the exchange in flight
  // while the core is destroyed. The limit of 4 seconds lets the server thread go on even if the
  // gate stays shut.
  server.onAny([&](const httplib::Request&, httplib::Response& response) {
    ++arrived;
    release.waitFor(4s);
    response.set_content("late", "text/plain");
  });
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> calledAfterDestruction{false};
  {
    QVCore core(options(library, std::make_shared<QVScriptedReachabilityFactory>(QVReachableViaWiFi)));
    // The counter and both flags are atomic because the test does not rely on which thread runs
    // the completion.
    core.send(QVCore::Hit::get(server.url("/slow")), [&](const QVCore::HitOutcome& outcome) {
      ++calls;
      if (destroyed) calledAfterDestruction = true;
      EXPECT_EQ(outcome.kind, QVCore::HitOutcome::kSaved);
    });
    // Waits until the request has reached the server. Otherwise the core might be destroyed with
    // the hit merely queued, which is a different case.
    ASSERT_TRUE(pumpUntil([&] { return arrived.load() == 1; }));
  }
  // Set after the block has closed, so the flag means that the destructor has returned.
  destroyed = true;
  EXPECT_EQ(calls.load(), 1);
  release.open();
  // The worker finishes the exchange and posts its answer to nobody of ours.
  QVNetworkManager* manager = QVNetworkManager::sharedInstance();
  // The shared manager goes on after the core is gone, and its count of sent requests tells when
  // the abandoned exchange has finished.
  ASSERT_TRUE(pumpUntil([&] { return manager->totalRequestSent() == 1; }));
  // The absence of a call can only be shown by waiting, so a late completion gets a moment to
  // appear before the count is read again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(calledAfterDestruction.load());
}

TEST(QVCore, ANewCoreInTheSameProcessSendsTheHitsTheOldOneLeftWaiting) {
  qvtest::TempLibrary library;
  qvtest::TestHTTPServer server;
  answerWithBody(server);
  // Shared by both cores. The first sees no network and so keeps its three hits, and the status
  // changes before the second is built.
  auto reachability = std::make_shared<QVScriptedReachabilityFactory>(QVNotReachable);
  Outcomes first;
  {
    QVCore core(options(library, reachability));
    for (int i = 0; i < 3; ++i) core.send(QVCore::Hit::get(server.url("/h" + std::to_string(i))), first.completion());
    EXPECT_EQ(core.snapshot().hits.operations, 3u);
  }
  EXPECT_EQ(first.total(), 3u);
  // The waiting hits must already be on disk here, before a second core exists to read them.
  EXPECT_TRUE(std::filesystem::exists(library.library() + "/QVPrivateDocuments/offlineHits"));

  reachability->setStatus(QVReachableViaWiFi);
  QVCore again(options(library, reachability));
  // The end of the first core must not leave the next one in the background state.
  EXPECT_FALSE(again.snapshot().background);
  QVCore::FlushResult flushed = again.flush(20s);
  ASSERT_TRUE(flushed.idle) << flushed.snapshot.describe();
  ASSERT_EQ(server.requestCount(), 3u);
  // The restored hits keep the order in which the first core took them.
  EXPECT_EQ(server.requests().at(0).path, "/h0");
  EXPECT_EQ(server.requests().at(2).path, "/h2");
}

TEST(QVCore, ACoreDestroyedWithHitsWaitingHasThemDeliveredByTheNextProcess) {
  // The test process starts no thread (a fork beside running threads is not safe): the second
  // app process runs the collector, on a loopback port chosen here.
  qvtest::TempLibrary library;
  // Chosen before either child starts, so that both use the same address. The hits saved by the
  // first must still be valid for the server run by the second.
  const int port = qvtest::refusingLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/restored";
  {
    qvtest::ForkedChild child([&](qvtest::ForkedChild& channel) {
      Outcomes outcomes;
      {
        QVCore core(options(library, std::make_shared<QVScriptedReachabilityFactory>(QVNotReachable)));
        for (int i = 0; i < 3; ++i) core.send(QVCore::Hit::get(url + "?n=" + std::to_string(i)), outcomes.completion());
      }
      // Checked after the core's scope has closed, since the completions are expected from its
      // destructor. A failure travels back to the parent as the exit status.
      for (std::uint32_t id = 0; id < 3; ++id)
        if (outcomes.calls(id) != 1 || outcomes.outcome(id).kind != QVCore::HitOutcome::kSaved) return 1;
      channel.send("saved");
      return 0;
    });
    EXPECT_EQ(child.receive(), "saved");
    EXPECT_EQ(child.wait(), 0);
  }
  qvtest::ForkedChild child([&](qvtest::ForkedChild& channel) {
    httplib::Server collector;
    std::mutex mutex;
    std::string queries;
    collector.Get("/restored", [&](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      queries += request.get_param_value("n") + ",";
      response.set_content("got " + request.get_param_value("n"), "text/plain");
    });
    // listen() blocks until the server is stopped, so it needs a thread of its own.
    std::thread serving([&] { collector.listen("127.0.0.1", port); });
    // Waits up to 1000 times 5 ms, about 5 seconds, for the server to accept connections. The
    // network is reported as up only after this.
    for (int i = 0; i < 1000 && !collector.is_running(); ++i) std::this_thread::sleep_for(5ms);
    int result = 0;
    {
      // Starts with the network down so that the new hit joins the queue behind the restored ones
      // before anything is sent. That makes the order of the queries predictable.
      auto reachability = std::make_shared<QVScriptedReachabilityFactory>(QVNotReachable);
      Outcomes outcomes;
      QVCore core(options(library, reachability));
      // The restored hits wait under numbers 0 to 2: a new hit takes none of them.
      const std::uint32_t id = core.send(QVCore::Hit::get(url + "?n=new"), outcomes.completion());
      channel.send(std::to_string(id));
      reachability->setStatus(QVReachableViaWiFi);
      if (!core.flush(20s).idle) result = 1;
      else if (outcomes.calls(id) != 1 || outcomes.outcome(id).answer != "got new") result = 2;
    }
    // Stopped after the core is gone, and joined before the collected queries are read and the
    // server is destroyed.
    collector.stop();
    serving.join();
    std::lock_guard lock(mutex);
    channel.send(queries);
    return result;
  });
  const std::optional<std::string> id = child.receive();
  ASSERT_TRUE(id);
  // Numbers 0 to 2 belong to the restored hits, so a smaller number would mean that two hits share
  // one.
  EXPECT_GE(std::stoul(*id), 3u);
  // The restored hits arrive first and in their old order, then the new one.
  EXPECT_EQ(child.receive(), "0,1,2,new,");
  EXPECT_EQ(child.wait(), 0);
}

TEST(QVCore, StartReportsALibraryDirectoryThatCannotBeMadeAndASettingsStoreThatCannotOpen) {
  struct Case {
    const char* name;
    // Makes the obstacle under the test's root and returns the Library directory to use.
    std::function<std::string(const std::string& root)> obstacle;
    // Whether the library directory is reported too. The settings problem is expected in both
    // cases and so needs no field.
    bool libraryProblem;
  };
  const std::vector<Case> cases = {
      {"the Library under a plain file",
       [](const std::string& root) {
         // A directory cannot be created below a plain file, so the library and the settings
         // folder inside it both fail.
         std::ofstream(root + "/plain-file") << "x";
         return root + "/plain-file/Library";
       },
       true},
      {"the settings folder a plain file",
       [](const std::string& root) {
         std::filesystem::create_directories(root + "/Library");
         // The library directory itself can be made here. Only the name needed for the settings
         // folder is taken by a file.
         std::ofstream(root + "/Library/Preferences") << "x";
         return root + "/Library";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a core in a process of its own and sends back the kinds it found as text:
    // "library settings " for the first case and "settings " for the second.
    qvtest::ForkedChild child([&](qvtest::ForkedChild& channel) {
      qvtest::TempLibrary library;
      QVCore::Options o = options(library, std::make_shared<QVScriptedReachabilityFactory>(QVNotReachable));
      o.libraryDirectory = c.obstacle(library.root());
      QVCore core(o);
      std::string kinds;
      for (const auto& problem : core.startProblems()) {
        // Kind, path and part of the message must all fit before the word is added, so a problem
        // reported for another path counts as missing.
        if (problem.kind == QVCore::Problem::kLibraryDirectory && problem.path == o.libraryDirectory + "/QVPrivateDocuments" &&
            problem.message.find("cannot be made") != std::string::npos)
          kinds += "library ";
        if (problem.kind == QVCore::Problem::kSettingsStore &&
            problem.path == o.libraryDirectory + "/Preferences/QVUserDefaults.sqlite" &&
            problem.message.starts_with("QVCore settings: "))
          kinds += "settings ";
      }
      channel.send(kinds);
      return 0;
    });
    const std::optional<std::string> kinds = child.receive();
    ASSERT_TRUE(kinds);
    EXPECT_EQ(kinds->find("library") != std::string::npos, c.libraryProblem) << *kinds;
    EXPECT_NE(kinds->find("settings"), std::string::npos) << *kinds;
    EXPECT_EQ(child.wait(), 0);
  }
}

// The counterpart to the obstacle cases: being offline is a state of the network and must not be
// listed as a problem of the start.
TEST(QVCore, AWritableLibraryGivesNoStartProblem) {
  qvtest::TempLibrary library;
  QVCore core(options(library, std::make_shared<QVScriptedReachabilityFactory>(QVNotReachable)));
  EXPECT_TRUE(core.startProblems().empty());
}

TEST(QVCore, TheLogSinkReceivesTheLoggersLinesUntilTheDestructorReturns) {
  qvtest::TempLibrary library;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::int32_t> levels;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> lateLine{false};
  // The host's own console before the core: it gets the lines back once the core has ended.
  struct HostConsole : QVConsole {
    std::mutex mutex;
    std::vector<std::string> lines;
    void writeLine(std::string_view line) override {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
  };
  auto hostConsole = std::make_shared<HostConsole>();
  // Installed before the core is built, so that the core finds a console to put aside and to bring
  // back at its end.
  QVPlatform::setConsole(hostConsole);
  {
    QVCore::Options o = options(library, std::make_shared<QVScriptedReachabilityFactory>(QVReachableViaWiFi));
    // The line logged below has level 3 and must reach the sink even with this setting at 0.
    o.logLevel = 0;
    o.logSink = [&](std::int32_t level, std::string_view line) {
      if (destroyed) lateLine = true;
      // Guards both lists, which grow together so that a line and its level share one index.
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      levels.push_back(level);
    };
    QVCore core(o);
    QVLogger::sharedInstance()->logMessage_withLevel("from the app", 3);
  }
  destroyed = true;
  // Logged with no core alive. The sink must not see this line, and the host's console must.
  QVLogger::sharedInstance()->logMessage_withLevel("after the end", 3);
  EXPECT_FALSE(lateLine.load());
  std::lock_guard lock(mutex);
  const auto fromTheApp = std::find(lines.begin(), lines.end(), "from the app");
  ASSERT_NE(fromTheApp, lines.end());
  EXPECT_EQ(levels[static_cast<std::size_t>(fromTheApp - lines.begin())], 3);  // the line's own level reaches the sink
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "after the end"), lines.end());
  std::lock_guard hostLock(hostConsole->mutex);
  EXPECT_NE(std::find(hostConsole->lines.begin(), hostConsole->lines.end(), "after the end"), hostConsole->lines.end());
  // The line logged during the core's life went to the sink instead of the host's console, not to
  // both.
  EXPECT_EQ(std::find(hostConsole->lines.begin(), hostConsole->lines.end(), "from the app"), hostConsole->lines.end());
}

TEST(QVCore, ASecondCoreWhileOneLivesDoesNothingAndSaysSo) {
  qvtest::TempLibrary library;
  QVCore first(options(library, std::make_shared<QVScriptedReachabilityFactory>(QVNotReachable)));
  QVCore second(options(library, std::make_shared<QVScriptedReachabilityFactory>(QVNotReachable)));
  ASSERT_EQ(second.startProblems().size(), 1u);
  EXPECT_EQ(second.startProblems()[0].kind, QVCore::Problem::kAnotherCoreLives);
  Outcomes outcomes;
  // The outcomes are declared after both cores here. That works because the refusal completes
  // inside send() and leaves nothing pending.
  second.send(QVCore::Hit::get("http://127.0.0.1:9/"), outcomes.completion());
  EXPECT_EQ(outcomes.total(), 1u);
  EXPECT_EQ(outcomes.outcome(0).kind, QVCore::HitOutcome::kRefused);
  // The refused hit must not slip into the queue of the core that is alive.
  EXPECT_EQ(first.snapshot().hits.operations, 0u);
}

TEST(QVCore, TheConsentPlaceholderIsTheTextWhoseJSONFormIsThePublishedConstant) {
  // dump() puts quotation marks around a text, so the constant is compared with its marks
  // included.
  EXPECT_EQ(QVCore::consentPlaceholder().dump(), QV_WAITING_FOR_CONSENT);
}

}  // namespace
