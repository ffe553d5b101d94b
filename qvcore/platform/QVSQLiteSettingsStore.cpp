/*
 * Keeps key/value settings in a single SQLite table, opening the database lazily and replacing it
 * when it proves damaged. value() and setValue() take the mutex, obtain a checked connection
 * through openLocked(), then run one statement in readLocked() or writeLocked(). Each step reports
 * ok, corrupt or failed; only corrupt leads to moveAsideLocked() and a second attempt, while
 * failed ends the call. The methods ending in Locked rely on the caller holding mutex_, which
 * guards the connection and the flag that limits read-failure logging.
 */
#include <qvcore/platform/QVSQLiteSettingsStore.h>

#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/QVSettingsValue.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a statement waits for a lock held by another connection before it gives up with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;
const char* const kKindText = "text";
const char* const kKindJson = "json";

// Extended result codes keep the primary code in the low byte, so SQLITE_CORRUPT_VTAB (267) masks
// to 11, SQLITE_CORRUPT, and is recognised too.
bool isCorruption(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Joins the generic text for the code with the connection's latest message, unless both are the
// same. Needs `db` still open, so call it before closing.
std::string describe(sqlite3* db, int code) {
  std::string text = sqlite3_errstr(code);
  if (db != nullptr) {
    const char* message = sqlite3_errmsg(db);
    if (message != nullptr && text != message) text += std::string(": ") + message;
  }
  return text;
}

// lstat() does not follow links, so a dangling symbolic link still counts as a taken name.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates the parent folders of `file` that are missing, each with mode 0700.
bool createParents(const std::string& file, std::string& error) {
  auto slash = file.find_last_of('/');
  // A bare file name or a file directly under the root has no parent to create.
  if (slash == std::string::npos || slash == 0) return true;
  std::string directory = file.substr(0, slash);
  // Cuts the path at each slash and at its end: for "/a/b" it makes "/a" at 2, then "/a/b" at 4.
  // Starting at 1 skips the leading slash.
  for (std::size_t at = 1; at <= directory.size(); ++at) {
    if (at != directory.size() && directory[at] != '/') continue;
    std::string part = directory.substr(0, at);
    // A doubled slash, as in "a//b", would yield "a/" after "a" was already handled.
    if (part.empty() || part.back() == '/') continue;
    // EEXIST is the usual case, and also covers another process creating the same folder at the
    // same moment.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// An empty view may have no storage; SQLite would bind a null pointer as NULL.
const char* bytesOf(std::string_view text) { return text.data() != nullptr ? text.data() : ""; }

// Owns one prepared statement for a scope. A failed prepare is kept in prepared(), which callers
// check before binding or stepping; the destructor is harmless then, since finalizing null does
// nothing.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { code_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int prepared() const { return code_; }
  sqlite3_stmt* get() const { return statement_; }
  int bindText(int index, std::string_view text) {
    // The explicit size keeps embedded NUL bytes, and SQLITE_TRANSIENT makes SQLite copy the text,
    // so the view need only live through this call. Indexes start at 1.
    return sqlite3_bind_text64(statement_, index, bytesOf(text), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  int step() { return sqlite3_step(statement_); }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int code_ = SQLITE_OK;
};

// Runs a statement without parameters to its end; the first column of the first row, if any,
// goes to `firstValue`.
int runSimple(sqlite3* db, const char* sql, std::string* firstValue = nullptr) {
  Statement statement(db, sql);
  if (statement.prepared() != SQLITE_OK) return statement.prepared();
  bool first = true;
  for (;;) {
    int code = statement.step();
    // Maps SQLITE_DONE to SQLITE_OK, so callers test a single success code whether or not the
    // statement gave rows.
    if (code == SQLITE_DONE) return SQLITE_OK;
    if (code != SQLITE_ROW) return code;
    if (first && firstValue != nullptr) {
      const unsigned char* text = sqlite3_column_text(statement.get(), 0);
      *firstValue = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    first = false;
  }
}

void systemLog(const std::string& line) {
  if (auto log = QVPlatform::systemLog()) log->write(line);
}

}  // namespace

QVSQLiteSettingsStore::QVSQLiteSettingsStore(std::string path) : path_(std::move(path)) {}

QVSQLiteSettingsStore::~QVSQLiteSettingsStore() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

std::string QVSQLiteSettingsStore::pathInLibrary(const std::string& library) {
  if (library.empty()) return std::string();
  // Trailing slashes are dropped so the join gives exactly one: "/a//" becomes "/a", and "/"
  // becomes empty, giving "/Preferences/...".
  std::string base = library;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  return base + "/Preferences/QVUserDefaults.sqlite";
}

void QVSQLiteSettingsStore::closeLocked() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// Assigns db_ only after every step has succeeded, so a non-null db_ means a checked file with its
// table in place, and a failed open is repeated in full by the next call.
QVSQLiteSettingsStore::Outcome QVSQLiteSettingsStore::openLocked(std::string& error) {
  if (db_ != nullptr) return Outcome::ok;
  if (path_.empty()) {
    error = "no Library directory is set";
    return Outcome::failed;
  }
  if (!createParents(path_, error)) return Outcome::failed;
  // Created here so that the file, and the -wal/-shm files SQLite gives the same mode, are 0600.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open " + path_ + ": " + std::strerror(errno);
    return Outcome::failed;
  }
  ::close(fd);

  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking on the connection; mutex_ must therefore
  // cover each use of db_.
  int code = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The error text is built before the close because it reads the message from the connection,
  // which has to be released even after a failed open.
  auto fail = [&](int failed, const std::string& what) {
    error = what + ": " + describe(db, failed);
    sqlite3_close_v2(db);
    return isCorruption(failed) ? Outcome::corrupt : Outcome::failed;
  };
  if (code != SQLITE_OK) return fail(code, "cannot open " + path_);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);

  std::string mode;
  if ((code = runSimple(db, "PRAGMA journal_mode=WAL", &mode)) != SQLITE_OK) return fail(code, "cannot use " + path_);
  if ((code = runSimple(db, "PRAGMA synchronous=FULL")) != SQLITE_OK) return fail(code, "cannot use " + path_);
  std::string check;
  if ((code = runSimple(db, "PRAGMA integrity_check", &check)) != SQLITE_OK)
    return fail(code, "cannot check " + path_);
  // Damage is reported as result rows while the statement itself succeeds, so the text must be
  // compared too. A sound database gives the single row "ok"; otherwise the first problem goes
  // into the error.
  if (check != "ok") {
    error = "integrity check failed: " + check;
    sqlite3_close_v2(db);
    return Outcome::corrupt;
  }
  code = runSimple(db,
                   "CREATE TABLE IF NOT EXISTS settings ("
                   "key TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL)");
  if (code != SQLITE_OK) return fail(code, "cannot create the settings table in " + path_);
  db_ = db;
  return Outcome::ok;
}

bool QVSQLiteSettingsStore::moveAsideLocked(const std::string& reason) {
  // Closing first clears db_, so the retry opens a new file instead of going on with the renamed
  // one.
  closeLocked();
  double now = 0;
  if (auto clock = QVPlatform::clock()) now = clock->now();
  // At clock value 1000.7 the name ends in ".corrupt-1000"; if that is taken, "-2" is appended,
  // then "-3". Without a clock the number is 0.
  std::string aside = path_ + ".corrupt-" + std::to_string(static_cast<long long>(std::floor(now)));
  // An earlier damaged copy is never overwritten.
  for (int n = 2; pathExists(aside) || pathExists(aside + "-wal"); ++n) {
    aside = path_ + ".corrupt-" + std::to_string(static_cast<long long>(std::floor(now))) + "-" + std::to_string(n);
    if (n > 1000) break;
  }
  // ENOENT means the file is already gone from this path, so a fresh one can be started.
  if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    systemLog("QVCore settings: the database " + path_ + " is unreadable (" + reason +
              ") and could not be moved aside: " + std::strerror(errno));
    return false;
  }
  // A write-ahead log left under the old name would be taken as belonging to the new database.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string from = path_ + suffix;
    if (pathExists(from)) ::rename(from.c_str(), (aside + suffix).c_str());
  }
  systemLog("QVCore settings: the database " + path_ + " is unreadable (" + reason + "); kept it as " + aside +
            " and started a new one");
  return true;
}

QVSQLiteSettingsStore::Outcome QVSQLiteSettingsStore::readLocked(std::string_view key, std::optional<QVValue>& result,
                                                                 std::string& error) {
  result.reset();
  Statement statement(db_, "SELECT kind, value FROM settings WHERE key = ?1");
  int code = statement.prepared();
  if (code == SQLITE_OK) code = statement.bindText(1, key);
  if (code == SQLITE_OK) code = statement.step();
  // No row is a success with an empty result: an absent key is not an error.
  if (code == SQLITE_DONE) return Outcome::ok;
  if (code != SQLITE_ROW) {
    error = "cannot read " + path_ + ": " + describe(db_, code);
    return isCorruption(code) ? Outcome::corrupt : Outcome::failed;
  }
  const char* kind = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  const char* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
  // Asked after sqlite3_column_text(), so the count is that of the UTF-8 bytes just returned; the
  // copy below is made before the statement is finalized.
  std::size_t length = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 1));
  std::string text = bytes != nullptr ? std::string(bytes, length) : std::string();
  if (kind != nullptr && std::strcmp(kind, kKindJson) == 0) {
    QVValue parsed = QVValue::parse(text, nullptr, false);
    // One unreadable value counts as failed, not corrupt, so it doesn't cause the whole database
    // to be moved aside.
    if (parsed.is_discarded()) {
      error = "the stored value of a key in " + path_ + " is not valid JSON";
      return Outcome::failed;
    }
    result = std::move(parsed);
  } else {
    // 'text', and rows other tools wrote without a kind we know, are plain texts.
    result = QVValue(std::move(text));
  }
  return Outcome::ok;
}

QVSQLiteSettingsStore::Outcome QVSQLiteSettingsStore::writeLocked(std::string_view key,
                                                                  const std::optional<QVValue>& value,
                                                                  const std::string* kind, const std::string* text,
                                                                  std::string& error) {
  int code;
  // `kind` and `text` are dereferenced only when there is a value. Deleting an absent key also
  // ends in SQLITE_DONE and so succeeds.
  if (!value) {
    Statement statement(db_, "DELETE FROM settings WHERE key = ?1");
    code = statement.prepared();
    if (code == SQLITE_OK) code = statement.bindText(1, key);
    if (code == SQLITE_OK) code = statement.step();
  } else {
    // Inserting or replacing in one statement leaves no gap between a lookup and a write for
    // another process to slip into.
    Statement statement(db_,
                        "INSERT INTO settings (key, kind, value) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (key) DO UPDATE SET kind = excluded.kind, value = excluded.value");
    code = statement.prepared();
    if (code == SQLITE_OK) code = statement.bindText(1, key);
    if (code == SQLITE_OK) code = statement.bindText(2, *kind);
    if (code == SQLITE_OK) code = statement.bindText(3, *text);
    if (code == SQLITE_OK) code = statement.step();
  }
  if (code == SQLITE_DONE) return Outcome::ok;
  error = "cannot write to " + path_ + ": " + describe(db_, code);
  return isCorruption(code) ? Outcome::corrupt : Outcome::failed;
}

std::optional<QVValue> QVSQLiteSettingsStore::value(std::string_view key) {
  std::lock_guard lock(mutex_);
  std::string error;
  // A damaged file found on the way is moved aside once and the read runs again on a fresh store.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Outcome outcome = openLocked(error);
    std::optional<QVValue> result;
    if (outcome == Outcome::ok) outcome = readLocked(key, result, error);
    if (outcome == Outcome::ok) {
      // Ends the run of failures, so a later one is logged again: fail, fail, success, fail gives
      // two lines.
      openFailureReported_ = false;
      return result;
    }
    // A second corrupt result, or a failed rename, falls through to the failure path, so the loop
    // cannot go on replacing files.
    if (outcome == Outcome::corrupt && attempt == 0 && moveAsideLocked(error)) continue;
    break;
  }
  // Reads are frequent: one line per run of failures is enough to tell the administrator.
  if (!openFailureReported_) {
    openFailureReported_ = true;
    systemLog("QVCore settings: cannot read settings: " + error);
  }
  return std::nullopt;
}

// The value is converted before the lock is taken, so a long conversion holds up no other thread
// and a refused value never touches the database.
bool QVSQLiteSettingsStore::setValue(std::string_view key, const std::optional<QVValue>& value) {
  std::string kind;
  std::string text;
  if (value) {
    // The kind keeps look-alikes apart: the string "42" and the number 42 have the same stored
    // text. Strings skip acceptSettingsValue(), which would accept them without filling `text`.
    if (value->is_string()) {
      kind = kKindText;
      text = value->get_ref<const std::string&>();
    } else {
      kind = kKindJson;
      // The refusal is already logged by acceptSettingsValue(), hence no line here.
      if (!qv::detail::acceptSettingsValue(key, *value, &text)) return false;
    }
  }

  std::lock_guard lock(mutex_);
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Outcome outcome = openLocked(error);
    if (outcome == Outcome::ok) outcome = writeLocked(key, value, &kind, &text, error);
    if (outcome == Outcome::ok) {
      openFailureReported_ = false;
      return true;
    }
    if (outcome == Outcome::corrupt && attempt == 0 && moveAsideLocked(error)) continue;
    break;
  }
  // Unlike reads, each failed write is logged, because each one is a change that was lost.
  systemLog("QVCore settings: not stored under key \"" + std::string(key) + "\": " + error);
  return false;
}
