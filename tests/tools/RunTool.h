#pragma once
// Runs the built qvcore program with arguments and collects its standard output, standard error
// and exit status separately, within a deadline (then SIGKILL): the program as a user meets it.
#include <chrono>
#include <string>
#include <vector>

namespace qvtest {

struct ToolResult {
  int exitCode = -1;   // -1: killed by a signal or by the deadline
  int termSignal = 0;  // the signal that ended it, when one did
  bool timedOut = false;
  std::string out;
  std::string err;
};

// The program's path (from the build).
std::string toolPath();

ToolResult runTool(const std::vector<std::string>& args, std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace qvtest
