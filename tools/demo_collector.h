#pragma once
// The demo's embedded collector: a real HTTP server and a real HTTPS server on 127.0.0.1
// (cpp-httplib, ports chosen by the system), with TCP_NODELAY and unlimited keep-alive so that
// the core's reused connections are answered at loopback speed.
//
//   /hit?run=<token>&id=<hit id>       GET or POST: a hit; counted by id, answered 200
//   /mobile/<site>/<file>/<name>.json  GET: the configuration CDN; answers 304 when the request's
//                                      If-Modified-Since is not older than the published copy
//
// Every hit carries a unique id, so the collector counts deliveries and duplicates. Hits of
// other runs (another token: a Library directory reused from an earlier demo) are counted apart.
// The sockets are bound at start(); serve() starts answering, so that the crash test can keep a
// collector "down" (nothing answers) at a port the app already knows.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qvtool {

class DemoCollector {
 public:
  // A line about a request (for the session part of the demo), called on a server thread.
  using Reporter = std::function<void(const std::string& line)>;

  struct Configuration {
    std::string path;            // "/mobile/1234/1/privacy.json"
    std::string body;            // the published copy
    std::int64_t published = 0;  // seconds since 1970 (Last-Modified)
  };

  DemoCollector(std::string runToken, Reporter reporter);
  ~DemoCollector();
  DemoCollector(const DemoCollector&) = delete;
  DemoCollector& operator=(const DemoCollector&) = delete;

  // Binds both servers; the TLS one uses the certificate and key files. False with `*error`.
  bool start(const std::string& certificatePath, const std::string& keyPath, std::string* error);
  // Starts answering. Idempotent.
  void serve();
  void stop();

  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  // The hit URL of this run, without the id: "http://127.0.0.1:<port>/hit?run=<token>&id=".
  std::string hitURL(bool tls) const;

  void publish(Configuration configuration);
  // Lines for hits whose id starts with one of these prefixes are not reported (the load).
  void setQuietPrefix(std::string prefix);

  std::uint64_t uniqueHits() const { return unique_.load(std::memory_order_relaxed); }
  std::uint64_t duplicates() const { return duplicates_.load(std::memory_order_relaxed); }
  std::uint64_t foreignHits() const { return foreign_.load(std::memory_order_relaxed); }
  std::uint64_t configurationRequests() const { return configurationRequests_.load(std::memory_order_relaxed); }
  // How many times the hit `id` of this run arrived.
  std::uint32_t deliveries(const std::string& id) const;

 private:
  void install(httplib::Server& server, bool tls);

  const std::string runToken_;
  const Reporter reporter_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<httplib::Server> https_;
  std::thread httpThread_;
  std::thread httpsThread_;
  int httpPort_ = -1;
  int httpsPort_ = -1;
  bool serving_ = false;

  mutable std::mutex mutex_;
  std::map<std::string, std::uint32_t> deliveries_;
  std::vector<Configuration> configurations_;
  std::string quietPrefix_;
  std::atomic<std::uint64_t> unique_{0};
  std::atomic<std::uint64_t> duplicates_{0};
  std::atomic<std::uint64_t> foreign_{0};
  std::atomic<std::uint64_t> configurationRequests_{0};
};

// "Thu, 01 Jan 1970 00:00:00 GMT" -> 0; std::nullopt for anything else.
std::optional<std::int64_t> parseHTTPDate(const std::string& text);
std::string formatHTTPDate(std::int64_t seconds);

}  // namespace qvtool
