// qvcore demo: not built yet; it needs the hit delivery of the library.
#include "cli.h"
#include "commands.h"

#include <cstdlib>

namespace qvtool {

int runDemo(const std::vector<std::string>& args) {
  CommandSpec spec;
  spec.name = "demo";
  spec.usage = "demo [--hits N] [--collector URL] [--library DIR] [--crash-test]";
  spec.description = "Plays a short session of the core against an embedded collector.";
  spec.options = {{"--hits", "N", "hits of the load phase"},
                  {"--collector", "URL", "send the hits to URL instead of the embedded collector"},
                  {"--library", "DIR", "the app's Library directory"},
                  {"--crash-test", "", "the crash test"}};
  auto parsed = parseArgs(spec, args);
  if (!parsed) return kExitUsage;
  if (parsed->help) return printHelp(spec);
  if (auto hits = parsed->value("--hits")) {
    char* end = nullptr;
    long n = std::strtol(hits->c_str(), &end, 10);
    if (hits->empty() || *end != '\0' || n < 1) return usageError(spec, "--hits takes a whole number from 1");
  }
  return failure(spec, "not available in this build");
}

int runDemoApp(const std::vector<std::string>&) { return kExitFailure; }

}  // namespace qvtool
