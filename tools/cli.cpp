/*
 * Turns a CommandSpec into a command's help text, argument parsing and error messages, and holds
 * the output helpers that go with them. parseArgs checks the words against the spec, reports the
 * first problem through usageError and returns nothing, so its caller has just the exit code left
 * to choose. helpText reads the same spec, which keeps the listed options and the accepted ones
 * together. Outside text passes through printable before it reaches a message, and printableCut
 * builds on that for table cells. The functions keep no state between calls.
 */
#include "cli.h"

#include <qvcore/core/QVUtf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace qvtool {
namespace {

std::string programName(const CommandSpec& spec) {
  return spec.name.empty() ? std::string("qvcore") : "qvcore " + spec.name;
}

// Matches the full name exactly, so abbreviations are not found. The pointer refers into
// spec.options and is valid only as long as that vector is unchanged.
const OptionSpec* findOption(const CommandSpec& spec, const std::string& name) {
  for (const OptionSpec& option : spec.options)
    if (option.name == name) return &option;
  return nullptr;
}

// Pads the left column to its widest entry plus three spaces. With "--library DIR" (13) as the
// widest, "-h, --help" (10) gets 13 - 10 + 3 = 6 spaces. A row without right-hand text ends right
// after its name, with no trailing blanks.
void appendColumns(std::ostringstream& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, right] : rows) {
    out << "  " << left;
    if (!right.empty()) out << std::string(width - left.size() + 3, ' ') << right;
    out << '\n';
  }
}

// Decodes one UTF-8 sequence at `i` of `bytes`; its length, or 0 when the bytes there are no
// well-formed sequence.
std::size_t utf8Length(const std::string& bytes, std::size_t i) {
  // Tries the shortest length first, so a match is one character and not several. For C3 A9, one
  // byte fails and two succeed, giving 2. The size check keeps a sequence cut off by the end of
  // the text from being read past it.
  for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n)
    if (qv::isValidUtf8(std::string_view(bytes).substr(i, n))) return n;
  return 0;
}

}  // namespace

std::string helpText(const CommandSpec& spec) {
  std::ostringstream out;
  out << "Usage: qvcore " << spec.usage << "\n\n" << spec.description << "\n";
  if (!spec.subcommands.empty()) {
    out << "\nCommands:\n";
    appendColumns(out, spec.subcommands);
  }
  if (!spec.arguments.empty()) {
    out << "\nArguments:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ArgumentSpec& argument : spec.arguments) rows.emplace_back(argument.name, argument.help);
    appendColumns(out, rows);
  }
  out << "\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const OptionSpec& option : spec.options) {
    if (option.hidden) continue;
    rows.emplace_back(option.valueName.empty() ? option.name : option.name + " " + option.valueName, option.help);
  }
  // Added by hand because parseArgs handles help itself, without looking it up in spec.options.
  // The Options section is therefore never empty.
  rows.emplace_back("-h, --help", "show this help and exit");
  appendColumns(out, rows);
  if (!spec.epilogue.empty()) out << "\n" << spec.epilogue << "\n";
  return out.str();
}

int printHelp(const CommandSpec& spec) {
  std::string text = helpText(spec);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return kExitSuccess;
}

int usageError(const CommandSpec& spec, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", programName(spec).c_str(), message.c_str(),
               programName(spec).c_str());
  return kExitUsage;
}

int failure(const CommandSpec& spec, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", programName(spec).c_str(), message.c_str());
  return kExitFailure;
}

// Works in two passes: the first looks for help, the second sorts words into flags, values and
// positionals. The positional count is checked last, so a bad option is reported ahead of a
// missing argument.
std::optional<ParsedArgs> parseArgs(const CommandSpec& spec, const std::vector<std::string>& args) {
  ParsedArgs parsed;
  // Help wins over every other word, right or wrong.
  for (const std::string& arg : args) {
    // Words after "--" are plain arguments, so "-- --help" must not trigger the help.
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    }
  }
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    // A lone "-" fails the size test and is kept as a positional argument.
    if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      std::string name = arg;
      std::optional<std::string> inlineValue;
      // Splits at the first "=", so "--name=a=b" gives the value "a=b", and "--name=" gives an
      // empty value that still counts as given. Words with a single dash are not split.
      if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
        name = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
      }
      const OptionSpec* option = findOption(spec, name);
      if (option == nullptr) {
        usageError(spec, "unknown option '" + printable(name) + "'");
        return std::nullopt;
      }
      if (option->valueName.empty()) {
        if (inlineValue) {
          usageError(spec, "option '" + name + "' takes no value");
          return std::nullopt;
        }
        parsed.flags[name] = true;
        continue;
      }
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          usageError(spec, "option '" + name + "' needs a value (" + option->valueName + ")");
          return std::nullopt;
        }
        // Takes the next word whatever it begins with, and moves i on so that the loop does not
        // read it again as an argument.
        inlineValue = args[++i];
      }
      // A repeated value is refused rather than letting the last one win; a repeated flag just
      // sets the same entry again.
      if (parsed.values.count(name) != 0) {
        usageError(spec, "option '" + name + "' given twice");
        return std::nullopt;
      }
      parsed.values[name] = *inlineValue;
      continue;
    }
    parsed.positionals.push_back(arg);
  }
  if (parsed.positionals.size() > spec.maxPositionals) {
    usageError(spec, "unexpected argument '" + printable(parsed.positionals[spec.maxPositionals]) + "'");
    return std::nullopt;
  }
  if (parsed.positionals.size() < spec.minPositionals) {
    // The count of arguments given is also the index of the first missing one: with one given and
    // two required, arguments[1] is named. The fallback covers a spec that describes fewer
    // arguments than it requires.
    const std::size_t missing = parsed.positionals.size();
    std::string what = missing < spec.arguments.size() ? spec.arguments[missing].name : std::string("an argument");
    usageError(spec, "missing " + what);
    return std::nullopt;
  }
  return parsed;
}

// The backslash is escaped too, so that a real line break (\n) and a typed backslash followed by n
// (\\n) stay distinguishable in the output.
std::string printable(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      if (std::size_t n = utf8Length(bytes, i); n > 0) {
        // C1 controls (U+0080..U+009F) are escaped like the C0 ones.
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0;
        if (!c1) {
          out.append(bytes, i, n);
          i += n;
          continue;
        }
      }
    } else if (c >= 0x20 && c != 0x7F && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Escapes one byte and moves on by one. U+0085 (C2 85) thus takes two rounds: C2 becomes \xC2,
    // then 85, no sequence by itself, becomes \x85.
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02X", c);
        out += escape;
      }
    }
    ++i;
  }
  return out;
}

std::string printableCut(const std::string& bytes, std::size_t width) {
  std::string text = printable(bytes);
  // Count characters, not bytes, and never cut inside a UTF-8 sequence.
  std::size_t characters = 0;
  std::size_t cutAt = std::string::npos;
  // Leaves room for the three dots: a width of 10 keeps 7 characters.
  const std::size_t keep = width > 3 ? width - 3 : 0;
  for (std::size_t i = 0; i < text.size();) {
    // Remembers where the kept part would end, but counting goes on, since whether to cut is known
    // only after the whole text is measured.
    if (characters == keep && cutAt == std::string::npos) cutAt = i;
    std::size_t n = utf8Length(text, i);
    i += n == 0 ? 1 : n;
    ++characters;
  }
  if (characters <= width) return text;
  return text.substr(0, cutAt) + "...";
}

std::string dumpJson(const QVValue& value, int indent) {
  // The library's default error handler throws on invalid UTF-8; replace lets the dump finish.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // Must come before the next check, which would otherwise report an interrupted call as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too; since nothing was consumed, carrying on could loop forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string versionLine() {
#ifdef QVCORE_VERSION
  return std::string("qvcore ") + QVCORE_VERSION;
#else
  return "qvcore";
#endif
}

}  // namespace qvtool
