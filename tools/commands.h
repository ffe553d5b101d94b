#pragma once
// The commands of the qvcore program. Each takes the words after its own name and returns the
// process's exit code (see cli.h).
#include <string>
#include <vector>

namespace qvtool {

int runSettings(const std::vector<std::string>& args);
int runOfflineHits(const std::vector<std::string>& args);
int runDemo(const std::vector<std::string>& args);
// The app process of the demo (started by the demo itself, not listed in the help).
int runDemoApp(const std::vector<std::string>& args);

}  // namespace qvtool
