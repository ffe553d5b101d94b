// The qvcore program as a user meets it: help texts, usage errors and exit codes of every
// command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RunTool.h"

namespace {

using qvtest::runTool;

class CommandLine : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running, so a build without the tools reports
  // skipped tests rather than failed ones.
  void SetUp() override {
    if (qvtest::toolPath().empty()) GTEST_SKIP() << "the qvcore program is not built (QVCORE_BUILD_TOOLS off)";
  }
};

struct HelpCase {
  std::vector<std::string> args;
  std::string usageLine;  // how the first line begins
};

// Runs the program once per row and checks what the help texts share: exit code 0, the usage line
// first, an options section that lists the help option, and nothing on standard error.
TEST_F(CommandLine, EveryCommandHasHelpInTheUsualForm) {
  const HelpCase cases[] = {
      {{"--help"}, "Usage: qvcore COMMAND"},
      {{"-h"}, "Usage: qvcore COMMAND"},
      {{"demo", "--help"}, "Usage: qvcore demo"},
      {{"settings", "--help"}, "Usage: qvcore settings COMMAND"},
      {{"settings", "list", "--help"}, "Usage: qvcore settings list --library DIR"},
      {{"settings", "get", "-h"}, "Usage: qvcore settings get KEY --library DIR"},
      {{"settings", "set", "--help"}, "Usage: qvcore settings set KEY VALUE --library DIR"},
      {{"settings", "delete", "--help"}, "Usage: qvcore settings delete KEY --library DIR"},
      {{"offline-hits", "--help"}, "Usage: qvcore offline-hits COMMAND"},
      {{"offline-hits", "show", "--help"}, "Usage: qvcore offline-hits show FILE"},
      // Help wins over missing or wrong arguments.
      {{"settings", "get", "--help", "--library"}, "Usage: qvcore settings get"},
  };
  for (const HelpCase& c : cases) {
    // Adds the row's arguments to a failure message, since the rows share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto result = runTool(c.args);
    EXPECT_EQ(result.exitCode, 0);
    // rfind with position 0 can match at the start alone, so this tests for a prefix: the usage
    // line must be the very first output.
    EXPECT_EQ(result.out.rfind(c.usageLine, 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\nOptions:\n"), std::string::npos);
    EXPECT_NE(result.out.find("-h, --help"), std::string::npos);
    EXPECT_TRUE(result.err.empty()) << result.err;
  }
}

TEST_F(CommandLine, TopLevelHelpListsTheCommands) {
  auto result = runTool({"--help"});
  // The newline and two spaces tie the match to the start of a list entry, so a command's name
  // inside a sentence does not count.
  for (const char* command : {"demo", "offline-hits show", "settings"})
    EXPECT_NE(result.out.find(std::string("\n  ") + command), std::string::npos) << command;
}

TEST_F(CommandLine, VersionIsPrinted) {
  auto result = runTool({"--version"});
  EXPECT_EQ(result.exitCode, 0);
  // Only the program's name is fixed here; the version after it may change without touching this
  // test.
  EXPECT_EQ(result.out.rfind("qvcore ", 0), 0u);
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // a part of the error line
};

// Exit code 2 stands for a wrong command line, while the demo's tests expect 1 for a run that
// failed. Standard output must stay empty, so a script that reads it never takes an error for a
// result.
TEST_F(CommandLine, UsageErrorsGoToStandardErrorWithExitTwo) {
  // Several rows lack more than one thing and fix which is reported first: "settings get" has
  // neither KEY nor library but names KEY, and "settings set k" names VALUE. The numeric rows sit
  // one past the limit, 100001 for a plain run and 2001 with --crash-test.
  const UsageCase cases[] = {
      {{}, "Usage: qvcore"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--frob"}, "unknown command '--frob'"},
      {{"settings"}, "missing COMMAND"},
      {{"settings", "frob"}, "unknown command 'frob'"},
      {{"settings", "get"}, "missing KEY"},
      {{"settings", "get", "k"}, "missing --library DIR"},
      {{"settings", "list", "--library"}, "needs a value"},
      {{"settings", "list", "--library", "/tmp", "--frob"}, "unknown option '--frob'"},
      {{"settings", "list", "--library", "/tmp", "extra"}, "unexpected argument 'extra'"},
      {{"settings", "list", "--json=1", "--library", "/tmp"}, "takes no value"},
      {{"settings", "list", "--library", "/tmp", "--library", "/tmp"}, "given twice"},
      {{"settings", "set", "k"}, "missing VALUE"},
      {{"settings", "set", "k", "{bad", "--json", "--library", "/tmp"}, "not JSON"},
      {{"offline-hits"}, "missing COMMAND"},
      {{"offline-hits", "list"}, "unknown command 'list'"},
      {{"offline-hits", "show"}, "missing FILE"},
      {{"offline-hits", "show", "a", "b"}, "unexpected argument 'b'"},
      {{"demo", "--hits"}, "needs a value"},
      {{"demo", "--hits", "lots"}, "--hits"},
      {{"demo", "--hits", "-5"}, "--hits"},
      {{"demo", "--frob"}, "unknown option '--frob'"},
      {{"demo", "--hits", "100001"}, "from 1 to 100000"},
      {{"demo", "--crash-test", "--hits", "2001"}, "from 1 to 2000"},
      {{"demo", "--collector", "ftp://127.0.0.1/hit"}, "--collector takes an http:// or https:// URL"},
      {{"demo", "--collector", "not a url"}, "--collector takes"},
      {{"demo", "extra"}, "unexpected argument 'extra'"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto result = runTool(c.args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(result.out.empty()) << result.out;
    // A substring is enough here; the form of the whole error line is checked in the next test.
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST_F(CommandLine, ErrorsNameTheCommandAndPointToItsHelp) {
  // The prefix holds the full command path, "qvcore settings get: ", and not just the program's
  // name, so the reader learns which level refused the arguments.
  auto result = runTool({"settings", "get"});
  EXPECT_EQ(result.err.rfind("qvcore settings get: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("Try 'qvcore settings get --help'"), std::string::npos);
}

TEST_F(CommandLine, OutsideTextInErrorsIsEscaped) {
  // The argument starts with a real escape byte and ends in a real newline; printed raw, the
  // sequence would clear the user's terminal.
  auto result = runTool({"settings", "\x1b[2Jx\n"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
  // The doubled backslashes stand for single ones in the output: the escape byte must appear as
  // the four characters \x1B and the newline as the two characters \n.
  EXPECT_NE(result.err.find("\\x1B[2Jx\\n"), std::string::npos) << result.err;
}

}  // namespace
