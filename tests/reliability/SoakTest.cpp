// Soak and races of hit delivery through the real network manager and a real server on
// 127.0.0.1. Hits are posted from several threads while other threads flap the network, send
// the app to the background and back, stop and restart the delivery, register configuration
// names and re-initialise the manager and the logger. At the end every hit posted has been
// delivered or reported by an error event: none is lost. A hit may arrive more than once only
// as the restore rules allow (hits saved at a background are queued again at a later
// foreground that finds the queue empty, also when they were sent in between); such duplicates
// are counted.
//
// Bounded by count and time (well under a minute each, also under the sanitizers); each test
// prints one "[soak]" line with posted / delivered / error / duplicate / lost counts. Built to
// run under ThreadSanitizer as well.
#include "DeliveryRig.h"

#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>

#include "support/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qvrel::DeliveryRig;
using qvrel::Outcomes;
using Clock = std::chrono::steady_clock;

constexpr int kPosters = 4;
constexpr int kHitsPerPoster = 250;  // 1000 in all: below the queue limit of 2000
constexpr auto kPostingBudget = 10s;  // posting stops early when it runs out
constexpr auto kDrainBudget = 40s;

struct Tally {
  int posted = 0, delivered = 0, errors = 0, lost = 0;
  int duplicateArrivals = 0;  // receptions by the server beyond the first, per hit
  int duplicateOutcomes = 0;  // final events beyond the first, per hit
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    auto answer = [this](const httplib::Request& request, httplib::Response& response) {
      const std::string tag = request.get_param_value("tag");
      {
        std::lock_guard lock(mutex_);
        ++arrivals_[tag];
      }
      // Every tenth hit fails on the server's side: it must come back as an error event.
      if (request.path == "/fail") {
        response.status = 500;
        response.set_content("failed", "text/plain");
      } else {
        response.set_content("ok", "text/plain");
      }
    };
    server.onAny(answer);
    rig.manager();
    offlineFile_ = QVLogger::sharedInstance()->getPrivatePathToFile(kQVFileOfflineHits);
  }

  std::string urlFor(const std::string& tag, int n) const {
    return server.url(n % 10 == 9 ? "/fail" : "/hit") + "?tag=" + tag;
  }

  // Posts kHitsPerPoster hits from each of kPosters threads while `disturb` runs on other
  // threads (each gets its index and the flag that tells it to stop).
  void postWhile(const std::vector<std::function<void(int, const std::atomic<bool>&)>>& disturbers) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (std::size_t i = 0; i < disturbers.size(); ++i)
      others.emplace_back([&, i] { disturbers[i](static_cast<int>(i), stop); });
    const auto deadline = Clock::now() + kPostingBudget;
    std::vector<std::thread> posters;
    std::atomic<int> posted{0};
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        std::mt19937 random(100 + p);
        for (int n = 0; n < kHitsPerPoster && Clock::now() < deadline; ++n) {
          const std::string tag = "p" + std::to_string(p) + "-" + std::to_string(n);
          {
            std::lock_guard lock(mutex_);
            tags_.push_back(tag);
          }
          qvrel::post(kQVNotification_HTTPRequest, qvrel::hit(urlFor(tag, n), tag, "n=" + std::to_string(n)));
          posted.fetch_add(1);
          // Paced over a few seconds, so that the disturbances land between the hits.
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        }
      });
    }
    for (auto& t : posters) t.join();
    stop = true;
    for (auto& t : others) t.join();
  }

  // Brings the app back for good and waits until every hit has ended, restoring the offline
  // file whenever the queue is empty and a file is left, as the next foreground would.
  void drain() {
    rig.network->setStatus(QVReachableViaWiFi);
    qvrel::post(kQVNotification_OnForeground);
    const auto deadline = Clock::now() + kDrainBudget;
    std::set<std::string> posted;
    {
      std::lock_guard lock(mutex_);
      posted.insert(tags_.begin(), tags_.end());
    }
    for (;;) {
      QVMainQueue::main().dispatchFor(10);
      auto* manager = rig.manager();
      const bool idle = manager->operationQueue()->operationCount() == 0 && manager->consentQueue()->operationCount() == 0;
      const bool fileLeft = std::filesystem::exists(offlineFile_);
      if (idle && fileLeft) {
        qvrel::post(kQVNotification_OnForeground);  // restores, then deletes the file
        continue;
      }
      bool allEnded = true;
      auto all = outcomes.all();
      for (const auto& tag : posted) {
        auto it = all.find(tag);
        if (it == all.end() || it->second.errors + it->second.responses == 0) {
          allEnded = false;
          break;
        }
      }
      if (idle && !fileLeft && allEnded) return;
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "not drained: " << manager->operationQueue()->operationCount() << " operations left, file "
                      << (fileLeft ? "left" : "gone") << ", queue suspended " << manager->operationQueue()->isSuspended();
        return;
      }
    }
  }

  Tally tally() {
    Tally t;
    auto all = outcomes.all();
    std::lock_guard lock(mutex_);
    t.posted = static_cast<int>(tags_.size());
    for (const auto& tag : tags_) {
      auto it = all.find(tag);
      const int ends = it == all.end() ? 0 : it->second.errors + it->second.responses;
      if (ends == 0) {
        ++t.lost;
        auto arrived = arrivals_.find(tag);
        ADD_FAILURE() << "hit " << tag << " was neither delivered nor reported ("
                      << (it == all.end() ? 0 : it->second.sent) << " sent events, "
                      << (arrived == arrivals_.end() ? 0 : arrived->second) << " arrivals at the server)";
        continue;
      }
      (it->second.responses > 0 ? t.delivered : t.errors)++;
      t.duplicateOutcomes += ends - 1;
      auto arrived = arrivals_.find(tag);
      if (arrived != arrivals_.end()) t.duplicateArrivals += arrived->second - 1;
    }
    return t;
  }

  DeliveryRig rig;
  Outcomes outcomes;
  qvtest::TestHTTPServer server;

 private:
  std::string offlineFile_;
  std::mutex mutex_;
  std::vector<std::string> tags_;
  std::map<std::string, int> arrivals_;
};

TEST_F(Soak, HitsFromSeveralThreadsWhileTheNetworkFlapsAndTheAppComesAndGoesAreNeverLost) {
  std::atomic<int> flaps{0}, backgrounds{0};
  postWhile({
      // The network goes down and up.
      [&](int, const std::atomic<bool>& stop) {
        std::mt19937 random(7);
        while (!stop) {
          rig.network->setStatus(random() % 3 ? QVReachableViaWiFi : QVNotReachable);
          if (random() % 5 == 0) rig.network->setStatus(QVReachableViaWWAN);
          flaps.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 2000));
        }
      },
      // The app goes to the background and comes back.
      [&](int, const std::atomic<bool>& stop) {
        std::mt19937 random(11);
        while (!stop) {
          qvrel::post(kQVNotification_OnBackground);
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
          qvrel::post(kQVNotification_OnForeground);
          backgrounds.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        }
      },
      // The host's run loop delivers the reachability changes.
      [&](int, const std::atomic<bool>& stop) {
        while (!stop) QVMainQueue::main().dispatchFor(2);
      },
  });
  drain();
  const Tally t = tally();
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.delivered + t.errors, t.posted);
  std::printf("[soak] flapping network and background: %d posted, %d delivered, %d error events, %d lost; "
              "%d duplicate arrivals and %d duplicate final events from restores; %d network changes, "
              "%d background/foreground rounds\n",
              t.posted, t.delivered, t.errors, t.lost, t.duplicateArrivals, t.duplicateOutcomes, flaps.load(),
              backgrounds.load());
}

TEST_F(Soak, HitsWhileTheDeliveryIsStoppedRestartedRegisteredOnAndReinitialisedAreNeverLost) {
  std::atomic<int> stops{0}, restarts{0}, registrations{0}, reinits{0};
  postWhile({
      // The sibling modules stop and restart the delivery, by event and by call.
      [&](int, const std::atomic<bool>& stop) {
        std::mt19937 random(3);
        int round = 0;
        while (!stop) {
          if (random() % 2) {
            qvrel::post(kQVNotification_StoppingTheServerSide);
          } else {
            rig.manager()->changingSDKBehaviour(false);
          }
          stops.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
          // "Starting SDK" adds one more reachability registration each time: a bounded few.
          if (round++ < 20 && random() % 2) {
            qvrel::post(kQVNotification_EnablingTheServerSide, QVValue::object({{"POSTData", QVValue::object()}}));
          } else {
            rig.manager()->changingSDKBehaviour(true);
          }
          restarts.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
      },
      // Configuration files register their names on the manager's listener.
      [&](int, const std::atomic<bool>& stop) {
        int n = 0;
        while (!stop) {
          if (auto listener = rig.manager()->listenerDelegate())
            listener->listen(std::string(kQVNotification_ConfigurationRequest) + "Soak" + std::to_string(n++ % 50));
          registrations.fetch_add(1);
          std::this_thread::sleep_for(300us);
        }
      },
      // The manager is re-initialised now and then (new queues, ends and monitor), and so is the
      // logger, which listens to the hits' events on the same threads.
      [&](int, const std::atomic<bool>& stop) {
        int round = 0;
        while (!stop) {
          std::this_thread::sleep_for(40ms);
          if (stop) break;
          rig.manager()->reinit();
          if (++round % 2 == 0) QVLogger::sharedInstance()->reinit();
          reinits.fetch_add(1);
        }
      },
      [&](int, const std::atomic<bool>& stop) {
        while (!stop) QVMainQueue::main().dispatchFor(2);
      },
  });
  rig.manager()->changingSDKBehaviour(true);
  drain();
  const Tally t = tally();
  EXPECT_EQ(outcomes.untagged(), 0u) << "events about hits that carry no record of the hit";
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.delivered + t.errors, t.posted);
  std::printf("[soak] stops, restarts, registrations and reinits: %d posted, %d delivered, %d error events, "
              "%d lost; %d duplicate arrivals and %d duplicate final events; %d stops, %d restarts, "
              "%d registrations, %d reinits\n",
              t.posted, t.delivered, t.errors, t.lost, t.duplicateArrivals, t.duplicateOutcomes, stops.load(),
              restarts.load(), registrations.load(), reinits.load());
}

}  // namespace
