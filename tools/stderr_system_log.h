#pragma once
// A system log that writes to standard error: the program installs it so that what the
// library would tell the administrator (a settings file that cannot be opened, a refused value)
// reaches the person at the terminal instead of syslog.
#include <qvcore/platform/QVSystemLog.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace qvtool {

class StderrSystemLog : public QVSystemLog {
 public:
  explicit StderrSystemLog(std::string prefix) : prefix_(std::move(prefix)) {}
  void write(std::string_view message) override {
    std::string line = prefix_ + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::string prefix_;
};

}  // namespace qvtool
