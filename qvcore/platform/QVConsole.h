#pragma once
// Where the logger's lines go. The default is the process's standard output; a host that has
// logging of its own (journald, a log file, its UI) installs its own console through
// QVPlatform::setConsole and receives each line there.
#include <qvcore/core/QVExport.h>

#include <cstdint>
#include <string_view>

class QV_EXPORT QVConsole {
 public:
  virtual ~QVConsole() = default;
  // Writes one line. `line` is the whole line without its newline; it is handed over in one call
  // and is valid for the call only. Called from any thread, also from several at once: an
  // implementation keeps lines whole (never interleaves two). Should not throw; an exception is
  // swallowed by the logger and the line is lost.
  virtual void writeLine(std::string_view line) = 0;
  // The same line with the level it was logged at (0 verbose, 1 debug, 2 information, 3 warning,
  // 4 error; any other 32-bit value a caller of logMessage_withLevel passed). The logger calls
  // this one; the default forwards to writeLine(line), so a console that has no use for levels
  // overrides only that. A line written unfiltered (QVLogger::logToConsole) carries
  // kUnfilteredLineLevel. Same threads and rules as writeLine(line). A console that overrides
  // only one of the two and builds with -Woverloaded-virtual adds `using QVConsole::writeLine;`.
  virtual void writeLine(std::string_view line, std::int32_t level);
  static constexpr std::int32_t kUnfilteredLineLevel = 2;
};

// Standard output (file descriptor 1): each line and its newline with one write(2), so that lines
// of several threads never interleave; a write that the kernel cuts short is finished, nothing
// else is retried.
class QV_EXPORT QVStandardOutput : public QVConsole {
 public:
  using QVConsole::writeLine;
  void writeLine(std::string_view line) override;
  // `line` and its newline written to the descriptor `fd` in the same way; failures are ignored.
  static void writeLineTo(int fd, std::string_view line);
};
