// qvcore offline-hits show on files written through the library's keyed archiver, and on files
// that are not offline hits files at all.
#include <gtest/gtest.h>
#include <qvcore/archive/QVKeyedArchiver.h>

#include <fstream>
#include <random>

#include "RunTool.h"
#include "support/ChildProcess.h"
#include "support/TempLibrary.h"

namespace {

using qvtest::runTool;

// GoogleTest builds a fresh fixture for each test, so files written under library_ by one test do
// not reach the next through this object.
class OfflineHitsCommand : public ::testing::Test {
 protected:
  // toolPath() is empty when the build defines no QVCORE_TOOL_PATH. A skip in SetUp also keeps the
  // test body from running, which would otherwise try to execute an empty path.
  void SetUp() override {
    if (qvtest::toolPath().empty()) GTEST_SKIP() << "the qvcore program is not built (QVCORE_BUILD_TOOLS off)";
  }
  // The stream is a temporary that is flushed and closed at the end of its statement, so the
  // program finds the complete file once the path is returned. Binary mode keeps NUL and line-end
  // bytes as given, and truncation lets a loop reuse one name without leaving the tail of a longer
  // earlier file.
  std::string write(const std::string& bytes, const std::string& name = "offlineHits") {
    const std::string path = library_.root() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  // The key is a parameter so that a test can build a valid archive whose entry has another name.
  // EXPECT is used because ASSERT macros need a function that returns void.
  static std::string archive(const QVValue& value, const std::string& key = "offlineHits") {
    QVKeyedArchiver archiver;
    EXPECT_TRUE(archiver.encodeObject_forKey(value, key));
    return archiver.encodedData();
  }
  // The records differ in POSTData on purpose: the first has 57 bytes, the second has no such key
  // and the third holds an empty text. The third also has a 53-character RequestType, long enough
  // to be cut in the table.
  static QVValue threeRecords() {
    return QVValue::parse(R"([
      {"url": "http://127.0.0.1:8080/hit?id=7", "RequestType": "QVNotification: HTTP Response", "ID": 7,
       "POSTData": "{\"consent\":\"{waiting_for_consent}\"}&QV_USER_AGENT=Mozilla"},
      {"url": "http://127.0.0.1:8080/hit?id=8", "RequestType": "QVNotification: HTTP Response", "ID": 8},
      {"url": "https://cdn.example/mobile/1/2/privacy.json", "ID": 9, "HTTPURLResponse": "configuration",
       "RequestType": "QVNotification: Privacy Configuration Responseprivacy", "POSTData": ""}
    ])");
  }

  qvtest::TempLibrary library_;
};

TEST_F(OfflineHitsCommand, ShowsTheRecordsInOrderAsATable) {
  auto result = runTool({"offline-hits", "show", write(archive(threeRecords()))});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(result.err.empty());
  // A cut cell is 48 characters wide, dots included: the 53-character RequestType keeps its first
  // 45 characters and gains "...". The 43-character url fits and sets its column's width. "-"
  // stands for a record without POSTData, while "0 bytes" stands for one that is there but empty.
  EXPECT_EQ(
      result.out,
      "#  ID  RequestType                                       url                                          POSTData\n"
      "0  7   QVNotification: HTTP Response                     http://127.0.0.1:8080/hit?id=7               "
      "57 bytes: {\"consent\":\"{waiting_for_consent}\"}&QV_USER_A...\n"
      "1  8   QVNotification: HTTP Response                     http://127.0.0.1:8080/hit?id=8               -\n"
      "2  9   QVNotification: Privacy Configuration Respons...  https://cdn.example/mobile/1/2/privacy.json  "
      "0 bytes\n"
      "3 records\n");
}

TEST_F(OfflineHitsCommand, JsonGivesEveryRecordWhole) {
  auto result = runTool({"offline-hits", "show", write(archive(threeRecords())), "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Comparing parsed values leaves the layout of the JSON free, but a cut or dropped field would
  // still show.
  EXPECT_EQ(QVValue::parse(result.out), threeRecords());
}

// An archive with no records succeeds, unlike the files refused further down. The table then has
// no header row, just the count.
TEST_F(OfflineHitsCommand, AnEmptyListIsAValidFile) {
  auto table = runTool({"offline-hits", "show", write(archive(QVValue::array()))});
  EXPECT_EQ(table.exitCode, 0);
  EXPECT_EQ(table.out, "0 records\n");
  auto json = runTool({"offline-hits", "show", write(archive(QVValue::array())), "--json"});
  EXPECT_EQ(json.out, "[]\n");
}

TEST_F(OfflineHitsCommand, OddRecordsAreShownSafely) {
  QVValue records = QVValue::array();
  records.push_back("not a dictionary");
  // The escape byte could steer the terminal and the line end could split the row, so both must
  // come out as visible text. The ID is a text where the other records have a number.
  records.push_back({{"url", "http://x/\x1b[31mred\n"}, {"ID", "seven"}});
  // The bytes FF and FE occur nowhere in valid UTF-8, and POSTData is a number, which the table
  // shows as "(12)" in place of a byte count.
  records.push_back({{"url", std::string("http://x/\xff\xfe")}, {"POSTData", 12}});
  auto table = runTool({"offline-hits", "show", write(archive(records))});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
  EXPECT_NE(table.out.find("(not a request record: \"not a dictionary\")"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("http://x/\\x1B[31mred\\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("http://x/\\xFF\\xFE"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("(12)"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("3 records\n"), std::string::npos);
  // JSON stays JSON when a text is not UTF-8.
  auto json = runTool({"offline-hits", "show", write(archive(records)), "--json"});
  ASSERT_EQ(json.exitCode, 0);
  // With exceptions switched off, a failed parse gives a discarded value, so the next line can
  // report the output instead of the test ending in a throw.
  QVValue parsed = QVValue::parse(json.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json.out;
  // Text that is not UTF-8 must not cost a record its place in the array.
  EXPECT_EQ(parsed.size(), 3u);
}

TEST_F(OfflineHitsCommand, ARecordThatDoesNotDecodeIsCountedAndTheOthersShown) {
#ifndef QV_TEST_PYTHON
  GTEST_SKIP() << "needs python3 to write an archive the library's archiver cannot";
#else
  // An archive as the Foundation archiver would write it, whose second record holds an NSDate,
  // a class the unarchiver does not read.
  const std::string path = library_.root() + "/offlineHits";
  // Each UID is a position in $objects, so inserting an entry shifts the references after it. The
  // root array at 1 points to the dictionaries at 2 and 6. The first maps "url" (3) to the text at
  // 4; the second maps the same key to the date at 7, whose class is at 8, so that record alone
  // fails to decode.
  const std::string script = R"(
import plistlib, sys
U = plistlib.UID
classes = lambda *names: {"$classname": names[0], "$classes": list(names) + ["NSObject"]}
objects = ["$null",
  {"NS.objects": [U(2), U(6)], "$class": U(5)},
  {"NS.keys": [U(3)], "NS.objects": [U(4)], "$class": U(9)},
  "url", "http://127.0.0.1/hit?id=1",
  classes("NSMutableArray", "NSArray"),
  {"NS.keys": [U(3)], "NS.objects": [U(7)], "$class": U(9)},
  {"NS.time": 1.0, "$class": U(8)},
  classes("NSDate"),
  classes("NSMutableDictionary", "NSDictionary")]
archive = {"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"offlineHits": U(1)}, "$objects": objects}
open(sys.argv[1], "wb").write(plistlib.dumps(archive, fmt=plistlib.FMT_BINARY))
)";
  // With -c, Python puts the argument after the script in sys.argv[1], which is where the script
  // takes the output path from.
  auto written = qvtest::runCommand({QV_TEST_PYTHON, "-c", script, path});
  ASSERT_EQ(written.exitCode, 0) << written.output;
  auto table = runTool({"offline-hits", "show", path});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_NE(table.out.find("http://127.0.0.1/hit?id=1"), std::string::npos) << table.out;
  // The unreadable record is left out of the first number and counted in the second, and the exit
  // code stays 0 because something could be shown.
  EXPECT_NE(table.out.find("1 record, 1 more that could not be read\n"), std::string::npos) << table.out;
  auto json = runTool({"offline-hits", "show", path, "--json"});
  EXPECT_EQ(QVValue::parse(json.out), QVValue::parse(R"([{"url": "http://127.0.0.1/hit?id=1"}])"));
  // In JSON mode the note goes to standard error, so standard output still parses as a plain
  // array.
  EXPECT_NE(json.err.find("1 records could not be read"), std::string::npos) << json.err;
#endif
}

TEST_F(OfflineHitsCommand, FilesThatAreNotOfflineHitsFilesAreRefusedClearly) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // The cases fail at successive stages: the first three are no keyed archive at all, the fourth
  // is one but lacks the expected top-level key, and the last has the key with a dictionary under
  // it. The name doubles as the file name, so it must be usable as one.
  const Case cases[] = {
      {"empty", "", "not a keyed archive"},
      {"text", "offlineHits = [1, 2, 3]\n", "not a keyed archive"},
      {"xml-plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>", "not a keyed archive"},
      {"other-key", archive(threeRecords(), "somethingElse"), "without an \"offlineHits\" entry"},
      {"not-an-array", archive(QVValue::parse(R"({"url":"http://x/"})")), "is not an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.bytes, c.name);
    auto result = runTool({"offline-hits", "show", path});
    EXPECT_EQ(result.exitCode, 1);
    // Nothing may reach standard output on a refusal, so a caller that pipes it never takes an
    // error for data.
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_NE(result.err.find(path + " is not an offline hits file: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST_F(OfflineHitsCommand, MissingAndUnreadableFilesAreReported) {
  auto missing = runTool({"offline-hits", "show", library_.root() + "/nothing-here"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot read " + library_.root() + "/nothing-here: No such file or directory"),
            std::string::npos)
      << missing.err;
  // On Linux a directory can be opened for reading and fails only when read, so this case has a
  // message of its own.
  auto directory = runTool({"offline-hits", "show", library_.root()});
  EXPECT_EQ(directory.exitCode, 1);
  EXPECT_NE(directory.err.find("not a regular file"), std::string::npos) << directory.err;
}

TEST_F(OfflineHitsCommand, DamagedArchivesNeverCrashTheProgram) {
  const std::string good = archive(threeRecords());
  // The seed is fixed and the standard defines the generator's sequence, so each run damages the
  // same bytes and a failure can be repeated.
  std::mt19937 random(20261222);
  std::vector<std::string> inputs;
  // Cuts after 8 bytes, a third, a half and all but the last byte cover a file that stops early at
  // quite different places.
  for (std::size_t cut : {std::size_t{8}, good.size() / 3, good.size() / 2, good.size() - 1})
    inputs.push_back(good.substr(0, cut));
  for (int i = 0; i < 24; ++i) {
    std::string damaged = good;
    // Between one and four bytes are overwritten: i = 5 gives 1 + 5 % 4 = 2 writes. A drawn byte
    // can equal the one it replaces, or land where it does no harm, which is why exit code 0 is
    // accepted below.
    for (int flips = 0; flips < 1 + i % 4; ++flips)
      damaged[random() % damaged.size()] = static_cast<char>(random() & 0xFF);
    inputs.push_back(damaged);
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Indexes 0 to 3 are the cut files and 4 to 27 the overwritten ones.
    SCOPED_TRACE(i);
    auto result = runTool({"offline-hits", "show", write(inputs[i], "damaged")});
    // This catches hangs as well as crashes, since runTool kills a program that outlives its
    // deadline and the signal then shows here.
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.exitCode;
    if (result.exitCode == 1) {
      EXPECT_NE(result.err.find("is not an offline hits file"), std::string::npos) << result.err;
    }
  }
}

}  // namespace
