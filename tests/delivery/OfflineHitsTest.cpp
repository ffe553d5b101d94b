// Offline hits and queue limits: the offline hits file written on background and after every
// count change once observed, read back by an independent reader, restored at start and on
// foreground; bad files; failed writes; the room-making of a full queue.
#include "DeliveryHarness.h"
#include "LoopbackServer.h"
#include "support/Gate.h"
#include "support/StdoutCapture.h"

#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/delivery/internal/OfflineHitsJournal.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/linux/QVLinuxFileSystem.h>

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <future>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvtest::DeliveryHarness;
using qvtest::EventRecorder;
using qvtest::hitRecord;
using qvtest::LoopbackServer;
using qvtest::postEvent;
using qvtest::postRequest;

// Reads through a QVLinuxFileSystem of its own, not the one a test installs with
// QVPlatform::setFileSystem, so failing writes or stuck reads in the library do not change what
// the assertions see.
std::optional<std::string> readBytes(const std::string& path) { return QVLinuxFileSystem().readFile(path); }

// The records of an offline hits file, through this library's own unarchiver.
std::optional<QVValue> readRecords(const std::string& path) {
  // Looks at the file alone. Changes that are still only in the journal do not show here;
  // readDurableRecords is the reader that applies them.
  auto bytes = readBytes(path);
  if (!bytes) return std::nullopt;
  return QVKeyedUnarchiver(*bytes).decodeObjectForKey("offlineHits");
}

// Writes a file as an earlier run would have left it.
void writeOfflineFile(const std::string& path, const QVValue& list, std::string_view key = "offlineHits") {
  QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits");  // creates the private directory
  QVKeyedArchiver archiver;
  // A failed ASSERT returns from this helper only; the calling test goes on and then fails on what
  // it finds in place of the file.
  ASSERT_TRUE(archiver.encodeObject_forKey(list, key));
  ASSERT_TRUE(QVLinuxFileSystem().writeFileAtomically(path, archiver.encodedData()));
}

// What the next start would restore: the file with the journal beside it applied (in background
// mode the changes after the file's last writing are in the journal).
std::optional<QVValue> readDurableRecords(const std::string& path) {
  auto bytes = readBytes(path);
  if (!bytes) return std::nullopt;
  // The raw bytes are kept beside the decoded list because applyJournal below takes both the
  // file's content and its records.
  auto restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(*bytes, "offlineHits");
  if (!restored.array) return std::nullopt;
  std::vector<QVValue> records(restored.array->begin(), restored.array->end());
  std::vector<qv::detail::JournalSegmentBytes> segments;
  for (int slot = 0; slot < qv::detail::kJournalSlots; ++slot) {
    // A slot without a file is skipped, so there may be fewer segments than slots. Each segment
    // keeps its path, which is handed to the parser with the bytes.
    const std::string name = qv::detail::journalSlotPath(path, slot);
    if (auto segment = readBytes(name)) segments.push_back({name, *segment});
  }
  auto journal = qv::detail::parseJournal(segments, [](const std::string&, std::int32_t) {});
  // When applyJournal gives no list, the records of the file alone are the answer. The messages of
  // both journal calls are discarded, since only the resulting list is of interest.
  if (auto applied = qv::detail::applyJournal(*journal, *bytes, records, [](const std::string&, std::int32_t) {}))
    records = std::move(*applied);
  return QVValue(records);
}

// Places bytes exactly as given, without an archiver, for the tests that need a damaged or foreign
// file under the right name.
void writeRawFile(const std::string& path, const std::string& bytes) {
  QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits");
  ASSERT_TRUE(QVLinuxFileSystem().writeFileAtomically(path, bytes));
}

// The match is by case and by substring: "offline Hits" finds the Saving, Restoring and Dropping
// lines, but not "Offline hits file dropped", for which the tests search "ffline". The order of
// printing is kept.
std::vector<std::string> linesWith(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

// Gives a null value for an operation that is not an HTTP one or has no record, so a comparison
// with an expected field fails instead of following a null pointer.
QVValue waitingRecord(const std::shared_ptr<QVOperation>& operation) {
  auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
  return http && http->userInfo() ? *http->userInfo() : QVValue();
}

// A file system whose atomic writes can be made to fail.
class FailingFileSystem : public QVLinuxFileSystem {
 public:
  // A refused write returns before the counter, so writes holds the number of calls passed on to
  // the real file system and not the number of attempts. With failWrites left false the class
  // serves as a plain write counter.
  bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) override {
    if (failWrites.load()) return false;
    writes.fetch_add(1);
    return QVLinuxFileSystem::writeFileAtomically(path, content, mode);
  }
  std::atomic<bool> failWrites{false};
  std::atomic<int> writes{0};
};

// A file system whose reads of the offline hits file (under any name) wait at a gate while it is
// armed, as on a disk that does not answer.
class StuckReadFileSystem : public QVLinuxFileSystem {
 public:
  // Both ways of reading are overridden, so the gate holds a read whichever of them the library
  // uses.
  std::optional<std::string> readFile(const std::string& path) override {
    waitIfArmed(path);
    return QVLinuxFileSystem::readFile(path);
  }
  QVFileRead readFileChecked(const std::string& path, const QVFileReadLimits& limits) override {
    waitIfArmed(path);
    return QVLinuxFileSystem::readFileChecked(path, limits);
  }
  // Off at first, so that a test can prepare its files and the manager before the reads begin to
  // block.
  std::atomic<bool> armed{false};
  qvtest::Gate reading;  // opened when a read reaches the gate
  qvtest::Gate release;  // the reads go on once it is open

 private:
  void waitIfArmed(const std::string& path) {
    // Matching part of the path also catches names derived from the file's own, such as
    // ".offlineHits.restoring-0", which a restore uses for a claimed file.
    if (!armed.load() || path.find("offlineHits") == std::string::npos) return;
    // Opened before the wait, so that a test waiting on this gate knows the reader has arrived and
    // is about to be held.
    reading.open();
    // The wait has an end so that a failing test finishes instead of hanging. It is longer than
    // the 20 seconds the stuck-read test gives its save, so a save that depends on the read cannot
    // finish in time by this limit running out.
    release.waitFor(std::chrono::seconds(60));
  }
};

// A record without a URL adds an empty string, so the positions in the result match those in the
// list.
std::vector<std::string> urlsIn(const QVValue& records) {
  std::vector<std::string> urls;
  for (const auto& record : records) urls.push_back(record.value("url", std::string()));
  return urls;
}

// Cancelled operations are left out, which makes the result comparable with the URLs in the file,
// where cancelled hits are not saved either.
std::vector<std::string> queuedUrls(QVNetworkManager* manager) {
  std::vector<std::string> urls;
  for (const auto& operation : manager->operationQueue()->operations())
    if (!operation->isCancelled()) urls.push_back(waitingRecord(operation).value("url", std::string()));
  return urls;
}

class OfflineHits : public ::testing::Test {
 protected:
  void SetUp() override {
    // At level 0 the level-1 Saving and Restoring lines and the level-3 refusal lines are printed,
    // and many tests compare them. Tests with many rounds raise the level to 5.
    QVDebug::setDebugLevel(0);
    harness.reachability->setStatusForNewMonitors(QVNotReachable);  // also for the monitors of a reinit()
    manager = harness.manager();
    // Offline: the hits stay waiting.
    harness.monitor()->setStatusSilently(QVNotReachable);
    // Holds the operation queue, so the hits posted by the tests stay in it. A test that wants
    // them to run releases the queue with setSuspended(false).
    postEvent(kQVNotification_InternetDown);
  }
  DeliveryHarness harness;
  QVNetworkManager* manager = nullptr;
};

TEST_F(OfflineHits, BackgroundWritesTheWaitingHitsInQueueOrderAndForegroundLeavesThem) {
  // Capturing around both the posts and the event proves that one Saving line is written for the
  // whole batch and none for the single posts.
  const auto lines = qvtest::linesPrintedBy([] {
    for (int i = 0; i < 3; ++i) postRequest(hitRecord("http://127.0.0.1:1/h" + std::to_string(i), "p=" + std::to_string(i)));
    postEvent(kQVNotification_OnBackground);
  });
  auto records = readRecords(harness.offlineHitsPath());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*records)[i]["url"], "http://127.0.0.1:1/h" + std::to_string(i));
    // Request numbers start at 0 for each fixture, so the number of a hit equals its place in the
    // loop.
    EXPECT_EQ((*records)[i]["ID"], i);
    EXPECT_EQ((*records)[i]["RequestType"], "QVNotification: HTTP Response");
    EXPECT_EQ((*records)[i]["POSTData"], "p=" + std::to_string(i));
  }
  EXPECT_EQ(linesWith(lines, "offline Hits"), std::vector<std::string>{"Saving 3 offline Hits"});
  struct stat info {};
  ASSERT_EQ(::stat(harness.offlineHitsPath().c_str(), &info), 0);
  // The mask leaves only the permission bits: read and write for the owner, nothing for others.
  // The restore refuses a file that others may change, so a looser mode here could make the
  // library reject its own file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Back in the foreground with the queue still holding them: nothing is read, the file stays.
  const auto later = qvtest::linesPrintedBy([] { postEvent(kQVNotification_OnForeground); });
  EXPECT_EQ(manager->operationQueue()->operationCount(), 3u);
  EXPECT_TRUE(readRecords(harness.offlineHitsPath()));
  EXPECT_TRUE(linesWith(later, "offline Hits").empty());
}

TEST_F(OfflineHits, WhatWasAddedWhileWaitingIsSaved) {
  // Done before the hit is queued, so that the user agent added to it is the one posted below.
  manager->waitForUserAgent();
  postRequest(hitRecord("http://127.0.0.1:1/h", "{\"c\":\"{waiting_for_consent}\"}"));
  postEvent(kQVNotification_EnablingTheServerSide, QVValue{{"POSTData", {{"PRIVACY_CAT_1", "1"}}}});
  postEvent(kQVNotification_UserAgentAvailable, QVValue{{"data", "UA 1"}});
  manager->saveAllHits();
  auto records = readRecords(harness.offlineHitsPath());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // Both later events changed the waiting record before it was saved. The quoted text
  // "{waiting_for_consent}" gave way, quotes included, to the object {"PRIVACY_CAT_1":"1"}, and
  // "UA 1" was appended as a form field with its space encoded as %20.
  EXPECT_EQ((*records)[0]["POSTData"], "{\"c\":{\"PRIVACY_CAT_1\":\"1\"}}&QV_USER_AGENT=UA%201");
}

TEST_F(OfflineHits, CancelledAndConsentQueueOperationsAreNotSavedTheRunningOneIs) {
  LoopbackServer server;
  // The long delay keeps the first request without an answer, and so executing, while the test
  // saves.
  server.answerAlways({.status = 200, .body = "ok", .delay = 20s});
  harness.listenForConfiguration();
  QVValue config = hitRecord(server.url("/config"));
  // This field and the configuration listener send the request to the consent queue, so it takes
  // no place in the operation queue.
  config["HTTPURLResponse"] = "configuration";
  postRequest(config, std::string(kQVNotification_ConfigurationRequest) + "Privacy");
  postRequest(hitRecord(server.url("/running")));
  postRequest(hitRecord(server.url("/cancelled")));
  postRequest(hitRecord(server.url("/waiting")));
  // The operation queue holds /running, /cancelled and /waiting at positions 0, 1 and 2, the
  // configuration request being in the other queue; position 1 is therefore /cancelled.
  manager->operationQueue()->operations()[1]->cancel();
  // Let the first hit start; its server holds the answer, so it is running while we save.
  manager->operationQueue()->setSuspended(false);
  ASSERT_TRUE(server.waitForCount(0));
  while (!manager->operationQueue()->operations()[0]->isExecuting()) std::this_thread::sleep_for(1ms);
  // Holding the queue again stops further starts but leaves the running operation alone, so the
  // save meets one executing and one waiting hit.
  manager->operationQueue()->setSuspended(true);
  manager->saveAllHits();
  auto records = readRecords(harness.offlineHitsPath());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0]["url"], server.url("/running"));
  EXPECT_EQ((*records)[1]["url"], server.url("/waiting"));
}

TEST_F(OfflineHits, AnEmptyQueueWritesAnEmptyListAndLogsNothing) {
  const auto lines = qvtest::linesPrintedBy([&] { manager->saveAllHits(); });
  auto records = readRecords(harness.offlineHitsPath());
  ASSERT_TRUE(records);
  // The type is checked apart from the emptiness, so that a value of another kind cannot pass for
  // an empty list.
  EXPECT_TRUE(records->is_array());
  EXPECT_TRUE(records->empty());
  EXPECT_TRUE(linesWith(lines, "offline Hits").empty());
}

TEST_F(OfflineHits, InBackgroundModeTheSaveLineIsNotWritten) {
  QVCoreVariables::sharedInstance()->setEnableSDKInBG(true);
  const auto lines = qvtest::linesPrintedBy([&] {
    postRequest(hitRecord("http://127.0.0.1:1/h"));
    manager->saveAllHits();
  });
  EXPECT_TRUE(linesWith(lines, "offline Hits").empty());
  // Only the log line is left out in background mode; the save itself still writes the file.
  EXPECT_EQ(readRecords(harness.offlineHitsPath())->size(), 1u);
}

#ifdef QV_TEST_PYTHON
// The file must be readable without this library: Python's plistlib resolves the keyed archive.
TEST_F(OfflineHits, TheFileIsReadableByAnIndependentPlistReader) {
  // The POST data carries an accented letter and a character outside the basic multilingual plane.
  // A binary property list stores such text as UTF-16, where the second one needs a surrogate
  // pair, so a mistake in lengths or byte order would show up here.
  QVValue record = hitRecord("https://collect.example.com/hit?a=1&b=%C3%A9", "{\"k\":\"\u00e9\U0001F600\"}");
  // One value each of integer, real, boolean and mixed list, so that the reader's output shows
  // whether the archive kept the types apart: 7, 1.5, true and [1, "two"].
  record["extra"] = {{"n", 7}, {"f", 1.5}, {"b", true}, {"l", {1, "two"}}};
  postRequest(record);
  postRequest(hitRecord("http://127.0.0.1:1/second"), kQVNotification_SegmentRequest);
  postEvent(kQVNotification_OnBackground);
  const std::string script = harness.library.root() + "/read.py";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // script before Python is started on it.
  std::ofstream(script) << R"PY(
import plistlib, sys, json
sys.stdout.reconfigure(encoding="utf-8")
with open(sys.argv[1], "rb") as f:
    raw = f.read()
assert raw.startswith(b"bplist00"), "not a binary property list"
archive = plistlib.loads(raw)
assert archive["$archiver"] == "NSKeyedArchiver"
objects = archive["$objects"]
def value(x):
    if isinstance(x, plistlib.UID):
        x = objects[x.data]
    if isinstance(x, dict) and "$class" in x:
        cls = objects[x["$class"].data]["$classname"]
        if "NS.keys" in x:
            return {value(k): value(v) for k, v in zip(x["NS.keys"], x["NS.objects"])}
        return [value(v) for v in x["NS.objects"]]
    return x
hits = value(archive["$top"]["offlineHits"])
print(len(hits))
for h in hits:
    print(json.dumps(h, sort_keys=True, ensure_ascii=False))
)PY";
  // The quotes keep paths with spaces in one piece, and 2>&1 brings a Python traceback into the
  // output, where the failure message below can show it.
  const std::string command = std::string("'") + QV_TEST_PYTHON + "' '" + script + "' '" + harness.offlineHitsPath() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // A failed assert in the script ends Python with a non-zero status, so this line also checks the
  // file's signature and the archiver name.
  EXPECT_EQ(pclose(pipe), 0) << output;
  // sort_keys orders by character code, which puts the capitalised keys before "extra" and "url".
  // The second hit was posted without POST data and must not gain an empty field for it.
  EXPECT_EQ(output,
            "2\n"
            "{\"ID\": 0, \"POSTData\": \"{\\\"k\\\":\\\"\u00e9\U0001F600\\\"}\", \"RequestType\": \"QVNotification: HTTP "
            "Response\", \"extra\": {\"b\": true, \"f\": 1.5, \"l\": [1, \"two\"], \"n\": 7}, \"url\": "
            "\"https://collect.example.com/hit?a=1&b=%C3%A9\"}\n"
            "{\"ID\": 1, \"RequestType\": \"QVNotification: Segment Response\", \"url\": \"http://127.0.0.1:1/second\"}\n");
}
#else
// Keeps the test under the same name when there is no Python, so that the run reports it as
// skipped instead of losing it silently.
TEST_F(OfflineHits, TheFileIsReadableByAnIndependentPlistReader) {
  GTEST_SKIP() << "Python 3 was not found when the build was configured; the independent plist reader cannot run";
}
#endif

// ---- Restore ---------------------------------------------------------------------------------

TEST_F(OfflineHits, ForegroundRestoresIntoAnEmptyQueueWithTheOldNumbersAndDeletesTheFile) {
  QVValue list = QVValue::array();
  for (int i = 0; i < 3; ++i) {
    QVValue r = hitRecord("http://127.0.0.1:1/h" + std::to_string(i));
    // The numbers 40 to 42 cannot come from this run's counter, which stands at 0, so finding them
    // later proves they were taken from the file.
    r["ID"] = 40 + i;
    // Differs from the "HTTP Response" type a plain hit gets, so a restore that filled in the type
    // afresh would be noticed.
    r["RequestType"] = "QVNotification: Segment Response";
    list.push_back(r);
  }
  writeOfflineFile(harness.offlineHitsPath(), list);
  const auto lines = qvtest::linesPrintedBy([] { postEvent(kQVNotification_OnForeground); });
  auto operations = manager->operationQueue()->operations();
  ASSERT_EQ(operations.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(waitingRecord(operations[i])["ID"], 40 + i);
    EXPECT_EQ(waitingRecord(operations[i])["RequestType"], "QVNotification: Segment Response");
  }
  EXPECT_EQ(linesWith(lines, "offline Hits"), std::vector<std::string>{"Restoring 3 offline Hits"});
  // The queue now holds the hits, and a file left behind would be restored a second time.
  EXPECT_FALSE(QVPlatform::fileSystem()->exists(harness.offlineHitsPath()));
  EXPECT_EQ(manager->nextRequestID(), 0u) << "restored records take no new number";
}

TEST_F(OfflineHits, RestoredRecordsAreQueuedLikeNewRequests) {
  harness.listenForConfiguration();
  EventRecorder errors({std::string(kQVNotification_HTTPRequestError)});
  QVValue config = hitRecord("http://127.0.0.1:1/c");
  config["HTTPURLResponse"] = "configuration";
  // The three records take three different ways: the invalid URL ends in an error event, the
  // configuration request goes to the consent queue, and the last one to the operation queue. Each
  // of the counts below is therefore 1.
  writeOfflineFile(harness.offlineHitsPath(),
                   QVValue::array({hitRecord("no longer a url"), config, hitRecord("http://127.0.0.1:1/ok")}));
  manager->restoreStockedHit();
  EXPECT_EQ(errors.count(), 1u);
  EXPECT_EQ((*errors.events()[0].userInfo)["error"], "Error : invalid URL");
  EXPECT_EQ(manager->operationQueue()->operationCount(), 1u);
  EXPECT_EQ(manager->consentQueue()->operationCount(), 1u);
}

struct BadFile {
  std::string name;
  std::function<void(const std::string& path)> write;
  // The number of hits expected in the operation queue afterwards, not the number of records in
  // the file.
  std::size_t restored;
  // The complete list of offline lines in the order of printing, so an additional line fails the
  // case as much as a missing one.
  std::vector<std::string> lines;
};

TEST_F(OfflineHits, BadFilesRestoreWhatTheyCanAndNeverCrash) {
  auto good = [](int i) { return hitRecord("http://127.0.0.1:1/g" + std::to_string(i)); };
  QVKeyedArchiver archiver;
  archiver.encodeObject_forKey(QVValue::array({good(0), good(1), good(2)}), "offlineHits");
  // The truncated case keeps the first half of these bytes and so loses the trailer at the end of
  // a binary property list, without which its objects cannot be found.
  const std::string valid = archiver.encodedData();
  // A field of the wrong type costs the whole record, not just the field. The case below puts this
  // record and the next beside one good hit and expects two dropped and one restored.
  QVValue wrongPost = good(9);
  wrongPost["POSTData"] = QVValue::array({1});
  QVValue wrongType = good(9);
  wrongType["RequestType"] = 5;

  const std::vector<BadFile> cases = {
      {"empty", [](const std::string& p) { writeRawFile(p, ""); }, 0,
       {"Offline hits file dropped: it is not a keyed archive"}},
      {"garbage", [](const std::string& p) { writeRawFile(p, "not a property list at all"); }, 0,
       {"Offline hits file dropped: it is not a keyed archive"}},
      {"truncated", [valid](const std::string& p) { writeRawFile(p, valid.substr(0, valid.size() / 2)); }, 0,
       {"Offline hits file dropped: it is not a keyed archive"}},
      {"xml plist",
       [](const std::string& p) {
         // Well-formed and with the right key, but in the XML form: it is refused as not being a
         // keyed archive before its content matters.
         writeRawFile(p, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>offlineHits</key><array/></dict></plist>");
       },
       0, {"Offline hits file dropped: it is not a keyed archive"}},
      {"other key", [&](const std::string& p) { writeOfflineFile(p, QVValue::array({good(0)}), "somethingElse"); }, 0,
       {"Offline hits file dropped: it holds no readable list of hits"}},
      {"not a list", [&](const std::string& p) { writeOfflineFile(p, good(0)); }, 0,
       {"Offline hits file dropped: it holds no readable list of hits"}},
      {"list of texts", [&](const std::string& p) { writeOfflineFile(p, QVValue::array({"a", 1, good(0)})); }, 1,
       {"Dropping 2 offline Hits that could not be read", "Restoring 1 offline Hits"}},
      {"fields of the wrong types",
       [&](const std::string& p) { writeOfflineFile(p, QVValue::array({good(1), wrongPost, wrongType})); },
       1, {"Dropping 2 offline Hits that could not be read", "Restoring 1 offline Hits"}},
  };
  // One fresh, empty queue per case: restore reads only into an empty queue.
  for (const auto& c : cases) {
    // reinit() runs a restore of its own, so the queue is emptied and rebuilt before the bad file
    // is written. In the other order that restore would consume the file outside the captured
    // output.
    manager->operationQueue()->cancelAllOperations();
    manager->reinit();
    // The rebuilt queue has to be held again, or the restored hits could run and leave it before
    // they are counted.
    postEvent(kQVNotification_InternetDown);
    ASSERT_EQ(manager->operationQueue()->operationCount(), 0u) << c.name;
    c.write(harness.offlineHitsPath());
    const auto lines = qvtest::linesPrintedBy([&] { manager->restoreStockedHit(); });
    EXPECT_EQ(manager->operationQueue()->operationCount(), c.restored) << c.name;
    std::vector<std::string> relevant;
    // Without its first letter the word matches both "Offline hits file dropped" and "Restoring 1
    // offline Hits".
    for (const auto& l : lines)
      if (l.find("ffline") != std::string::npos) relevant.push_back(l);
    EXPECT_EQ(relevant, c.lines) << c.name;
    EXPECT_FALSE(QVPlatform::fileSystem()->exists(harness.offlineHitsPath())) << c.name << ": the bad file goes";
  }
}

// One element that does not decode (its reference points past the archive's objects) costs only
// itself: the others are restored.
TEST_F(OfflineHits, OneBadElementDoesNotLoseTheOthers) {
  QVKeyedArchiver archiver;
  ASSERT_TRUE(archiver.encodeObject_forKey(
      QVValue::array({hitRecord("http://127.0.0.1:1/a"), hitRecord("http://127.0.0.1:1/b"), hitRecord("http://127.0.0.1:1/c")}),
      "offlineHits"));
  const std::string valid = archiver.encodedData();
  plist_t root = nullptr;
  plist_from_bin(valid.data(), static_cast<uint32_t>(valid.size()), &root);
  ASSERT_TRUE(root);
  plist_t objects = plist_dict_get_item(root, "$objects");
  // In a keyed archive "$top" holds a reference, not the value: a UID that is an index into
  // "$objects". Following it leads to the dictionary that stands for the list.
  const uint64_t listIndex = [&] {
    uint64_t uid = 0;
    plist_get_uid_val(plist_dict_get_item(plist_dict_get_item(root, "$top"), "offlineHits"), &uid);
    return uid;
  }();
  plist_t list = plist_array_get_item(objects, static_cast<uint32_t>(listIndex));
  // The elements are UIDs too, so one of them can be spoiled without touching the records they
  // lead to.
  plist_t elements = plist_dict_get_item(list, "NS.objects");
  ASSERT_EQ(plist_array_get_size(elements), 3u);
  // Points the second element at object 999999, far past the end of this small archive. The array
  // takes over the new node and frees the one it replaces, so neither is freed here.
  plist_array_set_item(elements, plist_new_uid(999999), 1);
  char* damaged = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &damaged, &length);
  // Freeing the root also frees objects, list and elements, which are nodes inside it and not
  // separate copies.
  plist_free(root);
  // The bytes are copied into a string before the buffer that plist_to_bin allocated is released.
  writeRawFile(harness.offlineHitsPath(), std::string(damaged, length));
  free(damaged);

  const auto lines = qvtest::linesPrintedBy([&] { manager->restoreStockedHit(); });
  auto operations = manager->operationQueue()->operations();
  // The hits a and c remain, in their old order, with b gone from between them.
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(waitingRecord(operations[0])["url"], "http://127.0.0.1:1/a");
  EXPECT_EQ(waitingRecord(operations[1])["url"], "http://127.0.0.1:1/c");
  EXPECT_EQ(linesWith(lines, "offline Hits"),
            (std::vector<std::string>{"Dropping 1 offline Hits that could not be read", "Restoring 2 offline Hits"}));
}

TEST_F(OfflineHits, RandomDamageNeverCrashesTheRestore) {
  QVValue list = QVValue::array();
  for (int i = 0; i < 20; ++i) {
    QVValue r = hitRecord("http://127.0.0.1:1/h" + std::to_string(i), std::string(40, 'a' + i % 26));
    r["ID"] = i;
    // Nested lists and objects give the archive many references between objects, so that damage
    // can hit its structure as well as its text.
    r["nested"] = {{"a", {1, 2, {{"b", "c"}}}}};
    list.push_back(r);
  }
  QVKeyedArchiver archiver;
  archiver.encodeObject_forKey(list, "offlineHits");
  const std::string valid = archiver.encodedData();
  // A fixed seed makes each run damage the same bytes, so a failing round can be repeated.
  std::uint32_t seed = 12345;
  // Unsigned arithmetic wraps at 32 bits by definition, so the overflow in this generator is
  // intended and gives the same sequence everywhere.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 300; ++round) {
    std::string damaged = valid;
    // Between 1 and 8 bytes are overwritten. The same position may be drawn twice, or a byte
    // replaced by its own value, so the real number of changes can be smaller.
    const int flips = 1 + next() % 8;
    for (int f = 0; f < flips; ++f) damaged[next() % damaged.size()] = static_cast<char>(next());
    // Every fifth round, 60 of the 300, also cuts the file to a length from 0 to one byte less
    // than its full size.
    if (round % 5 == 0) damaged.resize(next() % damaged.size());
    writeRawFile(harness.offlineHitsPath(), damaged);
    manager->operationQueue()->cancelAllOperations();
    // The damaged file is already in place, so the restore that reinit() runs is the one under
    // test; surviving it is the main point.
    manager->reinit();
    harness.monitor()->setStatusSilently(QVNotReachable);
    postEvent(kQVNotification_InternetDown);
    // How many records survive depends on the damage, so only the upper bound of the 20 saved ones
    // can be checked.
    EXPECT_LE(manager->operationQueue()->operationCount(), 20u);
  }
}

TEST_F(OfflineHits, NoLibraryDirectoryMeansNoSaveAndNoRestore) {
  postRequest(hitRecord("http://127.0.0.1:1/h"));
  QVPlatform::setLibraryDirectory("", "");
  manager->saveAllHits();
  manager->operationQueue()->cancelAllOperations();
  manager->restoreStockedHit();
  // An empty library directory joined with the private folder's name would give these paths at the
  // root of the file system, which is where a save that ignored the missing directory would try to
  // write.
  EXPECT_FALSE(QVPlatform::fileSystem()->exists("/QVPrivateDocuments"));
  EXPECT_FALSE(QVPlatform::fileSystem()->exists("/QVPrivateDocuments/offlineHits"));
}

TEST_F(OfflineHits, AFailedWriteLeavesTheEarlierFile) {
  postRequest(hitRecord("http://127.0.0.1:1/first"));
  manager->saveAllHits();
  const auto before = readBytes(harness.offlineHitsPath());
  ASSERT_TRUE(before);
  auto files = std::make_shared<FailingFileSystem>();
  files->failWrites = true;
  // Replaced only after the first save has succeeded, so that there is an earlier file to protect.
  QVPlatform::setFileSystem(files);
  postRequest(hitRecord("http://127.0.0.1:1/second"));
  manager->saveAllHits();
  // Compares the whole content: neither a truncated file nor one holding the second hit would
  // pass.
  EXPECT_EQ(readBytes(harness.offlineHitsPath()), before);
}

TEST_F(OfflineHits, ARecordThatCannotBeArchivedIsLeftOutAndAllFailingKeepsTheFile) {
  QVValue deep = "leaf";
  // Each turn wraps the value in one more list. Four levels beyond the archiver's bound are too
  // deep on their own, without counting the record and the outer list around them.
  for (std::size_t i = 0; i < QVKeyedArchiver::kMaxDepth + 4; ++i) deep = QVValue::array({deep});
  QVValue tooDeep = hitRecord("http://127.0.0.1:1/deep");
  tooDeep["nested"] = deep;
  postRequest(hitRecord("http://127.0.0.1:1/fine"));
  postRequest(tooDeep);
  const auto lines = qvtest::linesPrintedBy([&] { manager->saveAllHits(); });
  auto records = readRecords(harness.offlineHitsPath());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0]["url"], "http://127.0.0.1:1/fine");
  // The Saving line counts the records really written, 1 of the 2 waiting, and the other is
  // reported on a line of its own.
  EXPECT_EQ(linesWith(lines, "offline Hits"),
            (std::vector<std::string>{"Saving 1 offline Hits", "Dropping 1 offline Hits that could not be saved"}));

  // Only the unarchivable one left: nothing is written, the earlier file stays.
  manager->operationQueue()->operations()[0]->cancel();
  // An empty list would be a valid file too, but writing it here would erase a saved hit because
  // of a failure to archive. The earlier bytes must therefore stay, even though the hit in them
  // has been cancelled since.
  const auto before = readBytes(harness.offlineHitsPath());
  manager->saveAllHits();
  EXPECT_EQ(readBytes(harness.offlineHitsPath()), before);
}

TEST_F(OfflineHits, ARecordWhoseIDIsNotARequestNumberIsRestoredWithItsIDAsItIs) {
  // A request number is an unsigned 32-bit integer, so only the last two values qualify:
  // 4294967295, the largest, and 0. The other six are negative, one too large, text, a fraction,
  // an object and null, which gives the 6 in the log line below.
  const std::vector<QVValue> ids = {-1, 4294967296ull, "seven", 1.5, QVValue::object({{"n", 1}}), nullptr, 4294967295ull, 0};
  QVValue list = QVValue::array();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    QVValue record = hitRecord("http://127.0.0.1:1/" + std::to_string(i));
    record["ID"] = ids[i];
    list.push_back(record);
  }
  writeOfflineFile(harness.offlineHitsPath(), list);
  const auto lines = qvtest::linesPrintedBy([&] { manager->restoreStockedHit(); });
  auto operations = manager->operationQueue()->operations();
  ASSERT_EQ(operations.size(), ids.size()) << "every hit is kept";
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(waitingRecord(operations[i])["ID"], ids[i]) << i;
  EXPECT_EQ(linesWith(lines, "offline Hits"),
            (std::vector<std::string>{"Restoring 6 offline Hits whose ID is not a request number, with their ID as it is",
                                      "Restoring 8 offline Hits"}));
  // The ID 4294967295 must not push the counter on either, or the next new request would get a
  // wrapped number.
  EXPECT_EQ(manager->nextRequestID(), 0u) << "no number of this run is used up";
}

// Two restores at once (two foreground events on two threads) take the file once between them.
TEST_F(OfflineHits, TwoRestoresAtOnceQueueEveryRecordOnce) {
  QVDebug::setDebugLevel(5);
  QVValue list = QVValue::array();
  for (int i = 0; i < 50; ++i) list.push_back(hitRecord("http://127.0.0.1:1/" + std::to_string(i)));
  // Two threads meet at the critical moment only now and then, hence the many rounds.
  for (int round = 0; round < 100; ++round) {
    manager->operationQueue()->cancelAllOperations();
    manager->reinit();
    postEvent(kQVNotification_InternetDown);
    // Written after reinit(), whose own restore would otherwise take the file before the two
    // threads start.
    writeOfflineFile(harness.offlineHitsPath(), list);
    std::atomic<int> ready{0};
    auto foreground = [&] {
      ready.fetch_add(1);
      // Both threads spin here until the other has arrived, so that the two events are posted as
      // close together as possible.
      while (ready.load() < 2) {
      }
      postEvent(kQVNotification_OnForeground);
    };
    std::thread a(foreground), b(foreground);
    a.join();
    b.join();
    // A file read by both threads would give 100 operations, and one that each left to the other
    // would give 0.
    ASSERT_EQ(manager->operationQueue()->operationCount(), 50u) << "round " << round;
    ASSERT_FALSE(QVPlatform::fileSystem()->exists(harness.offlineHitsPath())) << "round " << round;
  }
}

// A restore whose read does not come back holds up neither a save nor a post; what they save
// while it waits, and what it then restores, all end up in the file.
TEST_F(OfflineHits, AStuckRestoreHoldsUpNoSaveAndASaveRacingItLosesNothing) {
  auto files = std::make_shared<StuckReadFileSystem>();
  QVPlatform::setFileSystem(files);
  writeOfflineFile(harness.offlineHitsPath(),
                   QVValue::array({hitRecord("http://127.0.0.1:1/old0"), hitRecord("http://127.0.0.1:1/old1")}));
  manager->enableRunningInBackground();
  // Armed only now, so that no read made during the preparation above is caught by the gate.
  files->armed = true;
  std::thread restore([&] { manager->restoreStockedHit(); });
  // From here on the restore is known to be inside its read, which makes the rest of the test
  // independent of thread timing.
  ASSERT_TRUE(files->reading.waitFor(std::chrono::seconds(30)));

  // A post (saved after its count change) and a background event, while the read is stuck.
  auto saving = std::async(std::launch::async, [&] {
    postRequest(hitRecord("http://127.0.0.1:1/new0"));
    postEvent(kQVNotification_OnBackground);
  });
  // The result is only noted here and checked after the gate is open and both threads are done, so
  // a failure leaves nobody waiting at the gate.
  const bool savedWhileStuck = saving.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  files->release.open();
  saving.wait();
  restore.join();
  EXPECT_TRUE(savedWhileStuck) << "the save waited for the stuck read";

  // new0 comes first because it was queued while the restore was still reading; the restored hits
  // follow in their file order.
  EXPECT_EQ(queuedUrls(manager), (std::vector<std::string>{"http://127.0.0.1:1/new0", "http://127.0.0.1:1/old0",
                                                           "http://127.0.0.1:1/old1"}));
  // The journal has to be applied here, since with the count observed a change may be durable
  // without being in the file itself.
  auto records = readDurableRecords(harness.offlineHitsPath());
  ASSERT_TRUE(records);
  EXPECT_EQ(urlsIn(*records), queuedUrls(manager)) << "the file holds every waiting hit, once";
}

// Whatever point of a restore a save lands on, the file it writes holds every record the
// restore has not queued yet as well as the waiting ones: the restore's own saves (the count is
// observed) are checked one by one.
TEST_F(OfflineHits, EverySaveDuringARestoreHoldsTheRecordsNotQueuedYet) {
  constexpr int kRecords = 12;
  QVValue list = QVValue::array();
  for (int i = 0; i < kRecords; ++i) list.push_back(hitRecord("http://127.0.0.1:1/old" + std::to_string(i)));
  class Checker : public IQVKeyValueObserver {
   public:
    void observeValueForKeyPath_ofObject_change_context(const std::string&, const QVObject*, const QVValue&,
                                                        void*) override {
      // Called after the manager's own registration has saved.
      auto records = readRecords(path);
      // A missing file counts as 0 records, so a moment at which the restore had taken the old
      // file away without a replacement would show in the list.
      sizes.push_back(records ? records->size() : 0);
    }
    std::string path;
    std::vector<std::size_t> sizes;
  } checker;
  checker.path = harness.offlineHitsPath();
  writeOfflineFile(harness.offlineHitsPath(), list);
  manager->enableRunningInBackground();
  // Registered after enableRunningInBackground(), so the manager's own observer comes first and
  // its save is complete when the checker reads the file.
  manager->operationQueue()->addObserver_forKeyPath_options_context(&checker, "operationCount", 0, nullptr);
  manager->restoreStockedHit();
  // The checker is a local object and the queue holds its address, so it has to be unregistered
  // before it goes out of scope.
  manager->operationQueue()->removeObserver_forKeyPath_context(&checker, "operationCount", nullptr);
  ASSERT_EQ(checker.sizes.size(), static_cast<std::size_t>(kRecords));
  // After the first record is queued, 1 is waiting and 11 are still to come; after the fifth it is
  // 5 and 7. The file must hold 12 each time. Adding 0u makes the constant unsigned for the
  // comparison.
  for (std::size_t i = 0; i < checker.sizes.size(); ++i) EXPECT_EQ(checker.sizes[i], kRecords + 0u) << "save " << i;
  auto records = readRecords(harness.offlineHitsPath());
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), static_cast<std::size_t>(kRecords));
}

// The Saving and Restoring lines are written at level 1: printed at that configured level,
// filtered out at level 2; the Restoring line also in background mode.
TEST_F(OfflineHits, TheSavingAndRestoringLinesAreLevelOneAndRestoringIsWrittenInBackgroundModeToo) {
  struct Case {
    const char* name;
    bool backgroundMode;
    std::int32_t level;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"level 1", false, 1, {"Saving 2 offline Hits", "Restoring 2 offline Hits"}},
      {"level 2", false, 2, {}},
      {"background mode, level 1", true, 1, {"Restoring 2 offline Hits"}},
      {"background mode, level 2", true, 2, {}},
  };
  for (const auto& c : cases) {
    // Set for every case, since the shared variable keeps its value from one case to the next.
    QVCoreVariables::sharedInstance()->setEnableSDKInBG(c.backgroundMode);
    manager->operationQueue()->cancelAllOperations();
    manager->reinit();
    postEvent(kQVNotification_InternetDown);
    postRequest(hitRecord("http://127.0.0.1:1/a"));
    postRequest(hitRecord("http://127.0.0.1:1/b"));
    // Changed after the hits are queued, so that the level under test covers just the save and the
    // restore.
    QVDebug::setDebugLevel(c.level);
    const auto lines = qvtest::linesPrintedBy([&] {
      manager->saveAllHits();
      // Empties the queue first, so that the two hits counted at the end can only have come from
      // the file.
      manager->operationQueue()->cancelAllOperations();
      manager->reinit();  // the restore of a start-up
    });
    QVDebug::setDebugLevel(0);
    EXPECT_EQ(linesWith(lines, "offline Hits"), c.expected) << c.name;
    // The level filters the lines only: both hits come back also in the cases that print nothing.
    EXPECT_EQ(manager->operationQueue()->operationCount(), 2u) << c.name;
  }
}

TEST_F(OfflineHits, BackgroundInBackgroundModeDoesNotSaveAgain) {
  // Used for its counter only; its writes are not made to fail here.
  auto files = std::make_shared<FailingFileSystem>();
  QVPlatform::setFileSystem(files);
  QVCoreVariables::sharedInstance()->setEnableSDKInBG(true);
  postRequest(hitRecord("http://127.0.0.1:1/a"));
  manager->saveAllHits();
  ASSERT_EQ(files->writes.load(), 1);
  // This test sets the mode without calling enableRunningInBackground(), so the count is not
  // observed and the post alone saves nothing.
  postRequest(hitRecord("http://127.0.0.1:1/b"));
  postEvent(kQVNotification_OnBackground);
  EXPECT_EQ(files->writes.load(), 1) << "in background mode the background event saves nothing";
  // The file still holds just the first hit, from the explicit save, which confirms that the event
  // left it alone.
  EXPECT_EQ(readRecords(harness.offlineHitsPath())->size(), 1u);
}

// ---- Files the restore must not trust ---------------------------------------------------------

// Each of these stands where the offline hits file should be: the restore refuses it at once,
// with one level-3 line, queues nothing, and leaves it where it is.
TEST_F(OfflineHits, TheRestoreRefusesWhatIsNotAPrivateRegularFileOfBoundedSize) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string line;
  };
  const std::string path = harness.offlineHitsPath();
  const std::string shown = path;
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end,
  // so a restore that simply opened and read the file would hang on the first and fill the memory
  // on the second.
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Offline hits file refused: " + shown + " is not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "Offline hits file refused: " + shown + " is not a regular file"},
      {"1 GiB sparse file",
       [](const std::string& p) {
         // ftruncate sets the length without writing data: 1 << 30 is the 1073741824 bytes named
         // in the expected line, while hardly any disk space is used.
         int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
         ::close(fd);
       },
       "Offline hits file refused: " + shown + " holds 1073741824 bytes, over the bound of 131137536"},
      {"writable by others",
       [&](const std::string& p) {
         // The archive itself is valid, so the file mode is the only reason to refuse it. The mode
         // is changed after the write because the write creates the file with the library's own
         // permissions.
         writeOfflineFile(p, QVValue::array({hitRecord("http://127.0.0.1:1/forged")}));
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       },
       "Offline hits file refused: " + shown + " belongs to another user or others may change it"},
  };
  for (const auto& c : cases) {
    // Creates the private directory if needed; mkfifo, symlink and open do not create missing
    // parent directories.
    QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits");
    c.make(path);
    const auto lines = qvtest::linesPrintedBy([&] { manager->restoreStockedHit(); });
    EXPECT_EQ(linesWith(lines, "ffline"), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(manager->operationQueue()->operationCount(), 0u) << c.name;
    EXPECT_TRUE(QVPlatform::fileSystem()->exists(path)) << c.name << ": left where it was";
    std::vector<std::string> names;
    // Lists the whole directory to show that the refused file is not left under a claim name and
    // that nothing else was created beside it except the lock.
    for (const auto& entry : std::filesystem::directory_iterator(QVLogger::privateQVDirectory()))
      names.push_back(entry.path().filename().string());
    // A directory iterator gives no particular order. Sorted, the name beginning with a dot comes
    // before the one beginning with "o".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".offlineHits.lock", "offlineHits"})) << c.name;
    ::unlink(path.c_str());
  }
}

// Files refused at a restore leave the claim slots: eight of them, left by earlier runs, must not
// keep every later restore from claiming the file.
TEST_F(OfflineHits, RefusedClaimedFilesLeaveTheClaimSlotsAndTheFileIsRestoredAtTheNextRestore) {
  QVDebug::setDebugLevel(5);
  postEvent(kQVNotification_InternetDown);
  QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits");
  const std::string directory = QVLogger::privateQVDirectory();
  // Takes every claim slot, 0 to 7, with something that is no regular file and so can never be
  // restored.
  for (int slot = 0; slot < 8; ++slot)
    ASSERT_EQ(::mkfifo((directory + "/.offlineHits.restoring-" + std::to_string(slot)).c_str(), 0600), 0);
  writeOfflineFile(harness.offlineHitsPath(), QVValue::array({hitRecord("http://127.0.0.1:1/kept")}));
  // Two calls, because the first may find all slots taken and do no more than clear them. By the
  // second there must be a free slot to claim the file with.
  manager->restoreStockedHit();
  manager->restoreStockedHit();
  EXPECT_EQ(manager->operationQueue()->operationCount(), 1u);
  EXPECT_FALSE(QVPlatform::fileSystem()->exists(harness.offlineHitsPath()));
  for (int slot = 0; slot < 8; ++slot) {
    EXPECT_FALSE(QVPlatform::fileSystem()->exists(directory + "/.offlineHits.restoring-" + std::to_string(slot)));
    // A refused file keeps its slot number under the new name, so the eight do not overwrite one
    // another.
    EXPECT_TRUE(QVPlatform::fileSystem()->exists(directory + "/.offlineHits.refused-" + std::to_string(slot)))
        << "slot " << slot << ": kept for its owner";
  }
}

// ---- Count observation -----------------------------------------------------------------------

// Every observed change is durable when the post returns, by an append to the journal: the file
// is written once, when the journal begins, and a second registration journals nothing twice.
TEST_F(OfflineHits, ObservedCountChangesAreDurableOnceEachWithoutRewritingTheFile) {
  auto files = std::make_shared<FailingFileSystem>();
  QVPlatform::setFileSystem(files);
  manager->enableRunningInBackground();
  postRequest(hitRecord("http://127.0.0.1:1/1"));
  EXPECT_EQ(files->writes.load(), 1);
  EXPECT_EQ(readDurableRecords(harness.offlineHitsPath())->size(), 1u);
  // Registering again must not add a second observer, which would record each of the next two
  // posts twice; the exact list below would show such doubles.
  manager->enableRunningInBackground();
  postRequest(hitRecord("http://127.0.0.1:1/2"));
  postRequest(hitRecord("http://127.0.0.1:1/3"));
  // The count still stands at 1 after three posts, so the second and third hit reached the disk
  // through the journal only.
  EXPECT_EQ(files->writes.load(), 1) << "a change rewrote the whole file";
  EXPECT_EQ(urlsIn(*readDurableRecords(harness.offlineHitsPath())),
            (std::vector<std::string>{"http://127.0.0.1:1/1", "http://127.0.0.1:1/2", "http://127.0.0.1:1/3"}));
}

// Saves from several threads at once: the last file written always holds every waiting hit,
// because no older snapshot can land after a newer one.
TEST_F(OfflineHits, ConcurrentSavesNeverLeaveAnOlderSnapshotLast) {
  manager->enableRunningInBackground();
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Every thread has its own range of numbers: thread 2 posts 80 to 119, for example. All 160
      // URLs are therefore different.
      for (int i = 0; i < kEach; ++i) postRequest(hitRecord("http://127.0.0.1:1/" + std::to_string(t * kEach + i)));
    });
  for (auto& t : threads) t.join();
  auto records = readDurableRecords(harness.offlineHitsPath());
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), static_cast<std::size_t>(kThreads * kEach));
  const std::vector<std::string> urls = urlsIn(*records);
  // The size alone would accept one hit lost and another stored twice; counting the distinct URLs
  // rules that out.
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), static_cast<std::size_t>(kThreads * kEach))
      << "a hit is in the journal twice";
}

TEST_F(OfflineHits, ARestoreThatWasSavedMeanwhileKeepsTheFile) {
  writeOfflineFile(harness.offlineHitsPath(), QVValue::array({hitRecord("http://127.0.0.1:1/a"), hitRecord("http://127.0.0.1:1/b")}));
  manager->enableRunningInBackground();
  manager->restoreStockedHit();
  // The observed count makes the restore save while it queues, so the file on disk is by now a new
  // one and no longer the one that was read.
  EXPECT_EQ(manager->operationQueue()->operationCount(), 2u);
  // The re-queueing saved the queue again: that file holds the two hits and must not be deleted.
  auto records = readRecords(harness.offlineHitsPath());
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u);
}

// ---- Queue limits ----------------------------------------------------------------------------

// The URLs of the operations a queue holds as objects, in order.
std::vector<std::string> heldURLs(const std::shared_ptr<QVOperationQueue>& queue) {
  // Unlike queuedUrls, this keeps cancelled operations that are still in the list and marks one
  // without a record as "(none)", so the comparison covers exactly what the queue holds.
  std::vector<std::string> urls;
  for (const auto& operation : queue->operations()) {
    QVValue record = waitingRecord(operation);
    urls.push_back(record.is_object() ? record["url"].get<std::string>() : "(none)");
  }
  return urls;
}

std::vector<std::string> urls(std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back("http://127.0.0.1:1/" + std::to_string(n));
  return out;
}

TEST_F(OfflineHits, AFullQueueCancelsByPositionWhenNothingIsTooOld) {
  // With a lifetime of 200000 seconds nothing in this test gets too old, so the choice is made by
  // position.
  manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, 3);
  auto queue = manager->operationQueue();
  for (int i = 0; i < 3; ++i) postRequest(hitRecord("http://127.0.0.1:1/" + std::to_string(i)));
  // A weak pointer, because a shared one in the test would keep the operation alive and hide
  // whether the queue and the manager let it go.
  std::weak_ptr<QVOperation> first = queue->operations()[0];
  postRequest(hitRecord("http://127.0.0.1:1/3"));
  EXPECT_TRUE(first.expired()) << "a cancelled operation is freed at once, record and all";
  EXPECT_EQ(heldURLs(queue), urls({1, 2, 3})) << "it has left the held queue's list";
  EXPECT_EQ(queue->operationCount(), 4u) << "it still counts until the queue reaches it";
  EXPECT_EQ(manager->nextRequestIDToCancel(), 1u);
  // Cancelled ones still count: every further request makes room again, in queue order.
  postRequest(hitRecord("http://127.0.0.1:1/4"));
  // Position 1 still means the second hit posted, although it is now the first object in the list:
  // positions include the operations that have been dropped.
  EXPECT_EQ(heldURLs(queue), urls({2, 3, 4}));
  EXPECT_EQ(queue->operationCount(), 5u);
  EXPECT_EQ(manager->nextRequestIDToCancel(), 2u);
  // Released, the queue sends what it holds, and only that.
  EventRecorder sent({std::string(kQVNotification_HTTPRequestSent)});
  // Of the five requests counted only the three still held are sent; the two cancelled ones just
  // leave the count, which ends at 0.
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(sent.count(), 3u);
  EXPECT_EQ(queue->operationCount(), 0u);
}

TEST_F(OfflineHits, AFullQueuePrefersTheFirstOperationOlderThanTheLifetime) {
  manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(100, 3);
  auto queue = manager->operationQueue();
  postRequest(hitRecord("http://127.0.0.1:1/0"));
  harness.clock->advance(50);
  postRequest(hitRecord("http://127.0.0.1:1/1"));
  postRequest(hitRecord("http://127.0.0.1:1/2"));
  harness.clock->advance(60.5);  // the first is 110.5 s old, the others 60.5 s
  postRequest(hitRecord("http://127.0.0.1:1/3"));
  EXPECT_EQ(heldURLs(queue), urls({1, 2, 3})) << "the first is older than the lifetime";
  EXPECT_EQ(manager->nextRequestIDToCancel(), 0u) << "a cancellation by age leaves the position";

  // None of the others is older than 100 s: by position, which names the first operation, already
  // cancelled; the next one that is not goes instead, so that room is made.
  postRequest(hitRecord("http://127.0.0.1:1/4"));
  EXPECT_EQ(heldURLs(queue), urls({2, 3, 4}));
  EXPECT_EQ(manager->nextRequestIDToCancel(), 1u);

  harness.clock->advance(50);  // now 2 is 110.5 s old: it goes
  postRequest(hitRecord("http://127.0.0.1:1/5"));
  EXPECT_EQ(heldURLs(queue), urls({3, 4, 5}));
  EXPECT_EQ(manager->nextRequestIDToCancel(), 1u);
  // Six requests were posted and three of them cancelled. The queue holds three objects but still
  // counts all six while it is held.
  EXPECT_EQ(queue->operationCount(), 6u);
}

TEST_F(OfflineHits, ALifetimeOfZeroCancelsTheFirstOperationOlderThanZero) {
  manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(0, 2);
  postRequest(hitRecord("http://127.0.0.1:1/0"));
  postRequest(hitRecord("http://127.0.0.1:1/1"));
  // The age must be greater than the lifetime, not equal to it, so the clock has to move for a
  // lifetime of zero to take effect.
  harness.clock->advance(0.25);
  postRequest(hitRecord("http://127.0.0.1:1/2"));
  // Both waiting hits are equally old, and the first in queue order is the one that goes.
  EXPECT_EQ(heldURLs(manager->operationQueue()), urls({1, 2}));
  EXPECT_EQ(manager->nextRequestIDToCancel(), 0u);
}

TEST_F(OfflineHits, APositionPastTheEndCancelsTheOldestWaitingOperation) {
  manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, 2);
  // With at most four operations counted in this test, position 10 lies past the end each time,
  // and the choice falls to the first operation that is neither cancelled nor running.
  manager->setNextRequestIDToCancel(10);
  postRequest(hitRecord("http://127.0.0.1:1/0"));
  postRequest(hitRecord("http://127.0.0.1:1/1"));
  postRequest(hitRecord("http://127.0.0.1:1/2"));
  EXPECT_EQ(heldURLs(manager->operationQueue()), urls({1, 2}));
  // The position moves on only when it led to the cancellation; this fallback leaves it at 10, so
  // the next request takes the same way.
  EXPECT_EQ(manager->nextRequestIDToCancel(), 10u);
  postRequest(hitRecord("http://127.0.0.1:1/3"));
  EXPECT_EQ(heldURLs(manager->operationQueue()), urls({2, 3}));
  EXPECT_EQ(manager->operationQueue()->operationCount(), 4u);
}

// A count of 0 already reaches a limit of 0, so room is to be made, but there is nothing to
// cancel. The new request comes after that step and is not a candidate for it itself.
TEST_F(OfflineHits, ALimitOfZeroOnAnEmptyQueueCancelsNothingAndQueues) {
  manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, 0);
  postRequest(hitRecord("http://127.0.0.1:1/0"));
  auto operations = manager->operationQueue()->operations();
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_FALSE(operations[0]->isCancelled());
  EXPECT_EQ(manager->nextRequestIDToCancel(), 0u);
}

TEST_F(OfflineHits, NegativeLimitsAreStoredAsTheUnsignedNumbersOfTheSameBits) {
  manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(-1, -2);
  // The bits of -1 read as unsigned give 2^32 - 1, and those of -2 give 2^32 - 2.
  EXPECT_EQ(manager->maxRequestLifetime(), 4294967295u);
  EXPECT_EQ(manager->maxRequestsInQueue(), 4294967294u);
}

// Room-making keeps an index of the queue so that a held, full queue is not looked through again
// at every request. Whatever happens to the queue between two requests (time going forwards and
// backwards, a timestamp set by hand, a new lifetime, cancellations and additions from outside,
// the queue drained, so that the position points past the end), each request must cancel exactly
// what the rule names when applied to a snapshot taken just before it.
TEST_F(OfflineHits, RoomMakingCancelsWhatTheRuleNamesInASnapshotWhateverHappenedMeanwhile) {
  QVDebug::setDebugLevel(5);
  constexpr std::uint32_t kLimit = 8;
  std::int32_t lifetime = 100;
  manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(lifetime, kLimit);
  auto queue = manager->operationQueue();
  // The standard fixes the output of mt19937 for a given seed, so the same steps are run each time
  // and a failing step number can be found again.
  std::mt19937 random(20240611);
  // n must not be 0, as the remainder would be undefined; the cases below therefore check for an
  // empty snapshot first.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  int requests = 0, byAge = 0, byPosition = 0, pastTheEnd = 0;

  for (int step = 0; step < 3000; ++step) {
    // The snapshot shares ownership of the operations, so one that the queue drops is still there
    // to be examined after the request.
    const auto snapshot = queue->operations();
    // Seven of the twelve values disturb the queue and go on to the next step; the other five lead
    // to a request that is checked, about 1250 of the 3000 steps.
    switch (pick(12)) {
      case 0:
        harness.clock->advance(static_cast<double>(pick(80)) + 0.5);
        continue;
      case 1:
        harness.clock->advance(-static_cast<double>(pick(80)));
        continue;
      case 2:
        if (!snapshot.empty())
          if (auto* http = dynamic_cast<QVHTTPOperation*>(snapshot[pick(snapshot.size())].get()))
            http->setTimestamp(http->timestamp() + static_cast<std::int64_t>(pick(300)) - 200);
        continue;
      case 3:
        lifetime = static_cast<std::int32_t>(pick(150));
        manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(lifetime, kLimit);
        continue;
      case 4:
        if (!snapshot.empty()) snapshot[pick(snapshot.size())]->cancel();
        continue;
      case 5:
        // Added directly to the queue, without the manager and so without room being made. The
        // count may pass the limit this way, and the index has to notice an operation it never saw
        // posted.
        queue->addOperation(std::make_shared<QVHTTPOperation>(hitRecord("http://127.0.0.1:1/outside")));
        continue;
      case 6:
        // Happens about once in 72 steps. Afterwards the queue is empty while the manager's
        // position stays where it was, which is how the position comes to point past the end.
        if (pick(6) == 0) {  // drained: everything cancelled, then reached
          queue->cancelAllOperations();
          queue->setSuspended(false);
          queue->waitUntilAllOperationsAreFinished();
          queue->setSuspended(true);
        }
        continue;
      default:
        break;
    }

    // The rule, applied to the snapshot: the objects the queue holds, with their positions
    // (which count the cancelled operations it dropped), and its count.
    std::vector<std::size_t> positions;
    queue->visitOperations([&](const std::shared_ptr<QVOperation>&, std::size_t position) {
      positions.push_back(position);
      return true;
    });
    // Positions and snapshot are used with the same index from here on, so they have to match
    // element by element.
    ASSERT_EQ(positions.size(), snapshot.size()) << "step " << step;
    const std::size_t countBefore = queue->operationCount();
    std::optional<std::size_t> expected;
    std::uint32_t expectedPosition = manager->nextRequestIDToCancel();
    // The count includes cancelled operations the queue has not reached yet, so a held queue can
    // be full with fewer than 8 objects in it.
    if (countBefore >= kLimit) {
      const double now = harness.clock->now();
      for (std::size_t i = 0; i < snapshot.size() && !expected; ++i) {
        auto* http = dynamic_cast<QVHTTPOperation*>(snapshot[i].get());
        // First choice: the first operation in queue order, not the oldest, that has outlived the
        // lifetime. The position is not moved.
        if (http && !http->isCancelled() && now - static_cast<double>(http->timestamp()) > lifetime) expected = i;
      }
      if (expected) {
        ++byAge;
      } else {
        // Second choice: the first operation not cancelled at or after the position. With objects
        // at positions 3, 4 and 6 and the position at 5, the one at 6 goes and the position
        // becomes 6, one step on and not past the operation taken.
        for (std::size_t i = 0; i < snapshot.size() && !expected; ++i)
          if (positions[i] >= expectedPosition && !snapshot[i]->isCancelled()) expected = i;
        if (expected) {
          ++expectedPosition;
          ++byPosition;
        } else {
          // Last choice: the first waiting operation from the front, with the position unchanged.
          // If there is none, expected stays empty and nothing may be cancelled.
          for (std::size_t i = 0; i < snapshot.size() && !expected; ++i)
            if (!snapshot[i]->isCancelled() && !snapshot[i]->isExecuting()) expected = i;
          ++pastTheEnd;
        }
      }
    }
    // Noted before the request, because the snapshot refers to the same objects as the queue and
    // would show only the later state.
    std::vector<bool> wasCancelled;
    for (const auto& operation : snapshot) wasCancelled.push_back(operation->isCancelled());

    postRequest(hitRecord("http://127.0.0.1:1/" + std::to_string(requests++)));

    // The one cancelled has left the list (the queue is held: none runs); the others stay as
    // they were, and the new one is last.
    const auto after = queue->operations();
    ASSERT_EQ(queue->operationCount(), countBefore + 1) << "step " << step;
    // One operation leaves and the new one joins, so the length stays the same; when nothing was
    // chosen it grows by one.
    ASSERT_EQ(after.size(), snapshot.size() + (expected ? 0 : 1)) << "step " << step;
    std::size_t j = 0;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
      // An empty expected is equal to no index, so in that case every operation has to be found
      // unchanged.
      if (expected == i) {
        ASSERT_TRUE(snapshot[i]->isCancelled()) << "step " << step << ", position " << positions[i];
        continue;
      }
      // j moves only past operations that stayed, so it lags one behind i after the cancelled one.
      // Comparing the pointers proves that the same objects are there in the same order.
      ASSERT_EQ(after[j], snapshot[i]) << "step " << step;
      ASSERT_EQ(after[j]->isCancelled(), wasCancelled[i]) << "step " << step << ", position " << positions[i];
      ++j;
    }
    ASSERT_FALSE(after.back()->isCancelled()) << "step " << step;
    ASSERT_EQ(manager->nextRequestIDToCancel(), expectedPosition) << "step " << step;
  }
  // Each way of choosing was taken often enough to mean something.
  EXPECT_GT(byAge, 50);
  EXPECT_GT(byPosition, 50);
  EXPECT_GT(pastTheEnd, 20);
}

// Ten times more requests than the limit on a held queue: the queue holds the limit's newest
// operations, all with their records, and counts the others only as a number. (The benchmark and
// HeldQueueMemoryTest run the 100,000 / 2,000 case.)
TEST_F(OfflineHits, AHeldQueueBeyondItsLimitHoldsOnlyTheLimitsOperations) {
  manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, 500);
  for (int i = 0; i < 5000; ++i) postRequest(hitRecord("http://127.0.0.1:1/" + std::to_string(i), std::string(400, 'x')));
  auto operations = manager->operationQueue()->operations();
  ASSERT_EQ(operations.size(), 500u);
  EXPECT_EQ(manager->operationQueue()->operationCount(), 5000u);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    EXPECT_FALSE(operations[i]->isCancelled());
    // 5000 requests less the limit of 500 leave 4500 cancelled from the front, so the first one
    // held is number 4500 and the last 4999.
    EXPECT_EQ(waitingRecord(operations[i])["url"], "http://127.0.0.1:1/" + std::to_string(4500 + i));
  }
  EXPECT_EQ(manager->description(), "QVNetworkManager : (waiting hits: 499)");
}

}  // namespace
