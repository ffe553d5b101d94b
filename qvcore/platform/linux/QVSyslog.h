#pragma once
// The Linux system log: syslog(3) under the ident "QVCore", facility LOG_USER, priority LOG_ERR.
// The message is always passed as an argument, never as the format, so '%' in it is harmless.
//
// syslog(3) drops a message without a word when no daemon listens (a container without
// /dev/log, a stopped daemon). Before each message the log therefore checks that the daemon's
// socket accepts a connection; when it does not, the message goes to standard error instead, as
// the line "QVCore[<pid>]: <message>" written whole, so that it is seen somewhere. A message ends
// at an embedded NUL character. Safe from any thread.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVSystemLog.h>

#include <string>

class QV_EXPORT QVSyslog : public QVSystemLog {
 public:
  // `socketPath`: the socket that syslog(3) writes to. Another path only changes where the
  // check looks (tests use it to stand for a present or a missing daemon).
  explicit QVSyslog(std::string socketPath = "/dev/log");
  void write(std::string_view message) override;

  // True when a daemon accepts connections on `socketPath` (datagram or stream socket).
  static bool reachable(const std::string& socketPath);

 private:
  std::string socketPath_;
};
