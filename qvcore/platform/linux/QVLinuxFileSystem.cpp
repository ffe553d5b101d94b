#include <qvcore/platform/linux/QVLinuxFileSystem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace {

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool syncRetrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

std::string randomSuffix() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Only uniqueness matters here; O_EXCL catches a clash.
    static unsigned counter = 0;
    unsigned value = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED) ^ static_cast<unsigned>(::getpid());
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(value);
      value = value * 1103515245u + 12345u;
    }
  }
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

bool flockRetrying(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Temporary files are named ".<name>.tmp-<pid>-<random>" and held under an exclusive flock by
// their writer from creation to rename. A writer killed half way leaves its file behind, no
// longer locked; such leftovers of the same target are removed by the next writer. A file whose
// lock can be taken has no live writer: the lock goes with the writer's open file, whichever
// process or thread it is in (a child forked during a write shares it). Files named with this
// process's pid are never touched, so that where flock is emulated with per-process locks (NFS)
// a writer in another thread keeps its file.
void removeStaleTemporaries(const std::string& directory, const std::string& prefix) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const std::string own = std::to_string(::getpid()) + "-";
  std::string base = directory == "/" ? "/" : directory + "/";
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(prefix.size(), own.size(), own) == 0) continue;
    std::string path = base + std::string(name);
    int fd = openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {}, named {};
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

bool QVLinuxFileSystem::exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool QVLinuxFileSystem::createDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return false;
  // The mode asked for, whatever the umask: a umask can only have taken rights away (0277 would
  // leave a private directory that its owner cannot write to).
  ::chmod(path.c_str(), mode);
  return true;
}

std::optional<std::string> QVLinuxFileSystem::readFile(const std::string& path) {
  QVFileRead read = readFileChecked(path, QVFileReadLimits{});
  if (read.outcome != QVFileRead::Outcome::read) return std::nullopt;
  return std::move(read.content);
}

QVFileRead QVLinuxFileSystem::readFileChecked(const std::string& path, const QVFileReadLimits& limits) {
  QVFileRead result;
  // Non-blocking, so that a FIFO cannot hold the open; not following, so that a link to
  // /dev/zero or to another user's file is refused rather than read.
  int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    result.outcome = errno == ENOENT ? QVFileRead::Outcome::missing
                     : errno == ELOOP ? QVFileRead::Outcome::notARegularFile
                                      : QVFileRead::Outcome::unreadable;
    return result;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return result;
  if (!S_ISREG(st.st_mode)) {
    result.outcome = QVFileRead::Outcome::notARegularFile;
    return result;
  }
  result.size = static_cast<std::uint64_t>(st.st_size);
  if (limits.privateToUser) {
    auto isPrivate = [](const struct stat& s) { return s.st_uid == ::geteuid() && (s.st_mode & 022) == 0; };
    auto slash = path.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat dir {};
    if (!isPrivate(st) || ::stat(directory.c_str(), &dir) != 0 || !isPrivate(dir)) {
      result.outcome = QVFileRead::Outcome::notPrivate;
      return result;
    }
  }
  if (result.size > limits.maxBytes) {
    result.outcome = QVFileRead::Outcome::tooLarge;
    return result;
  }
  // The file is regular from here on: reads no longer need O_NONBLOCK, and a file that grows
  // while it is read is cut at the limit rather than read without end.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  try {
    std::string content;
    content.reserve(static_cast<std::size_t>(result.size));
    char buffer[65536];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return result;
      }
      if (got == 0) break;
      if (static_cast<std::uint64_t>(got) > limits.maxBytes - content.size()) {
        result.size = content.size() + static_cast<std::uint64_t>(got);
        result.outcome = QVFileRead::Outcome::tooLarge;
        return result;
      }
      content.append(buffer, static_cast<std::size_t>(got));
    }
    result.content = std::move(content);
    result.outcome = QVFileRead::Outcome::read;
  } catch (...) {
    // No memory for the content: unreadable, as the interface promises, never an exception.
    result.content.clear();
  }
  return result;
}

bool QVLinuxFileSystem::renameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool QVLinuxFileSystem::restrictDirectory(const std::string& path, mode_t mode) {
  // Opened without following a link, so that the mode goes to this very directory.
  int fd = openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
            ((st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
  ::close(fd);
  return ok;
}

namespace {

class FlockLock : public QVFileLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<QVFileLock> QVLinuxFileSystem::tryLockFile(const std::string& path, bool* heldElsewhere) {
  if (heldElsewhere) *heldElsewhere = false;
  int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  if (!flockRetrying(fd, LOCK_EX | LOCK_NB)) {
    if (heldElsewhere) *heldElsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FlockLock>(fd);
}

bool QVLinuxFileSystem::writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  if (path.empty() || path.back() == '/') return false;
  auto slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  // Leftovers of killed writers go first, so that they cannot fill the disk this write needs.
  const std::string prefix = "." + base + ".tmp-";
  removeStaleTemporaries(directory, prefix);

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + prefix +
                std::to_string(::getpid()) + "-" + randomSuffix();
    fd = openRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      if (errno != EEXIST) return false;
      continue;
    }
    // Between the creation and the lock, another writer's clean-up may have taken the file for a
    // leftover: it then holds the lock, or the file is no longer linked. Start again under a new name.
    struct stat st {};
    if (!flockRetrying(fd, LOCK_EX | LOCK_NB) || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return false;
  // The file gets `mode` itself, whatever the umask took away from it at creation.
  ::fchmod(fd, mode);

  // The lock is held until the rename is done: a temporary file that is still linked and no
  // longer locked looks like a leftover to the clean-up of other writers.
  bool written = writeAll(fd, content.data(), content.size()) && syncRetrying(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    ::close(fd);
    return false;
  }
  ::close(fd);

  // The rename is durable only once the directory entry is on disk.
  int dirFd = openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  bool synced = syncRetrying(dirFd) || errno == EINVAL;  // EINVAL: the file system cannot sync directories
  ::close(dirFd);
  return synced;
}

namespace {

class AppendFile : public QVAppendFile {
 public:
  explicit AppendFile(int fd) : fd_(fd) {}
  ~AppendFile() override { ::close(fd_); }
  bool append(std::string_view data) override { return writeAll(fd_, data.data(), data.size()); }
  bool sync() override {
    int result;
    do {
      result = ::fdatasync(fd_);
    } while (result != 0 && errno == EINTR);
    return result == 0;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<QVAppendFile> QVLinuxFileSystem::createAppendFile(const std::string& path, std::string_view header,
                                                                  mode_t mode) {
  if (path.empty() || path.back() == '/') return nullptr;
  int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return nullptr;
  ::fchmod(fd, mode);
  auto file = std::make_unique<AppendFile>(fd);
  // The entry in the directory has to be durable before anything appended to the file can be.
  const auto slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  bool ok = file->append(header) && file->sync();
  if (ok) {
    int dirFd = openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dirFd >= 0 && (syncRetrying(dirFd) || errno == EINVAL);
    if (dirFd >= 0) ::close(dirFd);
  }
  if (!ok) {
    ::unlink(path.c_str());
    return nullptr;
  }
  return file;
}

bool QVLinuxFileSystem::removeFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

// ---- The defaults of the interface, for file systems that offer only the basic operations ----

QVFileRead QVFileSystem::readFileChecked(const std::string& path, const QVFileReadLimits& limits) {
  QVFileRead result;
  if (!exists(path)) {
    result.outcome = QVFileRead::Outcome::missing;
    return result;
  }
  std::optional<std::string> content = readFile(path);
  if (!content) return result;
  result.size = content->size();
  if (result.size > limits.maxBytes) {
    result.outcome = QVFileRead::Outcome::tooLarge;
    return result;
  }
  result.content = std::move(*content);
  result.outcome = QVFileRead::Outcome::read;
  return result;
}

bool QVFileSystem::renameFile(const std::string& from, const std::string& to) {
  std::optional<std::string> content = readFile(from);
  if (!content || !writeFileAtomically(to, *content)) return false;
  return removeFile(from);
}

bool QVFileSystem::restrictDirectory(const std::string&, mode_t) { return false; }

std::unique_ptr<QVAppendFile> QVFileSystem::createAppendFile(const std::string&, std::string_view, mode_t) {
  return nullptr;
}

std::unique_ptr<QVFileLock> QVFileSystem::tryLockFile(const std::string&, bool* heldElsewhere) {
  if (heldElsewhere) *heldElsewhere = false;
  return std::make_unique<QVFileLock>();
}
