// Hits with a body delivered through the network manager to a real server that redirects them
// (Debian's nginx over TLS): a redirect from https to http is a failed hit, announced with
// "QVNotification: HTTP Request Error" and never with the response event, and nothing reaches
// the plain server; a redirect that is followed brings the body to the server that answers, and
// only then is the hit a success.
#include "DeliveryRig.h"

#include "support/Nginx.h"
#include "support/TestCertificates.h"
#include "support/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using qvrel::DeliveryRig;
using qvrel::hit;
using qvrel::Outcomes;

constexpr long kUnsupportedProtocol = 1;  // libcurl's code for a scheme that is not followed

TEST(RedirectDelivery, AHitRedirectedFromHttpsToHttpFailsAndOneRedirectedToHttpsArrivesWithItsBody) {
  DeliveryRig rig;
  qvtest::TestCertificates certificates;
  QVPlatform::setCABundlePath(certificates.caPath());
  qvtest::TestHTTPServer plain;
  qvtest::TestHTTPServer secure(certificates);
  for (qvtest::TestHTTPServer* server : {&plain, &secure}) {
    server->onAny([](const httplib::Request& request, httplib::Response& response) {
      response.set_content("answered " + request.method + " " + request.body, "text/plain");
    });
  }
  qvtest::Nginx nginx("location = /downgrade { return 307 " + plain.url("/hit") + "; }\n" +
                          "location = /downgrade-found { return 302 " + plain.url("/hit") + "; }\n" +
                          "location = /moved { return 301 " + secure.url("/hit") + "; }\n",
                      certificates);
  ASSERT_TRUE(nginx.running());
  Outcomes outcomes;
  rig.manager();

  qvrel::post(kQVNotification_HTTPRequest, hit(nginx.url("/downgrade"), "downgrade", "consent=secret"));
  qvrel::post(kQVNotification_HTTPRequest, hit(nginx.url("/downgrade-found"), "downgrade-found", "consent=secret"));
  qvrel::post(kQVNotification_HTTPRequest, hit(nginx.url("/moved"), "moved", "a=1&b=2"));
  ASSERT_TRUE(outcomes.waitForEnd("downgrade"));
  ASSERT_TRUE(outcomes.waitForEnd("downgrade-found"));
  ASSERT_TRUE(outcomes.waitForEnd("moved"));

  for (const std::string tag : {"downgrade", "downgrade-found"}) {
    const auto refused = outcomes.of(tag);
    EXPECT_EQ(refused.sent, 1) << tag;
    EXPECT_EQ(refused.errors, 1) << tag;
    EXPECT_EQ(refused.responses, 0) << tag;
    ASSERT_TRUE(refused.lastError) << tag;
    EXPECT_EQ(qvrel::transportCode(refused.lastError), kUnsupportedProtocol) << tag;
    // The redirect answer itself, from the server that sent it, and the request as it was sent.
    const QVValue& response = (*refused.lastError)[std::string(kQVUserInfo_ResponseKey)];
    ASSERT_TRUE(response.is_object()) << tag;
    EXPECT_EQ(response["statusCode"], tag == "downgrade" ? 307 : 302) << tag;
    EXPECT_EQ(response["URL"], nginx.url("/" + tag)) << tag;
    const QVValue& sent = (*refused.lastError)[std::string(kQVUserInfo_DataKey)];
    EXPECT_EQ(sent["method"], "POST") << tag;
    EXPECT_EQ(sent["body"], "consent=secret") << tag;
  }
  EXPECT_EQ(plain.requestCount(), 0u) << "nothing went out in clear text";

  const auto moved = outcomes.of("moved");
  EXPECT_EQ(moved.errors, 0);
  ASSERT_EQ(moved.responses, 1);
  EXPECT_EQ((*moved.lastResponse)[std::string(kQVUserInfo_ContentKey)], "answered POST a=1&b=2");
  const auto arrived = secure.requests();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].method, "POST");
  EXPECT_EQ(arrived[0].body, "a=1&b=2");
}

}  // namespace
