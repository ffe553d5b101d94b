#pragma once
// The Linux system log: syslog(3) under the ident "QVCore", facility LOG_USER, priority LOG_ERR.
// The message is always passed as an argument, never as the format, so '%' in it is harmless.
// Safe from any thread.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVSystemLog.h>

class QV_EXPORT QVSyslog : public QVSystemLog {
 public:
  QVSyslog();
  void write(std::string_view message) override;
};
