/*
 * Points a descriptor at an already unlinked temporary file and restores it in the destructor.
 * stdio is flushed at each switch, so buffered output lands on the side where it was written.
 */
#include "support/StdoutCapture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace qvtest {

StdoutCapture::StdoutCapture(int fd) : fd_(fd) {
  fflush(stdout);
  fflush(stderr);
  char path[] = "/tmp/qvcore-stdout-XXXXXX";
  fileFd_ = mkstemp(path);
  if (fileFd_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(path);
  savedFd_ = dup(fd_);
  dup2(fileFd_, fd_);
}

StdoutCapture::~StdoutCapture() {
  fflush(stdout);
  fflush(stderr);
  dup2(savedFd_, fd_);
  close(savedFd_);
  close(fileFd_);
}

std::string StdoutCapture::text() {
  fflush(stdout);
  std::string all;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the offset alone, which fileFd_ shares with fd_ after dup2; moving it would
    // misplace later writes.
    ssize_t n = pread(fileFd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return all.substr(consumed_);
}

std::vector<std::string> StdoutCapture::takeLines() {
  std::string all = text();
  consumed_ += all.size();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\n') {
      lines.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  // An unfinished last line counts too: "a", a newline and "b" give two lines.
  if (start < all.size()) lines.push_back(all.substr(start));
  return lines;
}

}  // namespace qvtest
