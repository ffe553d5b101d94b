/*
 * Moves the calling thread into a fresh network namespace and back again on destruction. Commands
 * started through ip and ipBatch are forked from the calling thread and so inherit its namespace,
 * which means the object must be used and destroyed on the thread that made it.
 */
#include "support/NetworkNamespace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

NetworkNamespace::NetworkNamespace() {
  // The path names the thread rather than the process, because threads of one process can be in
  // different namespaces.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) {
    error_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    error_ = std::string("cannot create a network namespace (needs root): ") + std::strerror(errno);
    return;
  }
  // A new namespace starts with its loopback interface down.
  auto up = ip("link set lo up");
  if (up.exitCode != 0) {
    error_ = "cannot run ip in the new namespace: " + up.output;
    ::setns(original_, CLONE_NEWNET);
    return;
  }
  ok_ = true;
}

NetworkNamespace::~NetworkNamespace() {
  if (original_ >= 0) {
    if (ok_) ::setns(original_, CLONE_NEWNET);
    ::close(original_);
  }
}

CommandResult NetworkNamespace::ip(const std::string& arguments) const {
  std::vector<std::string> argv{"ip"};
  std::istringstream words(arguments);
  // Arguments are split at whitespace only, so quotes do not group words.
  for (std::string word; words >> word;) argv.push_back(word);
  return runCommand(argv);
}

CommandResult NetworkNamespace::ipBatch(const std::string& commands) const {
  ChildProcess::Options options;
  options.argv = {"ip", "-batch", "-"};
  options.pipeStdin = true;
  options.pipeStdout = true;
  options.mergeStderr = true;
  ChildProcess child(options);
  CommandResult result;
  if (!child.started()) return result;
  std::istringstream lines(commands);
  for (std::string line; std::getline(lines, line);) child.writeLine(line);
  // End of input tells ip that the batch is complete; otherwise it would keep waiting for
  // commands.
  child.closeStdin();
  result.output = child.readAll(std::chrono::seconds(20));
  int status = child.wait(std::chrono::seconds(2));
  if (status >= 0 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace qvtest
