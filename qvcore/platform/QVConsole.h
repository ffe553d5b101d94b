#pragma once
// Where the logger's lines go. The default is the process's standard output; a host that has
// logging of its own (journald, a log file, its UI) installs its own console through
// QVPlatform::setConsole and receives each line there.
#include <qvcore/core/QVExport.h>

#include <string_view>

class QV_EXPORT QVConsole {
 public:
  virtual ~QVConsole() = default;
  // Writes one line. `line` is the whole line without its newline; it is handed over in one call
  // and is valid for the call only. Called from any thread, also from several at once: an
  // implementation keeps lines whole (never interleaves two). Should not throw; an exception is
  // swallowed by the logger and the line is lost.
  virtual void writeLine(std::string_view line) = 0;
};

// Standard output (file descriptor 1): each line and its newline with one write(2), so that lines
// of several threads never interleave; a write that the kernel cuts short is finished, nothing
// else is retried.
class QV_EXPORT QVStandardOutput : public QVConsole {
 public:
  void writeLine(std::string_view line) override;
  // `line` and its newline written to the descriptor `fd` in the same way; failures are ignored.
  static void writeLineTo(int fd, std::string_view line);
};
