#pragma once
// Whole-file access on a POSIX file system.
//
// writeFileAtomically() writes a temporary file next to the target (created exclusively, with
// `mode` as open(2) applies it under the process umask), fsyncs it, renames it over the target
// and fsyncs the directory, so a reader sees either the whole old or the whole new content and
// the new content survives a power cut once the call returned true. On any failure the
// temporary file is removed and the target is left as it was. A symbolic link at the target is
// replaced by the file, never followed. The temporary file ".<name>.tmp-<pid>-<random>" is
// flock'ed by its writer; one left by a writer that was killed (its lock is gone) is removed by
// the next write of the same target, while those of live writers, in this or another process,
// are left alone.
//
// Every read opens the file with O_NONBLOCK and O_NOFOLLOW and looks at the open descriptor
// before reading: anything but a regular file (a FIFO, a device, a directory, a symbolic link) is
// refused at once, never waited on and never followed.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVFileSystem.h>

class QV_EXPORT QVLinuxFileSystem : public QVFileSystem {
 public:
  // True when anything is at `path`, a dangling symbolic link included.
  bool exists(const std::string& path) override;
  bool createDirectory(const std::string& path, mode_t mode) override;
  std::optional<std::string> readFile(const std::string& path) override;
  bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode = 0600) override;
  // Removes a file or a symbolic link (not a directory).
  bool removeFile(const std::string& path) override;
  QVFileRead readFileChecked(const std::string& path, const QVFileReadLimits& limits) override;
  bool renameFile(const std::string& from, const std::string& to) override;
  bool restrictDirectory(const std::string& path, mode_t mode) override;
  std::unique_ptr<QVFileLock> tryLockFile(const std::string& path, bool* heldElsewhere) override;
  // O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND; sync() is fdatasync(2).
  std::unique_ptr<QVAppendFile> createAppendFile(const std::string& path, std::string_view header,
                                                 mode_t mode = 0600) override;
};
