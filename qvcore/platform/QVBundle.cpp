#include <qvcore/platform/QVBundle.h>

#include <qvcore/core/QVUtf8.h>
#include <qvcore/platform/QVPlatform.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// A single file-name component: not empty, not "." or "..", no separator, no zero byte.
bool isFileNameComponent(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return part.find('/') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string describeErrno(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

QVBundle::QVBundle(std::string path) : path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

std::shared_ptr<QVBundle> QVBundle::mainBundle() {
  auto directories = QVPlatform::directories();
  return std::make_shared<QVBundle>(directories ? directories->mainBundleDirectory() : std::string());
}

std::optional<std::string> QVBundle::pathForResource_ofType(std::string_view name, std::string_view type) const {
  if (path_.empty() || !isFileNameComponent(name)) return std::nullopt;
  if (!type.empty() && (type.find('/') != std::string_view::npos || type.find('\0') != std::string_view::npos)) {
    return std::nullopt;
  }
  std::string file(name);
  if (!type.empty()) {
    file += '.';
    file += type;
  }
  // "N" + "." + type can still come out as ".." only for an empty name, refused above.
  std::string path = path_;
  if (path.back() != '/') path += '/';
  path += file;
  return path;
}

std::optional<std::string> QVBundle::textOfResource_ofType(std::string_view name, std::string_view type,
                                                          std::string* error) const {
  try {
    if (path_.empty()) {
      setError(error, "no bundle directory is set");
      return std::nullopt;
    }
    auto path = pathForResource_ofType(name, type);
    if (!path) {
      setError(error, "\"" + std::string(name) + "\" cannot name a file inside the bundle " + path_);
      return std::nullopt;
    }

    // O_NOFOLLOW: a link is refused rather than followed out of the bundle. O_NONBLOCK: opening
    // a FIFO returns at once instead of waiting for a writer; the fstat below then refuses it.
    int fd;
    do {
      fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int openError = errno;
      setError(error, openError == ELOOP ? *path + ": is a symbolic link, which is not followed"
                                         : describeErrno(*path, openError));
      return std::nullopt;
    }
    FileDescriptor file(fd);

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      setError(error, describeErrno(*path, errno));
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
      setError(error, *path + ": not a regular file");
      return std::nullopt;
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxResourceBytes) {
      setError(error, *path + ": larger than " + std::to_string(kMaxResourceBytes) + " bytes");
      return std::nullopt;
    }

    // Read up to one byte past the bound, so that a file that grew since the fstat is caught.
    std::string content;
    content.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == content.size()) {
        if (content.size() > kMaxResourceBytes) break;
        content.resize(std::min(content.size() * 2 + 4096, kMaxResourceBytes + 1));
      }
      ssize_t got = ::read(fd, content.data() + used, content.size() - used);
      if (got < 0) {
        if (errno == EINTR) continue;
        setError(error, describeErrno(*path, errno));
        return std::nullopt;
      }
      if (got == 0) break;
      used += static_cast<std::size_t>(got);
    }
    if (used > kMaxResourceBytes) {
      setError(error, *path + ": larger than " + std::to_string(kMaxResourceBytes) + " bytes");
      return std::nullopt;
    }
    content.resize(used);
    if (!qv::isValidUtf8(content)) {
      setError(error, *path + ": not valid UTF-8 text");
      return std::nullopt;
    }
    return content;
  } catch (...) {
    // Only allocation can throw above; report it without allocating much more.
    try {
      setError(error, "out of memory");
    } catch (...) {
    }
    return std::nullopt;
  }
}

std::string QVBundle::description() const { return "<QVBundle: " + path_ + ">"; }
