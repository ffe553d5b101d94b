/*
 * Runs a cpp-httplib server on its own thread and does the routing itself. The public constructors
 * end in start(), which registers one catch-all handler per method, binds a port, starts the
 * thread and waits until the accept loop runs. From then on requests arrive in dispatch() on the
 * server's worker threads, where they are recorded and matched to a test's handler. Handlers and
 * records are shared between those threads and the test, so they are touched under mutex_. stop()
 * ends the loop and joins the thread before any member is destroyed.
 */
#include "support/TestHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qvtest {
namespace {

// The size check comes first because std::equal reads as many characters from `b` as `a` has. The
// casts matter since tolower is undefined for negative char values.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Entries cpp-httplib adds to a request's headers by itself; no client sent them.
bool isServerAdded(const std::string& name) {
  return sameName(name, "REMOTE_ADDR") || sameName(name, "REMOTE_PORT") || sameName(name, "LOCAL_ADDR") ||
         sameName(name, "LOCAL_PORT");
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool TestHTTPServer::Request::hasHeader(const std::string& name) const { return header(name).has_value(); }

std::optional<std::string> TestHTTPServer::Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (sameName(key, name)) return value;
  return std::nullopt;
}

TestHTTPServer::TestHTTPServer() : TestHTTPServer(Options{}) {}

TestHTTPServer::TestHTTPServer(const TestCertificates& certificates) : TestHTTPServer(certificates, Options{}) {}

TestHTTPServer::TestHTTPServer(Options options)
    : options_(options), tls_(false), server_(std::make_unique<httplib::Server>()) {
  // Called from the constructor body, when the members that the server's threads use are already
  // built.
  start();
}

TestHTTPServer::TestHTTPServer(const TestCertificates& certificates, Options options)
    : options_(options),
      tls_(true),
      server_(std::make_unique<httplib::SSLServer>(certificates.certificatePath().c_str(),
                                                   certificates.keyPath().c_str())) {
  start();
}

TestHTTPServer::~TestHTTPServer() { stop(); }

void TestHTTPServer::start() {
  // An SSLServer is invalid when its certificate or key could not be loaded; stopping here gives a
  // clear message instead of failed handshakes later.
  if (!server_->is_valid()) {
    std::fprintf(stderr, "TestHTTPServer: the server could not be set up (certificate or key?)\n");
    std::abort();
  }
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  server_->set_keep_alive_timeout(options_.keepAliveTimeoutSeconds);
  if (options_.threads > 0) {
    const std::size_t threads = options_.threads;
    // The server owns the returned queue and deletes it. The count is captured by value, so the
    // factory does not depend on this object.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
  // The patterns below match any path, so cpp-httplib never chooses between handlers. That is left
  // to dispatch(), which lets on() change handlers while the server runs.
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { dispatch(request, response); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);

  // The system picks a free port, and the call returns it, or a negative number on failure.
  port_ = server_->bind_to_any_port(options_.address);
  if (port_ <= 0) {
    std::fprintf(stderr, "TestHTTPServer: could not bind %s\n", options_.address.c_str());
    std::abort();
  }
  // The socket listens from here on: connections wait in the backlog until the thread accepts.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored by cpp-httplib until the accepting loop runs: wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "TestHTTPServer: the server did not start\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void TestHTTPServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop(): the thread is
  // no longer joinable once joined.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string TestHTTPServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://" + options_.address + ":" + std::to_string(port_) + path;
}

TestHTTPServer& TestHTTPServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // The method is stored in upper case, so "post" and "POST" set the same entry. Replacing an
  // entry does not disturb a request that is running the old handler, because dispatch() holds its
  // own shared_ptr.
  handlers_[{upper(method), path}] = std::make_shared<Handler>(std::move(handler));
  return *this;
}

TestHTTPServer& TestHTTPServer::onAny(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::make_shared<Handler>(std::move(handler));
  return *this;
}

void TestHTTPServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    if (options_.record) {
      Request record;
      record.method = request.method;
      record.path = request.path;
      const auto question = request.target.find('?');
      // Cuts at the first question mark and leaves the rest undecoded: "/hit?a=1&b=%20" gives
      // "a=1&b=%20".
      if (question != std::string::npos) record.query = request.target.substr(question + 1);
      for (const auto& [name, value] : request.headers)
        if (!isServerAdded(name)) record.headers.emplace_back(name, value);
      record.body = request.body;
      record.remotePort = request.remote_port;
      requests_.push_back(std::move(record));
      // A connection is recognised by its client port, so several requests over one kept-alive
      // connection add a single entry.
      if (std::find(connections_.begin(), connections_.end(), request.remote_port) == connections_.end())
        connections_.push_back(request.remote_port);
    }
    // HEAD is served by the GET handler, as cpp-httplib routes it.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    auto it = handlers_.find({method, request.path});
    // Only the lookup happens under the lock. The handler runs after it is released, so handlers
    // can run in parallel and may call on() or requests() without a deadlock.
    handler = it != handlers_.end() ? it->second : fallback_;
  }
  // Reached when neither on() nor onAny() covers the request, which has been recorded by now if
  // recording is on.
  if (!handler) {
    response.status = 404;
    response.set_content("no handler", "text/plain");
    return;
  }
  (*handler)(request, response);
}

std::vector<TestHTTPServer::Request> TestHTTPServer::requests() const {
  // Returns a copy, so the test can read it while further requests come in.
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestHTTPServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t TestHTTPServer::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void TestHTTPServer::clearRecords() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  // Connections are forgotten too: one that is still open counts again with its next request.
  connections_.clear();
}

int refusingLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname() then reads the chosen port, which must happen
  // before the socket is closed.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace qvtest
