#pragma once
// The persistent settings in one SQLite file, shared by the threads of this process and by
// other processes that open the same file.
//
// Layout: table `settings` (key TEXT PRIMARY KEY, kind TEXT, value TEXT). A text is stored as
// kind 'text' with its bytes as they are, so other tools read the plain text; any other value is
// stored as kind 'json' with its JSON text and comes back equal. A value that would not come back
// equal (see QVSettingsStore) is refused with false and a system-log line.
//
// The file is opened on first use, in WAL mode with synchronous=FULL and a 5 s busy timeout:
// setValue() returns true only once the change is committed to permanent storage, in the file
// that is at the path when the call returns (a file moved away or replaced under an open store
// is noticed and the change made again in the file now at the path). The folder of the file and
// its missing parents are created with mode 0700, the file with 0600. Only SQLite opens and
// closes the database file itself: a descriptor closed beside SQLite's would drop the locks that
// tell other processes the file is in use.
//
// All store objects of a process on one file (by device and inode, whatever the path's spelling)
// share one connection, which closes with the last of them. A child process forked from one with
// an open store uses the store as it is: it notices the fork and opens its own connection, leaving
// the parent's alone. (Forks wait for a settings call in progress on another thread to finish.)
//
// A file that turns out not to be a database, or a damaged one (at open, on first use, or when
// the integrity check at open fails), is renamed aside to "<path>.corrupt-<seconds since 1970>"
// (with its -wal and -shm files), a line naming both paths goes to the system log, and a fresh
// store starts in its place: nothing is deleted. A damaged file that another process still has
// open is left in place (with a system-log line) and used as far as it can be, until nobody
// holds it; "<path>-lock" records who holds it.
//
// A file that can only be read (read-only folder or disk) is read: value() gives what is stored
// and setValue() false with a system-log line. When the file cannot be opened at all (missing or
// unwritable folder with no file), value() gives std::nullopt and setValue() false with a
// system-log line; the next call tries again. Nothing throws.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVSettingsStore.h>

#include <atomic>
#include <memory>
#include <string>

namespace qv::detail {
class SettingsConnection;
}

class QV_EXPORT QVSQLiteSettingsStore : public QVSettingsStore {
 public:
  // `path` is the database file; an empty path gives a store that is never usable.
  explicit QVSQLiteSettingsStore(std::string path);
  ~QVSQLiteSettingsStore() override;
  QVSQLiteSettingsStore(const QVSQLiteSettingsStore&) = delete;
  QVSQLiteSettingsStore& operator=(const QVSQLiteSettingsStore&) = delete;

  // "<library>/Preferences/QVUserDefaults.sqlite"; empty when `library` is empty.
  static std::string pathInLibrary(const std::string& library);

  const std::string& path() const { return path_; }

  std::optional<QVValue> value(std::string_view key) override;
  bool setValue(std::string_view key, const std::optional<QVValue>& value) override;

 private:
  friend class qv::detail::SettingsConnection;

  const std::string path_;
  // The connection this store used last; guarded by the process-wide registry of connections.
  std::shared_ptr<qv::detail::SettingsConnection> connection_;
  std::atomic<bool> readFailureReported_{false};
};
