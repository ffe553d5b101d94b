#include <qvcore/platform/QVSyslog.h>

#include <mutex>
#include <string>
#include <syslog.h>

QVSyslog::QVSyslog() {
  static std::once_flag opened;
  // The ident must outlive every later syslog() call: a string literal does.
  std::call_once(opened, [] { ::openlog("QVCore", LOG_PID, LOG_USER); });
}

void QVSyslog::write(std::string_view message) {
  // syslog() needs a terminated string; an embedded NUL simply ends the message early.
  std::string text(message);
  ::syslog(LOG_ERR, "%s", text.c_str());
}
