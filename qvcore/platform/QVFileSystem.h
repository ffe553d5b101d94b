#pragma once
#include <qvcore/core/QVExport.h>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// What a checked read (QVFileSystem::readFileChecked) found.
struct QVFileRead {
  enum class Outcome {
    read,             // `content` is the whole file
    missing,          // nothing at the path
    notARegularFile,  // a FIFO, a device, a directory, a socket or a symbolic link
    tooLarge,         // more than the limit's bytes (`size` says how many)
    notPrivate,       // another user owns the file or its directory, or group or others may write to one of them
    unreadable,       // anything else (no right to read, an I/O error, no memory for the content)
  };
  Outcome outcome = Outcome::unreadable;
  std::string content;
  std::uint64_t size = 0;  // the file's size, when it was looked at
};

// What a checked read accepts.
struct QVFileReadLimits {
  std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();
  // The file and the directory that holds it belong to this process's user, and neither is
  // writable by group or others.
  bool privateToUser = false;
};

// An advisory lock on a file, held until the object is destroyed (or the process ends).
class QV_EXPORT QVFileLock {
 public:
  virtual ~QVFileLock() = default;
};

// A file open for appending, made by QVFileSystem::createAppendFile. One writer at a time (the
// caller serialises its calls); none of the operations throws.
class QV_EXPORT QVAppendFile {
 public:
  virtual ~QVAppendFile() = default;
  // Appends all of `data` at the end of the file. False on any failure; part of it may then be
  // in the file.
  virtual bool append(std::string_view data) = 0;
  // Makes everything appended so far durable (fdatasync). False on failure.
  virtual bool sync() = 0;
};

// Whole-file access. Safe from any thread; none of the operations throws.
class QV_EXPORT QVFileSystem {
 public:
  virtual ~QVFileSystem() = default;
  virtual bool exists(const std::string& path) = 0;
  // Creates one directory (not its missing parents) with `mode`. True when it was created.
  virtual bool createDirectory(const std::string& path, mode_t mode) = 0;
  // The whole content, or std::nullopt when the file is missing, is not a regular file (a FIFO,
  // a device, a symbolic link: never waited on, never followed) or cannot be read.
  virtual std::optional<std::string> readFile(const std::string& path) = 0;
  // Replaces the file atomically (temporary file, fsync, rename, fsync of the directory): a
  // reader sees the whole old or the whole new content. True on success.
  virtual bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode = 0600) = 0;
  // True when the file was removed.
  virtual bool removeFile(const std::string& path) = 0;

  // The whole content of a regular file within `limits`, or why not. The default reads through
  // readFile() and checks only the size; the Linux implementation looks at the open file before
  // reading a byte, so that a FIFO, a device or a huge file costs nothing.
  virtual QVFileRead readFileChecked(const std::string& path, const QVFileReadLimits& limits);
  // Renames `from` to `to`, replacing `to`. True on success. The default copies and removes
  // (not atomic); the Linux implementation is rename(2).
  virtual bool renameFile(const std::string& from, const std::string& to);
  // Gives an existing directory that this process's user owns the mode `mode` (a symbolic link
  // is left alone). True when the directory has that mode afterwards. The default does nothing
  // and answers false.
  virtual bool restrictDirectory(const std::string& path, mode_t mode);
  // Takes an exclusive advisory lock on `path` (created with mode 0600 when missing) without
  // waiting. A lock, or nullptr with *heldElsewhere set when another holder (another process)
  // has it, or nullptr without it when the lock file cannot be used. The default always locks
  // (one process per Library); the Linux implementation is flock(2) on a descriptor that exec
  // does not pass on, released by the kernel when the process ends, however it ends.
  virtual std::unique_ptr<QVFileLock> tryLockFile(const std::string& path, bool* heldElsewhere);
  // Creates the file `path`, which must not exist yet (a symbolic link there is not followed),
  // with `mode`, writes `header` to it, makes header and directory entry durable, and returns
  // it open for appending; nullptr on any failure (nothing is left at `path` then). The default
  // offers no appending and answers nullptr: callers then write whole files instead.
  virtual std::unique_ptr<QVAppendFile> createAppendFile(const std::string& path, std::string_view header,
                                                         mode_t mode = 0600);
};
