#pragma once
// A real HTTP or HTTPS server on 127.0.0.1 inside the test process (cpp-httplib), for tests
// and benchmarks that talk to a server.
//
// - It listens on a free port (port 0) from construction to destruction (or stop()); url()
//   names it.
// - TCP_NODELAY is on and keep-alive unlimited, so a client that reuses its connection gets
//   answers at loopback speed (cpp-httplib's defaults, Nagle and 5 requests per connection,
//   cost tens of milliseconds per request). An idle connection is closed after
//   Options::keepAliveTimeoutSeconds.
// - Handlers are set per test, also while the server runs: on(method, path, handler) for one
//   exact path (query not included), onAny(handler) for everything else. Without a handler the
//   answer is 404 with the body "no handler". A handler runs on one of the server's threads.
// - Every request that reaches a handler is recorded first (method, path, headers in sorted
//   order, body, client port), so a test sees it as soon as its client has the answer.
//   connectionCount() counts the distinct client connections those requests came on.
//   Set Options::record = false for benchmarks.
//
//   qvtest::TestHTTPServer server;
//   server.on("POST", "/hit", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("ok", "text/plain");
//   });
//   ... send to server.url("/hit") ...
//   EXPECT_EQ(server.requests().at(0).body, "a=1");
//
// Destroy clients (their sessions) before the server: stopping waits for the server's threads,
// and one that serves an open idle connection ends only when it closes or times out.
#include "support/TestCertificates.h"

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

class TestHTTPServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Options {
    // Seconds an idle kept-alive connection stays open.
    int keepAliveTimeoutSeconds = 2;
    // Worker threads, one per connection being served; 0: cpp-httplib's default.
    std::size_t threads = 0;
    // Keep a record of every request (off for benchmarks).
    bool record = true;
    // The loopback address to listen on (127.0.0.2 is another host to a client).
    std::string address = "127.0.0.1";
  };

  struct Request {
    std::string method;
    std::string path;
    std::string query;  // the raw text after '?', empty when none
    // Header names and values as received, sorted by name without regard to case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remotePort = 0;

    bool hasHeader(const std::string& name) const;
    // The first value of `name` (any case), absent when the request has none.
    std::optional<std::string> header(const std::string& name) const;
  };

  // Plain HTTP.
  TestHTTPServer();
  explicit TestHTTPServer(Options options);
  // HTTPS with the server certificate of `certificates`.
  explicit TestHTTPServer(const TestCertificates& certificates);
  TestHTTPServer(const TestCertificates& certificates, Options options);
  ~TestHTTPServer();
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  // Sets (or replaces) the handler of `method` on `path`. Methods: GET (HEAD too), POST, PUT,
  // PATCH, DELETE, OPTIONS.
  TestHTTPServer& on(const std::string& method, const std::string& path, Handler handler);
  // The handler of every request that no on() handler takes.
  TestHTTPServer& onAny(Handler handler);

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://<address>:<port><path>" (https for a TLS server).
  std::string url(const std::string& path = "/") const;

  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  std::size_t connectionCount() const;
  void clearRecords();

  // Stops listening and waits for the server's threads. Called by the destructor.
  void stop();

  // The cpp-httplib server itself, for settings this class does not cover.
  httplib::Server& raw() { return *server_; }

 private:
  void start();
  void dispatch(const httplib::Request& request, httplib::Response& response);

  const Options options_;
  const bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Handler>> handlers_;
  std::shared_ptr<Handler> fallback_;
  std::vector<Request> requests_;
  std::vector<int> connections_;
};

// A free port on 127.0.0.1 that nobody listens on: bound once, never listened to, then closed,
// so connections to it are refused.
int refusingLoopbackPort();

}  // namespace qvtest
