#include <qvcore/platform/linux/QVSyslog.h>

#include <qvcore/platform/QVConsole.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace {

bool connects(const std::string& path, int type) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  errno = error;
  return result == 0;
}

}  // namespace

QVSyslog::QVSyslog(std::string socketPath) : socketPath_(std::move(socketPath)) {
  static std::once_flag opened;
  // The ident must outlive every later syslog() call: a string literal does.
  std::call_once(opened, [] { ::openlog("QVCore", LOG_PID, LOG_USER); });
}

bool QVSyslog::reachable(const std::string& socketPath) {
  if (connects(socketPath, SOCK_DGRAM)) return true;
  // glibc falls back to a stream socket the same way when the daemon listens on one.
  return errno == EPROTOTYPE && connects(socketPath, SOCK_STREAM);
}

void QVSyslog::write(std::string_view message) {
  try {
    // syslog() needs a terminated string; an embedded NUL simply ends the message early.
    std::string text(message.substr(0, message.find('\0')));
    if (reachable(socketPath_)) {
      ::syslog(LOG_ERR, "%s", text.c_str());
      return;
    }
    QVStandardOutput::writeLineTo(STDERR_FILENO, "QVCore[" + std::to_string(::getpid()) + "]: " + text);
  } catch (...) {
    // No memory for the message: there is nowhere left to say so.
  }
}
