// Crash safety under kill -9: a child process saves in a loop and reports every save that
// returned through a pipe; the test kills it with SIGKILL at a random moment, many times, and
// checks after each kill what a later launch finds.
//
// - Settings database: every save that returned true is there, with its value, and the file is
//   never taken for a damaged one (nothing is moved aside).
// - Atomically written file (the offline hits file's way of saving): the file that remains is
//   the whole earlier or the whole later one, and it reads back as a keyed archive without a
//   dropped record; the temporary files of killed writers are cleaned up by the next write.
// - The offline hits file itself, saved by the network manager of the child (which first
//   restores what the previous, killed, child left): the file is the whole earlier or later
//   save, and the next process restores every record of it.
//
// - A restore of the offline hits file killed at any point, with saves landing in it (the count
//   observed) or not, and new hits posted meanwhile: the next process queues every record of the
//   file exactly once, and every new hit whose save returned.
//
// The loops are bounded by count and time (a run ends after kRuns kills or kTimeBudget). Each
// prints its figures as one "[kill-loop]" line, with the seed that reproduces its timings.
#include "DeliveryRig.h"

#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVSQLiteSettingsStore.h>

#include "support/ForkedChild.h"
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/platform/linux/QVLinuxFileSystem.h>
#include "support/TempLibrary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 200;
constexpr auto kTimeBudget = std::chrono::seconds(25);
// The kill comes up to this long after its starting point. Odd runs start counting at the fork,
// so that some kills land while the child is still opening its files; even runs start at the
// child's first acknowledged save, so that at least half of the kills land in the middle of the
// saving loop however slow the machine is.
constexpr int kMaxKillDelayMicros = 25000;

unsigned seedForThisRun() {
  std::random_device device;
  return device();
}

// Kills the child at a random moment (see kMaxKillDelayMicros), waits for it, and returns the
// lines it sent before it died, in order.
std::vector<std::string> killAtRandomAndCollect(qvtest::ForkedChild& child, int run, std::mt19937& random,
                                                bool* killed, const char* firstSavePrefix = "") {
  std::vector<std::string> lines;
  if (run % 2 == 0) {
    // Until the first acknowledged save (a line that is not a report of another kind).
    while (std::optional<std::string> line = child.receive(10000)) {
      lines.push_back(*line);
      if (*firstSavePrefix == '\0' || line->rfind(firstSavePrefix, 0) != 0) break;
    }
  }
  std::uniform_int_distribution<int> delay(0, kMaxKillDelayMicros);
  std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
  child.signal(SIGKILL);
  // Lines sent before the kill are still in the channel; after them, the closed end ends the loop.
  while (std::optional<std::string> line = child.receive(10000)) lines.push_back(*line);
  *killed = child.wait() == -SIGKILL;
  return lines;
}

std::vector<long> numbersOf(const std::vector<std::string>& lines) {
  std::vector<long> numbers;
  for (const auto& line : lines) numbers.push_back(std::stol(line));
  return numbers;
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
    names.push_back(entry.path().filename().string());
  return names;
}

TEST(KillLoop, EverySettingsSaveThatReturnedSurvivesSIGKILLAtRandomMoments) {
  qvtest::TempLibrary library;
  const std::string path = QVSQLiteSettingsStore::pathInLibrary(library.library());
  const unsigned seed = seedForThisRun();
  std::mt19937 random(seed);

  int runs = 0, killedMidLoop = 0, killedBeforeFirstSave = 0, lost = 0;
  long checked = 0;
  std::vector<std::pair<int, long>> everyAcknowledged;  // (run, highest save acknowledged)
  const auto deadline = Clock::now() + kTimeBudget;
  for (; runs < kRuns && Clock::now() < deadline; ++runs) {
    const int run = runs;
    qvtest::ForkedChild child([&](qvtest::ForkedChild& channel) {
      QVSQLiteSettingsStore store(path);
      for (long i = 0;; ++i) {
        if (!store.setValue("r" + std::to_string(run) + "-" + std::to_string(i), QVValue(i))) return 3;
        if (!store.setValue("last", QVValue(std::to_string(run) + ":" + std::to_string(i)))) return 4;
        if (!channel.send(std::to_string(i))) return 5;
      }
    });
    bool killed = false;
    const std::vector<long> acknowledged = numbersOf(killAtRandomAndCollect(child, run, random, &killed));
    ASSERT_TRUE(killed) << "the saving child ended by itself in run " << run << " (a save failed)";
    (acknowledged.empty() ? killedBeforeFirstSave : killedMidLoop)++;

    // A later launch: a new process would open the file the same way.
    QVSQLiteSettingsStore store(path);
    for (long i : acknowledged) {
      ++checked;
      std::optional<QVValue> value = store.value("r" + std::to_string(run) + "-" + std::to_string(i));
      if (value != QVValue(i)) {
        ++lost;
        ADD_FAILURE() << "run " << run << ": save " << i << " returned true and is "
                      << (value ? value->dump() : "gone") << " (seed " << seed << ")";
      }
    }
    if (!acknowledged.empty()) {
      const long last = acknowledged.back();
      std::optional<QVValue> marker = store.value("last");
      const std::string a = std::to_string(run) + ":" + std::to_string(last);
      const std::string b = std::to_string(run) + ":" + std::to_string(last + 1);
      EXPECT_TRUE(marker == QVValue(a) || marker == QVValue(b))
          << "run " << run << ": 'last' is " << (marker ? marker->dump() : "gone") << ", expected " << a << " or "
          << b << " (seed " << seed << ")";
      everyAcknowledged.emplace_back(run, last);
    }
  }

  // Nothing acknowledged in an earlier run went missing later, and nothing was moved aside.
  QVSQLiteSettingsStore store(path);
  for (auto [run, last] : everyAcknowledged) {
    for (long i = 0; i <= last; ++i) {
      ++checked;
      if (store.value("r" + std::to_string(run) + "-" + std::to_string(i)) != QVValue(i)) {
        ++lost;
        ADD_FAILURE() << "run " << run << ": save " << i << " is gone at the end (seed " << seed << ")";
      }
    }
  }
  for (const std::string& name : filesIn(std::filesystem::path(path).parent_path().string()))
    EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << "the store took its file for a damaged one: " << name;

  std::printf("[kill-loop] settings database: %d runs, %d killed mid-loop, %d before their first save, "
              "%ld acknowledged saves checked, %d lost (seed %u)\n",
              runs, killedMidLoop, killedBeforeFirstSave, checked, lost, seed);
  EXPECT_GE(runs, 20) << "too few runs in the time budget to mean anything";
}

// The records of save `i` of run `run`: their number and sizes vary, so that a kill finds
// writes of every length under way.
std::vector<QVValue> recordsOf(int run, long i) {
  std::vector<QVValue> records;
  const int count = 1 + static_cast<int>(i % 7) * 60;
  for (int k = 0; k < count; ++k) {
    records.push_back(QVValue::object({
        {"url", "https://collector.example/hit?run=" + std::to_string(run) + "&save=" + std::to_string(i) +
                    "&n=" + std::to_string(k)},
        {"POSTData", std::string(100 + (k * 37) % 400, static_cast<char>('a' + k % 26))},
        {"ID", k},
        {"RequestType", "QVNotification: HTTP Response"},
    }));
  }
  return records;
}

std::string archiveOf(int run, long i) {
  auto archived = QVKeyedArchiver::archivedDataWithArray_forKey(recordsOf(run, i), "offlineHits");
  return archived.data.value_or(std::string());
}

TEST(KillLoop, AnAtomicallyWrittenFileIsTheWholeEarlierOrLaterOneAfterSIGKILLAtRandomMoments) {
  qvtest::TempLibrary library;
  const std::string path = QVLogger::sharedInstance()->init()->getPrivatePathToFile(kQVFileOfflineHits);
  const std::string directory = std::filesystem::path(path).parent_path().string();
  const unsigned seed = seedForThisRun();
  std::mt19937 random(seed);

  // The file as the last run left it: (run, save) of its content, or none yet.
  std::optional<std::pair<int, long>> current;
  int runs = 0, killedMidLoop = 0, killedBeforeFirstSave = 0, failures = 0, earlier = 0, later = 0;
  int mostTemporariesLeft = 0;
  const auto deadline = Clock::now() + kTimeBudget;
  for (; runs < kRuns && Clock::now() < deadline; ++runs) {
    const int run = runs;
    qvtest::ForkedChild child([&](qvtest::ForkedChild& channel) {
      auto files = QVPlatform::fileSystem();
      for (long i = 0;; ++i) {
        if (!files->writeFileAtomically(path, archiveOf(run, i))) return 3;
        if (!channel.send(std::to_string(i))) return 5;
      }
    });
    bool killed = false;
    const std::vector<long> acknowledged = numbersOf(killAtRandomAndCollect(child, run, random, &killed));
    ASSERT_TRUE(killed) << "the writing child ended by itself in run " << run << " (a write failed)";
    (acknowledged.empty() ? killedBeforeFirstSave : killedMidLoop)++;

    // What may be there: the last acknowledged save or the one after it; with nothing
    // acknowledged, what the previous run left or this run's first save.
    std::vector<std::pair<int, long>> allowed;
    if (!acknowledged.empty()) {
      allowed = {{run, acknowledged.back()}, {run, acknowledged.back() + 1}};
    } else {
      if (current) allowed.push_back(*current);
      allowed.push_back({run, 0});
    }
    std::optional<std::string> content = QVPlatform::fileSystem()->readFile(path);
    std::optional<std::pair<int, long>> found;
    if (content) {
      for (auto candidate : allowed) {
        if (*content == archiveOf(candidate.first, candidate.second)) found = candidate;
      }
    }
    if (!content && acknowledged.empty() && !current) {
      // Killed before the first write of all was in place: no file, as before.
    } else if (!found) {
      ++failures;
      ADD_FAILURE() << "run " << run << ": the file is " << (content ? "neither the earlier nor the later one" : "gone")
                    << " (seed " << seed << ")";
    } else {
      (found == allowed.front() ? earlier : later)++;
      // It restores without error: every record reads back, none dropped.
      auto restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(*content, "offlineHits");
      const std::vector<QVValue> expected = recordsOf(found->first, found->second);
      EXPECT_TRUE(restored.isArchive && restored.array && restored.dropped == 0 &&
                  *restored.array == QVValue(expected))
          << "run " << run << ": the file does not restore to its records";
      current = found;
    }
    int temporaries = 0;
    for (const std::string& name : filesIn(directory)) temporaries += name != kQVFileOfflineHits;
    mostTemporariesLeft = std::max(mostTemporariesLeft, temporaries);
  }

  // The next write cleans up what killed writers left, and the directory holds the file alone.
  ASSERT_TRUE(QVPlatform::fileSystem()->writeFileAtomically(path, archiveOf(-1, 0)));
  EXPECT_EQ(filesIn(directory), std::vector<std::string>{std::string(kQVFileOfflineHits)});

  std::printf("[kill-loop] atomic file: %d runs, %d killed mid-loop, %d before their first write; "
              "found the earlier file %d times, the later %d times, anything else %d times; "
              "at most %d temporary files left between runs (seed %u)\n",
              runs, killedMidLoop, killedBeforeFirstSave, earlier, later, failures, mostTemporariesLeft, seed);
  EXPECT_GE(runs, 20) << "too few runs in the time budget to mean anything";
}

// The tags of the records of an offline hits file, in order; absent when the file is not a
// readable keyed archive of records or drops any of them.
std::optional<std::vector<std::string>> tagsInOfflineFile(const std::string& bytes) {
  auto restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(bytes, kQVFileOfflineHits);
  if (!restored.isArchive || !restored.array || restored.dropped != 0) return std::nullopt;
  std::vector<std::string> tags;
  for (const QVValue& record : *restored.array) {
    if (!record.is_object() || !record.contains("tag") || !record["tag"].is_string()) return std::nullopt;
    tags.push_back(record["tag"].get<std::string>());
  }
  return tags;
}

TEST(KillLoop, TheOfflineHitsFileSavedByTheManagerIsWholeAndRestoresAfterSIGKILLAtRandomMoments) {
  // The network is down in every child: its hits wait in the held queue and are saved.
  qvrel::DeliveryRig rig(QVNotReachable);
  const std::string path = rig.library.library() + "/QVPrivateDocuments/" + std::string(kQVFileOfflineHits);
  const unsigned seed = seedForThisRun();
  std::mt19937 random(seed);
  constexpr std::size_t kMostRecordsKept = 300;  // a larger file is removed between runs

  std::vector<std::string> current;  // the tags of the file as the last run left it
  bool haveFile = false;
  int runs = 0, killedMidLoop = 0, killedBeforeFirstSave = 0, failures = 0, restoreMismatches = 0;
  int goneAfterRestore = 0;  // killed between the restore (which deletes the file) and the first save
  long restoredRecords = 0;
  const auto deadline = Clock::now() + kTimeBudget;
  for (; runs < kRuns && Clock::now() < deadline; ++runs) {
    const int run = runs;
    qvtest::ForkedChild child([&](qvtest::ForkedChild& channel) {
      QVNetworkManager* manager = QVNetworkManager::sharedInstance();  // restores the previous file
      if (!channel.send("restored " + std::to_string(manager->operationQueue()->operationCount()))) return 5;
      for (long i = 0;; ++i) {
        qvrel::post(kQVNotification_HTTPRequest,
                    qvrel::hit("https://collector.example/hit", "r" + std::to_string(run) + "-" + std::to_string(i)));
        manager->saveAllHits();
        if (!channel.send(std::to_string(i))) return 5;
      }
    });
    bool killed = false;
    std::vector<long> acknowledged;
    std::optional<long> restored;
    for (const std::string& line : killAtRandomAndCollect(child, run, random, &killed, "restored ")) {
      if (line.rfind("restored ", 0) == 0) {
        restored = std::stol(line.substr(9));
      } else {
        acknowledged.push_back(std::stol(line));
      }
    }
    ASSERT_TRUE(killed) << "the saving child ended by itself in run " << run;
    (acknowledged.empty() ? killedBeforeFirstSave : killedMidLoop)++;

    // The next process restores every record the last one left.
    if (restored) {
      restoredRecords += *restored;
      if (static_cast<std::size_t>(*restored) != (haveFile ? current.size() : 0u)) {
        ++restoreMismatches;
        ADD_FAILURE() << "run " << run << " restored " << *restored << " hits of a file of " << current.size()
                      << " (seed " << seed << ")";
      }
    }

    // What may be there now.
    auto savedAfter = [&](long last) {
      std::vector<std::string> tags = haveFile ? current : std::vector<std::string>{};
      for (long i = 0; i <= last; ++i) tags.push_back("r" + std::to_string(run) + "-" + std::to_string(i));
      return tags;
    };
    std::vector<std::optional<std::vector<std::string>>> allowed;  // nullopt: no file
    if (!acknowledged.empty()) {
      allowed = {savedAfter(acknowledged.back()), savedAfter(acknowledged.back() + 1)};
    } else {
      // Killed before its first save returned: the earlier file, or none when the restore had
      // already taken it (restored hits live in memory until the next save), or the first save.
      allowed = {std::nullopt, savedAfter(0)};
      if (haveFile) allowed.push_back(current);
    }
    std::optional<std::string> bytes = QVPlatform::fileSystem()->readFile(path);
    // A restore that the kill interrupted keeps the file under the name it claimed it by (no
    // save comes before the restore's end here, so there is never both).
    for (int slot = 0; !bytes && slot < 8; ++slot)
      bytes = QVPlatform::fileSystem()->readFile(std::filesystem::path(path).parent_path().string() + "/." +
                                                 std::string(kQVFileOfflineHits) + ".restoring-" + std::to_string(slot));
    std::optional<std::vector<std::string>> found;
    bool ok = false;
    if (!bytes) {
      ok = std::find(allowed.begin(), allowed.end(), std::nullopt) != allowed.end();
      if (ok && haveFile) ++goneAfterRestore;
    } else if ((found = tagsInOfflineFile(*bytes))) {
      ok = std::find(allowed.begin(), allowed.end(), found) != allowed.end();
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "run " << run << ": the offline file is "
                    << (!bytes ? "gone" : found ? "a save that was never made" : "unreadable") << " (seed " << seed
                    << ")";
    }
    haveFile = bytes && found;
    current = found.value_or(std::vector<std::string>{});
    if (current.size() > kMostRecordsKept) {
      QVPlatform::fileSystem()->removeFile(path);
      for (int slot = 0; slot < 8; ++slot)
        QVPlatform::fileSystem()->removeFile(std::filesystem::path(path).parent_path().string() + "/." +
                                             std::string(kQVFileOfflineHits) + ".restoring-" + std::to_string(slot));
      haveFile = false;
      current.clear();
    }
  }

  std::printf("[kill-loop] offline hits file: %d runs, %d killed mid-loop, %d before their first save; "
              "%d files neither the earlier nor the later save, %ld records restored by the next run, "
              "%d restores that missed a record; %d times killed after the restore had deleted the file and "
              "before the first save (seed %u)\n",
              runs, killedMidLoop, killedBeforeFirstSave, failures, restoredRecords, restoreMismatches,
              goneAfterRestore, seed);
  EXPECT_GE(runs, 20) << "too few runs in the time budget to mean anything";
}

TEST(KillLoop, ARestoreKilledAtAnyPointLosesNoRecordOfTheFileAndQueuesNoneTwice) {
  qvrel::DeliveryRig rig(QVNotReachable);
  const std::string path = rig.library.library() + "/QVPrivateDocuments/" + std::string(kQVFileOfflineHits);
  const std::string staged = rig.library.root() + "/staged";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
  const unsigned seed = seedForThisRun();
  std::mt19937 random(seed);
  constexpr int kRecords = 120;
  std::vector<QVValue> file;
  for (int k = 0; k < kRecords; ++k)
    file.push_back(qvrel::hit("https://collector.example/hit", "old-" + std::to_string(k), std::string(200, 'p')));
  const std::string archive = QVKeyedArchiver::archivedDataWithArray_forKey(file, kQVFileOfflineHits).data.value();

  QVDebug::setDebugLevel(5);  // the children's save and restore lines would fill the log
  // Each child: a start-up with no file, then (every other run) the count observed, so that the
  // restore's own re-queueing saves, then the file put in place and restored. A second thread,
  // started by the restore's first re-queued record (once the file is the restore's), posts new
  // hits and reports each one whose post (and so its save) returned.
  struct StartOnFirstCount : IQVKeyValueObserver {
    void observeValueForKeyPath_ofObject_change_context(const std::string&, const QVObject*, const QVValue&,
                                                        void*) override {
      std::call_once(once, start);
    }
    std::once_flag once;
    std::function<void()> start;
  };
  auto restoringChild = [&](bool observed) {
    return std::make_unique<qvtest::ForkedChild>([&, observed](qvtest::ForkedChild& channel) {
      QVNetworkManager* manager = QVNetworkManager::sharedInstance();
      if (observed) manager->enableRunningInBackground();
      std::thread poster;
      StartOnFirstCount starter;
      starter.start = [&] {
        poster = std::thread([&] {
          for (long i = 0; i < 30; ++i) {
            qvrel::post(kQVNotification_HTTPRequest, qvrel::hit("https://collector.example/hit", "new-" + std::to_string(i)));
            if (!channel.send(std::to_string(i))) return;
          }
        });
      };
      manager->operationQueue()->addObserver_forKeyPath_options_context(&starter, "operationCount", 0, nullptr);
      if (std::rename(staged.c_str(), path.c_str()) != 0) return 4;
      if (!channel.send("go")) return 5;
      manager->restoreStockedHit();
      channel.send("done");
      if (poster.joinable()) poster.join();
      channel.receive(60000);  // lives until it is killed
      return 0;
    });
  };

  // How long a restore takes, with and without the count observed: measured by the first run of
  // each kind, which is killed only after the restore's end.
  long restoreMicros[2] = {1000, 1000};
  int runs = 0, lostRecords = 0, doubledRecords = 0, lostNewHits = 0, endedUnsaved = 0;
  const auto deadline = Clock::now() + kTimeBudget;
  for (; runs < kRuns / 2 && Clock::now() < deadline; ++runs) {
    const bool observed = runs % 2 == 0;
    ASSERT_TRUE(QVLinuxFileSystem().writeFileAtomically(staged, archive));
    auto child = restoringChild(observed);
    ASSERT_EQ(child->receive(), "go") << "run " << runs;
    const auto start = Clock::now();
    std::vector<long> acknowledged;
    if (runs < 2) {
      while (std::optional<std::string> line = child->receive()) {
        if (*line == "done") break;
        acknowledged.push_back(std::stol(*line));
      }
      restoreMicros[observed] = std::max<long>(
          100, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    } else {
      std::uniform_int_distribution<long> delay(0, restoreMicros[observed]);
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    }
    child->signal(SIGKILL);
    while (std::optional<std::string> line = child->receive(10000))
      if (*line != "done") acknowledged.push_back(std::stol(*line));
    ASSERT_EQ(child->wait(), -SIGKILL) << "run " << runs;
    std::string left;
    for (const std::string& name : filesIn(std::filesystem::path(path).parent_path().string())) left += " " + name;

    // The next process: what its start-up queues.
    qvtest::ForkedChild next([&](qvtest::ForkedChild& channel) {
      QVNetworkManager* manager = QVNetworkManager::sharedInstance();
      for (const auto& operation : manager->operationQueue()->operations()) {
        auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
        if (http && !operation->isCancelled() && http->userInfo())
          channel.send(http->userInfo()->value("tag", std::string("?")));
      }
      channel.send("end");
      return 0;
    });
    std::map<std::string, int> queued;
    while (std::optional<std::string> tag = next.receive()) {
      if (*tag == "end") break;
      ++queued[*tag];
    }
    auto timesQueued = [&](const std::string& tag) {
      auto it = queued.find(tag);
      return it == queued.end() ? 0 : it->second;
    };
    EXPECT_EQ(next.wait(), 0);
    int found = 0;
    for (int k = 0; k < kRecords; ++k) {
      const int times = timesQueued("old-" + std::to_string(k));
      found += times > 0;
      if (times > 1) ++doubledRecords;
    }
    // Without a save, the records live in the queue alone once the restore has removed the
    // file at its end: then none is left, which a kill cannot tell from the end itself.
    if (!observed && found == 0) {
      ++endedUnsaved;
    } else if (found != kRecords) {
      lostRecords += kRecords - found;
      ADD_FAILURE() << "run " << runs << (observed ? " (count observed)" : "") << ": " << kRecords - found
                    << " records of the file lost; files left by the kill:" << left << " (seed " << seed << ")";
    }
    // A new hit whose save returned (with the count observed) is there, once.
    if (observed)
      for (long i : acknowledged)
        if (timesQueued("new-" + std::to_string(i)) != 1) ++lostNewHits;
    for (const auto& [tag, times] : queued)
      EXPECT_EQ(times, 1) << "run " << runs << ": " << tag << " queued " << times << " times (seed " << seed << ")";
    // The next process's restore has taken every file; it saved nothing.
    EXPECT_FALSE(std::filesystem::exists(path)) << "run " << runs;
  }
  EXPECT_EQ(lostRecords, 0) << "records of the file lost (seed " << seed << ")";
  EXPECT_EQ(doubledRecords, 0) << "records of the file queued twice (seed " << seed << ")";
  EXPECT_EQ(lostNewHits, 0) << "saved new hits lost (seed " << seed << ")";
  std::printf("[kill-loop] restore: %d runs of %d records, kills up to %ld us (observed count) or %ld us (not observed) after the restore began; %d records "
              "lost, %d queued twice, %d saved new hits lost, %d unsaved runs killed after the restore's end "
              "(seed %u)\n",
              runs, kRecords, restoreMicros[1], restoreMicros[0], lostRecords, doubledRecords, lostNewHits, endedUnsaved, seed);
  EXPECT_GE(runs, 10) << "too few runs in the time budget to mean anything";
}

}  // namespace

namespace {

// Background mode under kill -9: a child restores what the last one left, turns background mode
// on, and then posts hits, cancels waiting ones and saves (a fold of the journal into the file),
// reporting each step once it returned. The next child's start-up must queue every hit whose post
// was acknowledged and not cancelled, none whose cancellation was acknowledged, and none twice;
// only the one step under way at the kill may go either way. A cancellation in a held queue does
// not change its count (the cancelled operation is counted until the queue reaches it), so it is
// journalled with the next change: until the next acknowledged post or save it may come back.
// QV_KILL_LOOP_RUNS sets the number of kills (default 150).
TEST(KillLoop, BackgroundModeLosesNoAcknowledgedHitAndQueuesNoneTwice) {
  qvrel::DeliveryRig rig(QVNotReachable);
  const unsigned seed = seedForThisRun();
  std::mt19937 random(seed);
  int runs = 150;
  if (const char* wanted = std::getenv("QV_KILL_LOOP_RUNS")) runs = std::max(1, std::atoi(wanted));
  const auto budget = std::chrono::seconds(std::max<long>(25, runs / 4));

  std::multiset<std::string> expected;  // the hits the next start must queue
  std::optional<std::pair<char, std::string>> underWay;  // the step the kill may have cut
  std::set<std::string> cancelledSinceChange;  // cancelled, not journalled before the kill
  int run = 0, lost = 0, doubled = 0, resurrected = 0, killedAtStart = 0;
  long posted = 0, cancelled = 0, folds = 0, checked = 0;
  const auto deadline = Clock::now() + budget;
  for (; run < runs && Clock::now() < deadline; ++run) {
    qvtest::ForkedChild child([&, run](qvtest::ForkedChild& channel) -> int {
      QVDebug::setDebugLevel(5);
      QVNetworkManager* manager = QVNetworkManager::sharedInstance();
      manager->enableRunningInBackground();
      std::vector<std::string> tags;
      for (const auto& operation : manager->operationQueue()->operations()) {
        auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
        if (http && !operation->isCancelled() && http->userInfo())
          tags.push_back(http->userInfo()->value("tag", std::string("?")));
      }
      for (const auto& tag : tags) channel.send("r " + tag);
      channel.send("ready");
      std::mt19937 steps(static_cast<unsigned>(run) * 7919u + 1u);
      for (long i = 0;; ++i) {
        const unsigned step = steps() % 20;
        auto operations = manager->operationQueue()->operations();
        if ((step < 3 || operations.size() > 150) && !operations.empty()) {
          auto victim = operations[steps() % operations.size()];
          auto* http = dynamic_cast<QVHTTPOperation*>(victim.get());
          if (!http || !http->userInfo() || victim->isCancelled()) continue;
          const std::string tag = http->userInfo()->value("tag", std::string("?"));
          channel.send("C " + tag);  // under way
          manager->operationQueue()->cancelOperation(victim);
          channel.send("c " + tag);
        } else if (step == 3) {
          channel.send("F");
          manager->saveAllHits();
          channel.send("f");
        } else {
          const std::string tag = "r" + std::to_string(run) + "-" + std::to_string(i);
          channel.send("A " + tag);
          qvrel::post(kQVNotification_HTTPRequest, qvrel::hit("https://collector.example/hit", tag));
          channel.send("a " + tag);
        }
      }
    });
    std::vector<std::string> lines;
    std::string left;  // the files the previous kill left, for the messages
    for (const std::string& name : filesIn(rig.library.library() + "/QVPrivateDocuments")) left += " " + name;
    if (run % 2 == 0) {
      while (auto line = child.receive(10000)) {
        lines.push_back(*line);
        if (*line == "ready") break;
      }
    }
    std::uniform_int_distribution<int> delay(0, kMaxKillDelayMicros);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    child.signal(SIGKILL);
    while (auto line = child.receive(10000)) lines.push_back(*line);
    ASSERT_EQ(child.wait(), -SIGKILL) << "run " << run;

    // What this child's start-up queued against what the runs before it acknowledged.
    bool ready = false;
    std::multiset<std::string> restored;
    for (const auto& line : lines) {
      if (line == "ready") {
        ready = true;
        break;
      }
      if (line.rfind("r ", 0) == 0) restored.insert(line.substr(2));
    }
    if (!ready) {
      ++killedAtStart;  // killed before it reported: the next start checks the same hits
      continue;
    }
    std::multiset<std::string> allowedExtra(cancelledSinceChange.begin(), cancelledSinceChange.end());
    if (underWay && underWay->first == 'A') allowedExtra.insert(underWay->second);
    for (const auto& tag : std::set<std::string>(restored.begin(), restored.end())) {
      ++checked;
      if (restored.count(tag) > 1) {
        ++doubled;
        ADD_FAILURE() << "run " << run << ": " << tag << " queued " << restored.count(tag) << " times (seed " << seed << ")";
      }
      if (!expected.count(tag) && !allowedExtra.count(tag) && !(underWay && underWay->first == 'C' && underWay->second == tag)) {
        ++resurrected;
        ADD_FAILURE() << "run " << run << ": " << tag << " came back though its cancellation was journalled; files at its start:"
                      << left << " (seed " << seed << ")";
      }
    }
    for (const auto& tag : std::set<std::string>(expected.begin(), expected.end()))
      if (!restored.count(tag) && !(underWay && underWay->first == 'C' && underWay->second == tag)) {
        ++lost;
        ADD_FAILURE() << "run " << run << ": acknowledged hit " << tag << " lost; files at its start:" << left
                      << " (seed " << seed << ")";
      }
    const std::set<std::string> once(restored.begin(), restored.end());
    expected = std::multiset<std::string>(once.begin(), once.end());
    underWay.reset();
    cancelledSinceChange.clear();
    bool afterReady = false;
    for (const auto& line : lines) {
      if (line == "ready") {
        afterReady = true;
        continue;
      }
      if (!afterReady || line.size() < 1) continue;
      const char kind = line[0];
      const std::string tag = line.size() > 2 ? line.substr(2) : std::string();
      if (kind == 'A' || kind == 'C' || kind == 'F') underWay = std::make_pair(kind, tag);
      if (kind == 'a') {
        expected.insert(tag);
        ++posted;
        underWay.reset();
        cancelledSinceChange.clear();
      } else if (kind == 'c') {
        expected.erase(tag);
        cancelledSinceChange.insert(tag);
        ++cancelled;
        underWay.reset();
      } else if (kind == 'f') {
        ++folds;
        underWay.reset();
        cancelledSinceChange.clear();
      }
    }
    if (underWay && underWay->first == 'F') underWay.reset();
  }
  std::printf("[kill-loop] background mode: %d kills (%d before the start-up reported), %ld posts, %ld cancellations "
              "and %ld saves acknowledged, %ld hits checked at the next start; %d acknowledged hits lost, %d queued "
              "twice, %d cancelled ones back (seed %u)\n",
              run, killedAtStart, posted, cancelled, folds, checked, lost, doubled, resurrected, seed);
  EXPECT_GE(run, std::min(runs, 20)) << "too few runs in the time budget to mean anything";
}

}  // namespace
