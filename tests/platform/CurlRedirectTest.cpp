// Redirects as a real server sends them (Debian's nginx, plain and TLS), followed by the libcurl
// client to loopback servers that record what reached them: a request that starts on https never
// leaves https, a plain one may be upgraded, no other scheme is followed, the number of
// redirects is bounded, and every redirect that is followed keeps the method and the body, also
// to another host. A refused redirect is a transport error that keeps the redirect answer.
#include <qvcore/platform/linux/QVCurlHTTPClient.h>

#include "support/Nginx.h"
#include "support/TestCertificates.h"
#include "support/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qvtest::Nginx;
using qvtest::TestCertificates;
using qvtest::TestHTTPServer;

// libcurl's codes, as the exchanges report them.
constexpr long kUnsupportedProtocol = 1;
constexpr long kTooManyRedirects = 47;

const int kRedirectStatuses[] = {301, 302, 303, 307, 308};

enum class Start { kHttp, kHttps };
enum class Target { kPlain, kSecure, kPlainOtherHost, kSecureOtherHost, kNone };

TestHTTPServer::Options onAddress(const std::string& address) {
  TestHTTPServer::Options options;
  options.address = address;
  return options;
}

class CurlRedirect : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TestHTTPServer* server : targets()) {
      server->onAny([](const httplib::Request& request, httplib::Response& response) {
        response.set_content("answered " + request.method + " " + request.body, "text/plain");
      });
    }
    options.caBundlePath = certificates.caPath();
  }

  std::vector<TestHTTPServer*> targets() { return {&plain, &secure, &plainOtherHost, &secureOtherHost}; }

  TestHTTPServer* server(Target target) {
    switch (target) {
      case Target::kPlain: return &plain;
      case Target::kSecure: return &secure;
      case Target::kPlainOtherHost: return &plainOtherHost;
      case Target::kSecureOtherHost: return &secureOtherHost;
      case Target::kNone: break;
    }
    return nullptr;
  }

  // The same locations on the plain and the TLS nginx: /to/<target>/<status> answers with that
  // redirect to the target's /hit; /chain/<n> reaches the plain server's /hit after n redirects;
  // /loop redirects to itself; /to/ftp and /to/file lead to schemes that are never followed.
  std::string locations() {
    std::ostringstream text;
    const std::pair<const char*, TestHTTPServer*> named[] = {
        {"plain", &plain}, {"secure", &secure}, {"plain-other-host", &plainOtherHost}, {"secure-other-host", &secureOtherHost}};
    for (const auto& [name, target] : named)
      for (int status : kRedirectStatuses)
        text << "location = /to/" << name << "/" << status << " { return " << status << " " << target->url("/hit") << "; }\n";
    text << "location = /to/ftp { return 302 ftp://127.0.0.1:" << plain.port() << "/hit; }\n";
    text << "location = /to/file { return 302 file:///etc/hostname; }\n";
    text << "location = /chain/1 { return 307 " << plain.url("/hit") << "; }\n";
    for (int n = 2; n <= 6; ++n) text << "location = /chain/" << n << " { return 307 $URL/chain/" << n - 1 << "; }\n";
    text << "location = /loop { return 302 $URL/loop; }\n";
    return text.str();
  }

  // One certificate for both loopback hosts, from one authority the client trusts.
  TestCertificates certificates{{"127.0.0.1", "127.0.0.2", "localhost"}};
  // Declared before the clients' sessions, destroyed after them.
  TestHTTPServer plain;
  TestHTTPServer secure{certificates};
  TestHTTPServer plainOtherHost{onAddress("127.0.0.2")};
  TestHTTPServer secureOtherHost{certificates, onAddress("127.0.0.2")};
  Nginx httpNginx{locations()};
  Nginx httpsNginx{locations(), certificates};
  QVCurlHTTPClient::Options options;
};

struct Case {
  std::string name;
  Start start;
  std::string path;      // on the starting nginx
  std::string method;    // with a body for POST and PUT
  Target arrivesAt;      // kNone: the redirect is refused and nothing arrives anywhere
  long refusedWith = 0;  // the transport error of a refused redirect
};

std::vector<Case> cases() {
  std::vector<Case> table;
  // Ordered so that one session sends http and https starts in turn: what a request allows its
  // redirects must not be left over from the one before.
  for (int status : kRedirectStatuses) {
    const std::string code = std::to_string(status);
    table.push_back({"https to http by " + code, Start::kHttps, "/to/plain/" + code, "POST", Target::kNone, kUnsupportedProtocol});
    table.push_back({"http to http by " + code, Start::kHttp, "/to/plain/" + code, "POST", Target::kPlain});
    table.push_back({"https to https by " + code, Start::kHttps, "/to/secure/" + code, "POST", Target::kSecure});
    table.push_back({"http to https by " + code, Start::kHttp, "/to/secure/" + code, "POST", Target::kSecure});
    table.push_back({"https to https on another host by " + code, Start::kHttps, "/to/secure-other-host/" + code, "POST",
                     Target::kSecureOtherHost});
    table.push_back({"https to http on another host by " + code, Start::kHttps, "/to/plain-other-host/" + code, "POST",
                     Target::kNone, kUnsupportedProtocol});
    table.push_back({"http to http on another host by " + code, Start::kHttp, "/to/plain-other-host/" + code, "POST",
                     Target::kPlainOtherHost});
  }
  table.push_back({"GET from https to http by 302", Start::kHttps, "/to/plain/302", "GET", Target::kNone, kUnsupportedProtocol});
  table.push_back({"GET from http to https by 302", Start::kHttp, "/to/secure/302", "GET", Target::kSecure});
  table.push_back({"PUT from https to https by 302", Start::kHttps, "/to/secure/302", "PUT", Target::kSecure});
  table.push_back({"PUT from https to http by 307", Start::kHttps, "/to/plain/307", "PUT", Target::kNone, kUnsupportedProtocol});
  table.push_back({"http to ftp", Start::kHttp, "/to/ftp", "POST", Target::kNone, kUnsupportedProtocol});
  table.push_back({"https to ftp", Start::kHttps, "/to/ftp", "POST", Target::kNone, kUnsupportedProtocol});
  table.push_back({"http to file", Start::kHttp, "/to/file", "GET", Target::kNone, kUnsupportedProtocol});
  table.push_back({"five redirects from http", Start::kHttp, "/chain/5", "POST", Target::kPlain});
  table.push_back({"six redirects from http", Start::kHttp, "/chain/6", "POST", Target::kNone, kTooManyRedirects});
  table.push_back({"five redirects from https ending on http", Start::kHttps, "/chain/5", "POST", Target::kNone,
                   kUnsupportedProtocol});
  table.push_back({"a redirect loop", Start::kHttps, "/loop", "GET", Target::kNone, kTooManyRedirects});
  return table;
}

TEST_F(CurlRedirect, RedirectsKeepTheMethodAndBodyStayOnHttpsAndAreBoundedAsATable) {
  ASSERT_TRUE(httpNginx.running() && httpsNginx.running());
  const std::vector<Case> table = cases();
  QVCurlHTTPClient client(options);
  auto shared = client.makeSession();

  // Each case from a fresh session, then the whole table on one session, forwards and back.
  enum class Run { kFresh, kShared, kSharedReversed };
  for (Run run : {Run::kFresh, Run::kShared, Run::kSharedReversed}) {
    const std::string runName = run == Run::kFresh ? "fresh session" : run == Run::kShared ? "one session" : "one session, reversed";
    for (std::size_t i = 0; i < table.size(); ++i) {
      const Case& c = table[run == Run::kSharedReversed ? table.size() - 1 - i : i];
      const std::string label = c.name + " (" + runName + ")";
      for (TestHTTPServer* target : targets()) target->clearRecords();
      const Nginx& nginx = c.start == Start::kHttps ? httpsNginx : httpNginx;

      QVHTTPRequest request;
      request.url = nginx.url(c.path);
      request.method = c.method;
      const std::string body = "hit=" + std::to_string(i) + "&secret=\x01\x02" + "\xC3\xBC";
      if (c.method != "GET") request.body = body;
      std::unique_ptr<QVHTTPSession> fresh;
      if (run == Run::kFresh) fresh = client.makeSession();
      QVHTTPExchange exchange = (fresh ? fresh : shared)->send(request);

      if (c.arrivesAt != Target::kNone) {
        ASSERT_FALSE(exchange.error) << label << ": " << exchange.error->description;
        ASSERT_TRUE(exchange.response) << label;
        EXPECT_EQ(exchange.response->statusCode, 200) << label;
        TestHTTPServer* target = server(c.arrivesAt);
        EXPECT_EQ(exchange.response->url, target->url("/hit")) << label;
        EXPECT_EQ(exchange.body, "answered " + c.method + " " + request.body.value_or("")) << label;
        const auto arrived = target->requests();
        ASSERT_EQ(arrived.size(), 1u) << label;
        EXPECT_EQ(arrived[0].method, c.method) << label;
        EXPECT_EQ(arrived[0].body, request.body.value_or("")) << label;
        for (TestHTTPServer* other : targets()) {
          if (other == target) continue;
          EXPECT_EQ(other->requestCount(), 0u) << label;
        }
      } else {
        ASSERT_TRUE(exchange.error) << label << ": followed to " << (exchange.response ? exchange.response->url : "");
        EXPECT_EQ(exchange.error->code, c.refusedWith) << label << ": " << exchange.error->description;
        EXPECT_FALSE(exchange.body) << label;
        // The answer kept is the redirect, from the server that sent it.
        ASSERT_TRUE(exchange.response) << label;
        EXPECT_GE(exchange.response->statusCode, 300) << label;
        EXPECT_LT(exchange.response->statusCode, 400) << label;
        EXPECT_EQ(exchange.response->url.rfind(nginx.url("/"), 0), 0u) << label << ": " << exchange.response->url;
        for (TestHTTPServer* target : targets()) EXPECT_EQ(target->requestCount(), 0u) << label;
      }
      // What the exchange reports as sent is what every hop carried.
      EXPECT_EQ(exchange.sent.url, request.url) << label;
      EXPECT_EQ(exchange.sent.method, c.method) << label;
      EXPECT_EQ(exchange.sent.body, request.body) << label;
    }
  }
}

TEST_F(CurlRedirect, ARefusedRedirectSaysWhyAndNamesTheServerThatSentIt) {
  ASSERT_TRUE(httpNginx.running() && httpsNginx.running());
  auto session = QVCurlHTTPClient(options).makeSession();
  QVHTTPRequest request;
  request.url = httpsNginx.url("/to/plain/307");
  request.method = "POST";
  request.body = "a=1";
  QVHTTPExchange exchange = session->send(request);
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->domain, "libcurl");
  EXPECT_EQ(exchange.error->code, kUnsupportedProtocol);
  EXPECT_EQ(exchange.error->description,
            "the redirect was refused: a request that starts on https is redirected to https only");
  ASSERT_TRUE(exchange.response);
  EXPECT_EQ(exchange.response->statusCode, 307);
  EXPECT_EQ(exchange.response->url, request.url);
  bool location = false;
  for (const auto& [name, value] : exchange.response->headers)
    if (strcasecmp(name.c_str(), "Location") == 0) location = value == plain.url("/hit");
  EXPECT_TRUE(location) << "the redirect's Location stays in the response";

  request.url = httpNginx.url("/to/ftp");
  exchange = session->send(request);
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, kUnsupportedProtocol);
  EXPECT_EQ(exchange.error->description, "the redirect was refused: a request is redirected to http or https only");
  EXPECT_EQ(exchange.response->url, request.url);
}

// The target of a followed redirect that cannot be reached did not answer: the answer kept is
// the redirect, from the server that sent it.
TEST_F(CurlRedirect, ARedirectToAServerThatCannotBeReachedKeepsTheRedirectsOwnURL) {
  Nginx toNowhere("location = /gone { return 307 http://127.0.0.1:" + std::to_string(qvtest::refusingLoopbackPort()) +
                  "/hit; }");
  ASSERT_TRUE(toNowhere.running());
  auto session = QVCurlHTTPClient(options).makeSession();
  QVHTTPRequest request;
  request.url = toNowhere.url("/gone");
  QVHTTPExchange exchange = session->send(request);
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, 7);
  ASSERT_TRUE(exchange.response);
  EXPECT_EQ(exchange.response->statusCode, 307);
  EXPECT_EQ(exchange.response->url, request.url);
}

}  // namespace
