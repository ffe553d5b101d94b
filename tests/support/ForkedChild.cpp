/*
 * Forks a child that runs a function and joins it to the parent by a socket pair carrying
 * newline-terminated lines. Each process has its own copy of the object, holding one end of the
 * pair, so send and receive work alike on both sides. The parent reaps the child through wait,
 * waitUntilStopped or the destructor, and reaped_ records that so the pid is not signalled
 * afterwards.
 */
#include "ForkedChild.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

ForkedChild::ForkedChild(const std::function<int(ForkedChild& channel)>& body) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::close(fds[0]);
    fd_ = fds[1];
    int code = 125;
    // An exception must not unwind into the child's copy of the parent's stack, so it becomes exit
    // code 126.
    try {
      code = body(*this);
    } catch (...) {
      code = 126;
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  fd_ = fds[0];
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (fd_ >= 0) ::close(fd_);
}

bool ForkedChild::send(const std::string& line) {
  std::string data = line + "\n";
  const char* at = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // With MSG_NOSIGNAL a closed peer makes send fail and return false instead of raising SIGPIPE.
    ssize_t sent = ::send(fd_, at, left, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += sent;
    left -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::optional<std::string> ForkedChild::receive(int timeoutMs) {
  for (;;) {
    auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    pollfd ready{fd_, POLLIN, 0};
    // The timeout applies to each wait for data, so a line arriving in pieces can take longer in
    // total.
    int polled = ::poll(&ready, 1, timeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

void ForkedChild::signal(int number) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

bool ForkedChild::waitUntilStopped() {
  int status = 0;
  pid_t got;
  // WUNTRACED also reports a stop, which does not reap the child, so it can still be signalled and
  // waited for.
  while ((got = ::waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (got != pid_) return false;
  if (WIFSTOPPED(status)) return true;
  // The child ended and this call consumed its status, so it is stored for a later wait().
  reaped_ = true;
  status_ = status;
  return false;
}

int ForkedChild::wait() {
  int status = status_;
  if (!reaped_) {
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (got != pid_) return -1;
    status_ = status;
  }
  // Exit code 3 gives 3, and death by SIGKILL gives -9.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qvtest
