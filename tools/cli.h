#pragma once
// The command-line conventions of the qvcore program, shared by its commands: a command
// describes itself once (usage line, description, arguments, options) and gets from that its
// --help text, its argument parsing and its usage errors.
//
// Exit codes of every command: 0 success, 1 failure (a missing file, a value not set, a failed
// write, a lost hit), 2 usage error. Errors go to standard error, results to standard output.
#include <qvcore/core/QVValue.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvtool {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct OptionSpec {
  std::string name;       // "--library"
  std::string valueName;  // "DIR"; empty for a flag
  std::string help;
  bool hidden = false;  // accepted but not listed (internal switches)
};

struct ArgumentSpec {
  std::string name;  // "KEY"
  std::string help;
};

struct CommandSpec {
  std::string name;   // "settings get": the words after "qvcore"
  std::string usage;  // the usage line after "qvcore ", e.g. "settings get KEY --library DIR [--json]"
  std::string description;
  std::vector<ArgumentSpec> arguments;
  std::vector<OptionSpec> options;
  // Lines of a "Commands:" section, for commands that have subcommands: {name, summary}.
  std::vector<std::pair<std::string, std::string>> subcommands;
  std::string epilogue;
  // The number of positional arguments accepted (min, max).
  std::size_t minPositionals = 0;
  std::size_t maxPositionals = 0;
};

struct ParsedArgs {
  bool help = false;
  std::vector<std::string> positionals;
  std::map<std::string, std::string> values;  // options with a value, by name
  std::map<std::string, bool> flags;          // flags given

  bool flag(const std::string& name) const { return flags.count(name) != 0; }
  std::optional<std::string> value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// The --help text of `spec`.
std::string helpText(const CommandSpec& spec);
// Prints helpText() to standard output and returns kExitSuccess.
int printHelp(const CommandSpec& spec);

// Parses `args` (the words after the command's name) against `spec`: options as "--name VALUE"
// or "--name=VALUE", flags as "--name", "-h"/"--help" anywhere, "--" ends the options. On a
// usage error prints it (with a hint to --help) to standard error and returns std::nullopt;
// the caller then exits with kExitUsage.
std::optional<ParsedArgs> parseArgs(const CommandSpec& spec, const std::vector<std::string>& args);

// Prints "qvcore <command>: <message>" and the --help hint to standard error; returns kExitUsage.
int usageError(const CommandSpec& spec, const std::string& message);
// Prints "qvcore <command>: <message>" to standard error; returns kExitFailure.
int failure(const CommandSpec& spec, const std::string& message);

// Bytes as one line of text for a table: control characters and bytes that are not UTF-8 are
// written as escapes (\n, \t, \xNN), so that outside data cannot break the layout or drive the
// terminal.
std::string printable(const std::string& bytes);
// printable(), cut to at most `width` characters with "..." at the end when longer.
std::string printableCut(const std::string& bytes, std::size_t width);
// JSON text of any value, also one that holds texts that are not UTF-8 (their bad bytes become
// U+FFFD); `indent` < 0 gives one line.
std::string dumpJson(const QVValue& value, int indent = -1);

// Writes all of `text` to `fd` (retrying short writes and interrupted ones); false when the
// descriptor refuses (a closed pipe).
bool writeAll(int fd, std::string_view text);

// The program's version, "qvcore <version>".
std::string versionLine();

}  // namespace qvtool
