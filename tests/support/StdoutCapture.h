#pragma once
// Captures what the process writes to standard output (file descriptor 1), or to another
// descriptor such as standard error, while it lives.
#include <string>
#include <vector>

namespace qvtest {

class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = 1);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written since the capture began (or since the last take()).
  std::string text();
  // The lines written so far, without their newlines; resets the capture.
  std::vector<std::string> takeLines();

 private:
  int fd_ = 1;
  int savedFd_ = -1;
  int fileFd_ = -1;
  std::size_t consumed_ = 0;
};

}  // namespace qvtest
