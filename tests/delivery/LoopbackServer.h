#pragma once
// The delivery tests' view of the shared loopback server (support/TestHTTPServer: cpp-httplib on
// 127.0.0.1, port 0, TCP_NODELAY, unlimited keep-alive). Every request gets the Answer that the
// test sets (200 "ok" by default), possibly late or trickled; the test can wait until a number
// of requests has been answered. An answer that waits gives up when the server goes, so a
// stalled answer never outlives the test.
#include "support/TestHTTPServer.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

class LoopbackServer {
 public:
  using Received = TestHTTPServer::Request;
  struct Answer {
    int status = 200;
    std::string body = "ok";
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Sends no body at all (Content-Length: 0), as a 204 or 304 does.
    bool noBody = false;
    // Waits this long (or until the server goes) before answering.
    std::chrono::milliseconds delay{0};
    // Sends the body in chunks of this many bytes, one every trickleInterval (0: all at once).
    std::size_t trickleChunk = 0;
    std::chrono::milliseconds trickleInterval{0};
  };
  using Handler = std::function<Answer(const httplib::Request&)>;

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return server_.port(); }
  std::string url(const std::string& path = "/hit") const { return server_.url(path); }
  void setHandler(Handler handler);
  void answerAlways(Answer answer);

  // The requests answered so far, in order.
  std::vector<Received> received() const { return server_.requests(); }
  std::size_t count() const;
  // Waits until `n` requests have been answered; false after the time-out.
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // A port on 127.0.0.1 where nothing listens (connections are refused).
  static int refusingPort();

 private:
  void serve(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t answered_ = 0;
  Handler handler_;
  TestHTTPServer server_;  // last: it goes first, while the members above still exist
};

}  // namespace qvtest
