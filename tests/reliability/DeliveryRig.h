#pragma once
// The set-up of the reliability tests that deliver hits through the real network manager: a
// temporary Library directory, settings in memory, a settable clock, a scripted network (reachable over Wi-Fi
// unless told otherwise) that the test flips from any thread, no Bluetooth and no consent
// module. Make it before the first use of the network manager (every test is a process of its
// own), then post requests as a sibling module does.
//
// Also here: a recorder of the events a hit ends with, keyed by the hit's own tag, and small
// misbehaving servers on raw sockets (one that accepts and never answers, one that cuts its
// body off, one whose body never ends).
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/platform/QVBluetooth.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/testing/QVMemorySettingsStore.h>
#include <qvcore/testing/QVScriptedReachability.h>
#include <qvcore/testing/QVSettableClock.h>

#include "support/FakeBluetooth.h"
#include "support/TempLibrary.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvrel {

using namespace std::chrono_literals;

struct DeliveryRig {
  explicit DeliveryRig(QVNetworkStatus status = QVReachableViaWiFi)
      : network(std::make_shared<QVScriptedReachabilityFactory>(status)),
        clock(std::make_shared<QVSettableClock>(1700000000.0)) {
    QVPlatform::setSettings(std::make_shared<QVMemorySettingsStore>());
    QVPlatform::setClock(clock);
    QVPlatform::setReachabilityFactory(network);
    QVPlatform::setBluetooth(std::make_shared<qvtest::FakeBluetooth>(QVBluetoothAuthorizationDenied));
    QVPlatform::setHTTPClient(nullptr);
  }
  ~DeliveryRig() { QVPlatform::setCABundlePath(std::nullopt); }

  QVNetworkManager* manager() { return QVNetworkManager::sharedInstance(); }

  qvtest::TempLibrary library;
  std::shared_ptr<QVScriptedReachabilityFactory> network;
  // Operation ages and the clock of the settings follow it; it moves only when a test moves it.
  std::shared_ptr<QVSettableClock> clock;
};

inline void post(std::string_view name, std::optional<QVValue> userInfo = std::nullopt) {
  QVNotificationCenter::defaultCenter()->post(QVNotification{std::string(name), nullptr, std::move(userInfo)});
}

// A hit for `url` whose record carries `tag` under "tag", so that its outcome can be told apart.
inline QVValue hit(const std::string& url, const std::string& tag, std::optional<std::string> post = std::nullopt) {
  QVValue record = QVValue::object({{std::string(kQVUserInfo_URLKey), url}, {"tag", tag}});
  if (post) record[std::string(kQVUserInfo_POSTData)] = *post;
  return record;
}

// A configuration download's record (it goes to the consent queue).
inline QVValue download(const std::string& url, const std::string& tag) {
  QVValue record = hit(url, tag);
  record[std::string(kQVUserInfo_ResponseKey)] = "configuration";
  return record;
}

// Records, per tag, the outcome events of hits: sent, error (with the record) and response.
class Outcomes {
 public:
  struct Outcome {
    int sent = 0;
    int errors = 0;
    int responses = 0;
    std::optional<QVValue> lastError;     // the error event's user info
    std::optional<QVValue> lastResponse;  // the response event's user info
  };

  explicit Outcomes(std::vector<std::string> responseNames = {std::string(kQVNotification_HTTPResponse)})
      : observation_([this](const QVNotification& n) { record(n); }) {
    auto center = QVNotificationCenter::defaultCenter();
    center->addObserver(observation_, std::string(kQVNotification_HTTPRequestSent));
    center->addObserver(observation_, std::string(kQVNotification_HTTPRequestError));
    for (const auto& name : responseNames) {
      responseNames_.push_back(name);
      center->addObserver(observation_, name);
    }
  }
  ~Outcomes() { observation_.close(); }

  Outcome of(const std::string& tag) const {
    std::lock_guard lock(mutex_);
    auto it = byTag_.find(tag);
    return it == byTag_.end() ? Outcome{} : it->second;
  }
  std::map<std::string, Outcome> all() const {
    std::lock_guard lock(mutex_);
    return byTag_;
  }
  // Waits until `done` holds for the outcomes (checked at every event), or `timeout` passes.
  bool waitUntil(const std::function<bool(const std::map<std::string, Outcome>&)>& done,
                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(byTag_); });
  }
  // Waits until the hit tagged `tag` has ended (an error or a response).
  bool waitForEnd(const std::string& tag, std::chrono::milliseconds timeout = 30s) const {
    return waitUntil(
        [&](const auto& all) {
          auto it = all.find(tag);
          return it != all.end() && it->second.errors + it->second.responses > 0;
        },
        timeout);
  }
  std::size_t untagged() const {
    std::lock_guard lock(mutex_);
    return untagged_;
  }

 private:
  void record(const QVNotification& n) {
    const QVValue* record = nullptr;
    if (n.name == kQVNotification_HTTPRequestSent) {
      record = n.userInfoValue(kQVUserInfo_ContentKey);
    } else if (n.userInfo && n.userInfo->is_object()) {
      record = &*n.userInfo;
    }
    std::lock_guard lock(mutex_);
    if (record == nullptr || !record->is_object() || !record->contains("tag") || !(*record)["tag"].is_string()) {
      ++untagged_;
    } else {
      Outcome& o = byTag_[(*record)["tag"].get<std::string>()];
      if (n.name == kQVNotification_HTTPRequestSent) {
        ++o.sent;
      } else if (n.name == kQVNotification_HTTPRequestError) {
        ++o.errors;
        o.lastError = n.userInfo;
      } else {
        ++o.responses;
        o.lastResponse = n.userInfo;
      }
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Outcome> byTag_;
  std::size_t untagged_ = 0;
  std::vector<std::string> responseNames_;
  QVObservation observation_;
};

// The libcurl code of an error event's transport error, or -1.
inline long transportCode(const std::optional<QVValue>& errorInfo) {
  if (!errorInfo || !errorInfo->is_object()) return -1;
  auto it = errorInfo->find(std::string(kQVUserInfo_ErrorKey));
  if (it == errorInfo->end() || !it->is_object() || !it->contains("code") || !(*it)["code"].is_number()) return -1;
  return (*it)["code"].get<long>();
}

// A server on a raw socket that runs `serve` for every connection it accepts, each on a thread
// of its own, until it is destroyed (which shuts the connections down and joins the threads).
class RawServer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Serve serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_.load(); }

  // Reads the request head (up to the blank line), or gives up when the peer goes.
  static bool readHead(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      accepted_.fetch_add(1);
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { serve_(fd, stopping_); });
    }
  }

  Serve serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

// Peak resident memory of the process so far, in bytes.
inline long peakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

// Pumps the main queue (reachability changes arrive through it) until `done` or `timeout`.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QVMainQueue::main().dispatchFor(5);
  }
  return true;
}

}  // namespace qvrel
