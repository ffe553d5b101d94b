/*
 * Starts a program by fork and exec, talks to it over optional pipes and collects its wait status.
 * The constructor prepares arguments, environment and pipes before forking, and the parent then
 * keeps only its own pipe ends. Output passes through a pending buffer that readLine cuts into
 * lines, and readAll is built on readLine. Both stop and the destructor end in wait, which reaps
 * the child and clears the pid, so later calls return the stored status.
 */
#include "support/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qvtest {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) {
  if (options.argv.empty()) return;
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    bool replaced = false;
    // The name is compared together with its "=", so an override of PATH replaces "PATH=/bin" but
    // leaves "PATHS=x" alone.
    for (auto& [name, value] : options.environment)
      if (text.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) environment.push_back(text);
  }
  for (auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  // These pointers refer into the strings of environment, which must not change from here until
  // exec.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = options.argv;
  std::vector<char*> argv;
  for (auto& a : argvCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of the started program, while the copies dup2 makes on
  // descriptors 0 to 2 lack the flag and survive exec.
  if (options.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) return;
  if (options.pipeStdout && ::pipe2(out, O_CLOEXEC) != 0) {
    closeFd(in[0]);
    closeFd(in[1]);
    return;
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case the death signal would not
    // come; a changed parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    if (in[0] >= 0) ::dup2(in[0], STDIN_FILENO);
    else {
      // Without a stdin pipe the child reads end of file at once instead of sharing the test's own
      // input.
      int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, STDIN_FILENO);
    }
    if (out[1] >= 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (options.mergeStderr) ::dup2(out[1], STDERR_FILENO);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent must drop the child's ends: while it held the write end of out itself, reading
  // would never reach end of output.
  closeFd(in[0]);
  closeFd(out[1]);
  if (pid < 0) {
    closeFd(in[1]);
    closeFd(out[0]);
    return;
  }
  pid_ = pid;
  stdin_ = in[1];
  stdout_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop(SIGKILL, std::chrono::seconds(5));
  closeFd(stdin_);
  closeFd(stdout_);
}

bool ChildProcess::writeLine(const std::string& line) {
  if (stdin_ < 0) return false;
  std::string text = line + "\n";
  std::size_t done = 0;
  // A pipe may accept only part of the text, so the loop resumes after the bytes already written.
  while (done < text.size()) {
    ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::closeStdin() { closeFd(stdin_); }

// Buffered lines are served before the deadline is checked, so even a zero timeout returns a line
// that has already been read.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (stdout_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // At end of output an unterminated last line still counts: "a\nb" gives "a", then "b", then
    // nullopt.
    if (n <= 0) {
      closeFd(stdout_);
      if (pending_.empty()) return std::nullopt;
      std::string rest;
      rest.swap(pending_);
      return rest;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// One deadline covers all the lines, each readLine getting what is left of it. Every line gets a
// newline back, so output "a\nb" is returned as "a\nb\n".
std::string ChildProcess::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = readLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) break;
    all += *line + "\n";
  }
  return all;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      status_ = done == pid_ ? status : -1;
      // Once reaped, the pid may be reused by the kernel, so it is forgotten to keep stop from
      // signalling a stranger.
      pid_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status_ = status;
      pid_ = -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, signal);
  return wait(timeout);
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ChildProcess::Options options;
  options.argv = argv;
  options.pipeStdout = true;
  options.mergeStderr = true;
  ChildProcess child(options);
  CommandResult result;
  if (!child.started()) return result;
  result.output = child.readAll(timeout);
  int status = child.wait(std::chrono::seconds(2));
  // A child killed by a signal, including wait's SIGKILL, fails WIFEXITED and leaves exitCode at
  // -1.
  if (status >= 0 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace qvtest
