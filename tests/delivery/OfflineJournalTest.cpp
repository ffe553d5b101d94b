// The offline hits journal of background mode, through real processes on one Library: a child
// posts in background mode and is killed, the files it leaves are damaged or not, and the next
// child's start-up restores what they hold.
#include "DeliveryHarness.h"
#include "support/ForkedChild.h"
#include "support/StdoutCapture.h"

#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/linux/QVLinuxFileSystem.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <set>
#include <thread>

namespace {

using qvtest::DeliveryHarness;
using qvtest::ForkedChild;
using qvtest::hitRecord;
using qvtest::postRequest;

std::string url(int i) { return "http://127.0.0.1:1/h" + std::to_string(i); }

std::vector<std::string> journalFiles(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".journal-") != std::string::npos) names.push_back(name);
  }
  return names;
}

std::string privateDirectory(const DeliveryHarness& harness) {
  return std::filesystem::path(harness.offlineHitsPath()).parent_path().string();
}

// A child that starts the manager (its start-up restores what the files hold), then reports the
// URL of every hit waiting in the queue and the lines its start-up printed that name the journal.
struct Restored {
  std::vector<std::string> urls;
  std::vector<std::string> journalLines;
};
Restored restoreInAChild() {
  ForkedChild child([](ForkedChild& channel) {
    std::vector<std::string> lines;
    QVNetworkManager* manager = nullptr;
    {
      qvtest::StdoutCapture out;
      manager = QVNetworkManager::sharedInstance();
      lines = out.takeLines();
    }
    for (const auto& operation : manager->operationQueue()->operations()) {
      auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
      if (http && !operation->isCancelled() && http->userInfo())
        channel.send("url " + http->userInfo()->value("url", std::string()));
    }
    for (const auto& line : lines)
      if (line.find("journal") != std::string::npos) channel.send("line " + line);
    channel.send("end");
    return 0;
  });
  Restored restored;
  while (auto line = child.receive()) {
    if (*line == "end") break;
    if (line->rfind("url ", 0) == 0) restored.urls.push_back(line->substr(4));
    if (line->rfind("line ", 0) == 0) restored.journalLines.push_back(line->substr(5));
  }
  EXPECT_EQ(child.wait(), 0);
  return restored;
}

// A child in background mode that posts hits 0 to 6 (offline: they wait), cancels hit 2 on the
// way, and is killed once its last post returned. `prepare` runs in the child before the manager
// starts.
void postInBackgroundModeAndKill(const std::function<void()>& prepare = {}) {
  ForkedChild child([&prepare](ForkedChild& channel) {
    if (prepare) prepare();
    QVNetworkManager* manager = QVNetworkManager::sharedInstance();
    QVCoreVariables::sharedInstance()->setEnableSDKInBG(true);
    manager->enableRunningInBackground();
    for (int i = 0; i < 6; ++i) postRequest(hitRecord(url(i), "p=" + std::to_string(i)));
    manager->operationQueue()->cancelOperation(manager->operationQueue()->operations()[2]);
    postRequest(hitRecord(url(6), "p=6"));
    channel.send("posted");
    channel.receive(60000);
    return 0;
  });
  ASSERT_EQ(child.receive(), "posted");
  child.signal(SIGKILL);
  EXPECT_EQ(child.wait(), -SIGKILL);
}

class OfflineJournal : public ::testing::Test {
 protected:
  void SetUp() override { QVDebug::setDebugLevel(0); }
  // Offline from the start, so that every hit waits; the parent never starts a manager itself.
  DeliveryHarness harness{false, QVNotReachable};
};

// The segment the child wrote (one, since nothing folded it).
std::string onlySegment(const DeliveryHarness& harness) {
  const auto names = journalFiles(privateDirectory(harness));
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? std::string() : privateDirectory(harness) + "/" + names.front();
}

TEST_F(OfflineJournal, AKilledProcessLeavesEveryAcknowledgedChangeForTheNextStart) {
  postInBackgroundModeAndKill();
  const Restored restored = restoreInAChild();
  EXPECT_EQ(restored.urls, (std::vector<std::string>{url(0), url(1), url(3), url(4), url(5), url(6)}));
  EXPECT_TRUE(restored.journalLines.empty());
  // That start-up never took the hits over (no background mode, no save of its own): they stay
  // on disk for the next one, and come once.
  EXPECT_EQ(restoreInAChild().urls, restored.urls);
}

// The Linux file system whose journal files fail as a full disk makes them fail: none can be made,
// or, from the third call on (the journal has begun by then), each append or each sync reports
// a failure.
enum class AppendFault { noFile, appendFails, syncFails };
class FailingAppends : public QVLinuxFileSystem {
 public:
  explicit FailingAppends(AppendFault fault) : fault_(fault) {}
  std::unique_ptr<QVAppendFile> createAppendFile(const std::string& path, std::string_view header, mode_t mode) override {
    if (fault_ == AppendFault::noFile) return nullptr;
    struct Failing : QVAppendFile {
      Failing(std::unique_ptr<QVAppendFile> real, FailingAppends& owner) : real(std::move(real)), owner(owner) {}
      bool append(std::string_view data) override { return !owner.fails(AppendFault::appendFails) && real->append(data); }
      bool sync() override { return !owner.fails(AppendFault::syncFails) && real->sync(); }
      std::unique_ptr<QVAppendFile> real;
      FailingAppends& owner;
    };
    std::unique_ptr<QVAppendFile> real = QVLinuxFileSystem::createAppendFile(path, header, mode);
    if (!real) return nullptr;
    return std::make_unique<Failing>(std::move(real), *this);
  }
  bool fails(AppendFault call) {
    std::lock_guard lock(mutex_);
    return call == fault_ && ++calls_ > 2;
  }

 private:
  const AppendFault fault_;
  std::mutex mutex_;
  int calls_ = 0;
};

// Where the journal cannot make a change durable, the post writes the whole file instead: a kill
// right after the last post loses nothing and brings back no cancelled hit.
TEST_F(OfflineJournal, AJournalThatCannotBeWrittenFallsBackToTheWholeFileAndLosesNothing) {
  for (AppendFault fault : {AppendFault::noFile, AppendFault::appendFails, AppendFault::syncFails}) {
    SCOPED_TRACE(static_cast<int>(fault));
    std::error_code ignored;
    for (const auto& name : journalFiles(privateDirectory(harness)))
      std::filesystem::remove(privateDirectory(harness) + "/" + name, ignored);
    std::filesystem::remove(harness.offlineHitsPath(), ignored);
    postInBackgroundModeAndKill([fault] { QVPlatform::setFileSystem(std::make_shared<FailingAppends>(fault)); });
    EXPECT_EQ(restoreInAChild().urls, (std::vector<std::string>{url(0), url(1), url(3), url(4), url(5), url(6)}));
  }
}

// A journal damaged at its end gives back everything before the damage, with one level-3 line;
// a segment that is no journal at all leaves the file as the journal's first write left it.
TEST_F(OfflineJournal, ADamagedJournalRestoresEverythingBeforeTheDamageWithOneLine) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::vector<std::string> expected;
    std::string line;  // a part of the one journal line expected
  };
  const std::vector<std::string> intact = {url(0), url(1), url(3), url(4), url(5), url(6)};
  const std::vector<std::string> beforeLast = {url(0), url(1), url(3), url(4), url(5)};
  const auto size = [](const std::string& p) { return std::filesystem::file_size(p); };
  const std::vector<Case> cases = {
      {"torn tail", [&](const std::string& p) { std::filesystem::resize_file(p, size(p) - 3); }, beforeLast,
       "damaged at byte"},
      {"corrupt checksum",
       [&](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(size(p) - 10));
         f.put('\x7f');
       },
       beforeLast, "checksum does not match"},
      {"garbage appended",
       [&](const std::string& p) {
         std::ofstream f(p, std::ios::app | std::ios::binary);
         for (int i = 0; i < 100; ++i) f.put(static_cast<char>(i * 37 + 11));
       },
       intact, "damaged at byte"},
      {"garbage instead of a journal",
       [&](const std::string& p) {
         std::ofstream f(p, std::ios::trunc | std::ios::binary);
         for (int i = 0; i < 4000; ++i) f.put(static_cast<char>(i * 131 + 7));
       },
       {}, "it is not a journal"},
  };
  for (const auto& c : cases) {
    postInBackgroundModeAndKill();
    const std::string segment = onlySegment(harness);
    ASSERT_FALSE(segment.empty()) << c.name;
    c.damage(segment);
    const Restored restored = restoreInAChild();
    EXPECT_EQ(restored.urls, c.expected) << c.name;
    ASSERT_GE(restored.journalLines.size(), 1u) << c.name;
    EXPECT_NE(restored.journalLines.front().find(c.line), std::string::npos)
        << c.name << ": " << restored.journalLines.front();
    EXPECT_EQ(restored.journalLines.size(), 1u) << c.name;
    // Every case begins on an empty directory.
    for (const auto& entry : std::filesystem::directory_iterator(privateDirectory(harness)))
      if (entry.path().filename() != ".offlineHits.lock") std::filesystem::remove(entry.path());
  }
}

// A file written before there was a journal (by an earlier version, or a save outside
// background mode) restores as it always did; a journal that follows another file is left out.
TEST_F(OfflineJournal, AFileWithoutItsJournalRestoresAsItIs) {
  QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits");
  auto archived =
      QVKeyedArchiver::archivedDataWithArray_forKey({hitRecord(url(10)), hitRecord(url(11))}, "offlineHits");
  ASSERT_TRUE(QVLinuxFileSystem().writeFileAtomically(harness.offlineHitsPath(), *archived.data));
  Restored restored = restoreInAChild();
  EXPECT_EQ(restored.urls, (std::vector<std::string>{url(10), url(11)}));
  EXPECT_TRUE(restored.journalLines.empty());

  // A journal left by a killed process, and then a file put there without it.
  for (const auto& entry : std::filesystem::directory_iterator(privateDirectory(harness)))
    if (entry.path().filename() != ".offlineHits.lock") std::filesystem::remove(entry.path());
  postInBackgroundModeAndKill();
  ASSERT_TRUE(QVLinuxFileSystem().writeFileAtomically(harness.offlineHitsPath(), *archived.data));
  restored = restoreInAChild();
  EXPECT_EQ(restored.urls, (std::vector<std::string>{url(10), url(11)}));
  ASSERT_EQ(restored.journalLines.size(), 1u);
  EXPECT_NE(restored.journalLines[0].find("does not follow the offline hits file"), std::string::npos);
}

TEST_F(OfflineJournal, NoJournalIsWrittenWithoutBackgroundMode) {
  QVNetworkManager* manager = harness.manager();
  QVCoreVariables::sharedInstance()->setEnableSDKInBG(true);  // the variable alone observes nothing
  for (int i = 0; i < 5; ++i) postRequest(hitRecord(url(i)));
  qvtest::postEvent(kQVNotification_OnBackground);
  QVCoreVariables::sharedInstance()->setEnableSDKInBG(false);
  qvtest::postEvent(kQVNotification_OnBackground);
  manager->saveAllHits();
  EXPECT_TRUE(journalFiles(privateDirectory(harness)).empty());
  EXPECT_TRUE(QVPlatform::fileSystem()->exists(harness.offlineHitsPath()));
}

// Four threads posting at once share syncs; when each post returns its hit is durable: a start
// after a kill at that point finds every one of them, once.
TEST_F(OfflineJournal, ConcurrentPostersAreAllDurableOnce) {
  ForkedChild child([](ForkedChild& channel) {
    QVDebug::setDebugLevel(5);
    QVNetworkManager* manager = QVNetworkManager::sharedInstance();
    manager->enableRunningInBackground();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 40; ++i) postRequest(hitRecord(url(t * 1000 + i)));
      });
    for (auto& t : threads) t.join();
    channel.send("posted");
    channel.receive(60000);
    return 0;
  });
  ASSERT_EQ(child.receive(), "posted");
  child.signal(SIGKILL);
  ASSERT_EQ(child.wait(), -SIGKILL);
  const Restored restored = restoreInAChild();
  std::multiset<std::string> got(restored.urls.begin(), restored.urls.end());
  std::multiset<std::string> expected;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 40; ++i) expected.insert(url(t * 1000 + i));
  EXPECT_EQ(got, expected);
}

// However many hits go through a full queue in background mode, the journal is folded into the
// file as it grows: its segments never hold much more than the bound of changes, and a start
// after a kill restores exactly the hits that were waiting.
TEST_F(OfflineJournal, FoldsKeepTheJournalBoundedAndLoseNothing) {
  constexpr int kLimit = 100;  // counted as 2,000 for the bound: 4,000 changes a segment
  constexpr int kPosts = 12000;
  ForkedChild child([&](ForkedChild& channel) {
    QVDebug::setDebugLevel(5);
    QVNetworkManager* manager = QVNetworkManager::sharedInstance();
    manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, kLimit);
    manager->enableRunningInBackground();
    std::uintmax_t largest = 0;
    const std::string directory =
        std::filesystem::path(QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits")).parent_path().string();
    for (int i = 0; i < kPosts; ++i) {
      postRequest(hitRecord(url(i), std::string(200, 'x')));
      std::uintmax_t total = 0;
      for (const auto& name : journalFiles(directory)) {
        std::error_code ignored;
        total += std::filesystem::file_size(directory + "/" + name, ignored);
      }
      largest = std::max(largest, total);
    }
    channel.send("largest " + std::to_string(largest));
    for (const auto& operation : manager->operationQueue()->operations())
      if (!operation->isCancelled())
        if (auto* http = dynamic_cast<QVHTTPOperation*>(operation.get()); http && http->userInfo())
          channel.send("url " + http->userInfo()->value("url", std::string()));
    channel.send("end");
    channel.receive(60000);
    return 0;
  });
  std::uintmax_t largest = 0;
  std::vector<std::string> waiting;
  while (auto line = child.receive(120000)) {
    if (*line == "end") break;
    if (line->rfind("largest ", 0) == 0) largest = std::stoull(line->substr(8));
    if (line->rfind("url ", 0) == 0) waiting.push_back(line->substr(4));
  }
  child.signal(SIGKILL);
  ASSERT_EQ(child.wait(), -SIGKILL);
  ASSERT_EQ(waiting.size(), static_cast<std::size_t>(kLimit));
  // Each post changes the full queue twice (one hit cancelled to make room, one added): 24,000
  // changes, six bounds. An "added" record of these hits is about 500 B, an "ended" one 17 B:
  // unfolded, the journal would reach 6 MB; two segments of 4,000 changes stay under 4.8 MB.
  EXPECT_LT(largest, 2u * 4000u * 600u) << "the journal grew with the number of hits posted";
  EXPECT_EQ(restoreInAChild().urls, waiting);
}

}  // namespace

namespace {

// A start after a background-mode run keeps its claimed file until this run's own journal or
// save holds the hits; later restores of the same run (every foreground outside background mode)
// must still find and queue the files put there, however many there are.
TEST_F(OfflineJournal, RestoresAfterABackgroundModeRunKeepWorking) {
  postInBackgroundModeAndKill();
  QVNetworkManager* manager = harness.manager();  // this start restores the killed run's hits
  ASSERT_EQ(manager->operationQueue()->operationCount(), 6u);
  for (int round = 0; round < 12; ++round) {
    manager->operationQueue()->cancelAllOperations();
    manager->operationQueue()->setSuspended(false);
    manager->operationQueue()->waitUntilAllOperationsAreFinished();
    manager->operationQueue()->setSuspended(true);
    auto archived = QVKeyedArchiver::archivedDataWithArray_forKey({hitRecord(url(100 + round))}, "offlineHits");
    ASSERT_TRUE(QVLinuxFileSystem().writeFileAtomically(harness.offlineHitsPath(), *archived.data));
    manager->restoreStockedHit();
    auto operations = manager->operationQueue()->operations();
    ASSERT_EQ(operations.size(), 1u) << "round " << round;
    EXPECT_EQ(dynamic_cast<QVHTTPOperation*>(operations[0].get())->userInfo()->value("url", std::string()),
              url(100 + round));
  }
}

}  // namespace

namespace {

// What the waiting hits receive in place (the consent, the user agent) changes no count: the
// journal is folded into the file then, so that a start after a kill restores them as they are.
TEST_F(OfflineJournal, RecordsChangedInPlaceAreFoldedIntoTheFile) {
  ForkedChild child([this](ForkedChild& channel) {
    QVDebug::setDebugLevel(5);
    QVNetworkManager* manager = QVNetworkManager::sharedInstance();
    manager->enableRunningInBackground();
    manager->waitForUserAgent();
    postRequest(hitRecord(url(1), "a=1"));
    qvtest::postEvent(kQVNotification_UserAgentAvailable, QVValue{{"data", "UA 1"}});
    // The fold runs on the journal's own queue: wait until the file holds the change.
    for (int i = 0; i < 2000; ++i) {
      auto bytes = QVLinuxFileSystem().readFile(harness.offlineHitsPath());
      if (bytes && bytes->find("QV_USER_AGENT") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    channel.send("changed");
    channel.receive(60000);
    return 0;
  });
  ASSERT_EQ(child.receive(), "changed");
  child.signal(SIGKILL);
  ASSERT_EQ(child.wait(), -SIGKILL);
  ForkedChild next([](ForkedChild& channel) {
    QVNetworkManager* manager = QVNetworkManager::sharedInstance();
    for (const auto& operation : manager->operationQueue()->operations())
      if (auto* http = dynamic_cast<QVHTTPOperation*>(operation.get()); http && http->userInfo())
        channel.send(http->userInfo()->value("POSTData", std::string()));
    channel.send("end");
    return 0;
  });
  std::vector<std::string> bodies;
  while (auto line = next.receive()) {
    if (*line == "end") break;
    bodies.push_back(*line);
  }
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(bodies, std::vector<std::string>{"a=1&QV_USER_AGENT=UA%201"});
}

}  // namespace
