// The time-outs each request gets, as the network manager's queues hand them to the HTTP client:
// every hit (whatever event asked for it, with or without a body) is limited to exactly 5 seconds
// for the whole exchange and gets none of a download's rules (its connect time-out, its low-speed
// rule, its longer overall limit); a configuration download, as a configuration file asks for it,
// gets those rules and not the hit's limit. Requests go through the real libcurl client to a real
// server; the client is wrapped only to see what it was handed.
#include "DeliveryHarness.h"

#include <qvcore/platform/linux/QVCurlHTTPClient.h>

#include "support/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qvtest::DeliveryHarness;
using qvtest::EventRecorder;
using qvtest::hitRecord;
using qvtest::postRequest;

// Forwards every request to the libcurl client and keeps what it was handed, by URL path.
class SeeingClient : public QVHTTPClient, public std::enable_shared_from_this<SeeingClient> {
 public:
  std::unique_ptr<QVHTTPSession> makeSession() override {
    return std::make_unique<Session>(shared_from_this(), curl_.makeSession());
  }
  std::map<std::string, QVHTTPRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  class Session : public QVHTTPSession {
   public:
    Session(std::shared_ptr<SeeingClient> owner, std::unique_ptr<QVHTTPSession> real)
        : owner_(std::move(owner)), real_(std::move(real)) {}
    QVHTTPExchange send(const QVHTTPRequest& request) override {
      {
        std::lock_guard lock(owner_->mutex_);
        const std::size_t path = request.url.find('/', request.url.find("//") + 2);
        owner_->seen_[path == std::string::npos ? "/" : request.url.substr(path)] = request;
      }
      return real_->send(request);
    }

   private:
    const std::shared_ptr<SeeingClient> owner_;
    std::unique_ptr<QVHTTPSession> real_;
  };

  QVCurlHTTPClient curl_;
  mutable std::mutex mutex_;
  std::map<std::string, QVHTTPRequest> seen_;
};

TEST(HitTimeOut, EveryHitGetsExactlyFiveSecondsAndNoneOfADownloadsRules) {
  DeliveryHarness harness;
  auto client = std::make_shared<SeeingClient>();
  QVPlatform::setHTTPClient(client);
  qvtest::TestHTTPServer server;
  server.onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("{}", "text/plain"); });
  EventRecorder sent({std::string(kQVNotification_HTTPRequestSent)});
  harness.manager();
  const std::string configurationRequest = harness.listenForConfiguration("Privacy");

  struct Request {
    std::string path;
    std::string event;
    QVValue record;
    bool download;
  };
  QVValue namingAConfiguration = hitRecord(server.url("/hit-naming-a-configuration"), std::string("a=1"));
  namingAConfiguration[std::string(kQVUserInfo_RequestType)] =
      std::string(kQVNotification_ConfigurationResponse) + "Privacy";
  // The record a configuration file posts for its download: the URL and the "configuration" marker.
  QVValue download = hitRecord(server.url("/mobile/12/3/Privacy.json"));
  download[std::string(kQVUserInfo_ResponseKey)] = "configuration";
  const std::vector<Request> requests = {
      {"/hit-get", std::string(kQVNotification_HTTPRequest), hitRecord(server.url("/hit-get")), false},
      {"/hit-post", std::string(kQVNotification_HTTPRequest), hitRecord(server.url("/hit-post"), std::string("a=1")), false},
      {"/segment", std::string(kQVNotification_SegmentRequest), hitRecord(server.url("/segment"), std::string("s=1")), false},
      {"/disclosures", std::string(kQVNotification_DisclosuresRequest), hitRecord(server.url("/disclosures")), false},
      {"/hit-naming-a-configuration", std::string(kQVNotification_HTTPRequest), namingAConfiguration, false},
      {"/mobile/12/3/Privacy.json", configurationRequest, download, true},
  };
  for (const Request& request : requests) postRequest(request.record, request.event);
  ASSERT_TRUE(sent.waitForCount(requests.size()));

  const auto seen = client->seen();
  for (const Request& request : requests) {
    auto found = seen.find(request.path);
    ASSERT_NE(found, seen.end()) << request.path;
    const QVHTTPRequest& r = found->second;
    EXPECT_EQ(r.cachePolicy, 1u) << request.path;
    if (request.download) {
      EXPECT_EQ(r.timeoutSeconds, 120.0) << request.path;
      EXPECT_EQ(r.connectTimeoutSeconds, 5.0) << request.path;
      EXPECT_EQ(r.lowSpeedTimeSeconds, 5.0) << request.path;
      EXPECT_EQ(r.lowSpeedLimitBytesPerSecond, 1024u) << request.path;
    } else {
      EXPECT_EQ(r.timeoutSeconds, 5.0) << request.path;
      EXPECT_EQ(r.connectTimeoutSeconds, 0.0) << request.path << ": only the 5 seconds of the whole exchange";
      EXPECT_EQ(r.lowSpeedTimeSeconds, 0.0) << request.path;
      EXPECT_EQ(r.lowSpeedLimitBytesPerSecond, 0u) << request.path;
    }
  }
  QVPlatform::setHTTPClient(nullptr);
}

}  // namespace
