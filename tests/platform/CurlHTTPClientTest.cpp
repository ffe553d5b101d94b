/*
 * Drives the libcurl transport against local HTTP and HTTPS servers and checks both ends: what the
 * server recorded and what the QVHTTPExchange reports. A test builds a request with requestFor,
 * sends it through a session, and looks at the error, response and body, then at the server's
 * records. The server's connection count shows whether a session kept its connection open. Some
 * tests change process-wide state, such as the platform's HTTP client, the CA bundle path or
 * environment variables, and reset it so that later tests start clean.
 */
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVCurlHTTPClient.h>

#include "support/TestCertificates.h"
#include "support/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qvtest::TestCertificates;
using qvtest::TestHTTPServer;

// libcurl's codes, as the exchanges report them.
constexpr long kUnsupportedProtocol = 1;
constexpr long kCouldNotConnect = 7;
constexpr long kPartialFile = 18;
constexpr long kWriteError = 23;
constexpr long kTimedOut = 28;
constexpr long kBadArgument = 43;
constexpr long kTooManyRedirects = 47;
constexpr long kPeerFailedVerification = 60;
constexpr long kFileSizeExceeded = 63;
constexpr long kCACertBadFile = 77;

// A handler that holds its answer until released (or a few seconds pass), for time-outs.
class Stall {
 public:
  // The flag is set under the mutex, so a handler between its check and its sleep cannot miss the
  // wake-up. It stays set: a wait() that starts after release() returns at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // The predicate guards against spurious wake-ups. The 5 second bound lets the server thread
  // finish even when a failed assertion leaves the test before release() is called.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Header names are compared without regard to case, as HTTP treats them, and the first match wins.
// An absent header gives std::nullopt, a header with an empty value gives "".
std::optional<std::string> headerOf(const QVHTTPResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return std::nullopt;
}

// A body of std::nullopt means no body, which is a different request from one with an empty body.
// Fields not set here, such as the time-outs, keep the defaults of QVHTTPRequest.
QVHTTPRequest requestFor(const std::string& url, const std::string& method = "GET",
                         std::optional<std::string> body = std::nullopt) {
  QVHTTPRequest request;
  request.url = url;
  request.method = method;
  request.body = std::move(body);
  return request;
}

class CurlHTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fallback for paths without a handler of their own: 200 with "ok". Tests that need
    // another answer register their path with server.on.
    server.onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
  }

  // Declared first, destroyed last: sessions close their connections before the server stops.
  TestHTTPServer server;
  QVCurlHTTPClient client;
  // Made from client, so it has to be declared after it.
  std::unique_ptr<QVHTTPSession> session = client.makeSession();
};

TEST_F(CurlHTTPClientTest, BodiesArriveByteForByteWithoutAnExpectWait) {
  struct Case {
    const char* name;
    std::string body;
  };
  std::string hit(400, 'x');
  hit[7] = '\0';
  // A NUL in the middle shows a body cut at the first zero byte; one at the very end shows a body
  // whose tail was stripped.
  hit[399] = '\0';
  const std::vector<Case> cases = {
      {"empty", ""},
      {"400 bytes with zero bytes inside", hit},
      {"2 MiB, where libcurl would ask for 100-continue", std::string(2 * 1024 * 1024, 'b')},
  };
  for (const Case& c : cases) {
    // Forgets the previous case, so that the single record expected below belongs to this request.
    server.clearRecords();
    QVHTTPRequest request = requestFor(server.url("/hit"), "POST", c.body);
    // cpp-httplib refuses form bodies over 8 KiB; a named type is taken whole.
    request.headers = {{"Content-Type", "application/octet-stream"}};
    QVHTTPExchange exchange = session->send(request);
    // ASSERT rather than EXPECT, because the response is dereferenced next and is absent after a
    // failed connection.
    ASSERT_FALSE(exchange.error) << c.name << ": " << exchange.error->description;
    EXPECT_EQ(exchange.response->statusCode, 200) << c.name;
    auto received = server.requests();
    ASSERT_EQ(received.size(), 1u) << c.name;
    EXPECT_EQ(received[0].method, "POST") << c.name;
    EXPECT_EQ(received[0].body, c.body) << c.name;
    EXPECT_EQ(received[0].header("Content-Length"), std::to_string(c.body.size())) << c.name;
    // libcurl adds this header to large POST bodies by itself and then holds the body back until
    // the server answers or a short wait ends.
    EXPECT_FALSE(received[0].hasHeader("Expect")) << c.name;
    // The length is known beforehand, so the body goes out under its Content-Length and not in
    // chunks.
    EXPECT_FALSE(received[0].hasHeader("Transfer-Encoding")) << c.name;
  }
}

TEST_F(CurlHTTPClientTest, OtherMethodsAndAnEmptyPostSendWhatTheyNameAndNothingElse) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string expectedBody;
  };
  // A POST without a body is the delicate case: libcurl, told to post but given no data, would
  // take the body from its read callback, by default standard input.
  const std::vector<Case> cases = {
      {"POST", std::nullopt, ""},
      {"PUT", std::string("put body"), "put body"},
      {"DELETE", std::nullopt, ""},
      {"GET", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    server.clearRecords();
    QVHTTPExchange exchange = session->send(requestFor(server.url("/m"), c.method, c.body));
    ASSERT_FALSE(exchange.error) << c.method << ": " << exchange.error->description;
    auto received = server.requests();
    ASSERT_EQ(received.size(), 1u) << c.method;
    EXPECT_EQ(received[0].method, c.method);
    EXPECT_EQ(received[0].body, c.expectedBody) << c.method;
  }
}

TEST_F(CurlHTTPClientTest, NothingOfOneRequestCarriesOverToTheNextAndTheConnectionIsReused) {
  QVHTTPRequest post = requestFor(server.url("/config"), "POST", std::string("a=1"));
  post.headers = {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"X-Custom", "yes"}};
  ASSERT_FALSE(session->send(post).error);
  QVHTTPExchange get = session->send(requestFor(server.url("/hit?x=1")));
  ASSERT_FALSE(get.error) << get.error->description;
  ASSERT_FALSE(session->send(requestFor(server.url("/hit?x=2"))).error);

  auto received = server.requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].header("If-Modified-Since"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(received[0].header("X-Custom"), "yes");
  // The two GETs after the POST must show no trace of it. A Content-Length or Content-Type here
  // would mean that the handle still held the earlier body.
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(received[i].method, "GET");
    EXPECT_EQ(received[i].path, "/hit");
    EXPECT_EQ(received[i].body, "");
    EXPECT_FALSE(received[i].hasHeader("If-Modified-Since"));
    EXPECT_FALSE(received[i].hasHeader("X-Custom"));
    EXPECT_FALSE(received[i].hasHeader("Content-Length"));
    EXPECT_FALSE(received[i].hasHeader("Content-Type"));
  }
  EXPECT_EQ(received[2].query, "x=2");
  // Clearing the request's settings must not cost the connection: all three requests, across a
  // change of method, went over one.
  EXPECT_EQ(server.connectionCount(), 1u);
}

// A session keeps its handle's options from one request to the next and sets again only what a
// request sets: every kind of request, sent right after every other kind, must reach the server
// exactly as it does from a session that has sent nothing before.
TEST_F(CurlHTTPClientTest, EveryKindOfRequestAfterEveryOtherArrivesAsFromAFreshSession) {
  // The target has no handler of its own and gets the fallback answer, so this kind of request
  // leaves two records on the server, the original and the repeated one.
  server.on("POST", "/k/moved", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/k/target");
  });
  struct Kind {
    const char* name;
    QVHTTPRequest request;
  };
  auto with = [](QVHTTPRequest request, QVHTTPHeaders headers) {
    request.headers = std::move(headers);
    return request;
  };
  QVHTTPRequest download = requestFor(server.url("/k/download"));
  download.timeoutSeconds = 120;
  download.connectTimeoutSeconds = 5;
  download.lowSpeedTimeSeconds = 5;
  download.lowSpeedLimitBytesPerSecond = 1024;
  // The answer "ok" is far below 100 bytes and arrives quickly, so none of these limits ends the
  // download. They are set to see whether they disturb the request that follows.
  download.maxResponseBytes = 100;
  // The kinds are chosen for the options they leave on a handle. After HEAD, for example, a
  // no-body setting left in place would turn the next GET into a HEAD. X-Empty is there because
  // libcurl reads "Name:" without a value as an order to drop that header, so an empty value needs
  // a form of its own.
  const std::vector<Kind> kinds = {
      {"GET", requestFor(server.url("/k/get?q=1"))},
      {"GET with headers",
       with(requestFor(server.url("/k/conditional")),
            {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"X-Custom", "yes"}, {"X-Empty", ""}})},
      {"POST with a body", requestFor(server.url("/k/post"), "POST", std::string("a=1&b=2"))},
      {"POST with a body and a type", with(requestFor(server.url("/k/typed"), "POST", std::string("{}")),
                                           {{"Content-Type", "application/json"}})},
      {"POST without a body", requestFor(server.url("/k/empty"), "POST")},
      {"HEAD", requestFor(server.url("/k/head"), "HEAD")},
      {"PUT with a body", requestFor(server.url("/k/put"), "PUT", std::string("put body"))},
      {"DELETE", requestFor(server.url("/k/delete"), "DELETE")},
      {"POST redirected by a 302", requestFor(server.url("/k/moved"), "POST", std::string("m=1"))},
      {"download", download},
  };
  // What each kind sends from a fresh session.
  std::vector<std::vector<TestHTTPServer::Request>> alone;
  for (const Kind& kind : kinds) {
    server.clearRecords();
    // A new session for each kind gives the reference that the pairs below are compared with.
    auto fresh = client.makeSession();
    QVHTTPExchange exchange = fresh->send(kind.request);
    ASSERT_FALSE(exchange.error) << kind.name << ": " << exchange.error->description;
    alone.push_back(server.requests());
    ASSERT_FALSE(alone.back().empty()) << kind.name;
  }
  // Headers are compared as a whole, so one left over from the previous request counts as a
  // difference just as much as one that went missing.
  auto same = [](const TestHTTPServer::Request& a, const TestHTTPServer::Request& b) {
    return a.method == b.method && a.path == b.path && a.query == b.query && a.headers == b.headers && a.body == b.body;
  };
  // Every ordered pair, one after the other on one session.
  server.clearRecords();
  // Ten kinds give 100 ordered pairs, among them each kind after itself.
  for (std::size_t first = 0; first < kinds.size(); ++first) {
    for (std::size_t second = 0; second < kinds.size(); ++second) {
      ASSERT_FALSE(session->send(kinds[first].request).error) << kinds[first].name;
      // The records are not cleared between pairs, so this count marks where those of the second
      // request begin. With 7 records so far, its own start at index 7.
      const std::size_t before = server.requestCount();
      QVHTTPExchange exchange = session->send(kinds[second].request);
      ASSERT_FALSE(exchange.error) << kinds[second].name << " after " << kinds[first].name << ": "
                                   << exchange.error->description;
      EXPECT_EQ(exchange.response->statusCode, 200) << kinds[second].name << " after " << kinds[first].name;
      const auto all = server.requests();
      const std::vector<TestHTTPServer::Request> received(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      // The sizes must agree before the loop indexes both lists; the redirected POST has two
      // entries, the others one.
      ASSERT_EQ(received.size(), alone[second].size()) << kinds[second].name << " after " << kinds[first].name;
      for (std::size_t i = 0; i < received.size(); ++i)
        EXPECT_TRUE(same(received[i], alone[second][i]))
            << kinds[second].name << " after " << kinds[first].name << ": " << received[i].method << " "
            << received[i].path << " with " << received[i].headers.size() << " headers and body \"" << received[i].body
            << "\", alone " << alone[second][i].method << " " << alone[second][i].path << " with "
            << alone[second][i].headers.size() << " headers and body \"" << alone[second][i].body << "\"";
    }
  }
  // Each pair makes two sends, 200 in all, and the redirects add more. The fresh sessions above
  // had connections of their own, so this count relies on clearRecords starting the connection
  // count anew as well.
  EXPECT_EQ(server.connectionCount(), 1u) << "the pairs went on one connection";
}

// What the server cannot see carries over no more: the time-outs, the low-speed rule and the
// body limit of one request do not apply to the next.
TEST_F(CurlHTTPClientTest, TheLimitsOfOneRequestDoNotApplyToTheNext) {
  // Shared with the handler, since the client gives up on this request while the handler is still
  // waiting.
  auto stall = std::make_shared<Stall>();
  server.on("GET", "/stall", [stall](const httplib::Request&, httplib::Response& response) {
    stall->wait();
    response.set_content("late", "text/plain");
  });
  server.on("GET", "/late", [](const httplib::Request&, httplib::Response& response) {
    // Three times as long as the 0.1 seconds allowed to hit, so a time-out left over from that
    // request would end this one.
    std::this_thread::sleep_for(300ms);
    response.set_content(std::string(5000, 'l'), "text/plain");
  });
  server.on("GET", "/big", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(5000, 'b'), "text/plain");
  });
  QVHTTPRequest hit = requestFor(server.url("/stall"));
  hit.timeoutSeconds = 0.1;
  QVHTTPRequest download = requestFor(server.url("/late"));
  download.timeoutSeconds = 0;  // none
  download.connectTimeoutSeconds = 5;
  download.lowSpeedTimeSeconds = 5;
  download.lowSpeedLimitBytesPerSecond = 1024;
  QVHTTPRequest small = requestFor(server.url("/big"));
  small.timeoutSeconds = 0;
  // The answer of 5000 bytes is well over this limit, while the download sets no limit and expects
  // its own 5000 bytes whole.
  small.maxResponseBytes = 1000;

  // A download without a time-out, then a hit with a short one: the hit still times out.
  ASSERT_FALSE(session->send(download).error);
  QVHTTPExchange exchange = session->send(hit);
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, kTimedOut);
  // The hit's time-out does not end the slower download after it.
  exchange = session->send(download);
  ASSERT_FALSE(exchange.error) << exchange.error->description;
  EXPECT_EQ(exchange.body->size(), 5000u);
  // A body limit applies to its own request only.
  exchange = session->send(small);
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, kFileSizeExceeded);
  // Sent straight after the refused body: with the limit of 1000 still in force, this would fail
  // too.
  exchange = session->send(download);
  ASSERT_FALSE(exchange.error) << exchange.error->description;
  EXPECT_EQ(exchange.body->size(), 5000u);
  // Lets the handler return now instead of at the end of its 5 second wait, so that the server can
  // stop promptly.
  stall->release();
}

TEST_F(CurlHTTPClientTest, TheExchangeReportsTheRequestAsSent) {
  // The length of 4 keeps the NUL inside the body: q, =, NUL, z. A body handled as a C string
  // would come back as "q=".
  QVHTTPRequest request = requestFor(server.url("/hit"), "POST", std::string("q=\0z", 4));
  request.headers = {{"X-A", "1"}};
  QVHTTPExchange exchange = session->send(request);
  EXPECT_EQ(exchange.sent.url, request.url);
  EXPECT_EQ(exchange.sent.method, "POST");
  EXPECT_EQ(exchange.sent.headers, request.headers);
  EXPECT_EQ(exchange.sent.body, request.body);
}

// A request handed over is sent from its own buffer and comes back as the exchange's `sent`,
// whether given to a session or to the calling thread's session of the platform's client; one
// passed by reference stays the caller's, and `sent` is a copy of it.
TEST_F(CurlHTTPClientTest, AHandedOverRequestIsSentFromItsOwnBufferAndComesBackAsSent) {
  // At 64 KiB the body lies on the heap and not in the string object itself, so moving the string
  // keeps its address. A short string could change its address even when moved.
  QVHTTPRequest original = requestFor(server.url("/hit"), "POST", std::string(64 * 1024, 'q'));
  (*original.body)[100] = '\0';
  original.headers = {{"Content-Type", "application/octet-stream"}, {"X-A", "1"}};
  // The second way below goes through the platform's client, so a host client left set by another
  // test would take the request instead.
  QVPlatform::setHTTPClient(nullptr);  // the default libcurl client
  struct Way {
    const char* name;
    std::function<QVHTTPExchange(QVHTTPRequest&&)> send;
  };
  const std::vector<Way> ways = {
      {"session", [&](QVHTTPRequest&& request) { return session->send(std::move(request)); }},
      {"thread's session", [](QVHTTPRequest&& request) { return QVHTTPClient::sendOnCurrentThread(std::move(request)); }},
  };
  for (const Way& way : ways) {
    server.clearRecords();
    // Each way uses up its request, so each gets a copy, and original stays for comparison.
    QVHTTPRequest request = original;
    // Taken before the move, since afterwards request no longer owns the buffer.
    const char* buffer = request.body->data();
    QVHTTPExchange exchange = way.send(std::move(request));
    ASSERT_FALSE(exchange.error) << way.name << ": " << exchange.error->description;
    ASSERT_TRUE(exchange.sent.body) << way.name;
    // The same address before and after proves that the body was moved all the way and not copied.
    // The casts make a failure print the two addresses instead of treating the body as a C string.
    EXPECT_EQ(static_cast<const void*>(exchange.sent.body->data()), static_cast<const void*>(buffer))
        << way.name << ": the body was copied on its way";
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 64 KiB.
    EXPECT_TRUE(exchange.sent.body == original.body) << way.name;
    EXPECT_EQ(exchange.sent.url, original.url) << way.name;
    EXPECT_EQ(exchange.sent.method, "POST") << way.name;
    EXPECT_EQ(exchange.sent.headers, original.headers) << way.name;
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u) << way.name;
    EXPECT_TRUE(received[0].body == *original.body) << way.name << ": " << received[0].body.size() << " bytes arrived";
  }
  const QVHTTPRequest kept = original;
  // Passed as an lvalue this time, so the session may not take the buffer: the caller's body must
  // be unchanged and `sent` must have a buffer of its own.
  QVHTTPExchange exchange = session->send(original);
  ASSERT_FALSE(exchange.error) << exchange.error->description;
  EXPECT_TRUE(original.body == kept.body) << "a request passed by reference stays as it was";
  EXPECT_NE(static_cast<const void*>(exchange.sent.body->data()), static_cast<const void*>(original.body->data()));
  EXPECT_TRUE(exchange.sent.body == original.body);
}

TEST_F(CurlHTTPClientTest, EveryStatusComesBackWithItsBodyAndHeaders) {
  struct Case {
    int status;
    std::string body;
  };
  // No HTTP status is a transport error, so 404 and 500 come back with error unset and with the
  // body the server sent. For 204, 304 and the empty 200 the body is present but empty.
  const std::vector<Case> cases = {{200, "fine"}, {200, ""},          {204, ""},           {304, ""},
                                   {403, "no"},   {404, "not here"}, {500, "broken"},     {503, "busy, later"},
                                   {401, "who"},  {400, "bad"}};
  for (const Case& c : cases) {
    // Registering the path again replaces the answer of the previous round. The handler refers to
    // an element of cases, which lives until the test ends.
    server.on("GET", "/status", [&c](const httplib::Request&, httplib::Response& response) {
      response.status = c.status;
      response.set_header("X-Answer", "42");
      response.set_header("Set-Cookie", "a=1");
      response.set_header("Set-Cookie", "b=2");
      if (!c.body.empty()) response.set_content(c.body, "text/plain");
    });
    QVHTTPExchange exchange = session->send(requestFor(server.url("/status")));
    const std::string name = std::to_string(c.status) + " '" + c.body + "'";
    ASSERT_FALSE(exchange.error) << name << ": " << exchange.error->description;
    ASSERT_TRUE(exchange.response) << name;
    EXPECT_EQ(exchange.response->statusCode, c.status) << name;
    EXPECT_EQ(exchange.response->url, server.url("/status")) << name;
    ASSERT_TRUE(exchange.body) << name;
    EXPECT_EQ(*exchange.body, c.body) << name;
    EXPECT_EQ(headerOf(*exchange.response, "X-Answer"), "42") << name;
    // Set-Cookie arrives twice, so the headers have to be a list that keeps repeats in their
    // order; a map would lose one of them.
    std::vector<std::string> cookies;
    for (const auto& [key, value] : exchange.response->headers)
      if (key == "Set-Cookie") cookies.push_back(value);
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"})) << name;
  }
  // Ten answers over one connection, error statuses and empty bodies included.
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(CurlHTTPClientTest, ARefusedConnectionIsATransportErrorWithoutResponseOrBody) {
  QVHTTPExchange exchange = session->send(requestFor("http://127.0.0.1:" + std::to_string(qvtest::refusingLoopbackPort()) + "/hit"));
  ASSERT_TRUE(exchange.error);
  // The domain says how to read the code: with "libcurl" it is one of libcurl's own result codes.
  EXPECT_EQ(exchange.error->domain, "libcurl");
  EXPECT_EQ(exchange.error->code, kCouldNotConnect);
  EXPECT_FALSE(exchange.error->description.empty());
  // No status line was received, so there is no response to report, not even an empty one.
  EXPECT_FALSE(exchange.response);
  EXPECT_FALSE(exchange.body);
  // The session still works afterwards.
  EXPECT_FALSE(session->send(requestFor(server.url("/hit"))).error);
}

TEST_F(CurlHTTPClientTest, AServerSlowerThanTheTimeOutEndsTheExchange) {
  // Shared with the handler, which may still be waking up when the test body ends.
  auto stall = std::make_shared<Stall>();
  server.on("GET", "/slow", [stall](const httplib::Request&, httplib::Response& response) {
    stall->wait();
    response.set_content("late", "text/plain");
  });
  QVHTTPRequest request = requestFor(server.url("/slow"));
  request.timeoutSeconds = 0.2;
  QVHTTPExchange exchange = session->send(request);
  // Released before the assertions, because a failing ASSERT returns at once and would leave the
  // handler waiting.
  stall->release();
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, kTimedOut);
  EXPECT_FALSE(exchange.body);
  // The time ran out before any header arrived. The stalled download further down differs: its
  // headers had come, so it keeps its response.
  EXPECT_FALSE(exchange.response);
}

TEST_F(CurlHTTPClientTest, AServerThatNeverAcceptsEndsByTheConnectTimeOut) {
  // A listener that never accepts, its backlog filled: further connection attempts get no
  // answer at all, as from a host that has gone away.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes the system pick a free one at bind; getsockname reads the chosen
  // port back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With the smallest backlog a few pending connections are enough to fill the queue.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns at once even for the attempts that find the queue full
    // and get no answer.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  QVHTTPRequest request = requestFor("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hit");
  request.timeoutSeconds = 20;
  // Much shorter than the total limit of 20 seconds, so that the connect limit is the one that
  // ends the attempt.
  request.connectTimeoutSeconds = 0.3;
  QVHTTPExchange exchange = session->send(request);
  // Closed ahead of the assertions, which may return early and would then leave the descriptors
  // open.
  for (int filler : fillers) ::close(filler);
  ::close(listener);
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, kTimedOut);
  // libcurl uses one code for each of its time-outs, so the text has to show that connecting was
  // what took too long. Leaving out the first letter accepts both "Connection" and "connect".
  EXPECT_NE(exchange.error->description.find("onnect"), std::string::npos) << exchange.error->description;
  EXPECT_FALSE(exchange.response);
}

TEST_F(CurlHTTPClientTest, AStalledDownloadEndsByTheLowSpeedRule) {
  auto stop = std::make_shared<std::atomic<bool>>(false);  // outlives the test body
  server.on("GET", "/trickle", [stop](const httplib::Request&, httplib::Response& response) {
    // One byte every 100 ms is about 10 bytes per second, far below the 1000 asked for, yet the
    // transfer never falls silent. Returning false once stop is set ends the handler after the
    // client has gone.
    response.set_chunked_content_provider("text/plain", [stop](size_t, httplib::DataSink& sink) {
      if (*stop) return false;
      std::this_thread::sleep_for(100ms);
      return sink.write("x", 1);
    });
  });
  QVHTTPRequest request = requestFor(server.url("/trickle"));
  request.timeoutSeconds = 0;  // no total limit: only the rate ends it
  request.lowSpeedTimeSeconds = 1;
  request.lowSpeedLimitBytesPerSecond = 1000;
  QVHTTPExchange exchange = session->send(request);
  *stop = true;
  ASSERT_TRUE(exchange.error);
  // libcurl reports a transfer that is too slow under the same code as a time-out.
  EXPECT_EQ(exchange.error->code, kTimedOut);
  // The status and headers had arrived before the rate rule struck, so the response is kept; the
  // few bytes of body are not handed out as if they were the whole.
  ASSERT_TRUE(exchange.response);
  EXPECT_EQ(exchange.response->statusCode, 200);
  EXPECT_FALSE(exchange.body);
}

TEST_F(CurlHTTPClientTest, ABodyCutOffMidwayKeepsTheResponseButNoBody) {
  server.on("GET", "/cut", [](const httplib::Request&, httplib::Response& response) {
    // The first call comes with offset 0 and writes 500 of the 1000 bytes announced; the second
    // comes with offset 500 and gives up.
    response.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection closes after half of the promised body
      return sink.write(std::string(500, 'h').data(), 500);
    });
  });
  QVHTTPExchange exchange = session->send(requestFor(server.url("/cut")));
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, kPartialFile);
  ASSERT_TRUE(exchange.response);
  EXPECT_EQ(exchange.response->statusCode, 200);
  // Half a body is reported as none, so a caller cannot mistake it for a complete answer.
  EXPECT_FALSE(exchange.body);
  // The broken connection must not spoil the session for the next request.
  EXPECT_FALSE(session->send(requestFor(server.url("/hit"))).error);
}

TEST_F(CurlHTTPClientTest, ABodyOverTheLimitIsNotKept) {
  server.on("GET", "/declared", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(5000, 'd'), "text/plain");
  });
  server.on("GET", "/chunked", [](const httplib::Request&, httplib::Response& response) {
    // Sends 500 bytes per call until the offset reaches 5000, then done() closes the chunked body
    // properly. The total is not announced anywhere in the headers.
    response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 5000) {
        sink.done();
        return true;
      }
      return sink.write(std::string(500, 'c').data(), 500);
    });
  });
  struct Case {
    const char* path;
    long code;
  };
  // The moment of refusal decides the code. /declared announces 5000 bytes in its Content-Length,
  // so libcurl can refuse it up front; /chunked gives no size, so the excess shows only while data
  // is being received, and that ends as a write error.
  for (const Case& c : {Case{"/declared", kFileSizeExceeded}, Case{"/chunked", kWriteError}}) {
    QVHTTPRequest request = requestFor(server.url(c.path));
    request.maxResponseBytes = 1000;
    QVHTTPExchange exchange = session->send(request);
    ASSERT_TRUE(exchange.error) << c.path;
    EXPECT_EQ(exchange.error->code, c.code) << c.path;
    // Whichever code applies, the description names the limit in the same words.
    EXPECT_NE(exchange.error->description.find("larger than 1000 bytes"), std::string::npos)
        << exchange.error->description;
    EXPECT_FALSE(exchange.body) << c.path;
    // The headers were read in both cases, so the status remains available although the body was
    // dropped.
    ASSERT_TRUE(exchange.response) << c.path;
    // At the limit exactly, the body is kept.
    request.maxResponseBytes = 5000;
    exchange = session->send(request);
    ASSERT_FALSE(exchange.error) << c.path << ": " << exchange.error->description;
    EXPECT_EQ(exchange.body->size(), 5000u);
  }
}

TEST_F(CurlHTTPClientTest, HugeResponseHeadersEndTheExchange) {
  server.on("GET", "/headers", [](const httplib::Request&, httplib::Response& response) {
    // Four headers of 80 KiB make 320 KiB, while the body is just two bytes: the headers need a
    // bound of their own, as maxResponseBytes is not set here.
    for (int i = 0; i < 4; ++i) response.set_header("X-Big-" + std::to_string(i), std::string(80 * 1024, 'h'));
    response.set_content("ok", "text/plain");
  });
  QVHTTPExchange exchange = session->send(requestFor(server.url("/headers")));
  ASSERT_TRUE(exchange.error);
  // The code libcurl gives when a receiving callback declines the data handed to it.
  EXPECT_EQ(exchange.error->code, kWriteError);
  EXPECT_FALSE(exchange.body);
}

TEST_F(CurlHTTPClientTest, MethodsAndHeadersThatCannotBeSentAsGivenAreRefusedBeforeSending) {
  std::vector<QVHTTPRequest> requests;
  // Written out unchecked, this method would give "GET / HTTP/1.1", a line break and then "X: /hit
  // HTTP/1.1": a request for another path, with the real one hidden in a header.
  requests.push_back(requestFor(server.url("/hit"), "GET / HTTP/1.1\r\nX:"));
  requests.push_back(requestFor(server.url("/hit"), ""));
  QVHTTPRequest injected = requestFor(server.url("/hit"));
  // The line break would end X-Ok and make the rest of the value a second header.
  injected.headers = {{"X-Ok", "fine\r\nX-Injected: 1"}};
  requests.push_back(injected);
  QVHTTPRequest badName = requestFor(server.url("/hit"));
  // A space is not allowed in a header name.
  badName.headers = {{"Bad Name", "v"}};
  requests.push_back(badName);
  for (const auto& request : requests) {
    QVHTTPExchange exchange = session->send(request);
    ASSERT_TRUE(exchange.error);
    EXPECT_EQ(exchange.error->code, kBadArgument);
  }
  // 19 characters: 17 up to the last slash, then the NUL and the x. A library that takes C strings
  // would stop at the NUL and request a different address.
  QVHTTPExchange nul = session->send(requestFor(std::string("http://127.0.0.1/\0x", 19)));
  ASSERT_TRUE(nul.error);
  // A count of 0 shows that the refusals came before anything was sent to the server, not from the
  // server's own answer.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(CurlHTTPClientTest, OnlyHttpAndHttpsAreSpokenEvenThroughRedirects) {
  const std::string port = std::to_string(server.port());
  // Most of these point at the test server's live port, so a protocol that was spoken would reach
  // a listening socket; the file URL would yield a body.
  for (const std::string& url : std::vector<std::string>{"file:///etc/hostname", "gopher://127.0.0.1:" + port + "/", "dict://127.0.0.1:" + port + "/",
                                "telnet://127.0.0.1:" + port, "ftp://127.0.0.1:" + port + "/", "smtp://127.0.0.1:" + port}) {
    QVHTTPExchange exchange = session->send(requestFor(url));
    ASSERT_TRUE(exchange.error) << url;
    EXPECT_EQ(exchange.error->code, kUnsupportedProtocol) << url;
    EXPECT_FALSE(exchange.body) << url;
  }
  server.on("GET", "/to-file", [](const httplib::Request&, httplib::Response& response) {
    // The first request is plain HTTP and allowed. The rule has to hold again for the address that
    // the server names in its answer.
    response.set_redirect("file:///etc/hostname");
  });
  QVHTTPExchange redirected = session->send(requestFor(server.url("/to-file")));
  ASSERT_TRUE(redirected.error);
  EXPECT_EQ(redirected.error->code, kUnsupportedProtocol);
  EXPECT_FALSE(redirected.body);
  // The one request is the one for /to-file; the URLs in the loop added none.
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(CurlHTTPClientTest, RedirectsAreFollowedWithinTheLimit) {
  server.on("POST", "/old", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/new"); });
  server.on("POST", "/new", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("moved here: " + request.body, "text/plain");
  });
  // Redirects to itself, so that nothing but the limit can end it.
  server.on("GET", "/loop", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/loop"); });

  QVHTTPExchange exchange = session->send(requestFor(server.url("/old"), "POST", std::string("a=1")));
  ASSERT_FALSE(exchange.error) << exchange.error->description;
  EXPECT_EQ(exchange.response->statusCode, 200);
  // After a redirect the response carries the address that answered, not the one first asked for.
  EXPECT_EQ(exchange.response->url, server.url("/new"));
  EXPECT_EQ(*exchange.body, "moved here: a=1");
  auto received = server.requests();
  ASSERT_EQ(received.size(), 2u);
  // A 302 to a POST repeats the POST with its body: the server that answers is the one that
  // gets what the request carried.
  EXPECT_EQ(received[1].method, "POST");
  EXPECT_EQ(received[1].body, "a=1");

  exchange = session->send(requestFor(server.url("/loop")));
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, kTooManyRedirects);

  QVCurlHTTPClient::Options noRedirects;
  // With 0 the redirect is not followed and is not an error either: the caller gets the 302 as an
  // ordinary answer and can read its Location. In the loop above, by contrast, running past the
  // limit is an error.
  noRedirects.maxRedirects = 0;
  // The client is a temporary that is gone after this statement, so a session must hold what it
  // needs from the options itself.
  auto strict = QVCurlHTTPClient(noRedirects).makeSession();
  exchange = strict->send(requestFor(server.url("/old"), "POST", std::string("a=1")));
  ASSERT_FALSE(exchange.error);
  EXPECT_EQ(exchange.response->statusCode, 302);
  EXPECT_EQ(headerOf(*exchange.response, "Location"), "/new");
}

TEST_F(CurlHTTPClientTest, ProxyVariablesOfTheEnvironmentAreIgnoredAndTheProxyOptionIsUsed) {
  TestHTTPServer proxy;
  proxy.onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("proxied", "text/plain"); });
  // Nothing listens there, so a request that took its proxy from the environment would fail to
  // connect instead of quietly succeeding.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(qvtest::refusingLoopbackPort());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, deadProxy.c_str(), 1);
  ::setenv("no_proxy", "", 1);
  // Made after the variables are set, so they are in place for everything this session does.
  auto fresh = client.makeSession();
  QVHTTPExchange direct = fresh->send(requestFor(server.url("/hit")));
  ASSERT_FALSE(direct.error) << direct.error->description;
  EXPECT_EQ(*direct.body, "ok");

  QVCurlHTTPClient::Options viaProxy;
  viaProxy.proxy = proxy.url("");
  auto proxied = QVCurlHTTPClient(viaProxy).makeSession();
  QVHTTPExchange exchange = proxied->send(requestFor(server.url("/hit")));
  ASSERT_FALSE(exchange.error) << exchange.error->description;
  EXPECT_EQ(*exchange.body, "proxied");
  // The proxy answers by itself and passes nothing on. The server's single request is therefore
  // the direct one from before.
  EXPECT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(server.requestCount(), 1u);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    ::unsetenv(name);
  proxied.reset();
}

TEST_F(CurlHTTPClientTest, SendOnCurrentThreadKeepsOneSessionPerThreadAndFollowsThePlatformsClient) {
  QVPlatform::setHTTPClient(nullptr);  // the default libcurl client
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(QVHTTPClient::sendOnCurrentThread(requestFor(server.url("/hit"))).error);
  // Three sends over one connection mean that the thread's session is kept between calls and not
  // made anew each time.
  EXPECT_EQ(server.connectionCount(), 1u);
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(QVHTTPClient::sendOnCurrentThread(requestFor(server.url("/hit"))).error);
  });
  other.join();
  // The second thread opened a connection of its own, so sessions are not shared between threads.
  EXPECT_EQ(server.connectionCount(), 2u);

  // A host's transport replaces the default; the thread's next request uses it.
  struct Counting : QVHTTPClient {
    struct Session : QVHTTPSession {
      // Holds a reference to the counter inside the client, so the client must outlive its
      // sessions.
      explicit Session(std::atomic<int>& n) : sends(n) {}
      QVHTTPExchange send(const QVHTTPRequest& request) override {
        ++sends;
        QVHTTPExchange exchange;
        exchange.sent = request;
        // A status the test server is not set up to give, so the answer can be told apart as the
        // host's.
        exchange.response = QVHTTPResponse{request.url, 299, {}};
        exchange.body = "from the host";
        return exchange;
      }
      std::atomic<int>& sends;
    };
    std::unique_ptr<QVHTTPSession> makeSession() override {
      ++sessions;
      return std::make_unique<Session>(sends);
    }
    std::atomic<int> sessions{0}, sends{0};
  };
  auto host = std::make_shared<Counting>();
  QVPlatform::setHTTPClient(host);
  QVHTTPExchange exchange = QVHTTPClient::sendOnCurrentThread(requestFor(server.url("/hit")));
  exchange = QVHTTPClient::sendOnCurrentThread(requestFor(server.url("/hit")));
  EXPECT_EQ(*exchange.body, "from the host");
  // The thread's libcurl session gave way to one of the host's, and that one served both sends.
  EXPECT_EQ(host->sessions.load(), 1);
  EXPECT_EQ(host->sends.load(), 2);

  struct Broken : QVHTTPClient {
    // A client that cannot make a session must lead to an exchange with an error; the caller gets
    // no exception and no null to handle.
    std::unique_ptr<QVHTTPSession> makeSession() override { return nullptr; }
  };
  QVPlatform::setHTTPClient(std::make_shared<Broken>());
  exchange = QVHTTPClient::sendOnCurrentThread(requestFor(server.url("/hit")));
  EXPECT_TRUE(exchange.error);
  EXPECT_FALSE(exchange.body);
  QVPlatform::setHTTPClient(nullptr);
  exchange = QVHTTPClient::sendOnCurrentThread(requestFor(server.url("/hit")));
  EXPECT_FALSE(exchange.error);
  // One connection for this thread, one for the other, and now a third: the first session was
  // dropped when the platform's client changed, and its connection with it.
  EXPECT_EQ(server.connectionCount(), 3u);
}

// --- TLS ---

class CurlHTTPSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.onAny([](const httplib::Request& request, httplib::Response& response) {
      // Repeats the request's body, so that a test can see that it came through the encrypted
      // connection intact. A GET gives "secure " with the trailing space.
      response.set_content("secure " + request.body, "text/plain");
    });
  }
  // Runs after a failed assertion too, so a CA bundle set by one test cannot make the servers of
  // another trusted.
  void TearDown() override { QVPlatform::setCABundlePath(std::nullopt); }

  // Declared before the server, which is built from them.
  TestCertificates certificates;
  TestHTTPServer server{certificates};
};

TEST_F(CurlHTTPSTest, AServerOfAnUntrustedAuthorityIsRefused) {
  // No CA bundle is named, neither in the options nor for the process, so the test's own authority
  // is unknown to the client.
  auto session = QVCurlHTTPClient().makeSession();
  QVHTTPExchange exchange = session->send(requestFor(server.url("/hit"), "POST", std::string("a=1")));
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, kPeerFailedVerification);
  EXPECT_FALSE(exchange.body);
  EXPECT_FALSE(exchange.response);
  // Verification fails during the handshake, before the request is written, so the POST body has
  // not left the client.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(CurlHTTPSTest, TheClientsCABundleOptionTrustsTheServerAndConnectionsAreReused) {
  QVCurlHTTPClient::Options options;
  options.caBundlePath = certificates.caPath();
  auto session = QVCurlHTTPClient(options).makeSession();
  for (int i = 0; i < 3; ++i) {
    QVHTTPExchange exchange = session->send(requestFor(server.url("/hit"), "POST", std::string("a=1")));
    ASSERT_FALSE(exchange.error) << exchange.error->description;
    EXPECT_EQ(exchange.response->statusCode, 200);
    EXPECT_EQ(*exchange.body, "secure a=1");
  }
  // Checking the certificate does not stand in the way of reuse: three requests, one connection.
  EXPECT_EQ(server.connectionCount(), 1u);
  // "localhost" is in the certificate as well.
  QVHTTPExchange byName =
      session->send(requestFor("https://localhost:" + std::to_string(server.port()) + "/hit", "POST", std::string("n")));
  ASSERT_FALSE(byName.error) << byName.error->description;
  EXPECT_EQ(*byName.body, "secure n");
}

TEST_F(CurlHTTPSTest, TheProcessWideCABundleIsReadAtEveryRequestOfTheDefaultClient) {
  // Made before the path is set. That the first request succeeds shows that the path is looked up
  // when sending, not when the session is made.
  auto session = QVCurlHTTPClient().makeSession();
  QVPlatform::setCABundlePath(certificates.caPath());
  EXPECT_EQ(QVPlatform::caBundlePath(), certificates.caPath());
  QVHTTPExchange trusted = session->send(requestFor(server.url("/hit")));
  ASSERT_FALSE(trusted.error) << trusted.error->description;
  EXPECT_EQ(*trusted.body, "secure ");

  QVPlatform::setCABundlePath(std::nullopt);
  // The same session still has an open connection from the request before. It must not be used
  // again, because it was accepted under a CA bundle that no longer applies.
  QVHTTPExchange refused = session->send(requestFor(server.url("/hit")));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, kPeerFailedVerification);

  QVPlatform::setCABundlePath(certificates.directory() + "/missing.pem");
  QVHTTPExchange missing = session->send(requestFor(server.url("/hit")));
  ASSERT_TRUE(missing.error);
  // A path that leads nowhere is an error of its own, without falling back to the system's
  // authorities.
  EXPECT_EQ(missing.error->code, kCACertBadFile);
}

TEST_F(CurlHTTPSTest, ACertificateForAnotherHostIsRefusedEvenFromATrustedAuthority) {
  // The certificate names other.example, while the request goes to the address in the server's
  // URL.
  TestCertificates other({"other.example"});
  TestHTTPServer wrongName(other);
  wrongName.onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("x", "text/plain"); });
  QVCurlHTTPClient::Options options;
  // The authority is trusted here, so the host name is the one thing left that can fail, although
  // the code is the same as for an unknown authority.
  options.caBundlePath = other.caPath();
  auto session = QVCurlHTTPClient(options).makeSession();
  QVHTTPExchange exchange = session->send(requestFor(wrongName.url("/hit")));
  ASSERT_TRUE(exchange.error);
  EXPECT_EQ(exchange.error->code, kPeerFailedVerification);
  EXPECT_EQ(wrongName.requestCount(), 0u);
}

TEST_F(CurlHTTPSTest, TLSSecretsAreNeverWrittenToTheEnvironmentsKeyLogFile) {
  // Set before libcurl's first use in this process, which is when libcurl reads it.
  const std::string keyLog = certificates.directory() + "/keys.log";
  ::setenv("SSLKEYLOGFILE", keyLog.c_str(), 1);
  QVCurlHTTPClient::Options options;
  options.caBundlePath = certificates.caPath();
  auto session = QVCurlHTTPClient(options).makeSession();
  QVHTTPExchange exchange = session->send(requestFor(server.url("/hit")));
  ::unsetenv("SSLKEYLOGFILE");
  // The exchange has to succeed for the check to mean anything: without a completed handshake
  // there would be no session keys to write.
  ASSERT_FALSE(exchange.error) << exchange.error->description;
  std::error_code ignored;
  // A missing file counts as size 0, so the test passes whether the file was not created or was
  // created and left empty.
  EXPECT_EQ(std::filesystem::exists(keyLog) ? std::filesystem::file_size(keyLog, ignored) : 0u, 0u);
}

}  // namespace
