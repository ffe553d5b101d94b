/*
 * Answers each request with what the current handler returns, optionally late or in pieces, and
 * counts the answers so that a test can wait for them. Server threads run serve() while the test's
 * thread swaps the handler or waits. One mutex guards the handler, the count and the stop flag,
 * and one condition variable announces both a new answer and the stop.
 */
#include "LoopbackServer.h"

#include <algorithm>
#include <memory>

namespace qvtest {

namespace {
// An idle kept-alive connection is closed after a second: stopping the server waits for it.
TestHTTPServer::Options serverOptions() {
  TestHTTPServer::Options options;
  options.keepAliveTimeoutSeconds = 1;
  return options;
}
}  // namespace

LoopbackServer::LoopbackServer() : handler_([](const httplib::Request&) { return Answer{}; }), server_(serverOptions()) {
  server_.onAny([this](const httplib::Request& request, httplib::Response& response) { serve(request, response); });
}

LoopbackServer::~LoopbackServer() {
  {
    // The flag has to be set and announced before stop(): a serve() that is waiting out its delay
    // then wakes at once instead of holding up the shutdown.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
}

void LoopbackServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void LoopbackServer::answerAlways(Answer answer) {
  setHandler([answer](const httplib::Request&) { return answer; });
}

void LoopbackServer::serve(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that the handler runs without the lock; a replacement set meanwhile applies to
    // later requests.
    handler = handler_;
  }
  Answer answer = handler(request);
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
          // offset counts the body bytes already sent: a 10-byte body in chunks of 4 goes out as
          // 4, 4 and 2 bytes, and the fourth call ends it.
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, interval, [&] { return stopping_; })) return false;
          }
          return sink.write(body->data() + offset, std::min(chunk, body->size() - offset));
        });
  } else if (!answer.noBody) {
    response.set_content(answer.body, answer.contentType.c_str());
  }
  {
    std::lock_guard lock(mutex_);
    ++answered_;
  }
  changed_.notify_all();
}

std::size_t LoopbackServer::count() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

bool LoopbackServer::waitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return answered_ >= n; });
}

int LoopbackServer::refusingPort() { return refusingLoopbackPort(); }

}  // namespace qvtest
