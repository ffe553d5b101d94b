// Hits delivered through the network manager to servers on 127.0.0.1 that misbehave: each
// fault ends in the events a sibling module relies on ("QVNotification: HTTP Request Sent",
// then exactly one "QVNotification: HTTP Request Error" carrying the transport error), nothing
// stays stuck in the queue, the worker moves on to the next hit, and memory stays bounded.
// Each test prints one "[fault]" line with what it measured.
#include "DeliveryRig.h"

#include <qvcore/configuration/QVConfigurationFile.h>
#include <qvcore/util/QVUserDefaults.h>

#include "support/TestCertificates.h"
#include "support/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <string>

namespace {

using namespace std::chrono_literals;
using qvrel::DeliveryRig;
using qvrel::hit;
using qvrel::Outcomes;
using qvrel::RawServer;

// libcurl's codes, as the error events carry them.
constexpr long kCouldNotConnect = 7;
// The connection closed before the number of bytes announced in Content-Length had arrived.
constexpr long kPartialFile = 18;
constexpr long kTimedOut = 28;
constexpr long kPeerFailedVerification = 60;

// Every test pairs a faulty exchange with an exchange that works, through one manager. GoogleTest
// builds a new fixture for each test, so counts such as good.requestCount() start afresh.
class ServerFault : public ::testing::Test {
 protected:
  void SetUp() override {
    good.onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
    // Called for its effect: it brings up the manager and its listener, which must be registered
    // before a test posts its first hit.
    rig.manager();
  }
  // Nothing is left in either queue once every hit has ended.
  void expectNothingStuck() {
    // A hit's final event does not by itself show that its operation has left the queue, so the
    // counts are polled for up to 10 s instead of being read once.
    auto drained = [&] {
      return rig.manager()->operationQueue()->operationCount() == 0 &&
             rig.manager()->consentQueue()->operationCount() == 0;
    };
    EXPECT_TRUE(qvrel::pumpUntil(drained, 10s)) << "operations left: " << rig.manager()->operationQueue()->operationCount();
  }

  // Members are destroyed in reverse order: the server goes first, then the recorder, and the rig
  // last.
  DeliveryRig rig;
  Outcomes outcomes;
  qvtest::TestHTTPServer good;
};

TEST_F(ServerFault, ARefusedConnectionIsReportedAndTheNextHitGoesOut) {
  qvrel::post(kQVNotification_HTTPRequest, hit("http://127.0.0.1:" + std::to_string(qvtest::refusingLoopbackPort()) + "/hit", "refused"));
  qvrel::post(kQVNotification_HTTPRequest, hit(good.url("/hit"), "next"));
  ASSERT_TRUE(outcomes.waitForEnd("refused"));
  ASSERT_TRUE(outcomes.waitForEnd("next"));
  auto refused = outcomes.of("refused");
  // The sent event is expected even though no connection was ever made, so it does not mean that a
  // server received the hit.
  EXPECT_EQ(refused.sent, 1);
  EXPECT_EQ(refused.errors, 1);
  EXPECT_EQ(refused.responses, 0);
  EXPECT_EQ(qvrel::transportCode(refused.lastError), kCouldNotConnect);
  // Without an answer the key is absent altogether. Compare the cut-off body below, where the
  // status line did arrive and the error carries a response object.
  EXPECT_FALSE(refused.lastError->contains(std::string(kQVUserInfo_ResponseKey))) << "no response arrived";
  EXPECT_EQ(outcomes.of("next").responses, 1);
  expectNothingStuck();
  std::printf("[fault] refused connection: error event with libcurl code %ld; next hit delivered\n",
              qvrel::transportCode(refused.lastError));
}

TEST_F(ServerFault, AServerThatAcceptsAndNeverAnswersTimesOutAndTheWorkerMovesOn) {
  // Reads the request and then discards whatever else comes, without answering. The 100 ms poll
  // lets the loop notice `stopping` soon after it is set; a recv result of 0 or less means the
  // client hung up, and the handler ends.
  RawServer silent([](int fd, const std::atomic<bool>& stopping) {
    RawServer::readHead(fd);
    while (!stopping) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) {
        char buffer[256];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
      }
    }
  });
  // Taken before the post, so the printed time covers queueing as well as the client's own
  // timeout. No lower bound is checked; the upper one is the 30 s wait below.
  const auto start = std::chrono::steady_clock::now();
  qvrel::post(kQVNotification_HTTPRequest, hit(silent.url("/hit"), "silent", std::string("a=1")));
  qvrel::post(kQVNotification_HTTPRequest, hit(good.url("/hit"), "next"));
  ASSERT_TRUE(outcomes.waitForEnd("silent", 30s)) << "the exchange with a silent server never ended";
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(outcomes.waitForEnd("next", 10s)) << "the worker did not move on";
  auto silentOutcome = outcomes.of("silent");
  EXPECT_EQ(silentOutcome.errors, 1);
  EXPECT_EQ(qvrel::transportCode(silentOutcome.lastError), kTimedOut);
  EXPECT_EQ(outcomes.of("next").responses, 1);
  // A single connection shows that the timed-out hit was not tried again.
  EXPECT_EQ(silent.accepted(), 1);
  expectNothingStuck();
  std::printf("[fault] accepts and never answers: error event with libcurl code %ld after %.1f s; next hit "
              "delivered\n",
              qvrel::transportCode(silentOutcome.lastError), waited);
}

TEST_F(ServerFault, ABodyCutOffMidwayIsAnErrorWithTheResponseThatArrived) {
  // Announces 100000 bytes, sends 30000 and closes, leaving the client 70000 short. The announced
  // length is what makes the early end detectable: in a response without one, closing the
  // connection would count as the normal end of the body.
  RawServer cutOff([](int fd, const std::atomic<bool>&) {
    if (!RawServer::readHead(fd)) return;
    RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Type: text/plain\r\n\r\n");
    RawServer::sendAll(fd, std::string(30000, 'x'));
    ::shutdown(fd, SHUT_RDWR);
  });
  qvrel::post(kQVNotification_HTTPRequest, hit(cutOff.url("/hit"), "cut"));
  qvrel::post(kQVNotification_HTTPRequest, hit(good.url("/hit"), "next"));
  ASSERT_TRUE(outcomes.waitForEnd("cut"));
  ASSERT_TRUE(outcomes.waitForEnd("next"));
  auto cut = outcomes.of("cut");
  EXPECT_EQ(cut.sent, 1);
  EXPECT_EQ(cut.errors, 1);
  EXPECT_EQ(cut.responses, 0) << "a partial body is never handed out as the answer";
  EXPECT_EQ(qvrel::transportCode(cut.lastError), kPartialFile);
  // The 200 reached the client before the connection broke, so a good status alone does not make a
  // hit a success; the whole body has to arrive too.
  const QVValue& response = (*cut.lastError)[std::string(kQVUserInfo_ResponseKey)];
  ASSERT_TRUE(response.is_object()) << cut.lastError->dump();
  EXPECT_EQ(response.value("statusCode", 0), 200);
  EXPECT_EQ(outcomes.of("next").responses, 1);
  expectNothingStuck();
  std::printf("[fault] body cut off after 30000 of 100000 bytes: error event with libcurl code %ld and the "
              "200 response; next hit delivered\n",
              qvrel::transportCode(cut.lastError));
}

TEST_F(ServerFault, ATenMegabyteBodyIsDeliveredWholeAndAnEndlessOneIsCutAtTheLimit) {
  // Outlives the server's threads, which read it.
  static const std::string big(10u * 1024u * 1024u, 'b');
  good.on("GET", "/big", [](const httplib::Request&, httplib::Response& response) { response.set_content(big, "text/plain"); });
  // Announces 2^40 bytes (1 TiB) and sends 64 KiB chunks until the client hangs up, which makes
  // sendAll fail, or the server is stopped. A 16 MB limit is reached after 256 such chunks.
  RawServer endless([](int fd, const std::atomic<bool>& stopping) {
    if (!RawServer::readHead(fd)) return;
    RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n");
    const std::string chunk(64 * 1024, 'e');
    while (!stopping && RawServer::sendAll(fd, chunk)) {
    }
  });

  // A peak never falls, so the difference taken at the end covers both transfers, counting only
  // what rises above the peak reached before them.
  const long before = qvrel::peakResidentBytes();
  qvrel::post(kQVNotification_HTTPRequest, hit(good.url("/big"), "big"));
  ASSERT_TRUE(outcomes.waitForEnd("big"));
  auto bigOutcome = outcomes.of("big");
  // Has to stop the test on failure, because lastResponse is dereferenced next.
  ASSERT_EQ(bigOutcome.responses, 1);
  EXPECT_EQ((*bigOutcome.lastResponse)[std::string(kQVUserInfo_ContentKey)].get_ref<const std::string&>().size(),
            big.size());
  // Lets go of this outcome before the second transfer, so that what it holds does not add to the
  // peak.
  bigOutcome = {};

  qvrel::post(kQVNotification_HTTPRequest, hit(endless.url("/endless"), "endless"));
  ASSERT_TRUE(outcomes.waitForEnd("endless", 60s));
  auto endlessOutcome = outcomes.of("endless");
  EXPECT_EQ(endlessOutcome.errors, 1);
  EXPECT_EQ(endlessOutcome.responses, 0);
  const long code = qvrel::transportCode(endlessOutcome.lastError);
  // Both codes fit a client that enforces a limit: 23 is a write callback that refused the data,
  // 63 a transfer over the maximum file size. Which one appears depends on where the limit takes
  // effect.
  EXPECT_TRUE(code == 23 || code == 63) << "libcurl code " << code;
  expectNothingStuck();
  const long grown = qvrel::peakResidentBytes() - before;
  // The 10 MB answer is held a few times over (the body, the event's text, the recorder's copy);
  // the endless one is dropped at the client's 16 MB limit. Far from the terabyte offered.
  EXPECT_LT(grown, 400L * 1024 * 1024);
  std::printf("[fault] 10 MB body delivered whole; endless body ended with libcurl code %ld; peak memory grew "
              "by %ld MB\n",
              code, grown / (1024 * 1024));
}

TEST_F(ServerFault, ABurstOf500sGivesOneErrorEventPerHitAndNothingStuck) {
  constexpr int kHits = 300;
  // Registered for POST because these hits have a body. The last hit, "after", has none and goes
  // to another path, so the catch-all handler answers it with "ok".
  good.on("POST", "/fail", [](const httplib::Request&, httplib::Response& response) {
    response.status = 500;
    response.set_content("server error", "text/plain");
  });
  for (int i = 0; i < kHits; ++i)
    qvrel::post(kQVNotification_HTTPRequest, hit(good.url("/fail"), "f" + std::to_string(i), "n=" + std::to_string(i)));
  qvrel::post(kQVNotification_HTTPRequest, hit(good.url("/after"), "after"));
  // Only the last hit is waited for. The totals below are complete only if the 300 hits posted
  // earlier have ended by then, so the test also relies on hits ending in the order of their
  // posts.
  ASSERT_TRUE(outcomes.waitForEnd("after", 60s));
  int errors = 0, responses = 0, sent = 0;
  for (int i = 0; i < kHits; ++i) {
    auto o = outcomes.of("f" + std::to_string(i));
    sent += o.sent;
    errors += o.errors;
    responses += o.responses;
    // Guards the dereference of lastError. A hit without an error is not passed over: it shows in
    // the total checked after the loop.
    if (o.errors == 1) {
      const QVValue& response = (*o.lastError)[std::string(kQVUserInfo_ResponseKey)];
      EXPECT_EQ(response.value("statusCode", 0), 500);
    }
  }
  EXPECT_EQ(sent, kHits);
  EXPECT_EQ(errors, kHits);
  EXPECT_EQ(responses, 0);
  EXPECT_EQ(outcomes.of("after").responses, 1);
  // 300 failing hits plus "after" make 301 requests; a retry after a 500 would raise the count.
  EXPECT_EQ(good.requestCount(), static_cast<std::size_t>(kHits + 1)) << "no hit is sent twice";
  expectNothingStuck();
  std::printf("[fault] burst of %d answers 500: %d sent events, %d error events, %d responses; next hit "
              "delivered\n",
              kHits, sent, errors, responses);
}

// TLS at the level of events: a hit and a configuration download to a self-signed server are
// refused with the error event; the app's own authority, given through the CA-bundle setting,
// is trusted for both.
TEST_F(ServerFault, ASelfSignedServerIsRefusedForHitsAndDownloadsUntilTheHostTrustsIt) {
  qvtest::TestCertificates selfSigned{qvtest::TestCertificates::SelfSigned{}};
  qvtest::TestHTTPServer tls(selfSigned);
  tls.onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("secure", "text/plain"); });
  const std::string configurationRequest = std::string(kQVNotification_ConfigurationRequest) + "Privacy";
  // No QVConfigurationFile is set up in this test, so the request name has to be registered by
  // hand for the manager to hear the download posted below.
  rig.manager()->listenerDelegate()->listen(configurationRequest);
  // A second recorder, for the configuration's own response event. It hears the shared error event
  // as well, since the refused download is looked up in it.
  Outcomes configuration({std::string(kQVNotification_ConfigurationResponse) + "Privacy"});

  qvrel::post(kQVNotification_HTTPRequest, hit(tls.url("/hit"), "hit"));
  qvrel::post(configurationRequest, qvrel::download(tls.url("/mobile/1/2/Privacy.json"), "download"));
  ASSERT_TRUE(outcomes.waitForEnd("hit"));
  ASSERT_TRUE(configuration.waitForEnd("download"));
  EXPECT_EQ(qvrel::transportCode(outcomes.of("hit").lastError), kPeerFailedVerification);
  EXPECT_EQ(qvrel::transportCode(configuration.of("download").lastError), kPeerFailedVerification);
  // The handshake fails before any HTTP is exchanged, so the server's handlers see nothing.
  EXPECT_EQ(tls.requestCount(), 0u);

  // Set while the manager is already running, and the same addresses are used again: the new
  // authority must take effect without a reinit.
  QVPlatform::setCABundlePath(selfSigned.caPath());
  qvrel::post(kQVNotification_HTTPRequest, hit(tls.url("/hit"), "trusted hit"));
  qvrel::post(configurationRequest, qvrel::download(tls.url("/mobile/1/2/Privacy.json"), "trusted download"));
  ASSERT_TRUE(outcomes.waitForEnd("trusted hit"));
  ASSERT_TRUE(configuration.waitForEnd("trusted download"));
  EXPECT_EQ(outcomes.of("trusted hit").responses, 1);
  EXPECT_EQ(configuration.of("trusted download").responses, 1);
  // Just the two trusted requests; the refused ones were not sent again once the authority was
  // known.
  EXPECT_EQ(tls.requestCount(), 2u);
  expectNothingStuck();
}

// Configuration downloads from a server that misbehaves: whatever it does, the stored copy stays
// as it was until a whole, valid, newer copy arrives, and the consent queue moves on. (Each case
// has a configuration of its own: every set-up of a name adds a registration for its download
// request, so set-ups of one name would queue each later request several times.)
TEST_F(ServerFault, AConfigurationDownloadThatFailsInAnyWayLeavesTheStoredCopyAlone) {
  // The stored version is 5. The faulty answers that name version 9 would win on version alone, so
  // only the fault itself can keep them out.
  const std::string stored = R"({"version": 5, "purposes": ["a"]})";
  RawServer cutOff([](int fd, const std::atomic<bool>&) {
    if (!RawServer::readHead(fd)) return;
    // 28 bytes of the 5000 announced: the piece already shows a newer version but is not complete
    // JSON.
    RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n{\"version\": 9, \"purposes\": [");
    ::shutdown(fd, SHUT_RDWR);
  });
  // Valid JSON with a newer version, but 17 << 20 is 17825792 bytes of padding, above the client's
  // 16 MB. Static because the server's threads read it.
  static const std::string huge = R"({"version": 9, "pad": ")" + std::string(17u << 20, 'p') + "\"}";
  good.on("GET", "/500", [](const httplib::Request&, httplib::Response& r) {
    r.status = 500;
    r.set_content(R"({"version": 9})", "application/json");
  });
  good.on("GET", "/garbage", [](const httplib::Request&, httplib::Response& r) { r.set_content("<html>", "text/html"); });
  good.on("GET", "/older", [](const httplib::Request&, httplib::Response& r) { r.set_content(R"({"version": 4})", "application/json"); });
  good.on("GET", "/huge", [](const httplib::Request&, httplib::Response& r) { r.set_content(huge, "application/json"); });
  good.on("GET", "/newer", [](const httplib::Request&, httplib::Response& r) { r.set_content(R"({"version": 6})", "application/json"); });

  struct Case {
    std::string url;
    const char* what;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(qvtest::refusingLoopbackPort()) + "/refused", "refused connection", stored},
      {cutOff.url("/cut"), "body cut off", stored},
      {good.url("/500"), "answer 500 with a newer body", stored},
      {good.url("/garbage"), "a body that is not JSON", stored},
      {good.url("/older"), "an older version", stored},
      {good.url("/huge"), "a body over the client's limit", stored},
      {good.url("/newer"), "a newer version (the control)", R"({"version": 6})"},
  };

  // The final events of each configuration's download, by its request type.
  std::mutex mutex;
  // A response is counted under its event name. All failures share one event name, so they are
  // counted under the request type they carry, which the wait below expects to equal the response
  // name.
  std::map<std::string, int> ended;
  QVObservation ends([&](const QVNotification& n) {
    std::string type = n.name;
    if (n.name == kQVNotification_HTTPRequestError) {
      const QVValue* t = n.userInfoValue(kQVUserInfo_RequestType);
      type = t && t->is_string() ? t->get<std::string>() : std::string();
    }
    // Events may arrive on a thread other than the test's, which reads the map while it waits.
    std::lock_guard lock(mutex);
    ++ended[type];
  });
  QVNotificationCenter::defaultCenter()->addObserver(ends, std::string(kQVNotification_HTTPRequestError));
  std::vector<std::shared_ptr<QVConfigurationFile>> files;
  int kept = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string name = "Privacy" + std::to_string(i);
    const std::string responseName = std::string(kQVNotification_ConfigurationResponse) + name;
    QVNotificationCenter::defaultCenter()->addObserver(ends, responseName);
    // Must come before the set-up, which starts the download and needs the stored version to
    // compare with.
    QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue(stored), "configuration_" + name);
    auto file = std::make_shared<QVConfigurationFile>();
    file->setFilename_versionPath_andURL(name, std::string("version"), c.url);
    files.push_back(file);
    // The final event shows that the exchange has ended; the empty consent queue shows that the
    // next case starts with nothing pending. The mutex is taken anew for each check, so the
    // observer can record events in between.
    ASSERT_TRUE(qvrel::pumpUntil(
        [&] {
          std::lock_guard lock(mutex);
          return ended[responseName] > 0 && rig.manager()->consentQueue()->operationCount() == 0;
        },
        30s))
        << c.what;
    EXPECT_EQ(file->getFullJSON(), std::optional<std::string>(c.expected)) << c.what;
    // Adds 1 for each of the six faulty cases and 0 for the control, whose copy is now version 6.
    kept += file->getFullJSON() == std::optional<std::string>(stored);
    std::lock_guard lock(mutex);
    // For example, the 500 must give an error event only, not a response event as well, which
    // would make this 2.
    EXPECT_EQ(ended[responseName], 1) << c.what << ": one final event";
  }
  expectNothingStuck();
  // The observer's lambda refers to the local mutex and map, so it is closed while both still
  // exist.
  ends.close();
  std::printf("[fault] configuration downloads refused, cut off, answered 500, not JSON, older, over the "
              "limit: stored copy kept %d of 6 times; a newer copy replaced it\n",
              kept);
}

}  // namespace
