#include <qvcore/platform/linux/QVSQLiteSettingsStore.h>

#include <qvcore/core/QVJson.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/internal/QVSettingsValue.h>
#include <qvcore/platform/linux/QVLinuxFileSystem.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// How the pieces fit.
//
// Connections. A process keeps at most one open SQLite connection per database file, found by the
// file's device and inode in a process-wide registry and shared by every store object on that
// file. Two connections of one process on one file would be safe for SQLite itself, but a
// descriptor that anything else opens and closes on the file drops every POSIX lock the process
// holds on it, including the shared lock that keeps another process from checkpointing the file
// and removing its write-ahead log while this one still writes to it. So nothing here opens the
// database file but SQLite, and one connection per file keeps the picture simple.
//
// The file at the path. Before each read and after each write a store compares the device and
// inode at its path with those of its connection. A file moved away or replaced is noticed: the
// connection is closed (SQLite does not checkpoint or delete anything of a file that has moved)
// and the call runs again on the file now at the path. A write counts as done only when the file
// it went to is still the one at the path.
//
// Moving a damaged file aside. Every connection holds a shared flock on "<path>-lock" while it is
// open; the one that wants to move a damaged file aside closes its own connection and must get
// the lock exclusively, so a file that another process (or another connection of this one) still
// uses stays where it is, and nobody opens the file while it is being moved.
//
// Fork. A forked child must not use its parent's connection. Fork handlers make fork wait until
// no settings call is inside SQLite (they take every lock below), so the child inherits idle
// connections; the child closes its copies through SQLite on its first settings call (the parent's
// locks are the parent's and stay) and opens its own. Lock order: openMutex, then the registry's
// mutex, then a connection's mutex; nothing here calls out of the store (system log, clock of the
// host) while it holds one of them, so a fork from such a callback cannot deadlock.

namespace {

constexpr int kBusyTimeoutMs = 5000;
const char* const kKindText = "text";
const char* const kKindJson = "json";

enum class Outcome { ok, corrupt, failed };

bool isCorruption(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Failures that mean the file can be read but its folder or disk takes no writes.
bool isReadOnlyLocation(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_PERM;
}

std::string describe(sqlite3* db, int code) {
  std::string text = sqlite3_errstr(code);
  if (db != nullptr) {
    const char* message = sqlite3_errmsg(db);
    if (message != nullptr && text != message) text += std::string(": ") + message;
  }
  return text;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

// What a path names now: SQLite follows symbolic links too.
std::optional<FileId> fileIdOf(const std::string& path, struct stat* details = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (details != nullptr) *details = st;
  return FileId{st.st_dev, st.st_ino};
}

// Creates the parent folders of `file` that are missing, each with mode 0700.
bool createParents(const std::string& file, std::string& error) {
  auto slash = file.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string directory = file.substr(0, slash);
  for (std::size_t at = 1; at <= directory.size(); ++at) {
    if (at != directory.size() && directory[at] != '/') continue;
    std::string part = directory.substr(0, at);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0700) == 0) {
      ::chmod(part.c_str(), 0700);  // whatever the umask took away
    } else if (errno != EEXIST) {
      error = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  // The library's own settings folder ("Preferences" of a Library directory) is private even
  // when it was there before with wider rights; a folder the host chose for its own path is left
  // as it is, and so is a folder of another user.
  const auto nameAt = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
  if (nameAt(file) == "QVUserDefaults.sqlite" && nameAt(directory) == "Preferences")
    QVLinuxFileSystem().restrictDirectory(directory, 0700);
  return true;
}

// The path as an SQLite URI, every byte that could mean something in a URI escaped, so that no
// path can add parameters of its own.
std::string uriFor(const std::string& path, const char* query) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = path.empty() || path.front() != '/' ? "file:" : "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  if (query != nullptr) uri += std::string("?") + query;
  return uri;
}

// An empty view may have no storage; SQLite would bind a null pointer as NULL.
const char* bytesOf(std::string_view text) { return text.data() != nullptr ? text.data() : ""; }

int bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  return sqlite3_bind_text64(statement, index, bytesOf(text), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Puts a kept statement back for its next use, which also ends the read transaction it began.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
  ~ResetOnExit() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// Runs a statement without parameters to its end; the first column of the first row, if any,
// goes to `firstValue`.
int runSimple(sqlite3* db, const char* sql, std::string* firstValue = nullptr) {
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  bool first = true;
  while (code == SQLITE_OK) {
    int step = sqlite3_step(statement);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      code = step;
      break;
    }
    if (first && firstValue != nullptr) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      *firstValue = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    first = false;
  }
  sqlite3_finalize(statement);
  return code;
}

// runSimple() for the set-up at open, again while another connection holds a lock. SQLite does
// not wait through its busy handler where waiting could deadlock, as when two processes turn a
// new file to WAL mode at once; the one that gets SQLITE_BUSY then tries again here.
int runPatiently(sqlite3* db, const char* sql, std::string* firstValue = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (int pause = 1;; pause = std::min(pause * 2, 20)) {
    int code = runSimple(db, sql, firstValue);
    int primary = code & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
      return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

// A flock on "<database>-lock": shared while a connection is open, exclusive while the file is
// moved aside. The lock file is never removed; it belongs to the path, not to one database.
int openLockFile(const std::string& path) {
  std::string name = path + "-lock";
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);  // a file made here gets its mode whatever the umask
    return fd;
  }
  fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return fd;
}

// False when another process held the lock exclusively for longer than the busy timeout. Where
// flock is not supported at all the connection goes on without it (and never moves a file aside).
bool lockShared(int fd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void syncDirectoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// What one public call collects on its way: the reason of a failure and the lines for the system
// log, written only once every lock is released.
struct CallContext {
  std::string error;
  std::vector<std::string> messages;
  // An operation met a damaged file: the next open moves it aside even if its check passes.
  std::string damage;
  // Seconds since 1970, read before any lock is taken, for the name of a file moved aside.
  double now = 0;
};

}  // namespace

namespace qv::detail {

enum class Access { readWrite, readOnly, immutable };

class SettingsConnection {
 public:
  SettingsConnection() = default;
  ~SettingsConnection();
  SettingsConnection(const SettingsConnection&) = delete;
  SettingsConnection& operator=(const SettingsConnection&) = delete;

  // The connection for `store`, opened if need be; nullptr with `context.error` set when there is
  // none. For writing, a read-only connection is tried again in case the location became writable.
  static std::shared_ptr<SettingsConnection> acquire(QVSQLiteSettingsStore& store, bool forWriting,
                                                     CallContext& context);
  // Called by a store as it goes: the last store out closes the connection.
  static void release(QVSQLiteSettingsStore& store);

  // True when the file at `path` is the one this connection has open (and, for an immutable
  // connection, has not changed since).
  bool stillAt(const std::string& path) const;
  // Closes the connection for good; the caller holds `mutex` or is its only user.
  void retire();

  Outcome read(std::string_view key, std::optional<QVValue>& result, std::string& error);
  Outcome write(std::string_view key, const std::optional<QVValue>& value, const std::string& kind,
                const std::string& text, std::string& error);

  std::mutex mutex;  // serialises every use of the connection
  Access access = Access::readWrite;
  std::atomic<bool> retired{false};

 private:
  friend struct Registry;

  // Opens the file at `path` (under openMutex), moving a damaged one aside when nobody else has
  // it open. `damage` names damage an operation already met.
  static std::shared_ptr<SettingsConnection> open(const std::string& path, CallContext& context);
  enum class Opened { ok, damaged, failed };
  static Opened openOnce(const std::string& path, bool acceptDamage, std::shared_ptr<SettingsConnection>& made,
                         CallContext& context);
  bool openReadOnly(const std::string& path, CallContext& context);
  // The steps of opening a file for writing, and where each leaves the opening.
  enum class SetUp { ok, readOnly, damaged, failed };
  SetUp openWritable(const std::string& path, bool existed, CallContext& context);
  SetUp checkIntegrity(const std::string& path, CallContext& context);
  SetUp prepareStatements(const std::string& path, CallContext& context);
  SetUp confirmIdentity(const std::string& path, CallContext& context);
  static bool moveAside(const std::string& path, const FileId& damaged, const std::string& reason,
                        CallContext& context);
  void closeHandles();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;  // null when a read-only file has no settings table
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  int lockFd_ = -1;
  FileId id_;
  std::string path_;  // as opened, for messages
  // For an immutable connection: the file as it was when opened.
  off_t size_ = 0;
  timespec modified_{};
  bool hadLog_ = false;
};

// The process-wide registry of open connections. Never destroyed.
struct Registry {
  std::mutex openMutex;  // held while a connection is opened or a file moved aside
  std::mutex mutex;      // guards `open`, `forking`, `forked` and every store's connection_
  std::map<FileId, std::weak_ptr<SettingsConnection>> open;
  // The connections held across a fork; in a child, those of the parent until they are closed.
  std::vector<std::shared_ptr<SettingsConnection>> forking;
  bool forked = false;

  static Registry& instance();

  // The live connection for `id` that suits, if any. Caller holds `mutex`.
  std::shared_ptr<SettingsConnection> find(const FileId& id, bool forWriting) {
    auto found = open.find(id);
    if (found == open.end()) return nullptr;
    auto connection = found->second.lock();
    if (!connection || connection->retired) {
      open.erase(found);
      return nullptr;
    }
    if (forWriting && connection->access != Access::readWrite) return nullptr;
    return connection;
  }

  // In a forked child, closes what it inherited, before anything else uses SQLite on those files.
  // Caller holds `mutex`; the returned references are released after it lets go.
  std::vector<std::shared_ptr<SettingsConnection>> takeInheritedLocked() {
    std::vector<std::shared_ptr<SettingsConnection>> inherited;
    if (!forked) return inherited;
    forked = false;
    inherited.swap(forking);
    for (auto& connection : inherited) {
      std::lock_guard lock(connection->mutex);
      connection->retire();
    }
    open.clear();
    return inherited;
  }

  static void prepareFork();
  static void afterForkInParent();
  static void afterForkInChild();
};

namespace {
Registry* registryInstance = nullptr;
}

Registry& Registry::instance() {
  static std::once_flag once;
  std::call_once(once, [] {
    registryInstance = new Registry();
    ::pthread_atfork(&Registry::prepareFork, &Registry::afterForkInParent, &Registry::afterForkInChild);
  });
  return *registryInstance;
}

void Registry::prepareFork() {
  Registry& registry = *registryInstance;
  registry.openMutex.lock();
  registry.mutex.lock();
  // A child that forks before it used the settings closes what its own parent left it first.
  auto inherited = registry.takeInheritedLocked();
  inherited.clear();  // closed already: releasing them takes no lock
  try {
    for (auto& [id, weak] : registry.open)
      if (auto connection = weak.lock()) registry.forking.push_back(std::move(connection));
  } catch (...) {
    // Out of memory: the connections not listed are not waited for; nothing may leave fork().
  }
  for (auto& connection : registry.forking) connection->mutex.lock();
}

void Registry::afterForkInParent() {
  Registry& registry = *registryInstance;
  for (auto& connection : registry.forking) connection->mutex.unlock();
  std::vector<std::shared_ptr<SettingsConnection>> held;
  held.swap(registry.forking);
  registry.mutex.unlock();
  registry.openMutex.unlock();
  // `held` may own the last reference to a connection: closing it takes openMutex.
}

void Registry::afterForkInChild() {
  Registry& registry = *registryInstance;
  for (auto& connection : registry.forking) {
    // The child's copy of the lock descriptor: closing it leaves the parent's lock in place, and
    // keeps a child that outlives its parent from holding the file for it.
    if (connection->lockFd_ >= 0) {
      ::close(connection->lockFd_);
      connection->lockFd_ = -1;
    }
    connection->mutex.unlock();
  }
  registry.forked = !registry.forking.empty();
  registry.mutex.unlock();
  registry.openMutex.unlock();
}

SettingsConnection::~SettingsConnection() {
  if (db_ == nullptr && lockFd_ < 0) return;
  // Closing is part of a connection's life that a fork must not cut in two.
  std::lock_guard lock(Registry::instance().openMutex);
  closeHandles();
}

void SettingsConnection::closeHandles() {
  for (sqlite3_stmt** statement : {&select_, &upsert_, &remove_}) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

void SettingsConnection::retire() {
  closeHandles();
  retired = true;
}

bool SettingsConnection::stillAt(const std::string& path) const {
  struct stat st {};
  auto now = fileIdOf(path, &st);
  if (!now || *now != id_) return false;
  if (access != Access::immutable) return true;
  // An immutable connection sees neither changes of the file nor its log: reopen when there are any.
  return st.st_size == size_ && st.st_mtim.tv_sec == modified_.tv_sec && st.st_mtim.tv_nsec == modified_.tv_nsec &&
         pathExists(path + "-wal") == hadLog_;
}

std::shared_ptr<SettingsConnection> SettingsConnection::acquire(QVSQLiteSettingsStore& store, bool forWriting,
                                                               CallContext& context) {
  Registry& registry = Registry::instance();
  std::vector<std::shared_ptr<SettingsConnection>> released;  // let go of after the locks
  auto adopt = [&](const std::shared_ptr<SettingsConnection>& connection) {
    if (store.connection_ != connection) released.push_back(std::exchange(store.connection_, connection));
    return connection;
  };
  {
    std::lock_guard lock(registry.mutex);
    released = registry.takeInheritedLocked();
    auto& current = store.connection_;
    if (current && !current->retired && (!forWriting || current->access == Access::readWrite)) return current;
  }
  if (store.path_.empty()) {
    context.error = "no Library directory is set";
    return nullptr;
  }
  auto id = fileIdOf(store.path_);
  if (id) {
    std::lock_guard lock(registry.mutex);
    if (auto found = registry.find(*id, forWriting)) return adopt(found);
  }

  // The clock is the host's: read it before taking the lock.
  if (auto clock = QVPlatform::clock()) context.now = clock->now();
  std::lock_guard opening(registry.openMutex);
  // Another thread may have opened it while this one waited.
  if ((id = fileIdOf(store.path_))) {
    std::lock_guard lock(registry.mutex);
    if (auto found = registry.find(*id, forWriting)) return adopt(found);
  }
  auto made = open(store.path_, context);
  if (!made) return nullptr;
  std::lock_guard lock(registry.mutex);
  auto& slot = registry.open[made->id_];
  if (auto previous = slot.lock(); previous && previous != made) {
    // A read-only connection that a writable one replaces.
    std::lock_guard old(previous->mutex);
    previous->retire();
    released.push_back(std::move(previous));
  }
  slot = made;
  return adopt(made);
}

void SettingsConnection::release(QVSQLiteSettingsStore& store) {
  std::shared_ptr<SettingsConnection> mine;
  {
    std::lock_guard lock(Registry::instance().mutex);
    mine = std::move(store.connection_);
  }
}

std::shared_ptr<SettingsConnection> SettingsConnection::open(const std::string& path, CallContext& context) {
  std::shared_ptr<SettingsConnection> made;
  Opened opened = openOnce(path, false, made, context);
  if (opened == Opened::ok && context.damage.empty()) return made;
  if (opened == Opened::failed && made == nullptr && context.damage.empty()) return nullptr;

  // Damaged: found now, or met by an operation just before.
  std::string reason = context.damage.empty() ? context.error : context.damage;
  std::optional<FileId> damaged = made ? std::optional<FileId>(made->id_) : fileIdOf(path);
  if (made) made->retire();
  made.reset();
  context.damage.clear();
  if (damaged && moveAside(path, *damaged, reason, context)) {
    return openOnce(path, false, made, context) == Opened::ok ? made : nullptr;
  }
  // Left in place: use it as far as it goes.
  opened = openOnce(path, true, made, context);
  return opened == Opened::failed ? nullptr : made;
}

SettingsConnection::Opened SettingsConnection::openOnce(const std::string& path, bool acceptDamage,
                                                         std::shared_ptr<SettingsConnection>& made,
                                                         CallContext& context) {
  made.reset();
  std::string& error = context.error;
  if (!createParents(path, error)) return Opened::failed;

  auto connection = std::make_shared<SettingsConnection>();
  // A connection not handed out is closed here: its destructor would wait for openMutex, held here.
  struct CloseUnlessMade {
    std::shared_ptr<SettingsConnection>& connection;
    std::shared_ptr<SettingsConnection>& made;
    ~CloseUnlessMade() {
      if (made != connection) connection->closeHandles();
    }
  } closeUnlessMade{connection, made};
  connection->path_ = path;
  connection->lockFd_ = openLockFile(path);
  if (connection->lockFd_ >= 0 && !lockShared(connection->lockFd_)) {
    error = "another process keeps " + path + " locked while it moves it aside";
    return Opened::failed;
  }

  const bool existed = pathExists(path);
  SetUp step = connection->openWritable(path, existed, context);
  if (step == SetUp::ok && !acceptDamage) step = connection->checkIntegrity(path, context);
  if (step == SetUp::ok) step = connection->prepareStatements(path, context);
  if (step == SetUp::ok) step = connection->confirmIdentity(path, context);
  switch (step) {
    case SetUp::ok:
      connection->access = Access::readWrite;
      made = connection;
      return Opened::ok;
    case SetUp::readOnly:
      return connection->openReadOnly(path, context) ? (made = connection, Opened::ok) : Opened::failed;
    case SetUp::damaged:
      // The connection goes back with the verdict, for the caller to decide.
      if (auto id = fileIdOf(path)) connection->id_ = *id;
      if (acceptDamage) return Opened::failed;
      made = connection;
      return Opened::damaged;
    case SetUp::failed:
      break;
  }
  return Opened::failed;
}

// Opens the file for writing, in WAL mode with full syncs; a file or folder that takes no
// writes is for openReadOnly.
SettingsConnection::SetUp SettingsConnection::openWritable(const std::string& path, bool existed, CallContext& context) {
  std::string& error = context.error;
  int code = sqlite3_open_v2(uriFor(path, nullptr).c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    error = "cannot open " + path + ": " + describe(db_, code);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return existed ? SetUp::readOnly : SetUp::failed;
  }
  // SQLite creates the file with its default mode; the -wal and -shm files take the file's own.
  if (!existed && pathExists(path)) ::chmod(path.c_str(), 0600);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);

  // The file itself takes no writes (read-only disk, or a file mode that forbids them).
  if (sqlite3_db_readonly(db_, "main") == 1) return SetUp::readOnly;
  std::string mode;
  code = runPatiently(db_, "PRAGMA journal_mode=WAL", &mode);
  if (code == SQLITE_OK) code = runPatiently(db_, "PRAGMA synchronous=FULL");
  if (code != SQLITE_OK) {
    error = "cannot use " + path + ": " + describe(db_, code);
    if (isCorruption(code)) return SetUp::damaged;
    // A folder that takes no new files has no room for the log: read what is there.
    if (isReadOnlyLocation(code) && existed) return SetUp::readOnly;
    return SetUp::failed;
  }
  return SetUp::ok;
}

SettingsConnection::SetUp SettingsConnection::checkIntegrity(const std::string& path, CallContext& context) {
  std::string& error = context.error;
  std::string check;
  const int code = runPatiently(db_, "PRAGMA integrity_check", &check);
  if (code != SQLITE_OK) {
    error = "cannot check " + path + ": " + describe(db_, code);
    return isCorruption(code) ? SetUp::damaged : SetUp::failed;
  }
  if (check == "ok") return SetUp::ok;
  error = "integrity check failed: " + check;
  return SetUp::damaged;
}

SettingsConnection::SetUp SettingsConnection::prepareStatements(const std::string& path, CallContext& context) {
  int code = runPatiently(db_,
                          "CREATE TABLE IF NOT EXISTS settings ("
                          "key TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL)");
  auto prepare = [&](const char* sql, sqlite3_stmt** statement) {
    if (code == SQLITE_OK) code = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
  };
  prepare("SELECT kind, value FROM settings WHERE key = ?1", &select_);
  prepare(
      "INSERT INTO settings (key, kind, value) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (key) DO UPDATE SET kind = excluded.kind, value = excluded.value",
      &upsert_);
  prepare("DELETE FROM settings WHERE key = ?1", &remove_);
  if (code == SQLITE_OK) return SetUp::ok;
  context.error = "cannot set up the settings table in " + path + ": " + describe(db_, code);
  return isCorruption(code) ? SetUp::damaged : SetUp::failed;
}

// The file SQLite has open must be the one at the path, or the caller would compare with the
// wrong one; a file replaced in the middle of this gives a failure, and the next call tries again.
SettingsConnection::SetUp SettingsConnection::confirmIdentity(const std::string& path, CallContext& context) {
  int moved = 0;
  auto id = fileIdOf(path);
  if (!id || sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0) {
    context.error = path + " was replaced while it was being opened";
    return SetUp::failed;
  }
  id_ = *id;
  return SetUp::ok;
}

// Reads a file that takes no writes: first as it is, with its log, which needs the -shm file to
// exist or to be creatable; failing that as an immutable file (the log, if any, is then not seen).
bool SettingsConnection::openReadOnly(const std::string& path, CallContext& context) {
  std::string& error = context.error;
  auto attempt = [&](const char* query, Access access) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    int code = sqlite3_open_v2(uriFor(path, query).c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                               nullptr);
    if (code == SQLITE_OK) {
      sqlite3_extended_result_codes(db_, 1);
      sqlite3_busy_timeout(db_, kBusyTimeoutMs);
      code = runPatiently(db_, "SELECT count(*) FROM sqlite_master");
    }
    if (code != SQLITE_OK) {
      error = "cannot read " + path + ": " + describe(db_, code);
      return code;
    }
    this->access = access;
    return SQLITE_OK;
  };
  struct stat before {};
  fileIdOf(path, &before);
  bool hadLog = pathExists(path + "-wal");
  int code = attempt("mode=ro", Access::readOnly);
  if (code != SQLITE_OK && isReadOnlyLocation(code)) code = attempt("immutable=1", Access::immutable);
  if (code != SQLITE_OK) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  // A file with no settings table yet holds no settings.
  if (sqlite3_prepare_v3(db_, "SELECT kind, value FROM settings WHERE key = ?1", -1, SQLITE_PREPARE_PERSISTENT,
                         &select_, nullptr) != SQLITE_OK)
    select_ = nullptr;
  int moved = 0;
  auto id = fileIdOf(path);
  if (!id || sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0) {
    error = path + " was replaced while it was being opened";
    closeHandles();
    return false;
  }
  id_ = *id;
  size_ = before.st_size;
  modified_ = before.st_mtim;
  hadLog_ = hadLog;
  return true;
}

bool SettingsConnection::moveAside(const std::string& path, const FileId& damaged, const std::string& reason,
                                   CallContext& context) {
  int lockFd = openLockFile(path);
  auto inUse = [&](const char* why) {
    if (lockFd >= 0) ::close(lockFd);
    context.messages.push_back("QVCore settings: the database " + path + " is unreadable (" + reason + ") and " +
                               why + ", so it stays in place for now");
    return false;
  };
  if (lockFd < 0) return inUse("no lock can be taken beside it");
  for (;;) {
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    return inUse(errno == EWOULDBLOCK ? "another connection still has it open" : "no lock can be taken beside it");
  }
  if (fileIdOf(path) != std::optional<FileId>(damaged)) {
    // Someone else moved or replaced it already: whatever is at the path now gets its own check.
    ::close(lockFd);
    return true;
  }

  std::string stamp = std::to_string(static_cast<long long>(std::floor(context.now)));
  std::string aside = path + ".corrupt-" + stamp;
  // An earlier damaged copy is never overwritten.
  for (int n = 2; (pathExists(aside) || pathExists(aside + "-wal") || pathExists(aside + "-shm")) && n <= 1000; ++n)
    aside = path + ".corrupt-" + stamp + "-" + std::to_string(n);

  // The log first: a fresh database must never find the damaged one's log beside it.
  std::vector<std::string> moved;
  bool ok = true;
  for (const char* suffix : {"-wal", "-shm", ""}) {
    std::string from = path + suffix;
    if (!pathExists(from)) continue;
    if (::rename(from.c_str(), (aside + suffix).c_str()) != 0) {
      ok = false;
      break;
    }
    moved.push_back(suffix);
  }
  if (!ok) {
    int failure = errno;
    for (const auto& suffix : moved) ::rename((aside + suffix).c_str(), (path + suffix).c_str());
    ::close(lockFd);
    context.messages.push_back("QVCore settings: the database " + path + " is unreadable (" + reason +
                               ") and could not be moved aside: " + std::strerror(failure));
    return false;
  }
  syncDirectoryOf(path);
  ::close(lockFd);
  context.messages.push_back("QVCore settings: the database " + path + " is unreadable (" + reason + "); kept it as " +
                             aside + " and started a new one");
  return true;
}

Outcome SettingsConnection::read(std::string_view key, std::optional<QVValue>& result, std::string& error) {
  result.reset();
  if (select_ == nullptr) return Outcome::ok;
  ResetOnExit reset(select_);
  int code = bindText(select_, 1, key);
  if (code == SQLITE_OK) code = sqlite3_step(select_);
  if (code == SQLITE_DONE) return Outcome::ok;
  if (code != SQLITE_ROW) {
    error = "cannot read " + path_ + ": " + describe(db_, code);
    return isCorruption(code) ? Outcome::corrupt : Outcome::failed;
  }
  const char* kind = reinterpret_cast<const char*>(sqlite3_column_text(select_, 0));
  const char* bytes = reinterpret_cast<const char*>(sqlite3_column_text(select_, 1));
  std::size_t length = static_cast<std::size_t>(sqlite3_column_bytes(select_, 1));
  std::string text = bytes != nullptr ? std::string(bytes, length) : std::string();
  if (kind != nullptr && std::strcmp(kind, kKindJson) == 0) {
    // Another tool may have written the row: it is read like any outside text.
    std::optional<QVValue> parsed = qv::parseJson(text);
    if (!parsed) {
      error = "the stored value of a key in " + path_ + " is not valid JSON";
      return Outcome::failed;
    }
    result = std::move(*parsed);
  } else {
    // 'text', and rows other tools wrote without a kind we know, are plain texts.
    result = QVValue(std::move(text));
  }
  return Outcome::ok;
}

Outcome SettingsConnection::write(std::string_view key, const std::optional<QVValue>& value, const std::string& kind,
                                  const std::string& text, std::string& error) {
  sqlite3_stmt* statement = value ? upsert_ : remove_;
  ResetOnExit reset(statement);
  int code = bindText(statement, 1, key);
  if (value) {
    if (code == SQLITE_OK) code = bindText(statement, 2, kind);
    if (code == SQLITE_OK) code = bindText(statement, 3, text);
  }
  if (code == SQLITE_OK) code = sqlite3_step(statement);
  if (code == SQLITE_DONE) return Outcome::ok;
  error = "cannot write to " + path_ + ": " + describe(db_, code);
  return isCorruption(code) ? Outcome::corrupt : Outcome::failed;
}

}  // namespace qv::detail

namespace {

using qv::detail::Access;
using qv::detail::SettingsConnection;

void systemLog(const std::string& line) {
  try {
    if (auto log = QVPlatform::systemLog()) log->write(line);
  } catch (...) {
  }
}

void flush(CallContext& context) {
  for (const auto& line : context.messages) systemLog(line);
  context.messages.clear();
}

// Runs `operation` on the connection for `store`'s file, again on a fresh one when the file turned
// out replaced, moved away or damaged. A write counts only when, after it, its file is still the
// one at the path.
template <typename Operation>
bool runOnFile(QVSQLiteSettingsStore& store, bool forWriting, CallContext& context, Operation operation) {
  bool metDamage = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto connection = SettingsConnection::acquire(store, forWriting, context);
    if (!connection) return false;
    std::lock_guard lock(connection->mutex);
    if (connection->retired) continue;
    if (!connection->stillAt(store.path())) {
      connection->retire();
      continue;
    }
    if (forWriting && connection->access != Access::readWrite) {
      context.error = store.path() + " takes no writes (read-only folder or disk)";
      return false;
    }
    Outcome outcome = operation(*connection);
    if (outcome == Outcome::corrupt) {
      connection->retire();
      // Once moved aside or found in use elsewhere, damage met again is this call's failure.
      if (std::exchange(metDamage, true)) return false;
      context.damage = context.error;
      continue;
    }
    if (outcome == Outcome::failed) return false;
    if (forWriting && !connection->stillAt(store.path())) {
      connection->retire();
      continue;
    }
    return true;
  }
  if (context.error.empty()) context.error = store.path() + " keeps being replaced";
  return false;
}

}  // namespace

QVSQLiteSettingsStore::QVSQLiteSettingsStore(std::string path) : path_(std::move(path)) {}

QVSQLiteSettingsStore::~QVSQLiteSettingsStore() { SettingsConnection::release(*this); }

std::string QVSQLiteSettingsStore::pathInLibrary(const std::string& library) {
  if (library.empty()) return std::string();
  std::string base = library;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  return base + "/Preferences/QVUserDefaults.sqlite";
}

std::optional<QVValue> QVSQLiteSettingsStore::value(std::string_view key) {
  CallContext context;
  std::optional<QVValue> result;
  bool ok = false;
  try {
    ok = runOnFile(*this, false, context, [&](SettingsConnection& connection) {
      return connection.read(key, result, context.error);
    });
  } catch (const std::exception& e) {
    context.error = e.what();
  }
  flush(context);
  if (ok) {
    readFailureReported_ = false;
    return result;
  }
  // Reads are frequent: one line per run of failures is enough to tell the administrator.
  if (!readFailureReported_.exchange(true)) systemLog("QVCore settings: cannot read settings: " + context.error);
  return std::nullopt;
}

bool QVSQLiteSettingsStore::setValue(std::string_view key, const std::optional<QVValue>& value) {
  std::string kind;
  std::string text;
  if (value) {
    if (value->is_string()) {
      kind = kKindText;
      text = value->get_ref<const std::string&>();
    } else {
      kind = kKindJson;
      if (!qv::detail::acceptSettingsValue(key, *value, &text)) return false;
    }
  }
  CallContext context;
  bool ok = false;
  try {
    ok = runOnFile(*this, true, context, [&](SettingsConnection& connection) {
      return connection.write(key, value, kind, text, context.error);
    });
  } catch (const std::exception& e) {
    context.error = e.what();
  }
  flush(context);
  if (ok) {
    readFailureReported_ = false;
    return true;
  }
  systemLog("QVCore settings: not stored under key \"" + std::string(key) + "\": " + context.error);
  return false;
}
