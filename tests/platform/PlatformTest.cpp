/*
 * Checks the process-wide service registry QVPlatform, with its defaults and replacements, and
 * then QVSyslog, which hands messages to a local socket or falls back to standard error. The
 * settings tests switch the library directory and look for the SQLite file on disk to learn where
 * the default store writes. Services set on QVPlatform outlive the test that sets them, so a test
 * that replaces one also puts the default or the previous one back. The tests of where a message
 * goes use sockets in a temporary directory and capture standard error, which keeps them apart
 * from the log daemon of the machine.
 */
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVSyslog.h>
#include <qvcore/testing/QVMemorySettingsStore.h>

#include "support/StdoutCapture.h"
#include "support/RecordingSystemLog.h"
#include "support/TempLibrary.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Has to match the place where the default store keeps its file below the library directory.
std::string settingsFile(const qvtest::TempLibrary& temp) {
  return temp.library() + "/Preferences/QVUserDefaults.sqlite";
}

TEST(PlatformTest, DefaultSettingsFollowTheLibraryDirectory) {
  qvtest::TempLibrary first;
  ASSERT_TRUE(QVPlatform::settings()->setValue("k", QVValue("first")));
  EXPECT_TRUE(fileExists(settingsFile(first)));

  qvtest::TempLibrary second;
  // The same key is absent here, so the default store must have moved to the new directory instead
  // of keeping the file it had open.
  EXPECT_EQ(QVPlatform::settings()->value("k"), std::nullopt);
  ASSERT_TRUE(QVPlatform::settings()->setValue("k", QVValue("second")));
  EXPECT_TRUE(fileExists(settingsFile(second)));

  // Going back finds "first", which shows that writing "second" did not touch the earlier file.
  QVPlatform::setLibraryDirectory(first.library(), first.bundle());
  EXPECT_EQ(QVPlatform::settings()->value("k"), QVValue("first"));
}

TEST(PlatformTest, ReplacedSettingsStayAcrossDirectoryChangesUntilResetToTheDefault) {
  qvtest::TempLibrary temp;
  auto memory = std::make_shared<QVMemorySettingsStore>();
  QVPlatform::setSettings(memory);
  // A directory change makes a default store follow, but a store set explicitly has to survive it.
  QVPlatform::setLibraryDirectory(temp.root(), temp.bundle());
  EXPECT_EQ(QVPlatform::settings(), memory);

  // Null means a return to the default store, which follows the library directory again.
  QVPlatform::setSettings(nullptr);
  QVPlatform::setLibraryDirectory(temp.library(), temp.bundle());
  ASSERT_NE(QVPlatform::settings(), memory);
  ASSERT_TRUE(QVPlatform::settings()->setValue("k", QVValue("v")));
  EXPECT_TRUE(fileExists(settingsFile(temp)));
}

TEST(PlatformTest, FixedDirectoriesDropTrailingSeparators) {
  QVFixedDirectories directories("/srv/app/Library//", "/srv/app/");
  EXPECT_EQ(directories.libraryDirectory(), "/srv/app/Library");
  EXPECT_EQ(directories.mainBundleDirectory(), "/srv/app");
  // The root keeps its slash, since dropping it would leave an empty path.
  EXPECT_EQ(QVFixedDirectories("/", "").libraryDirectory(), "/");
}

TEST(PlatformTest, DefaultDirectoriesArePerUserAndBesideTheExecutable) {
  // Only computes the paths: nothing is created in the real home directory.
  auto directories = QVMakeDefaultDirectories();
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  char executable[PATH_MAX] = {};
  // readlink does not terminate its result. The zeroed buffer and the size reduced by one
  // guarantee a NUL at the end.
  ASSERT_GT(::readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
  std::string exe = executable;
  std::string home = entry->pw_dir;
  // With a home of "/", appending "/.local" would otherwise begin the path with two slashes.
  if (home == "/") home.clear();
  // For an executable /opt/app/run, the library path ends in /.local/share/run/Library and the
  // bundle directory is /opt/app.
  EXPECT_EQ(directories->libraryDirectory(),
            home + "/.local/share/" + exe.substr(exe.find_last_of('/') + 1) + "/Library");
  EXPECT_EQ(directories->mainBundleDirectory(), exe.substr(0, exe.find_last_of('/')));
}

TEST(PlatformTest, EveryServiceHasADefault) {
  EXPECT_TRUE(QVPlatform::directories());
  EXPECT_TRUE(QVPlatform::systemLog());
  EXPECT_TRUE(QVPlatform::fileSystem());
  EXPECT_TRUE(QVPlatform::clock());
  EXPECT_TRUE(QVPlatform::identifiers());
  EXPECT_TRUE(QVPlatform::webViewFactory());
}

// The core's notification center reports an observer's exception through the reporter that
// this layer installs: the system log.
TEST(PlatformTest, AnObserversExceptionReachesTheSystemLog) {
  auto systemLog = std::make_shared<qvtest::RecordingSystemLog>();
  auto previous = QVPlatform::systemLog();
  QVPlatform::setSystemLog(systemLog);
  auto center = QVNotificationCenter::create();
  QVObservation thrower([](const QVNotification&) { throw std::runtime_error("disk full"); });
  center->addObserver(thrower, "QVNotification: Hit Sent");
  // post has to return normally although the observer throws; an escaping exception would fail the
  // test here.
  center->post(QVNotification{"QVNotification: Hit Sent"});
  QVPlatform::setSystemLog(previous);
  // Comparing the whole list also proves that the exception is reported exactly once.
  EXPECT_EQ(systemLog->messages(),
            std::vector<std::string>{
                "QVCore notification center: an observer of \"QVNotification: Hit Sent\" ended with an exception: disk full"});
}

TEST(SyslogTest, PercentSignsInAMessageAreWrittenNotInterpreted) {
  // Were the message used as the format, %n would write through a garbage pointer.
  QVSyslog log;
  log.write("QVCore test message: %s%s%s%n%n%n 100%");
  // The explicit length, 8 + 1 + 3 = 12, carries the NUL into the view; converting the bare
  // literal would stop at "embedded".
  log.write(std::string_view("embedded\0nul", 12));
  SUCCEED();
}

// A socket bound at `path`, standing for a system log daemon.
class FakeDaemon {
 public:
  FakeDaemon(const std::string& path, int type) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // A datagram socket can receive as soon as it is bound, but a stream socket refuses
    // connections until it listens. The backlog lets a client connect although nothing here calls
    // accept.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
             (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
  }
  // Closing does not remove the socket file, and the test of a stale socket relies on that.
  ~FakeDaemon() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(SyslogTest, WithoutADaemonTheMessageGoesToStandardErrorWhole) {
  qvtest::TempLibrary library;
  QVSyslog log(library.root() + "/no-daemon-here");
  qvtest::StdoutCapture err(STDERR_FILENO);
  log.write("QVSQLiteSettingsStore: value not stored under key \"k\": 100% %s");
  // The view holds 3 + 1 + 4 = 8 bytes with a NUL in the middle. The line expected below ends at
  // the NUL, as "cut".
  log.write(std::string_view("cut\0here", 8));
  const std::string prefix = "QVCore[" + std::to_string(::getpid()) + "]: ";
  EXPECT_EQ(err.takeLines(), (std::vector<std::string>{
                                 prefix + "QVSQLiteSettingsStore: value not stored under key \"k\": 100% %s",
                                 prefix + "cut"}));
}

TEST(SyslogTest, AStaleSocketFileCountsAsNoDaemon) {
  qvtest::TempLibrary library;
  const std::string path = library.root() + "/log";
  { FakeDaemon gone(path, SOCK_DGRAM); ASSERT_TRUE(gone.bound()); }  // the file stays, nobody listens
  // The path still exists, so checking for the file would not be enough: only an attempt to
  // connect shows that nobody listens.
  EXPECT_FALSE(QVSyslog::reachable(path));
}

TEST(SyslogTest, ADaemonOnADatagramOrStreamSocketGetsTheMessageNotStandardError) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    // A fresh directory for each type, because the socket file of the first daemon stays behind
    // and binding to the same path again would fail.
    qvtest::TempLibrary library;
    const std::string path = library.root() + "/log";
    FakeDaemon daemon(path, type);
    ASSERT_TRUE(daemon.bound());
    EXPECT_TRUE(QVSyslog::reachable(path)) << type;
    QVSyslog log(path);
    qvtest::StdoutCapture err(STDERR_FILENO);
    log.write("to the daemon");
    // The daemon side is never read; an empty standard error is the evidence that the message did
    // not take the fallback.
    EXPECT_TRUE(err.takeLines().empty()) << type;
  }
}

}  // namespace
