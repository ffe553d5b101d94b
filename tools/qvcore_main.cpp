// The qvcore program: a demo of the core against an embedded collector, and inspectors for the
// files the core keeps in an app's Library directory.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"

namespace {

// Takes the first argument as the command, hands the remaining ones to that command's function and
// returns its result as the exit status. The spec built here feeds the help and the usage errors,
// while the comparisons in main do the dispatch, so a command added only to the spec would be
// answered as unknown.
qvtool::CommandSpec programSpec() {
  qvtool::CommandSpec spec;
  spec.usage = "COMMAND [ARGS...]";
  spec.description =
      "The QVCore command-line program: plays a session of the core against an embedded HTTP\n"
      "collector, and inspects the files the core keeps in an app's Library directory.";
  spec.subcommands = {
      {"demo", "play a session of the core against an embedded collector"},
      {"offline-hits show FILE", "the request records of an offline hits file"},
      {"settings list|get|set|delete", "the persistent settings of a Library directory"},
  };
  spec.options = {{"--version", "", "print the program's version and exit"}};
  spec.epilogue =
      "Run 'qvcore COMMAND --help' for a command's arguments and options.\n"
      "Exit status: 0 success, 1 failure, 2 usage error.";
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  const qvtool::CommandSpec spec = programSpec();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    // A call without arguments counts as a usage error, so the help goes to standard error and
    // leaves standard output empty.
    std::string help = qvtool::helpText(spec);
    std::fwrite(help.data(), 1, help.size(), stderr);
    return qvtool::kExitUsage;
  }
  const std::string command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Only the first word is looked at here; a --help after a command is passed on to that command.
  if (command == "-h" || command == "--help") return qvtool::printHelp(spec);
  if (command == "--version") {
    std::printf("%s\n", qvtool::versionLine().c_str());
    return qvtool::kExitSuccess;
  }
  if (command == "demo") return qvtool::runDemo(rest);
  // Absent from programSpec, so the program's help does not list it.
  if (command == "demo-app") return qvtool::runDemoApp(rest);
  if (command == "offline-hits") return qvtool::runOfflineHits(rest);
  if (command == "settings") return qvtool::runSettings(rest);
  return qvtool::usageError(spec, "unknown command '" + qvtool::printable(command) + "'");
}
