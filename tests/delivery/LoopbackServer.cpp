#include "LoopbackServer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace qvtest {

std::string LoopbackServer::Received::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return std::string();
}

bool LoopbackServer::Received::hasHeader(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
  return false;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  handler_ = [](const Received&) { return Answer{}; };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  // An idle kept-alive connection is closed after a second: the server's stop() waits for it.
  server_->set_keep_alive_timeout(1);
  auto serve = [this](const httplib::Request& request, httplib::Response& response) { this->serve(request, response); };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Delete(".*", serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void LoopbackServer::answerAlways(Answer answer) {
  setHandler([answer](const Received&) { return answer; });
}

void LoopbackServer::serve(const httplib::Request& request, httplib::Response& response) {
  Received received;
  received.method = request.method;
  received.path = request.path;
  for (const auto& [key, value] : request.headers) received.headers.emplace(key, value);
  received.body = request.body;
  received.remotePort = request.remote_port;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  Answer answer = handler(received);
  if (answer.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, answer.delay, [&] { return stopping_; });
  }
  response.status = answer.status;
  for (const auto& [key, value] : answer.headers) response.set_header(key, value);
  if (answer.trickleChunk > 0) {
    auto body = std::make_shared<std::string>(answer.body);
    const std::size_t chunk = answer.trickleChunk;
    const auto interval = answer.trickleInterval;
    response.set_chunked_content_provider(
        answer.contentType.c_str(), [this, body, chunk, interval](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, interval, [&] { return stopping_; })) return false;
          }
          const std::size_t n = std::min(chunk, body->size() - offset);
          return sink.write(body->data() + offset, n);
        });
  } else if (!answer.noBody) {
    response.set_content(answer.body, answer.contentType.c_str());
  }
  {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(received));
  }
  changed_.notify_all();
}

std::vector<LoopbackServer::Received> LoopbackServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t LoopbackServer::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

bool LoopbackServer::waitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

int LoopbackServer::refusingPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(fd);  // bound, never listened: connections to it are refused
  return port;
}

}  // namespace qvtest
