#pragma once
#include <qvcore/core/QVExport.h>
#include <optional>
#include <string>
#include <sys/types.h>

// Whole-file access. Safe from any thread; none of the operations throws.
class QV_EXPORT QVFileSystem {
 public:
  virtual ~QVFileSystem() = default;
  virtual bool exists(const std::string& path) = 0;
  // Creates one directory (not its missing parents) with `mode`. True when it was created.
  virtual bool createDirectory(const std::string& path, mode_t mode) = 0;
  // The whole content, or std::nullopt when the file is missing or unreadable.
  virtual std::optional<std::string> readFile(const std::string& path) = 0;
  // Replaces the file atomically (temporary file, fsync, rename, fsync of the directory): a
  // reader sees the whole old or the whole new content. True on success.
  virtual bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode = 0600) = 0;
  // True when the file was removed.
  virtual bool removeFile(const std::string& path) = 0;
};
