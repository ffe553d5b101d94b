#include <qvcore/platform/QVMemorySettingsStore.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/QVSQLiteSettingsStore.h>

#include "support/RecordingSystemLog.h"
#include "support/TempLibrary.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeBytes(const std::string& path, const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | std::ios::out | mode);
  out << bytes;
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

// ---------------------------------------------------------------------------------------------
// The contract every settings store keeps.

struct SQLiteStore {
  qvtest::TempLibrary library;
  std::shared_ptr<QVSettingsStore> make() {
    return std::make_shared<QVSQLiteSettingsStore>(QVSQLiteSettingsStore::pathInLibrary(library.library()));
  }
};

struct MemoryStore {
  std::shared_ptr<QVSettingsStore> make() { return std::make_shared<QVMemorySettingsStore>(); }
};

template <typename Maker>
class SettingsStoreContract : public ::testing::Test {
 protected:
  Maker maker;
  std::shared_ptr<QVSettingsStore> store = maker.make();
};

using StoreKinds = ::testing::Types<SQLiteStore, MemoryStore>;
class StoreKindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, SQLiteStore> ? "SQLite" : "Memory";
  }
};
TYPED_TEST_SUITE(SettingsStoreContract, StoreKinds, StoreKindNames);

TYPED_TEST(SettingsStoreContract, KeyNeverStoredHasNoValue) {
  EXPECT_EQ(this->store->value("never stored"), std::nullopt);
}

TYPED_TEST(SettingsStoreContract, EveryKindOfValueReadsBackEqual) {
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
  for (const auto& [key, value] : cases) EXPECT_TRUE(this->store->setValue(key, value)) << key;
  for (const auto& [key, value] : cases) {
    auto stored = this->store->value(key);
    ASSERT_TRUE(stored.has_value()) << key;
    EXPECT_EQ(*stored, value) << key;
    EXPECT_EQ(stored->is_string(), value.is_string()) << key;
  }
}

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
  EXPECT_TRUE(this->store->setValue("gone", std::nullopt));
  EXPECT_EQ(this->store->value("gone"), std::nullopt);
  EXPECT_EQ(this->store->value("kept"), QVValue("y"));
  EXPECT_TRUE(this->store->setValue("never there", std::nullopt));
}

TYPED_TEST(SettingsStoreContract, ConcurrentReadersAndWritersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeysPerThread; ++i) {
        std::string key = "thread" + std::to_string(t) + "-" + std::to_string(i);
        if (!this->store->setValue(key, QVValue(key))) ++failures;
        if (!this->store->setValue("shared", QVValue(t))) ++failures;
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
  ASSERT_TRUE(shared && shared->is_number_integer());
  EXPECT_GE(shared->template get<int>(), 0);
  EXPECT_LT(shared->template get<int>(), kThreads);
}

// ---------------------------------------------------------------------------------------------
// What only the SQLite file does.

class SQLiteSettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { QVPlatform::setSystemLog(log); }
  void TearDown() override { QVPlatform::setSystemLog(nullptr); }

  std::unique_ptr<QVSQLiteSettingsStore> open() { return std::make_unique<QVSQLiteSettingsStore>(path); }

  qvtest::TempLibrary library;
  std::shared_ptr<qvtest::RecordingSystemLog> log = std::make_shared<qvtest::RecordingSystemLog>();
  std::string preferences = library.library() + "/Preferences";
  std::string path = preferences + "/QVUserDefaults.sqlite";
};

TEST_F(SQLiteSettingsStoreTest, ValuesSurviveALaterLaunch) {
  ASSERT_TRUE(open()->setValue("configuration_privacy", QVValue(R"({"version":3})")));
  ASSERT_TRUE(open()->setValue("object", QVValue{{"n", 1.5}}));
  auto later = open();
  EXPECT_EQ(later->value("configuration_privacy"), QVValue(R"({"version":3})"));
  EXPECT_EQ(later->value("object"), QVValue({{"n", 1.5}}));
  EXPECT_TRUE(log->messages().empty());
}

TEST_F(SQLiteSettingsStoreTest, FileHoldsTextsAsPlainTextInPrivateWalMode) {
  auto store = open();
  ASSERT_TRUE(store->setValue("#QV_SDK_ID#", QVValue("B7E3C3F0-1111-4222-8333-444455556666")));
  ASSERT_TRUE(store->setValue("list", QVValue{1, 2}));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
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
    sqlite3_finalize(statement);
    return row;
  };
  EXPECT_EQ(query("SELECT typeof(value), value FROM settings WHERE key = ?1", "#QV_SDK_ID#"),
            "text|B7E3C3F0-1111-4222-8333-444455556666");
  EXPECT_EQ(query("SELECT value FROM settings WHERE key = ?1", "list"), "[1,2]");
  EXPECT_EQ(query("PRAGMA journal_mode", nullptr), "wal");
  sqlite3_close(db);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(preferences.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SQLiteSettingsStoreTest, MissingParentFoldersAreCreated) {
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
  if (child == 0) {
    QVSQLiteSettingsStore store(path);
    bool ok = true;
    for (int i = 0; i < kKeys; ++i) ok = store.setValue("child-" + std::to_string(i), QVValue(i)) && ok;
    ::_exit(ok ? 0 : 1);
  }
  auto store = open();
  for (int i = 0; i < kKeys; ++i) EXPECT_TRUE(store->setValue("parent-" + std::to_string(i), QVValue(i)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(store->value("child-" + std::to_string(i)), QVValue(i));
    EXPECT_EQ(store->value("parent-" + std::to_string(i)), QVValue(i));
  }
}

TEST_F(SQLiteSettingsStoreTest, NestedTextNotValidUtf8IsRefusedWithASystemLogLine) {
  auto store = open();
  ASSERT_TRUE(store->setValue("k", QVValue("before")));
  EXPECT_FALSE(store->setValue("k", QVValue{{"name", "\xff"}}));
  EXPECT_EQ(store->value("k"), QVValue("before"));
  EXPECT_TRUE(log->contains("not valid UTF-8"));
}

struct Damage {
  const char* name;
  // Spoils the file at `path`, which holds a store with the key "old".
  void (*spoil)(const std::string& path);
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedSettingsFileTest : public SQLiteSettingsStoreTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedSettingsFileTest, IsKeptAsideWithASystemLogLineAndAFreshStoreWorks) {
  {
    auto store = open();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(store->setValue("filler" + std::to_string(i), QVValue(std::string(300, 'x'))));
    ASSERT_TRUE(store->setValue("old", QVValue("value")));
  }
  GetParam().spoil(path);
  std::string damaged = readBytes(path);

  auto store = open();
  EXPECT_TRUE(store->setValue("new", QVValue("fresh")));
  EXPECT_EQ(store->value("new"), QVValue("fresh"));
  EXPECT_EQ(store->value("old"), std::nullopt);

  std::vector<std::string> aside;
  for (const auto& name : filesIn(preferences))
    if (name.rfind("QVUserDefaults.sqlite.corrupt-", 0) == 0 && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos)
      aside.push_back(name);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readBytes(preferences + "/" + aside[0]), damaged);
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
                 file.seekp(4096);
                 file << std::string(4096 * 8, '\xa5');
               }}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnusableLocation {
  const char* name;
  bool needsPermissions;
  // Returns a Library directory under `root` where the settings file cannot be created.
  std::string (*make)(const std::string& root);
};

void PrintTo(const UnusableLocation& location, std::ostream* out) { *out << location.name; }

class UnusableSettingsLocationTest : public SQLiteSettingsStoreTest,
                                     public ::testing::WithParamInterface<UnusableLocation> {};

TEST_P(UnusableSettingsLocationTest, GivesNoValueAndFalseWithASystemLogLine) {
  std::string unusable = GetParam().make(library.root());
  auto check = [&] {
    QVSQLiteSettingsStore store(QVSQLiteSettingsStore::pathInLibrary(unusable));
    const bool refused = !store.setValue("k", QVValue("v"));
    const bool empty = store.value("k") == std::nullopt;
    const bool logged = log->contains("not stored under key \"k\"");
    if (!refused || !empty || !logged)
      std::fprintf(stderr, "refused %d, no value %d, system log line %d\n", refused, empty, logged);
    return refused && empty && logged;
  };
  // Root ignores file permissions: a location that permissions make unusable is tried as an
  // ordinary user.
  if (GetParam().needsPermissions) {
    EXPECT_TRUE(qvtest::runUnprivileged(check));
  } else {
    EXPECT_TRUE(check());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Locations, UnusableSettingsLocationTest,
    ::testing::Values(UnusableLocation{"UnderARegularFile", false,
                                       [](const std::string& root) {
                                         writeBytes(root + "/plain-file", "x");
                                         return root + "/plain-file/Library";
                                       }},
                      UnusableLocation{"ReadOnlyLibrary", true,
                                       [](const std::string& root) {
                                         std::string dir = root + "/read-only";
                                         ::mkdir(dir.c_str(), 0500);
                                         qvtest::giveToUnprivilegedUser(root, dir);
                                         return dir;
                                       }},
                      UnusableLocation{"NoLibraryAtAll", false, [](const std::string&) { return std::string(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SQLiteSettingsStoreTest, StoreRecoversOnceTheLocationBecomesUsable) {
  std::string blocker = library.root() + "/blocker";
  writeBytes(blocker, "x");
  QVSQLiteSettingsStore store(QVSQLiteSettingsStore::pathInLibrary(blocker));
  EXPECT_FALSE(store.setValue("k", QVValue("v")));
  ASSERT_EQ(::unlink(blocker.c_str()), 0);
  EXPECT_TRUE(store.setValue("k", QVValue("v")));
  EXPECT_EQ(store.value("k"), QVValue("v"));
}

}  // namespace
