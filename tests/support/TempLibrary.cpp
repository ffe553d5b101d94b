/*
 * Builds a temporary tree with Library and Bundle in it, registers both with QVPlatform, and
 * deletes the tree on destruction. The constructor throws when a directory cannot be made, and
 * removes what it had created by then.
 */
#include "TempLibrary.h"

#include <qvcore/platform/QVPlatform.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qvtest {

TempLibrary::TempLibrary() {
  char pattern[] = "/tmp/qvcore-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  }
  root_ = pattern;
  if (::mkdir(library().c_str(), 0700) != 0 || ::mkdir(bundle().c_str(), 0700) != 0) {
    // Saved first, because the clean-up may overwrite errno.
    int error = errno;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    throw std::runtime_error(std::string("mkdir failed: ") + std::strerror(error));
  }
  QVPlatform::setLibraryDirectory(library(), bundle());
}

TempLibrary::~TempLibrary() {
  // A test may have made parts read-only; give the owner back write access so the tree can go.
  std::error_code ignored;
  // A directory is visited before its contents, so the chmod comes in time for the walk to enter
  // it.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory() follows links, and chmod would then change a target outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  ::chmod(root_.c_str(), 0700);
  std::filesystem::remove_all(root_, ignored);
}

const std::string& TempLibrary::root() const { return root_; }
std::string TempLibrary::library() const { return root_ + "/Library"; }
std::string TempLibrary::bundle() const { return root_ + "/Bundle"; }

}  // namespace qvtest
