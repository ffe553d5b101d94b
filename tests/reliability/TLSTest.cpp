// TLS of hits and downloads: peer and host-name verification hold on every HTTPS exchange the
// core makes (through the calling thread's session of the platform's client, as the queues
// send), a self-signed server on 127.0.0.1 is refused before any request reaches it, and an app
// that runs its own authority trusts it through the one host setting, QVPlatform::setCABundlePath.
#include <qvcore/platform/QVHTTPClient.h>
#include <qvcore/platform/QVPlatform.h>

#include "support/TestCertificates.h"
#include "support/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using qvtest::TestCertificates;
using qvtest::TestHTTPServer;

constexpr long kPeerFailedVerification = 60;  // libcurl's code

// Sent as a queue's worker sends, from a thread of its own: its session (and connection) ends
// with the thread, so that no idle connection holds the server up when it stops.
QVHTTPExchange get(const std::string& url) {
  QVHTTPRequest request;
  request.url = url;
  QVHTTPExchange exchange;
  std::thread worker([&] { exchange = QVHTTPClient::sendOnCurrentThread(request); });
  worker.join();
  return exchange;
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QVPlatform::setHTTPClient(nullptr);  // the default, libcurl
    server.onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
  }
  void TearDown() override { QVPlatform::setCABundlePath(std::nullopt); }

  TestCertificates selfSigned{TestCertificates::SelfSigned{}};
  TestHTTPServer server{selfSigned};
};

TEST_F(TLSTest, ASelfSignedServerIsRefusedBeforeAnyRequestReachesIt) {
  QVHTTPExchange exchange = get(server.url("/hit"));
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, kPeerFailedVerification) << exchange.error->description;
  EXPECT_FALSE(exchange.response);
  EXPECT_FALSE(exchange.body);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TLSTest, TheHostsOwnAuthorityIsTrustedThroughTheCABundleSettingAndOnlyWhileSet) {
  QVPlatform::setCABundlePath(selfSigned.caPath());  // an app pinning its own certificate
  QVHTTPExchange trusted = get(server.url("/hit"));
  ASSERT_FALSE(trusted.error) << trusted.error->description;
  EXPECT_EQ(*trusted.body, "ok");

  // A name the certificate does not carry is refused even from the trusted authority.
  TestCertificates otherName(TestCertificates::SelfSigned{}, {"collector.example"});
  TestHTTPServer wrongHost(otherName);
  QVPlatform::setCABundlePath(otherName.caPath());
  QVHTTPExchange mismatch = get(wrongHost.url("/hit"));
  ASSERT_TRUE(mismatch.error);
  EXPECT_EQ(mismatch.error->code, kPeerFailedVerification);
  EXPECT_EQ(wrongHost.requestCount(), 0u);

  // Taking the setting back takes the trust back, also for the connection opened while it held.
  QVPlatform::setCABundlePath(std::nullopt);
  QVHTTPExchange refused = get(server.url("/hit"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, kPeerFailedVerification);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(TLSTest, ARedirectToAnUntrustedServerIsRefusedToo) {
  TestCertificates authority;
  TestHTTPServer trusted(authority);
  const std::string target = server.url("/hit");
  trusted.onAny([&](const httplib::Request&, httplib::Response& response) { response.set_redirect(target, 302); });
  QVPlatform::setCABundlePath(authority.caPath());
  QVHTTPExchange exchange = get(trusted.url("/start"));
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, kPeerFailedVerification);
  EXPECT_EQ(trusted.requestCount(), 1u);
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
