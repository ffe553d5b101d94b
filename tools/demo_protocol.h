#pragma once
// How the demo's app process talks to the demo that started it: over its standard output, which
// it shares with the core's logger. A line that begins with kMarker is a message of the app
// ("<marker><kind> <text>"); every other line is the core's own, printed as the core printed it.
//
//   step <title>          a new part of the session
//   say <text>            what the app does or sees
//   posted <id>           a hit was posted (its request event has returned)
//   posted-range <prefix> <first> <last>
//   stat <name> <number>  a figure for the summary (saved, restored, failed, answered, ...)
//   load-begin <count>    the load part starts (core lines are then shown sparingly)
//   load-progress <answered> <failed>
//   load-end <milliseconds> <answered> <failed>
#include <string>
#include <string_view>

namespace qvtool::demo {

inline constexpr char kMarker = '\x1e';  // ASCII record separator: no log line of the core begins with it

inline std::string message(std::string_view kind, std::string_view text) {
  std::string line;
  line.reserve(kind.size() + text.size() + 3);
  line += kMarker;
  line += kind;
  if (!text.empty()) {
    line += ' ';
    line += text;
  }
  line += '\n';
  return line;
}

// The ids of the demo's hits: session hits "s1", "s2", ...; load hits "l1", ...; crash-test
// hits "c1", ...
inline constexpr std::string_view kSessionPrefix = "s";
inline constexpr std::string_view kLoadPrefix = "l";
inline constexpr std::string_view kCrashPrefix = "c";

}  // namespace qvtool::demo
