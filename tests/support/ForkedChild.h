#pragma once
// A forked child process running a function, with a line channel between the two, for tests
// that need a real second process: to write at the same time, to be stopped or killed -9 at a
// known point, or to change its view of the file system without touching the test's own.
//
// The child runs `body` and leaves with _exit(its result), so no test framework teardown, static
// destructor or exit handler of the parent's runs in it. Its gtest assertions do not reach the
// parent: report through the channel and the exit status instead. The destructor kills a child
// that is still running and reaps it.
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qvtest {

class ForkedChild {
 public:
  // Forks at once; `body` runs in the child with the child's end of the channel.
  explicit ForkedChild(const std::function<int(ForkedChild& channel)>& body);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }

  // Either side: sends one line (without its newline) / waits for the next one. receive() gives
  // std::nullopt when the other side closed its end or nothing came within `timeoutMs`.
  bool send(const std::string& line);
  std::optional<std::string> receive(int timeoutMs = 30000);

  // Parent side.
  void signal(int number);
  // Waits until the child stops (SIGSTOP and the like); false when it ended instead.
  bool waitUntilStopped();
  // Waits for the end and returns the exit code, or -signal when a signal ended it.
  int wait();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffered_;
};

}  // namespace qvtest
