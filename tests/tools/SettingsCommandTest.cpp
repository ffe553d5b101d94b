// qvcore settings on a temporary Library directory: what the program writes, the library's own
// store reads back, and the other way round.
#include <gtest/gtest.h>
#include <qvcore/platform/linux/QVSQLiteSettingsStore.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "RunTool.h"
#include "support/TempLibrary.h"

namespace {

using qvtest::runTool;

// The program and the library's own store meet on one database file in a temporary directory: a
// test writes through one side and checks through the other.
class SettingsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qvtest::toolPath().empty()) GTEST_SKIP() << "the qvcore program is not built (QVCORE_BUILD_TOOLS off)";
  }
  // Puts the subcommand in front and the library directory at the end, so {"get", "k"} runs as
  // settings get k --library followed by the temporary path.
  qvtest::ToolResult settings(std::vector<std::string> args) {
    args.insert(args.begin(), "settings");
    args.push_back("--library");
    args.push_back(library_.library());
    return runTool(args);
  }
  // The path comes from the library's own rule, so the tests open the same file as the program
  // without spelling out its location.
  std::string databasePath() const { return QVSQLiteSettingsStore::pathInLibrary(library_.library()); }

  qvtest::TempLibrary library_;
};

TEST_F(SettingsCommand, ValuesRoundTripAsTextOrJson) {
  struct Case {
    std::string key;
    std::string given;
    bool json;
    QVValue stored;       // what the library's store holds afterwards
    std::string printed;  // what get prints
  };
  // "42" is stored as a text without --json and as a number with it, yet get prints 42 for both.
  // Only the stored value and get --json tell them apart. The dictionary shows that plain get
  // indents by two spaces.
  const Case cases[] = {
      {"greeting", "hello\nworld", false, "hello\nworld", "hello\nworld\n"},
      {"looks-like-a-number", "42", false, "42", "42\n"},
      {"number", "42", true, 42, "42\n"},
      {"flag", "true", true, true, "true\n"},
      {"dictionary", R"({"a":[1,2]})", true, QVValue::parse(R"({"a":[1,2]})"),
       "{\n  \"a\": [\n    1,\n    2\n  ]\n}\n"},
      {"#QV_SDK_ID#", "Ünïcode ✓", false, "Ünïcode ✓", "Ünïcode ✓\n"},
      {"", "the empty key is a key", false, "the empty key is a key", "the empty key is a key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<std::string> args{"set", c.key, c.given};
    if (c.json) args.push_back("--json");
    auto set = settings(args);
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_TRUE(set.out.empty());

    // Opened after the set process has ended, so the value can only come from the file. The store
    // stays open while the two get runs read the same database.
    QVSQLiteSettingsStore store(databasePath());
    EXPECT_EQ(store.value(c.key), std::optional<QVValue>(c.stored));

    auto get = settings({"get", c.key});
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, c.printed);
    // JSON output puts quotes around texts, so parsing it gives back the type as well as the
    // characters.
    auto getJson = settings({"get", c.key, "--json"});
    EXPECT_EQ(QVValue::parse(getJson.out), c.stored);
  }
}

TEST_F(SettingsCommand, ReadsWhatTheLibraryStored) {
  {
    // The inner block closes the store before the program opens the database.
    QVSQLiteSettingsStore store(databasePath());
    ASSERT_TRUE(store.setValue("configuration_privacy", QVValue::parse(R"({"version":3})")));
    ASSERT_TRUE(store.setValue("qv_last_update_for_configuration_privacy", "1700000000"));
  }
  auto list = settings({"list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  // Each column is as wide as its longest cell plus two spaces: the longer key has 40 characters,
  // so TYPE starts at column 42, counted from 0. A text made of digits is still listed as text.
  EXPECT_EQ(list.out,
            "KEY                                       TYPE        VALUE\n"
            "configuration_privacy                     dictionary  {\"version\":3}\n"
            "qv_last_update_for_configuration_privacy  text        1700000000\n");
  auto json = settings({"list", "--json"});
  EXPECT_EQ(QVValue::parse(json.out), QVValue::parse(R"({"configuration_privacy":{"version":3},
                               "qv_last_update_for_configuration_privacy":"1700000000"})"));
}

TEST_F(SettingsCommand, ListShowsOutsideTextEscapedAndCut) {
  QVSQLiteSettingsStore store(databasePath());
  // The value begins with a terminal title sequence, and its 500 letters are far more than a row
  // should show.
  ASSERT_TRUE(store.setValue("evil", "\x1b]0;owned\x07" + std::string(500, 'x')));
  auto list = settings({"list"});
  ASSERT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
  EXPECT_NE(list.out.find("\\x1B]0;owned\\x07xxx"), std::string::npos);
  EXPECT_NE(list.out.find("x...\n"), std::string::npos);
  // The whole value alone has over 500 characters, so staying under 300 with the header included
  // proves that it was cut.
  EXPECT_LT(list.out.size(), 300u);
  // get gives the whole value, byte for byte.
  EXPECT_EQ(settings({"get", "evil"}).out, "\x1b]0;owned\x07" + std::string(500, 'x') + "\n");
}

TEST_F(SettingsCommand, DeleteRemovesTheKeyAndMissingKeysFail) {
  ASSERT_EQ(settings({"set", "k", "v"}).exitCode, 0);
  auto removed = settings({"delete", "k"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  // Read through the library's store, so the program's own word that the key is gone is not relied
  // on.
  EXPECT_EQ(QVSQLiteSettingsStore(databasePath()).value("k"), std::nullopt);

  // The key was deleted just above, so both commands now meet a database that exists but lacks it.
  for (const char* command : {"get", "delete"}) {
    SCOPED_TRACE(command);
    auto missing = settings({command, "k"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.out.empty());
    EXPECT_NE(missing.err.find("no value under 'k'"), std::string::npos) << missing.err;
  }
}

// An empty listing is a success and prints nothing, not even a header, while the JSON form still
// prints an object so that its output parses. Asking for one key fails. None of the reads may
// create the Preferences directory.
TEST_F(SettingsCommand, ReadingALibraryWithoutSettingsCreatesNothing) {
  auto list = settings({"list"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_TRUE(list.out.empty());
  EXPECT_EQ(settings({"list", "--json"}).out, "{}\n");
  EXPECT_EQ(settings({"get", "k"}).exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(library_.library()) / "Preferences"));
}

TEST_F(SettingsCommand, AMissingLibraryDirectoryIsAnErrorAndIsNotCreated) {
  const std::string missing = library_.root() + "/no-such-library";
  // Uses runTool directly, because the settings helper would add the library directory that does
  // exist. Both a read and a write are tried, since a write is the one more likely to create what
  // is missing.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"settings", "list"}, std::vector<std::string>{"settings", "set", "k", "v"}}) {
    args.push_back("--library");
    args.push_back(missing);
    auto result = runTool(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("no such directory"), std::string::npos) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SettingsCommand, AFileThatIsNotADatabaseIsReportedAndLeftInPlace) {
  // An output stream creates a file but not the directories above it.
  std::filesystem::create_directories(std::filesystem::path(databasePath()).parent_path());
  // SQLite recognises its files by a fixed text in the first 16 bytes, which this content lacks.
  const std::string garbage = "this is not an SQLite database, just some text that is long enough to matter.";
  { std::ofstream(databasePath(), std::ios::binary) << garbage; }
  for (std::vector<std::string> args : {std::vector<std::string>{"list"}, std::vector<std::string>{"get", "k"},
                                        std::vector<std::string>{"set", "k", "v"}}) {
    SCOPED_TRACE(args[0]);
    auto result = settings(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("is not a settings database"), std::string::npos) << result.err;
  }
  std::ifstream in(databasePath(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
  // Counting the directory's entries also catches a journal, a backup copy or a fresh database
  // left by any of the three commands, which the comparison above would miss.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(databasePath()).parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "nothing moved aside or created beside it";
}

}  // namespace
