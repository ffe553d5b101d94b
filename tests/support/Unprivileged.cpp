/*
 * Forks a child that gives up root, runs the test's body and reports the result through its exit
 * status, which the parent turns back into a bool. A body that returns false, throws or crashes
 * gives false.
 */
#include "support/Unprivileged.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace qvtest {
namespace {

constexpr uid_t kUnprivileged = 65534;

}  // namespace

bool runUnprivileged(const std::function<bool()>& body) {
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::geteuid() == 0) {
      // Groups go before the user ID, since changing them needs the root rights that setresuid()
      // gives away.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivileged, kUnprivileged, kUnprivileged) != 0 ||
          ::setresuid(kUnprivileged, kUnprivileged, kUnprivileged) != 0 || ::geteuid() == 0) {
        std::fprintf(stderr, "could not give up root for the unprivileged user\n");
        ::_exit(2);
      }
    }
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
      ok = false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void giveToUnprivilegedUser(const std::string& root, const std::string& path) {
  if (::geteuid() != 0) return;
  ::chown(path.c_str(), kUnprivileged, kUnprivileged);
  ::chmod(root.c_str(), 0711);
}

}  // namespace qvtest
