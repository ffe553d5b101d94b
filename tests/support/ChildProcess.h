#pragma once
// A child process for tests: a helper program (ip, dbus-daemon, a fake service) started with
// fork/exec, optionally with pipes to its standard input and output. The child gets SIGKILL if
// the thread that started it dies, and the destructor kills and reaps it, so a failing test
// leaves nothing running.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qvtest {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    // Added to (or replacing in) the test process's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    bool pipeStdin = false;
    bool pipeStdout = false;
    // With pipeStdout: standard error goes into the same pipe.
    bool mergeStderr = false;
  };

  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when fork or exec failed (exec failure shows as exit code 127).
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool writeLine(const std::string& line);
  void closeStdin();
  // The next line of the child's output (without the newline), or nullopt at end of output or
  // when `timeout` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Everything the child writes until it closes its output or `timeout` passes.
  std::string readAll(std::chrono::milliseconds timeout);

  // Sends `signal` and waits up to `timeout` for the child to end (then SIGKILL). Returns the
  // wait status, or -1 when there was no child.
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits up to `timeout` for the child to end by itself (then SIGKILL); returns the wait status.
  int wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;
  int status_ = -1;
};

struct CommandResult {
  int exitCode = -1;  // -1: did not exit normally (killed, timed out)
  std::string output;  // standard output and error
};

// Runs a command to its end (at most `timeout`), from the calling thread (so in its network
// namespace).
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qvtest
