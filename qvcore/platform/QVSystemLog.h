#pragma once
#include <qvcore/core/QVExport.h>
#include <string_view>

// The platform's system log: messages that must reach the administrator whatever the logger's
// level. The Linux implementation is syslog(3).
class QV_EXPORT QVSystemLog {
 public:
  virtual ~QVSystemLog() = default;
  // Writes one message. Never fails towards the caller. Safe from any thread.
  virtual void write(std::string_view message) = 0;
};
