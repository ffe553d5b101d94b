// Crash safety under kill -9: a child process saves in a loop and reports every save that
// returned through a pipe; the test kills it with SIGKILL at a random moment, many times, and
// checks after each kill what a later launch finds.
//
// - Settings database: every save that returned true is there, with its value, and the file is
//   never taken for a damaged one (nothing is moved aside).
// - Atomically written file (the offline hits file's way of saving): the file that remains is
//   the whole earlier or the whole later one, and it reads back as a keyed archive without a
//   dropped record; the temporary files of killed writers are cleaned up by the next write.
//
// The loops are bounded by count and time (a run ends after kRuns kills or kTimeBudget). Each
// prints its figures as one "[kill-loop]" line, with the seed that reproduces its timings.
#include <qvcore/core/QVConstants.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVKeyedArchiver.h>
#include <qvcore/platform/QVKeyedUnarchiver.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/QVSQLiteSettingsStore.h>

#include "support/ForkedChild.h"
#include "support/TempLibrary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 200;
constexpr auto kTimeBudget = std::chrono::seconds(25);
// The kill comes this long after the fork, at most: long enough that most runs are killed in
// the middle of their loop, short enough that some are killed while the child is still opening.
constexpr int kMaxKillDelayMicros = 25000;

unsigned seedForThisRun() {
  std::random_device device;
  return device();
}

// Kills the child after a random delay, waits for it, and returns the numbers it reported (in
// order) before it died.
std::vector<long> killAtRandomAndCollect(qvtest::ForkedChild& child, std::mt19937& random, bool* killed) {
  std::uniform_int_distribution<int> delay(0, kMaxKillDelayMicros);
  std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
  child.signal(SIGKILL);
  std::vector<long> acknowledged;
  // Lines sent before the kill are still in the channel; after them, the closed end ends the loop.
  while (std::optional<std::string> line = child.receive(10000)) acknowledged.push_back(std::stol(*line));
  *killed = child.wait() == -SIGKILL;
  return acknowledged;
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
    const std::vector<long> acknowledged = killAtRandomAndCollect(child, random, &killed);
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
    const std::vector<long> acknowledged = killAtRandomAndCollect(child, random, &killed);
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

}  // namespace
