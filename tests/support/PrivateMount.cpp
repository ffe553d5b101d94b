/*
 * Moves the calling process into its own mount namespace and then changes one directory there, by
 * a read-only bind mount or a small tmpfs. Both public functions go through enterPrivateMounts()
 * first, and the process stays in the new namespace afterwards. Only makeDirectoryReadOnly() has a
 * fallback, a chmod on the real directory, which other processes do see.
 */
#include "PrivateMount.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvtest {

namespace {

bool writeText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of this process's own, its mounts private so that nothing leaks out.
bool enterPrivateMounts(std::string& why) {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("cannot enter a private mount namespace: ") + std::strerror(errno);
      return false;
    }
  } else {
    // The ids are read before unshare: until the maps are written, the new user namespace reports
    // the overflow ids instead.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      why = std::string("cannot enter a user namespace: ") + std::strerror(errno);
      return false;
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied.
    writeText("/proc/self/setgroups", "deny");
    if (!writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
      why = "cannot map the user into its namespace";
      return false;
    }
  }
  // A new namespace inherits shared propagation, so without this later mounts could spread back to
  // the parent.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool makeDirectoryReadOnly(const std::string& directory, std::string& why) {
  if (enterPrivateMounts(why)) {
    // It takes two calls because the kernel ignores MS_RDONLY when a bind mount is first made.
    if (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
        ::mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
      return true;
    why = std::string("read-only bind mount failed: ") + std::strerror(errno);
    return false;
  }
  // Root ignores permission bits, so the chmod below would achieve nothing.
  if (::geteuid() == 0) return false;
  // Without namespaces, file permissions still bind a user who is not root.
  if (::chmod(directory.c_str(), 0500) != 0) {
    why = std::string("cannot take the write permission away: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool mountSmallFileSystem(const std::string& directory, std::size_t bytes, std::string& why) {
  if (!enterPrivateMounts(why)) return false;
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("qvtest", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = std::string("cannot mount a small file system: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace qvtest
