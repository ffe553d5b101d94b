/*
 * Sends each line and its newline to a descriptor from one buffer.
 */
#include <qvcore/platform/QVConsole.h>

#include <unistd.h>

#include <cerrno>
#include <string>

void QVConsole::writeLine(std::string_view line, std::int32_t) { writeLine(line); }

void QVStandardOutput::writeLine(std::string_view line) { writeLineTo(STDOUT_FILENO, line); }

void QVStandardOutput::writeLineTo(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      // EINTR means nothing was written, so the same bytes go again.
      if (errno == EINTR) continue;
      return;
    }
    // If 3 of 10 bytes went out, 7 remain for the next pass.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}
