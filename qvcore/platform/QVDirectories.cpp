/*
 * Finds a program's data and resource directories on Linux: the home comes from the password
 * database and the executable's path from /proc/self/exe, and QVMakeDefaultDirectories combines
 * them into a QVFixedDirectories. Both lookups answer an empty string on failure, which callers
 * must test before building on it. Trailing separators are removed early, so a path other than "/"
 * can be extended by appending "/" and a name.
 */
#include <qvcore/platform/QVDirectories.h>

#include <cerrno>
#include <climits>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string homeFromPasswordDatabase() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubling from 16384 takes six rounds to reach 1 MiB; ERANGE at that size counts as failure,
    // so the loop ends.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return std::string();
    return withoutTrailingSeparators(found->pw_dir);
  }
}

std::string executablePath() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::string();
    // readlink cuts off a long target silently, so a result that fills the buffer may be
    // incomplete and is read again with twice the room.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(length));
      // The kernel marks an executable replaced or removed since start.
      const std::string deleted = " (deleted)";
      if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.erase(path.size() - deleted.size());
      return path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string QVUserHomeDirectory() { return homeFromPasswordDatabase(); }

std::string QVDirectories::homeDirectory() const { return homeFromPasswordDatabase(); }

QVFixedDirectories::QVFixedDirectories(std::string library, std::string mainBundle)
    : library_(withoutTrailingSeparators(std::move(library))),
      mainBundle_(withoutTrailingSeparators(std::move(mainBundle))) {}

std::shared_ptr<QVDirectories> QVMakeDefaultDirectories() {
  std::string executable = executablePath();
  std::string program;
  std::string bundle;
  auto slash = executable.find_last_of('/');
  if (slash != std::string::npos) {
    program = executable.substr(slash + 1);
    // "/opt/app/tool" gives program "tool" and bundle "/opt/app"; for "/tool" the substring would
    // be empty, so the root is named outright.
    bundle = slash == 0 ? "/" : executable.substr(0, slash);
  }
  if (program.empty() && program_invocation_short_name != nullptr) program = program_invocation_short_name;
  if (program.empty()) program = "QVCore";

  std::string home = homeFromPasswordDatabase();
  // Without a home directory there is no per-user place: the Library stays unset and whatever
  // needs it reports its failure instead of writing somewhere shared.
  std::string library = home.empty() ? std::string() : home + "/.local/share/" + program + "/Library";
  // A lone "/" keeps its separator, so the general form would start with "//".
  if (home == "/") library = "/.local/share/" + program + "/Library";
  return std::make_shared<QVFixedDirectories>(library, bundle);
}
