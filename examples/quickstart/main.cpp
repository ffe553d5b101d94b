// A first program with QVCore: the tour of the README, which copies its snippets from here. It
// starts a small collector of its own on 127.0.0.1, starts the core, sends two hits that wait for
// the consent, gives the consent and prints the collector's answers. It exits with 1 when an
// answer does not come within 10 seconds.
// Usage: quickstart [Library directory]
#include <qvcore/app/QVCore.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/data/QVUser.h>
#include <qvcore/platform/QVClassLookup.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A collector that answers every request with {"received": <its body's length>}: HTTP/1.1 on
// 127.0.0.1, a port the system chooses, kept-alive connections served one at a time.
class Collector {
 public:
  Collector() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("collector");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Collector() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  // Waits up to 100 ms for `fd` to be readable, so that the thread sees stop_ in time.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
  void serve() {
    while (!stop_) {
      if (!readable(listener_)) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string buffer;
      while (!stop_) {
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          const std::size_t at = buffer.find("Content-Length: ");
          if (at != std::string::npos && at < end) length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
          if (buffer.size() >= end + 4 + length) {
            const std::string body = buffer.substr(end + 4, length);
            buffer.erase(0, end + 4 + length);
            {
              std::lock_guard lock(mutex_);
              bodies_.push_back(body);
            }
            const std::string answer = "{\"received\":" + std::to_string(body.size()) + "}";
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(answer.size()) + "\r\n\r\n" + answer;
            if (::send(connection, response.data(), response.size(), MSG_NOSIGNAL) < 0) break;
            continue;
          }
        }
        if (!readable(connection)) continue;
        char chunk[4096];
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      ::close(connection);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Collector collector;
  std::printf("collector: %s\n", collector.url("/hit").c_str());

  // The consent module's presence makes the core hold hits until the consent is given.
  QVClassRegistry::registerClass("QVMobileConsent");

  // Declared before the core: its destructor calls the completions of hits still waiting.
  std::atomic<int> answered{0};

  QVCore::Options options;
  // The Library directory defaults to <home>/.local/share/<program>/Library, which the user
  // running the app owns. A host that keeps its data elsewhere says where:
  if (argc > 1) options.libraryDirectory = argv[1];
  options.logLevel = 2;  // 0 prints every level, 6 nothing
  options.logSink = [](std::int32_t level, std::string_view line) {
    std::fprintf(stderr, "[qvcore %d] %.*s\n", level, static_cast<int>(line.size()), line.data());
  };
  QVCore core(options);
  for (const QVCore::Problem& problem : core.startProblems())
    std::fprintf(stderr, "start-up: %s\n", problem.message.c_str());

  // The app's own id in the hit, so that the collector recognises a hit that arrives twice.
  QVValue body = {{"hit_id", "quickstart-1"}, {"event", "app_start"}, {"consent", QVCore::consentPlaceholder()}};
  const std::uint32_t first = core.send(QVCore::Hit::post(collector.url("/hit"), body), [&](const QVCore::HitOutcome& outcome) {
    if (outcome.kind == QVCore::HitOutcome::kAnswered) {
      std::printf("hit %u answered %ld: %s\n", outcome.id, outcome.status.value_or(0), outcome.answer.c_str());
      ++answered;
    } else {
      std::printf("hit %u not answered (outcome %d)\n", outcome.id, static_cast<int>(outcome.kind));
    }
  });

  // The same with the published classes alone: a request event, and a QVObservation for the
  // answer event. The consent placeholder is QV_WAITING_FOR_CONSENT, double quotes included.
  // Every answer event reaches it, the first hit's too: the record's "ID" tells them apart.
  QVObservation answers([&](const QVNotification& n) {
    const QVValue* id = n.userInfoValue(kQVUserInfo_RequestID);
    const QVValue* content = n.userInfoValue(kQVUserInfo_ContentKey);
    if (id && *id != first && content && content->is_string()) {
      std::printf("published hit answered: %s\n", content->get<std::string>().c_str());
      ++answered;
    }
  });
  QVNotificationCenter::defaultCenter()->addObserver(answers, kQVNotification_HTTPResponse);
  std::string postData = R"({"hit_id":"quickstart-2","event":"published","consent":)";
  postData += QV_WAITING_FOR_CONSENT;
  postData += "}";
  QVValue record = {{kQVUserInfo_URLKey, collector.url("/hit")}, {kQVUserInfo_POSTData, postData}};
  QVNotificationCenter::defaultCenter()->post(QVNotification{std::string(kQVNotification_HTTPRequest), nullptr, record});

  std::printf("before the consent: %s\n", core.snapshot().describe().c_str());
  core.giveConsent(QVValue{{"PRIVACY_CAT_analytics", true}, {"PRIVACY_CAT_advertising", false}});

  QVCore::FlushResult flushed = core.flush(std::chrono::seconds(10));
  std::printf("after the flush: %s\n", flushed.snapshot.describe().c_str());
  answers.close();

  QVUser* user = QVUser::sharedInstance();
  user->setEmail("someone@example.com");
  user->setFullConsent(QVValue{{"PRIVACY_CAT_1", "true"}, {"PRIVACY_VEN_7", "0"}, {"PRIVACY_VEN_8", "1"}});
  QVDictionary json = user->getJsonObject();
  // {"id":"<SDK id>","email":"someone@example.com","consent_categories":["1"],"refused_vendors":["7"]}
  std::printf("user: %s\n", json.dump().c_str());

  for (const std::string& received : collector.bodies()) std::printf("collector received: %s\n", received.c_str());
  const bool complete = flushed.idle && answered == 2;
  std::printf("quickstart %s\n", complete ? "finished" : "incomplete: no answer in time");
  return complete ? 0 : 1;
}
