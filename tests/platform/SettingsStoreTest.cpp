/*
 * Checks what a settings store promises about the values it is given, first for an SQLite-backed
 * and an in-memory store alike, then for the SQLite file alone. The shared tests get their store
 * from a small maker type, so one test body runs once for each kind. The SQLite tests work on a
 * temporary library directory and look at the result from outside as well: raw bytes, file modes,
 * directory listings and queries through SQLite itself. Where separate processes matter, forked
 * children act as the other user of the file and report over a channel, because their checks and
 * their log live in their own memory. A recording system log is installed before each test body
 * and taken out after it, so refusals can be checked by their log line.
 */
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVSQLiteSettingsStore.h>
#include <qvcore/testing/QVMemorySettingsStore.h>

#include "support/ForkedChild.h"
#include "support/PrivateMount.h"
#include "support/RecordingSystemLog.h"
#include "support/TempLibrary.h"

#include <qvcore/core/QVJson.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

// Reads in binary, so the bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The mode is added to binary output; the default replaces the whole content. A failed write is
// not reported to the caller.
void writeBytes(const std::string& path, const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | std::ios::out | mode);
  out << bytes;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Lists names without their directory. A directory that cannot be opened gives an empty list, the
// same as an empty directory.
std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir promises no order; sorting lets two listings of one directory be compared with ==.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------------
// The contract every settings store keeps.

struct SQLiteStore {
  // Owned by the maker, so the directory lasts as long as the fixture that holds the maker.
  qvtest::TempLibrary library;
  std::shared_ptr<QVSettingsStore> make() {
    return std::make_shared<QVSQLiteSettingsStore>(QVSQLiteSettingsStore::pathInLibrary(library.library()));
  }
};

struct MemoryStore {
  std::shared_ptr<QVSettingsStore> make() { return std::make_shared<QVMemorySettingsStore>(); }
};

// Runs each contract test once per maker type. A maker needs only a default constructor and a
// make() that returns a ready store.
template <typename Maker>
class SettingsStoreContract : public ::testing::Test {
 protected:
  // SetUp runs after the members are built, so the store already exists when this log is
  // installed. Only what is logged from here on is recorded.
  void SetUp() override { QVPlatform::setSystemLog(log); }
  // The system log is shared by the whole process; resetting it keeps later tests from writing
  // into this test's log.
  void TearDown() override { QVPlatform::setSystemLog(nullptr); }

  std::shared_ptr<qvtest::RecordingSystemLog> log = std::make_shared<qvtest::RecordingSystemLog>();
  Maker maker;
  // Must stay below `maker`: members are initialized in the order they are declared, and this one
  // calls maker.make(). Destruction runs backwards, so the fixture lets go of the store before the
  // maker's temporary directory goes.
  std::shared_ptr<QVSettingsStore> store = maker.make();
};

using StoreKinds = ::testing::Types<SQLiteStore, MemoryStore>;
class StoreKindNames {
 public:
  // GoogleTest calls this for each type in StoreKinds and puts the result in the suite name, in
  // place of the type's index.
  template <typename T>
  static std::string GetName(int) {
    // Whatever is not SQLiteStore is named "Memory", so a third kind of store needs a branch of
    // its own here.
    return std::is_same_v<T, SQLiteStore> ? "SQLite" : "Memory";
  }
};
TYPED_TEST_SUITE(SettingsStoreContract, StoreKinds, StoreKindNames);

TYPED_TEST(SettingsStoreContract, KeyNeverStoredHasNoValue) {
  EXPECT_EQ(this->store->value("never stored"), std::nullopt);
}

TYPED_TEST(SettingsStoreContract, EveryKindOfValueReadsBackEqual) {
  // The s suffix on "a\0b" makes a std::string of three bytes; a plain literal would end at the
  // NUL and test only "a".
  const std::vector<std::pair<std::string, QVValue>> cases = {
      {"#QV_SDK_ID#", "0B6F4DFC-2A0B-4F3E-9A5D-5C0E7C1B2A3D"},
      {"", "the empty key is a key like any other"},
      {"empty text", ""},
      {"text with a NUL", "a\0b"s},
      {"text not valid UTF-8", "caf\xe9 \xff\xfe"},
      {"unicode key \xc3\xa9\xe2\x82\xac", "\xf0\x9f\x98\x80"},
      {"integer", -42},
      {"large unsigned", 18446744073709551615ull},
      {"fraction", 0.1},
      {"false", false},
      {"null", nullptr},
      {"object", QVValue{{"a", 1}, {"b", {1, "two", nullptr}}, {"c", {{"d", true}}}}},
      {"empty object", QVValue::object()},
      {"empty array", QVValue::array()},
      {"number as text", "123"},
  };
  // All keys are saved before the first is read, so a save that disturbs another key, such as the
  // empty one, shows up in the second loop.
  for (const auto& [key, value] : cases) EXPECT_TRUE(this->store->setValue(key, value)) << key;
  for (const auto& [key, value] : cases) {
    auto stored = this->store->value(key);
    ASSERT_TRUE(stored.has_value()) << key;
    EXPECT_EQ(*stored, value) << key;
    // Checks the kind apart from the value: the text "123" has to come back as text, not as the
    // number 123.
    EXPECT_EQ(stored->is_string(), value.is_string()) << key;
  }
}

// Goes from text to object and back to text under one key, so neither kind may leave something
// behind that hides the later value.
TYPED_TEST(SettingsStoreContract, SavingAgainReplacesTheValueWhateverItsKind) {
  ASSERT_TRUE(this->store->setValue("k", QVValue("first")));
  ASSERT_TRUE(this->store->setValue("k", QVValue{{"second", 2}}));
  EXPECT_EQ(this->store->value("k"), QVValue({{"second", 2}}));
  ASSERT_TRUE(this->store->setValue("k", QVValue("third")));
  EXPECT_EQ(this->store->value("k"), QVValue("third"));
}

TYPED_TEST(SettingsStoreContract, AbsentValueRemovesTheKeyOnly) {
  ASSERT_TRUE(this->store->setValue("gone", QVValue("x")));
  ASSERT_TRUE(this->store->setValue("kept", QVValue("y")));
  // std::nullopt removes the key. A JSON null is different: it is a value, and the test above
  // expects it to be stored and read back.
  EXPECT_TRUE(this->store->setValue("gone", std::nullopt));
  EXPECT_EQ(this->store->value("gone"), std::nullopt);
  EXPECT_EQ(this->store->value("kept"), QVValue("y"));
  // Removing a key that was never stored counts as success, so callers need not look first.
  EXPECT_TRUE(this->store->setValue("never there", std::nullopt));
}

// An array nested `depth` levels deep around a number.
QVValue nestedArrays(std::size_t depth) {
  QVValue value = 1;
  // Each turn wraps the value in one more array: depth 0 gives 1, depth 1 gives [1] and depth 2
  // gives [[1]].
  for (std::size_t i = 0; i < depth; ++i) value = QVValue::array({std::move(value)});
  return value;
}

TYPED_TEST(SettingsStoreContract, ValuesThatWouldNotReadBackEqualAreRefusedWithASystemLogLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // JSON text has no form for NaN, the infinities or raw bytes, so these could not be read back as
  // they were. Several cases hide the bad value inside an array or dictionary, which a check of
  // the outermost value alone would let through.
  const std::vector<std::pair<std::string, QVValue>> cases = {
      {"discarded", QVValue(QVValue::value_t::discarded)},
      {"NaN", nan},
      {"infinity", infinity},
      {"minus infinity", -infinity},
      {"binary", QVValue::binary({1, 2, 3})},
      {"NaN in an array", QVValue{1, nan}},
      {"infinity deep in a dictionary", QVValue{{"a", {{"b", {1, 2, infinity}}}}}},
      {"binary in a dictionary", QVValue{{"blob", QVValue::binary({0xff})}}},
      {"text not valid UTF-8 in a dictionary", QVValue{{"name", "\xff"}}},
      {"discarded in an array", QVValue{QVValue(QVValue::value_t::discarded)}},
      {"nested deeper than the JSON reader takes", nestedArrays(qv::kMaxJsonDepth + 1)},
  };
  for (const auto& [name, value] : cases) {
    // Cleared for each case, so the line found below was written for this value and not for an
    // earlier one.
    this->log->clear();
    // Gives the key a known value first; a refused save must leave it alone, neither removing nor
    // half replacing it.
    ASSERT_TRUE(this->store->setValue("k", QVValue("before"))) << name;
    EXPECT_FALSE(this->store->setValue("k", value)) << name;
    EXPECT_EQ(this->store->value("k"), QVValue("before")) << name;
    EXPECT_TRUE(this->log->contains("not stored under key \"k\"")) << name;
  }
  // Their neighbours are values like any other.
  EXPECT_TRUE(this->store->setValue("k", QVValue{std::numeric_limits<double>::max(), -0.0, 1e-300}));
  // The same kind of bytes is refused inside a dictionary above: only a text that is the whole
  // value may hold invalid UTF-8.
  EXPECT_TRUE(this->store->setValue("k", QVValue("\xff top-level texts are kept byte for byte")));
  // Pins the limit from both sides: kMaxJsonDepth levels are stored and read back, while one level
  // more is among the refused cases above.
  ASSERT_TRUE(this->store->setValue("k", nestedArrays(qv::kMaxJsonDepth)));
  EXPECT_EQ(this->store->value("k"), nestedArrays(qv::kMaxJsonDepth));
}

// Eight threads save 40 keys each, 320 in all, and each also writes "shared" 40 times. The own
// keys have one writer and so one right answer; the shared key may end with the number of
// whichever thread came last.
TYPED_TEST(SettingsStoreContract, ConcurrentReadersAndWritersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 40;
  std::vector<std::thread> threads;
  // The threads only count failures; the check comes after the join, when the total can no longer
  // change.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeysPerThread; ++i) {
        std::string key = "thread" + std::to_string(t) + "-" + std::to_string(i);
        if (!this->store->setValue(key, QVValue(key))) ++failures;
        if (!this->store->setValue("shared", QVValue(t))) ++failures;
        // No other thread writes this key, so the read must already see the save just made,
        // however the threads interleave.
        if (this->store->value(key) != QVValue(key)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kKeysPerThread; ++i) {
      std::string key = "thread" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(this->store->value(key), QVValue(key));
    }
  auto shared = this->store->value("shared");
  // Stops the test here if the value is absent or not an integer, since the lines below
  // dereference it and convert it.
  ASSERT_TRUE(shared && shared->is_number_integer());
  // Which thread wrote last is open, so any number from 0 to 7 passes; anything else would be a
  // value nobody saved.
  EXPECT_GE(shared->template get<int>(), 0);
  EXPECT_LT(shared->template get<int>(), kThreads);
}

// ---------------------------------------------------------------------------------------------
// What only the SQLite file does.

class SQLiteSettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { QVPlatform::setSystemLog(log); }
  void TearDown() override { QVPlatform::setSystemLog(nullptr); }

  // Gives a new store object on each call. Used as a temporary, as in open()->setValue(...), it is
  // destroyed at the end of the statement, which stands for one launch of the program ending.
  std::unique_ptr<QVSQLiteSettingsStore> open() { return std::make_unique<QVSQLiteSettingsStore>(path); }

  qvtest::TempLibrary library;
  std::shared_ptr<qvtest::RecordingSystemLog> log = std::make_shared<qvtest::RecordingSystemLog>();
  // The three paths build on each other, so `library`, `preferences` and `path` must stay declared
  // in this order.
  std::string preferences = library.library() + "/Preferences";
  std::string path = preferences + "/QVUserDefaults.sqlite";
};

TEST_F(SQLiteSettingsStoreTest, ValuesSurviveALaterLaunch) {
  ASSERT_TRUE(open()->setValue("configuration_privacy", QVValue(R"({"version":3})")));
  ASSERT_TRUE(open()->setValue("object", QVValue{{"n", 1.5}}));
  // The two saves above each had a store of their own that is gone by now, so what is read here
  // can only come from the file.
  auto later = open();
  EXPECT_EQ(later->value("configuration_privacy"), QVValue(R"({"version":3})"));
  EXPECT_EQ(later->value("object"), QVValue({{"n", 1.5}}));
  // Ordinary opening, saving and closing must leave the system log empty.
  EXPECT_TRUE(log->messages().empty());
}

TEST_F(SQLiteSettingsStoreTest, FileHoldsTextsAsPlainTextInPrivateWalMode) {
  // Kept open to the end of the test: SQLite removes the -wal and -shm files when the last
  // connection closes, and their modes are checked below.
  auto store = open();
  ASSERT_TRUE(store->setValue("#QV_SDK_ID#", QVValue("B7E3C3F0-1111-4222-8333-444455556666")));
  ASSERT_TRUE(store->setValue("list", QVValue{1, 2}));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Returns the first row with its columns joined by "|" and SQL NULL written as "NULL". A
  // statement that cannot be prepared and a result without rows both give an empty string, which
  // matches none of the expected texts.
  auto query = [&](const char* sql, const char* key) {
    sqlite3_stmt* statement = nullptr;
    std::string row;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      if (key) sqlite3_bind_text(statement, 1, key, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
          const unsigned char* text = sqlite3_column_text(statement, c);
          row += (c ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
      }
    }
    // Also reached when preparing failed; finalizing a null statement does nothing.
    sqlite3_finalize(statement);
    return row;
  };
  // The type and the value come back as one string: "text|B7E3..." shows that the text is stored
  // as it is, without JSON quotes around it.
  EXPECT_EQ(query("SELECT typeof(value), value FROM settings WHERE key = ?1", "#QV_SDK_ID#"),
            "text|B7E3C3F0-1111-4222-8333-444455556666");
  // A value that is not a text is stored as its compact JSON.
  EXPECT_EQ(query("SELECT value FROM settings WHERE key = ?1", "list"), "[1,2]");
  EXPECT_EQ(query("PRAGMA journal_mode", nullptr), "wal");
  sqlite3_close(db);

  struct stat st {};
  // Covers the files beside the database too: the write-ahead log can hold the same settings as
  // the database itself.
  for (std::string file : {path, path + "-wal", path + "-shm", path + "-lock"}) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  ASSERT_EQ(::stat(preferences.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The library's own Preferences folder is made private when it was there with wider rights; a
// folder the host chose, a folder under another file name and a link to a folder keep theirs.
TEST_F(SQLiteSettingsStoreTest, OnlyTheLibrarysOwnPreferencesFolderIsMadePrivate) {
  struct Case {
    const char* what;
    std::string folder;  // made with mode 0755 before the store opens `folder + "/" + file`
    std::string file;
    bool throughLink;  // the store's folder is a link to `folder`
    mode_t expected;
  };
  const std::string root = library.root();
  const std::vector<Case> cases = {
      {"the Library's Preferences", root + "/a/Preferences", "QVUserDefaults.sqlite", false, 0700},
      {"a folder the host chose", root + "/b/Settings", "QVUserDefaults.sqlite", false, 0755},
      {"another file in Preferences", root + "/c/Preferences", "Other.sqlite", false, 0755},
      {"a link named Preferences", root + "/d/Target", "QVUserDefaults.sqlite", true, 0755},
  };
  // Each case has a parent folder of its own, so the mode one store sets cannot affect the next
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = c.folder.substr(0, c.folder.find_last_of('/'));
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(c.folder.c_str(), 0755), 0);
    // The mode given to mkdir is cut down by the process's umask; chmod sets exactly 0755, which
    // the cases with unchanged rights rely on.
    ASSERT_EQ(::chmod(c.folder.c_str(), 0755), 0);
    std::string storeFolder = c.folder;
    // The store is given d/Preferences, a link to d/Target, so the folder name alone looks like
    // the library's own.
    if (c.throughLink) {
      storeFolder = parent + "/Preferences";
      ASSERT_EQ(::symlink(c.folder.c_str(), storeFolder.c_str()), 0);
    }
    QVSQLiteSettingsStore store(storeFolder + "/" + c.file);
    EXPECT_TRUE(store.setValue("k", QVValue("v")));
    struct stat st {};
    // Looks at the real folder, not at the link, since that is where a changed mode would show.
    ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
}

TEST_F(SQLiteSettingsStoreTest, MissingParentFoldersAreCreated) {
  // None of the folders below the root exists yet: "not", "yet", "there", "Library" and then
  // "Preferences" have to be made on the way to the file.
  std::string deep = library.root() + "/not/yet/there/Library";
  QVSQLiteSettingsStore store(QVSQLiteSettingsStore::pathInLibrary(deep));
  EXPECT_TRUE(store.setValue("k", QVValue("v")));
  struct stat st {};
  EXPECT_EQ(::stat((deep + "/Preferences/QVUserDefaults.sqlite").c_str(), &st), 0);
}

TEST_F(SQLiteSettingsStoreTest, TwoProcessesWritingDifferentKeysSeeBothSets) {
  constexpr int kKeys = 100;
  // Nothing in this process opens the file before the fork, so the child starts clean.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so the fixture's destructors and the rest of the test run do
  // not happen a second time in it.
  if (child == 0) {
    QVSQLiteSettingsStore store(path);
    bool ok = true;
    // setValue stands to the left of &&, so the remaining keys are still tried after a failure and
    // `ok` stays false once one has failed.
    for (int i = 0; i < kKeys; ++i) ok = store.setValue("child-" + std::to_string(i), QVValue(i)) && ok;
    ::_exit(ok ? 0 : 1);
  }
  auto store = open();
  for (int i = 0; i < kKeys; ++i) EXPECT_TRUE(store->setValue("parent-" + std::to_string(i), QVValue(i)));
  int status = 0;
  // The reads below start only after the child has ended, when its 100 keys must be in the file
  // next to the parent's 100.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(store->value("child-" + std::to_string(i)), QVValue(i));
    EXPECT_EQ(store->value("parent-" + std::to_string(i)), QVValue(i));
  }
}

struct Damage {
  const char* name;
  // Spoils the file at `path`, which holds a store with the key "old".
  void (*spoil)(const std::string& path);
};

// GoogleTest finds this by overload and prints the name in its messages in place of the raw bytes
// of the struct.
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedSettingsFileTest : public SQLiteSettingsStoreTest, public ::testing::WithParamInterface<Damage> {};

// Fills a store and closes it, spoils the file, then opens the path again. The new store has to
// work at once, and the spoiled file must still be there under another name.
TEST_P(DamagedSettingsFileTest, IsKeptAsideWithASystemLogLineAndAFreshStoreWorks) {
  {
    auto store = open();
    // 200 values of 300 bytes make about 60,000 bytes, some 15 pages of 4096, so the damage below
    // falls on pages in use. The inner block closes the store first, which brings the log's
    // content into the main file.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(store->setValue("filler" + std::to_string(i), QVValue(std::string(300, 'x'))));
    ASSERT_TRUE(store->setValue("old", QVValue("value")));
  }
  GetParam().spoil(path);
  // Taken after the damage and before a store sees the file, as the bytes that the file set aside
  // must still have.
  std::string damaged = readBytes(path);

  auto store = open();
  EXPECT_TRUE(store->setValue("new", QVValue("fresh")));
  EXPECT_EQ(store->value("new"), QVValue("fresh"));
  EXPECT_EQ(store->value("old"), std::nullopt);

  // Collects the database files set aside and leaves out their -wal and -shm companions, so
  // exactly one must remain.
  std::vector<std::string> aside;
  for (const auto& name : filesIn(preferences))
    if (name.rfind("QVUserDefaults.sqlite.corrupt-", 0) == 0 && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos)
      aside.push_back(name);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readBytes(preferences + "/" + aside[0]), damaged);
  // The log has to name both the original path and the new one, so that someone reading it can
  // find the old data.
  EXPECT_TRUE(log->contains(path));
  EXPECT_TRUE(log->contains(preferences + "/" + aside[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedSettingsFileTest,
    ::testing::Values(
        Damage{"NotADatabase",
               [](const std::string& path) {
                 writeBytes(path, "these bytes were never a database, whatever the name of the file says\n");
               }},
        Damage{"DamagedPages",
               [](const std::string& path) {
                 // Keeps the header and the schema page, scribbles over the table's pages.
                 std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
                 // Skips page 1 and overwrites eight pages, offsets 4096 to 36863. The stream is
                 // open for reading as well as writing, so the rest of the file is kept rather
                 // than cut off.
                 file.seekp(4096);
                 file << std::string(4096 * 8, '\xa5');
               }}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnusableLocation {
  const char* name;
  // Returns a Library directory under `root` where the settings file cannot be created.
  std::string (*make)(const std::string& root);
  // The directory to make read-only (in a child process) before the store is tried, if any.
  std::string (*readOnly)(const std::string& library);
};

void PrintTo(const UnusableLocation& location, std::ostream* out) { *out << location.name; }

class UnusableSettingsLocationTest : public SQLiteSettingsStoreTest,
                                     public ::testing::WithParamInterface<UnusableLocation> {};

TEST_P(UnusableSettingsLocationTest, GivesNoValueAndFalseWithASystemLogLine) {
  std::string unusable = GetParam().make(library.root());
  // Tries a save and a read and puts the outcome in one line, such as "refused absent logged". It
  // runs here or in a child; in the child the log must be asked there, since the parent's copy
  // does not see the child's messages.
  auto attempt = [&](qvtest::ForkedChild* channel) {
    QVSQLiteSettingsStore store(QVSQLiteSettingsStore::pathInLibrary(unusable));
    std::string report = store.setValue("k", QVValue("v")) ? "stored" : "refused";
    report += store.value("k") ? " readable" : " absent";
    report += log->contains("not stored under key \"k\"") ? " logged" : " silent";
    if (channel != nullptr) channel->send(report);
    return report;
  };
  std::string report;
  if (GetParam().readOnly == nullptr) {
    report = attempt(nullptr);
  } else {
    qvtest::ForkedChild child([&](qvtest::ForkedChild& channel) {
      std::string why;
      // The comma sends the reason and then returns 0 from the child. The parent recognizes the
      // "skip " prefix, because only it can mark the test as skipped.
      if (!qvtest::makeDirectoryReadOnly(GetParam().readOnly(unusable), why)) return channel.send("skip " + why), 0;
      attempt(&channel);
      return 0;
    });
    // A child that ends without a word gives "no answer", which fails the comparison below instead
    // of dereferencing an empty result.
    report = child.receive().value_or("no answer");
    if (report.rfind("skip ", 0) == 0) GTEST_SKIP() << report;
  }
  EXPECT_EQ(report, "refused absent logged");
}

INSTANTIATE_TEST_SUITE_P(
    Locations, UnusableSettingsLocationTest,
    ::testing::Values(UnusableLocation{"UnderARegularFile",
                                       [](const std::string& root) {
                                         // A regular file cannot have children, so creating
                                         // "Library" below it must fail.
                                         writeBytes(root + "/plain-file", "x");
                                         return root + "/plain-file/Library";
                                       },
                                       nullptr},
                      UnusableLocation{"ReadOnlyLibrary",
                                       [](const std::string& root) {
                                         // The directory exists but has no Preferences folder, so
                                         // here it is making that folder that fails.
                                         std::string dir = root + "/read-only";
                                         ::mkdir(dir.c_str(), 0700);
                                         return dir;
                                       },
                                       [](const std::string& library) { return library; }},
                      UnusableLocation{"ReadOnlyPreferencesFolder",
                                       [](const std::string& root) {
                                         // Preferences is already there and is itself the
                                         // read-only directory, so here it is creating the file
                                         // that fails.
                                         std::string dir = root + "/read-only";
                                         ::mkdir(dir.c_str(), 0700);
                                         ::mkdir((dir + "/Preferences").c_str(), 0700);
                                         return dir;
                                       },
                                       [](const std::string& library) { return library + "/Preferences"; }},
                      UnusableLocation{"NoLibraryAtAll", [](const std::string&) { return std::string(); }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SQLiteSettingsStoreTest, StoreRecoversOnceTheLocationBecomesUsable) {
  std::string blocker = library.root() + "/blocker";
  writeBytes(blocker, "x");
  // The library path is a regular file for now. The same store object is used before and after it
  // is removed, so a first failure must not be remembered for good.
  QVSQLiteSettingsStore store(QVSQLiteSettingsStore::pathInLibrary(blocker));
  EXPECT_FALSE(store.setValue("k", QVValue("v")));
  ASSERT_EQ(::unlink(blocker.c_str()), 0);
  EXPECT_TRUE(store.setValue("k", QVValue("v")));
  EXPECT_EQ(store.value("k"), QVValue("v"));
}

// ---------------------------------------------------------------------------------------------
// Every save that returned true survives other connections, other processes and kill -9.

// The rows of the settings table as the file at `path` holds them, read with SQLite alone: no
// integrity check runs and nothing is moved aside.
std::map<std::string, std::string> rowsInFile(const std::string& path) {
  // Stays empty when the file cannot be opened or has no settings table, so callers see absent
  // keys, not an error.
  std::map<std::string, std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT key, value FROM settings", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        auto text = [&](int column) {
          const char* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
          // The length comes from SQLite, so a NUL inside a text does not cut it short. A NULL
          // column gives a null pointer and length 0, hence the empty string in its place.
          return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        };
        rows[text(0)] = text(1);
      }
    }
    sqlite3_finalize(statement);
  }
  // Called after a failed open too, since SQLite may hand out a handle even then.
  sqlite3_close(db);
  return rows;
}

using StorePair = std::pair<std::shared_ptr<QVSettingsStore>, std::shared_ptr<QVSettingsStore>>;

struct TwoStores {
  const char* name;
  // Two store objects on the settings file of `library`, the way a host comes to hold them.
  StorePair (*make)(const std::string& library);
};

void PrintTo(const TwoStores& stores, std::ostream* out) { *out << stores.name; }

class TwoStoresOnOneFileTest : public SQLiteSettingsStoreTest, public ::testing::WithParamInterface<TwoStores> {};

// SQLite guards the file with POSIX record locks, which belong to the process: closing any
// descriptor of a file drops the process's locks on it. Two stores in one process can thus lose
// each other's locks. The holder saves, a visitor comes and goes, the holder saves again and is
// killed; the five acknowledged values must then be in the file.
TEST_P(TwoStoresOnOneFileTest, AcknowledgedWritesSurviveAnotherProcessLeavingTheFileAndAKill) {
  // Nothing in this process opens the file until the end, so the children start clean.
  qvtest::ForkedChild holder([&](qvtest::ForkedChild& channel) {
    // The stores are made inside the child, so a changed library directory stays in that process.
    auto [first, second] = GetParam().make(library.library());
    bool ok = first->setValue("first", QVValue("1")) && second->setValue("second", QVValue("2"));
    channel.send(ok ? "ready" : "failed");
    // Waits until the visitor has left; the two saves below are the ones that would go to a
    // removed log if the visitor had taken it away.
    if (channel.receive() != "go") return 1;
    channel.send(first->setValue("first after", QVValue("3")) ? "true" : "false");
    channel.send(second->setValue("second after", QVValue("4")) ? "true" : "false");
    ::pause();
    return 0;
  });
  ASSERT_EQ(holder.receive(), "ready");
  // The last connection to leave a file checkpoints it and removes its log, unless it sees that
  // the file is still in use: the holder's locks must still be there for it to see.
  qvtest::ForkedChild visitor([&](qvtest::ForkedChild&) {
    // This store closes when the child's function returns, and that closing is the event under
    // test.
    QVSQLiteSettingsStore store(path);
    return store.setValue("visitor", QVValue("5")) ? 0 : 1;
  });
  ASSERT_EQ(visitor.wait(), 0);
  ASSERT_TRUE(holder.send("go"));
  EXPECT_EQ(holder.receive(), "true");
  EXPECT_EQ(holder.receive(), "true");
  // The holder is paused with both stores open, so no closing code runs and only what the saves
  // already put in the files can remain.
  holder.signal(SIGKILL);
  ASSERT_EQ(holder.wait(), -SIGKILL);

  auto later = open();
  EXPECT_EQ(later->value("first"), QVValue("1"));
  EXPECT_EQ(later->value("second"), QVValue("2"));
  EXPECT_EQ(later->value("visitor"), QVValue("5"));
  EXPECT_EQ(later->value("first after"), QVValue("3"));
  EXPECT_EQ(later->value("second after"), QVValue("4"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TwoStoresOnOneFileTest,
    ::testing::Values(
        TwoStores{"HostsOwnStoreBesideTheDefault",
                  [](const std::string& library) {
                    auto own = std::make_shared<QVSQLiteSettingsStore>(QVSQLiteSettingsStore::pathInLibrary(library));
                    return StorePair(own, QVPlatform::settings());
                  }},
        TwoStores{"DefaultStoreKeptAcrossSettingTheLibraryAgain",
                  [](const std::string& library) {
                    auto old = QVPlatform::settings();
                    // The result is dropped; the read lets the old store use its file before the
                    // directory is set again, so that two stores meet on it.
                    old->value("open it");
                    QVPlatform::setLibraryDirectory(library);
                    return StorePair(old, QVPlatform::settings());
                  }},
        TwoStores{"SamePathSpelledAnotherWay",
                  [](const std::string& library) {
                    auto one = std::make_shared<QVSQLiteSettingsStore>(QVSQLiteSettingsStore::pathInLibrary(library));
                    // Leads to the same file by another spelling: up from the library, back into
                    // "Library", then "." and a doubled slash. Comparing the path strings alone
                    // would take it for a different file. It relies on the directory being called
                    // "Library".
                    auto other = std::make_shared<QVSQLiteSettingsStore>(library + "/../Library/./Preferences//QVUserDefaults.sqlite");
                    return StorePair(one, other);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SQLiteSettingsStoreTest, ForkedChildWritingThroughTheParentsStoreLosesNothingWhenTheParentCloses) {
  auto store = open();
  ASSERT_TRUE(store->setValue("parent", QVValue("1")));
  qvtest::ForkedChild child([&](qvtest::ForkedChild& channel) {
    // SQLite does not allow a connection to be carried across a fork, yet the child saves through
    // the very store object it inherited. The parent goes on using its own copy at the same time.
    bool ok = store->setValue("child before", QVValue("2"));
    channel.send(ok ? "ready" : "failed");
    if (channel.receive() != "go") return 1;
    channel.send(store->setValue("child after", QVValue("3")) ? "true" : "false");
    ::pause();
    return 0;
  });
  ASSERT_EQ(child.receive(), "ready");
  EXPECT_TRUE(store->setValue("parent after", QVValue("4")));
  // Closes the parent's side while the child still has the file in use. If this took the log away,
  // "child after" would be acknowledged and then lost.
  store.reset();
  ASSERT_TRUE(child.send("go"));
  EXPECT_EQ(child.receive(), "true");
  child.signal(SIGKILL);
  ASSERT_EQ(child.wait(), -SIGKILL);

  auto later = open();
  EXPECT_EQ(later->value("parent"), QVValue("1"));
  EXPECT_EQ(later->value("child before"), QVValue("2"));
  EXPECT_EQ(later->value("child after"), QVValue("3"));
  EXPECT_EQ(later->value("parent after"), QVValue("4"));
}

void moveAway(const std::string& path, const std::string& to) {
  // Moves the database together with its log and shared-memory file. One that does not exist makes
  // its rename fail, which is ignored.
  for (std::string suffix : {"", "-wal", "-shm"}) ::rename((path + suffix).c_str(), (to + suffix).c_str());
}

TEST_F(SQLiteSettingsStoreTest, AWriteAfterTheFileWasMovedAwayLandsInTheFileAtThePath) {
  auto store = open();
  ASSERT_TRUE(store->setValue("before", QVValue("1")));
  // Another tool moves the file away while the store has it open.
  moveAway(path, path + ".elsewhere");
  // The store's open file now has another name, so a save into it would succeed and yet be
  // invisible at the path.
  ASSERT_TRUE(store->setValue("after", QVValue("2")));
  EXPECT_EQ(store->value("after"), QVValue("2"));
  qvtest::ForkedChild reader([&](qvtest::ForkedChild& channel) {
    QVSQLiteSettingsStore own(path);
    auto value = own.value("after");
    // dump() gives JSON text, so the stored text 2 arrives as "2" with its quotes.
    channel.send(value ? value->dump() : "absent");
    return 0;
  });
  EXPECT_EQ(reader.receive(), "\"2\"");
  // Asks the file once more through SQLite alone, so the answer does not depend on the store's own
  // way of opening it.
  EXPECT_EQ(rowsInFile(path).count("after"), 1u);
}

TEST_F(SQLiteSettingsStoreTest, ReadsFollowTheFileNowAtThePath) {
  auto store = open();
  ASSERT_TRUE(store->setValue("k", QVValue("old")));
  moveAway(path, path + ".elsewhere");
  qvtest::ForkedChild writer([&](qvtest::ForkedChild&) {
    QVSQLiteSettingsStore other(path);
    // Creates a new file at the path while the parent's store was last used on the moved one; the
    // read below must give "new", not "old".
    return other.setValue("k", QVValue("new")) ? 0 : 1;
  });
  ASSERT_EQ(writer.wait(), 0);
  EXPECT_EQ(store->value("k"), QVValue("new"));
}

// Scribbles over the pages of a table that the settings never touch, so that the integrity check
// fails while reads and writes of settings still work.
void damageAnotherTable(const std::string& path) {
  qvtest::ForkedChild builder([&](qvtest::ForkedChild&) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
    // Forty blobs of 1500 bytes, at most two to a page of 4096, fill about 20 leaf pages. The
    // checkpoint then writes them into the main file; pages still in the log would be read from
    // there, and damage to the main file would go unseen.
    int code = sqlite3_exec(db,
                            "CREATE TABLE other (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 40) INSERT INTO other SELECT randomblob(1500) FROM n; "
                            "PRAGMA wal_checkpoint(TRUNCATE);",
                            nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return code == SQLITE_OK ? 0 : 2;
  });
  ASSERT_EQ(builder.wait(), 0);
  std::vector<long> pages;
  {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // dbstat tells which pages belong to the table. It exists only in an SQLite built with
    // SQLITE_ENABLE_DBSTAT_VTAB; without it this assertion fails.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = 'other' AND pagetype = 'leaf'", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
  ASSERT_FALSE(pages.empty());
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  for (long page : pages) {
    // Page numbers start at 1: page 5 begins at 4 * 4096 = 16384, so the writing starts at 16484.
    // The 2000 bytes end well inside the same page, leaving the neighbouring pages as they are.
    file.seekp((page - 1) * 4096 + 100);
    file << std::string(2000, '\xa5');
  }
}

TEST_F(SQLiteSettingsStoreTest, ADamagedFileStaysInPlaceWhileAnotherProcessWritesToIt) {
  qvtest::ForkedChild writer([&](qvtest::ForkedChild& channel) {
    QVSQLiteSettingsStore store(path);
    bool ok = store.setValue("w1", QVValue("1"));
    channel.send(ok ? "ready" : "failed");
    // Saves one key for each "write" message, from w2 upwards, and answers with the result. Any
    // other message, or none, ends the loop.
    for (int n = 2; channel.receive() == "write"; ++n)
      channel.send(store.setValue("w" + std::to_string(n), QVValue(std::to_string(n))) ? "true" : "false");
    return 0;
  });
  ASSERT_EQ(writer.receive(), "ready");
  // The file is damaged while the writer has it open.
  damageAnotherTable(path);
  // A failed ASSERT inside the helper returns only from the helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;

  // A second process opens the file, finds it damaged and writes too.
  qvtest::ForkedChild other([&](qvtest::ForkedChild& channel) {
    QVSQLiteSettingsStore store(path);
    channel.send(store.setValue("other", QVValue("x")) ? "true" : "false");
    return 0;
  });
  std::string otherAcknowledged = other.receive().value_or("no answer");
  EXPECT_EQ(other.wait(), 0);

  std::vector<std::string> acknowledged = {"w1"};
  // Three more saves, w2 to w4, come after the second process has met the damage. With w1 that
  // makes the four acknowledged keys expected at the end.
  for (int n = 2; n < 5; ++n) {
    ASSERT_TRUE(writer.send("write"));
    // Only saves that returned true are promised, so only those are looked up in the file.
    if (writer.receive() == "true") acknowledged.push_back("w" + std::to_string(n));
  }
  writer.signal(SIGKILL);
  ASSERT_EQ(writer.wait(), -SIGKILL);

  // If the file had been moved aside under the writer, its later saves would have gone with it and
  // be absent from the file at this path.
  auto rows = rowsInFile(path);
  for (const auto& key : acknowledged) EXPECT_EQ(rows.count(key), 1u) << key;
  if (otherAcknowledged == "true") {
    EXPECT_EQ(rows.count("other"), 1u);
  }
  // Checked apart from the rows, so a refused save and a save acknowledged but lost fail on
  // different lines.
  EXPECT_EQ(acknowledged.size(), 4u);
  EXPECT_EQ(otherAcknowledged, "true");
}

struct ReadOnlyCase {
  const char* name;
  // Whether the last writer was killed after its last acknowledged save (its write-ahead log and
  // shared-memory file stay beside the database) rather than closing its store.
  bool writerKilled;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* out) { *out << c.name; }

class ReadOnlyLibraryTest : public SQLiteSettingsStoreTest, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ReadOnlyLibraryTest, ExistingSettingsStayReadableAndSavesAreRefusedWithASystemLogLine) {
  const std::vector<std::pair<std::string, QVValue>> saved = {
      {"#QV_SDK_ID#", "0B6F4DFC-2A0B-4F3E-9A5D-5C0E7C1B2A3D"},
      {"configuration_privacy", R"({"version":3})"},
      {"object", QVValue{{"n", 1}}},
  };
  qvtest::ForkedChild writer([&](qvtest::ForkedChild& channel) {
    auto store = std::make_unique<QVSQLiteSettingsStore>(path);
    bool ok = true;
    for (const auto& [key, value] : saved) ok = store->setValue(key, value) && ok;
    // Returning destroys the store and so closes the file normally; the other case stays paused
    // with it open until it is killed.
    if (!GetParam().writerKilled) return ok ? 0 : 1;
    channel.send(ok ? "saved" : "failed");
    ::pause();
    return 0;
  });
  if (GetParam().writerKilled) {
    ASSERT_EQ(writer.receive(), "saved");
    writer.signal(SIGKILL);
    ASSERT_EQ(writer.wait(), -SIGKILL);
    // Confirms the starting point: after a kill the log is still beside the database and may hold
    // the saved values; after a normal close, in the other branch, it is gone.
    ASSERT_TRUE(fileExists(path + "-wal"));
  } else {
    ASSERT_EQ(writer.wait(), 0);
    ASSERT_FALSE(fileExists(path + "-wal"));
  }
  // Compared again at the end: a reader in a read-only library must neither leave files behind nor
  // take any away.
  std::vector<std::string> before = filesIn(preferences);

  qvtest::ForkedChild reader([&](qvtest::ForkedChild& channel) {
    std::string why;
    if (!qvtest::makeDirectoryReadOnly(library.library(), why)) return channel.send("skip " + why), 0;
    QVSQLiteSettingsStore store(path);
    for (const auto& [key, value] : saved) {
      auto stored = store.value(key);
      // A value that differs is sent as its JSON, so the parent's failure message shows what was
      // read.
      channel.send(key + ": " + (stored ? (stored == value ? "equal" : stored->dump()) : "absent"));
    }
    channel.send(store.setValue("new", QVValue("v")) ? "saved" : "refused");
    channel.send(log->contains("not stored under key \"new\"") ? "logged" : "silent");
    channel.send(store.value("#QV_SDK_ID#") == saved[0].second ? "still readable" : "lost");
    return 0;
  });
  // The first message is either the reason to skip or the first real answer, so it is looked at
  // before the rest are received in the order they were sent.
  auto first = reader.receive().value_or("no answer");
  if (first.rfind("skip ", 0) == 0) GTEST_SKIP() << first;
  EXPECT_EQ(first, "#QV_SDK_ID#: equal");
  EXPECT_EQ(reader.receive(), "configuration_privacy: equal");
  EXPECT_EQ(reader.receive(), "object: equal");
  EXPECT_EQ(reader.receive(), "refused");
  EXPECT_EQ(reader.receive(), "logged");
  EXPECT_EQ(reader.receive(), "still readable");
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(filesIn(preferences), before);
}

INSTANTIATE_TEST_SUITE_P(Writers, ReadOnlyLibraryTest,
                         ::testing::Values(ReadOnlyCase{"AfterTheWriterClosed", false},
                                           ReadOnlyCase{"AfterTheWriterWasKilled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SQLiteSettingsStoreTest, ChildrenForkedWhileAnotherThreadSavesGetAWorkingStore) {
#if defined(__SANITIZE_ADDRESS__)
  // Its allocator lock may be held by the saving thread at the fork; the child then hangs in
  // its first malloc, whatever the code under test does.
  GTEST_SKIP() << "this compiler's AddressSanitizer runtime does not lock its allocator across fork";
#endif
  auto store = open();
  ASSERT_TRUE(store->setValue("parent", QVValue(0)));
  std::atomic<bool> stop{false};
  // Holds the number of the last save that returned true, not the last one tried; the final check
  // depends on that.
  std::atomic<int> saved{0};
  // Busy half the time, so that forks often come while a save is under way, and idle the other
  // half: SQLite's busy handler does not queue writers, so one that never pauses would starve
  // the children's saves.
  std::thread saver([&] {
    for (int n = 1; !stop; ++n) {
      if (store->setValue("parent", QVValue(n))) saved = n;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<std::string> answers;
  for (int c = 0; c < 5; ++c) {
    // Only the forking thread exists in the child, so a lock the saver held at that moment would
    // stay locked there for good. The child has to save, read its value back and find the parent's
    // value all the same.
    qvtest::ForkedChild child([&, c](qvtest::ForkedChild& channel) {
      std::string key = "child" + std::to_string(c);
      bool ok = store->setValue(key, QVValue(c)) && store->value(key) == QVValue(c) && store->value("parent").has_value();
      channel.send(ok ? "ok" : "failed");
      return 0;
    });
    // The child is waited for before the next fork; one that hangs or dies counts as "no answer"
    // and fails the comparison below.
    answers.push_back(child.receive(20000).value_or("no answer"));
  }
  // Set before the join, or the saver would never leave its loop.
  stop = true;
  saver.join();
  EXPECT_EQ(answers, std::vector<std::string>(5, "ok"));
  for (int c = 0; c < 5; ++c) EXPECT_EQ(store->value("child" + std::to_string(c)), QVValue(c));
  // The saver has ended, so its last acknowledged number is the one value the key may hold,
  // whatever the children did in between.
  EXPECT_EQ(store->value("parent"), QVValue(saved.load()));
}

TEST_F(SQLiteSettingsStoreTest, AFullDiskRefusesSavesWithASystemLogLineAndKeepsWhatWasSaved) {
  qvtest::ForkedChild child([&](qvtest::ForkedChild& channel) {
    std::string why;
    // 256 KiB in all, so the save of 1 MiB below cannot fit whatever else is on the file system.
    if (!qvtest::mountSmallFileSystem(library.library(), 256 * 1024, why)) return channel.send("skip " + why), 0;
    QVSQLiteSettingsStore store(path);
    channel.send(store.setValue("small", QVValue("kept")) ? "saved" : "refused");
    channel.send(store.setValue("large", QVValue(std::string(1024 * 1024, 'x'))) ? "saved" : "refused");
    // Fill what is left, then try a small save.
    {
      std::ofstream filler(library.library() + "/filler", std::ios::binary);
      std::string block(4096, 'f');
      // Stops at the first write that fails, or after 1024 blocks of 4096 bytes, 4 MiB, far more
      // than the file system holds. The block around it closes the filler before the next save.
      for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) {
      }
    }
    // (Space the log already holds may still take a save; a large one needs more.)
    channel.send(store.setValue("another", QVValue(std::string(512 * 1024, 'y'))) ? "saved" : "refused");
    // Asked in the child, where the messages were recorded; both refused keys must be named.
    channel.send(log->contains("not stored under key \"large\"") && log->contains("not stored under key \"another\"")
                     ? "logged"
                     : "silent");
    channel.send(store.value("small") == QVValue("kept") ? "readable" : "lost");
    ::unlink((library.library() + "/filler").c_str());
    // With the filler gone, the same store object has to save again under a key it refused before,
    // without being opened anew.
    channel.send(store.setValue("another", QVValue("fits now")) && store.value("another") == QVValue("fits now")
                     ? "saved"
                     : "refused");
    return 0;
  });
  auto first = child.receive().value_or("no answer");
  // Skips when the small file system could not be mounted; otherwise this first message is the
  // result of the "small" save.
  if (first.rfind("skip ", 0) == 0) GTEST_SKIP() << first;
  EXPECT_EQ(first, "saved");
  EXPECT_EQ(child.receive(), "refused");
  EXPECT_EQ(child.receive(), "refused");
  EXPECT_EQ(child.receive(), "logged");
  EXPECT_EQ(child.receive(), "readable");
  EXPECT_EQ(child.receive(), "saved");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
