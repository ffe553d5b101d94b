/*
 * Serves hits and configuration downloads from two loopback servers, one plain and one TLS, which
 * share the same handlers, counters and stored configurations. start() creates and binds both,
 * serve() gives each a listening thread, and stop() ends them and joins those threads; hitURL()
 * needs the ports that start() obtained. Handlers run on the servers' threads, so the delivery
 * map, the configurations and the quiet prefix are used under mutex_, while the totals are
 * atomics. Lines about requests go to the reporter after that mutex is released.
 */
#include "demo_collector.h"

#include <httplib.h>
#include <qvcore/core/QVValue.h>

#include <chrono>
#include <ctime>
#include <limits>

#include "cli.h"

namespace qvtool {
namespace {

// Each new id of this run stays as a key in deliveries_, so its length is bounded; a longer one is
// answered 400 and not counted.
constexpr std::size_t kMaxHitIdLength = 64;
constexpr std::size_t kMaxBodyBytes = 1u << 20;

// Polls because the listening thread reports running only some time after it is created; the
// five-second limit keeps a server that never comes up from blocking the caller.
bool waitUntilRunning(httplib::Server& server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void configure(httplib::Server& server) {
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_payload_max_length(kMaxBodyBytes);
}

}  // namespace

// The whole text must match, so trailing characters give nullopt, and so does the empty string of
// a missing header. timegm() reads the fields as UTC whatever the local time zone: "Thu, 01 Jan
// 1970 00:01:00 GMT" gives 60.
std::optional<std::int64_t> parseHTTPDate(const std::string& text) {
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&parts));
}

std::string formatHTTPDate(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return buffer;
}

DemoCollector::DemoCollector(std::string runToken, Reporter reporter)
    : runToken_(std::move(runToken)), reporter_(std::move(reporter)) {}

DemoCollector::~DemoCollector() { stop(); }

bool DemoCollector::start(const std::string& certificatePath, const std::string& keyPath, std::string* error) {
  http_ = std::make_unique<httplib::Server>();
  https_ = std::make_unique<httplib::SSLServer>(certificatePath.c_str(), keyPath.c_str());
  if (!https_->is_valid()) {
    if (error != nullptr) *error = "the TLS server could not load its certificate";
    return false;
  }
  install(*http_, false);
  install(*https_, true);
  httpPort_ = http_->bind_to_any_port("127.0.0.1");
  httpsPort_ = https_->bind_to_any_port("127.0.0.1");
  if (httpPort_ <= 0 || httpsPort_ <= 0) {
    if (error != nullptr) *error = "cannot listen on 127.0.0.1";
    return false;
  }
  return true;
}

void DemoCollector::serve() {
  // http_ is null until start() has run, and a second call must not assign to threads that are
  // still joinable, which would terminate the program.
  if (serving_ || !http_) return;
  serving_ = true;
  httpThread_ = std::thread([this] { http_->listen_after_bind(); });
  httpsThread_ = std::thread([this] { https_->listen_after_bind(); });
  waitUntilRunning(*http_);
  waitUntilRunning(*https_);
}

void DemoCollector::stop() {
  if (!serving_) return;
  serving_ = false;
  http_->stop();
  https_->stop();
  if (httpThread_.joinable()) httpThread_.join();
  if (httpsThread_.joinable()) httpsThread_.join();
}

std::string DemoCollector::hitURL(bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? httpsPort_ : httpPort_) +
         "/hit?run=" + runToken_ + "&id=";
}

void DemoCollector::publish(Configuration configuration) {
  std::lock_guard lock(mutex_);
  // A path holds one configuration: publishing it again replaces the copy, so later requests get
  // the new body and date.
  for (Configuration& existing : configurations_) {
    if (existing.path == configuration.path) {
      existing = std::move(configuration);
      return;
    }
  }
  configurations_.push_back(std::move(configuration));
}

void DemoCollector::setQuietPrefix(std::string prefix) {
  std::lock_guard lock(mutex_);
  quietPrefix_ = std::move(prefix);
}

std::uint32_t DemoCollector::deliveries(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = deliveries_.find(id);
  return it == deliveries_.end() ? 0 : it->second;
}

void DemoCollector::install(httplib::Server& server, bool tls) {
  configure(server);
  auto hit = [this, tls](const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.get_param_value("id");
    if (id.empty() || id.size() > kMaxHitIdLength) {
      response.status = 400;
      response.set_content("a hit needs an id", "text/plain");
      return;
    }
    const bool ours = request.get_param_value("run") == runToken_;
    std::uint32_t count = 0;
    bool quiet = false;
    {
      std::lock_guard lock(mutex_);
      // Counting under the lock gives each delivery of an id its own number, so exactly one
      // request sees 1 and raises unique_; the next sees 2 and is a duplicate.
      if (ours) count = ++deliveries_[id];
      // rfind() from position 0 tests for a prefix only. An empty prefix would match every id, so
      // it means that nothing is quiet.
      quiet = !quietPrefix_.empty() && id.rfind(quietPrefix_, 0) == 0;
    }
    if (!ours) {
      foreign_.fetch_add(1, std::memory_order_relaxed);
    } else if (count == 1) {
      unique_.fetch_add(1, std::memory_order_relaxed);
    } else {
      duplicates_.fetch_add(1, std::memory_order_relaxed);
    }
    response.set_content(QVValue{{"received", id}}.dump(-1, ' ', false, QVValue::error_handler_t::replace),
                         "application/json");
    // The reporter runs without mutex_ because it may wait for a lock whose holder is calling
    // setQuietPrefix(), which needs mutex_.
    if (reporter_ && !quiet) {
      std::string line = request.method + (tls ? " https " : " ") + "/hit id=" + printable(id);
      if (!ours) line += " (of another run)";
      if (count > 1) line += " (delivered " + std::to_string(count) + " times)";
      if (!request.body.empty()) line += "  body: " + printableCut(request.body, 96);
      reporter_(line + "  -> 200");
    }
  };
  server.Get("/hit", hit);
  server.Post("/hit", hit);

  server.Get(R"(/mobile/.*)", [this, tls](const httplib::Request& request, httplib::Response& response) {
    configurationRequests_.fetch_add(1, std::memory_order_relaxed);
    // A copy, so the body stays valid after the lock is released even if publish() replaces the
    // stored one.
    std::optional<Configuration> found;
    {
      std::lock_guard lock(mutex_);
      for (const Configuration& configuration : configurations_)
        if (configuration.path == request.path) found = configuration;
    }
    const std::string since = request.get_header_value("If-Modified-Since");
    std::string line = std::string("GET") + (tls ? " https " : " ") + printable(request.path);
    if (!since.empty()) line += "  If-Modified-Since: " + printable(since);
    if (!found) {
      response.status = 404;
      response.set_content("no such configuration", "text/plain");
      if (reporter_) reporter_(line + "  -> 404");
      return;
    }
    const std::optional<std::int64_t> sinceSeconds = parseHTTPDate(since);
    // Equal dates count as unchanged: with a copy published at 1000, a request dated 1000 gets 304
    // and one dated 999 gets the body. No date, or one that does not parse, also gets the body.
    if (sinceSeconds && *sinceSeconds >= found->published) {
      response.status = 304;
      if (reporter_) reporter_(line + "  -> 304 Not Modified");
      return;
    }
    response.set_header("Last-Modified", formatHTTPDate(found->published));
    response.set_content(found->body, "application/json");
    if (reporter_) reporter_(line + "  -> 200, " + std::to_string(found->body.size()) + " bytes");
  });
}

}  // namespace qvtool
