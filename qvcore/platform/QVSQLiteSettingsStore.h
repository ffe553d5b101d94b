#pragma once
// The persistent settings in one SQLite file, shared by the threads of this process and by
// other processes that open the same file.
//
// Layout: table `settings` (key TEXT PRIMARY KEY, kind TEXT, value TEXT). A text is stored as
// kind 'text' with its bytes as they are, so other tools read the plain text; any other value is
// stored as kind 'json' with its JSON text and comes back equal. A text that is not valid UTF-8
// is stored byte for byte at the top level; inside an array or a dictionary it cannot be written
// as JSON, so such a value is refused (false and a system-log line).
//
// The file is opened on first use, in WAL mode with synchronous=FULL and a 5 s busy timeout:
// setValue() returns true only once the change is committed to permanent storage. The folder
// of the file and its missing parents are created with mode 0700, the file with 0600.
//
// A file that turns out not to be a database, or a damaged one (at open, on first use, or when
// the integrity check at open fails), is renamed aside to "<path>.corrupt-<seconds since 1970>"
// (with its -wal and -shm files), a line naming both paths goes to the system log, and a fresh
// store starts in its place: nothing is deleted. When the file cannot be opened at all (missing
// or read-only folder), value() gives std::nullopt and setValue() false with a system-log line;
// the next call tries again. Nothing throws.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVSettingsStore.h>

#include <mutex>
#include <string>

struct sqlite3;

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
  enum class Outcome { ok, corrupt, failed };
  Outcome openLocked(std::string& error);
  void closeLocked();
  bool moveAsideLocked(const std::string& reason);
  Outcome readLocked(std::string_view key, std::optional<QVValue>& result, std::string& error);
  Outcome writeLocked(std::string_view key, const std::optional<QVValue>& value, const std::string* kind,
                      const std::string* text, std::string& error);

  std::mutex mutex_;
  const std::string path_;
  sqlite3* db_ = nullptr;
  bool openFailureReported_ = false;
};
