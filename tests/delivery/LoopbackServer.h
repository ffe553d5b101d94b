#pragma once
// A real HTTP server on 127.0.0.1 for the delivery tests (cpp-httplib, port 0, TCP_NODELAY and
// unlimited keep-alive). It records every request that arrives and answers with the handler the
// test sets (200 "ok" by default). A handler may block on release(): the server's destructor
// releases it, so a stalled answer never outlives the test.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qvtest {

class LoopbackServer {
 public:
  struct Received {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    int remotePort = -1;  // the client's port: the same for requests on one kept-alive connection
    // The header's value, or empty when absent (names compared without regard to case).
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
  };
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
  using Handler = std::function<Answer(const Received&)>;

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/hit") const;
  void setHandler(Handler handler);
  void answerAlways(Answer answer);

  std::vector<Received> received() const;
  std::size_t count() const;
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // A port on 127.0.0.1 where nothing listens (connections are refused).
  static int refusingPort();

 private:
  void serve(const httplib::Request& request, httplib::Response& response);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<Received> received_;
};

}  // namespace qvtest
