#pragma once
// A fresh network namespace for the calling thread, for tests of code that reads the kernel's
// links and routes. The thread moves into a new, empty namespace (only a loopback, down) and
// back into its old one on destruction; the namespace goes away with its last user, so a test
// that fails or is killed leaves nothing behind. Processes the thread starts (ip) live in it.
//
// Needs CAP_SYS_ADMIN (root). /sys still shows the namespace the process started in, so code
// that reads /sys/class/net should be pointed at a sysfs tree of the test's own.
#include "support/ChildProcess.h"

#include <string>
#include <vector>

namespace qvtest {

class NetworkNamespace {
 public:
  NetworkNamespace();
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // False (with a reason) when the namespace could not be made: the test should skip.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Runs `ip` with the words of `arguments` (split on spaces) inside the namespace.
  CommandResult ip(const std::string& arguments) const;
  // Runs `ip -batch -` with `commands`, one per line: many changes in one process.
  CommandResult ipBatch(const std::string& commands) const;

 private:
  bool ok_ = false;
  std::string error_;
  int original_ = -1;
};

}  // namespace qvtest
