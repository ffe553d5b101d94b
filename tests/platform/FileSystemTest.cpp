/*
 * Runs QVLinuxFileSystem against a real temporary directory and judges it by what the kernel then
 * shows: directory listings, modes, links and locks. Where one process cannot show the behaviour,
 * as with a writer stopped mid-write, a read that might block or a lock held elsewhere, a forked
 * child plays the second party and reports over its channel. Atomic writes are checked both for
 * the content that ends up under the name and for the temporary files left beside it.
 */
#include <qvcore/platform/linux/QVLinuxFileSystem.h>

#include "support/ForkedChild.h"
#include "support/TempLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Members initialise in declaration order, and the directory path is taken from the temporary
// library, so that library has to stay declared first.
class LinuxFileSystemTest : public ::testing::Test {
 protected:
  // A directory that cannot be opened gives an empty list, the same as an empty one. The order is
  // whatever readdir returns, so callers compare lists of at most one name.
  std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
      while (dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
      ::closedir(dir);
    }
    return names;
  }

  // Picks out temporary files by ".tmp-" anywhere in the name; a change to how the atomic write
  // names them has to be followed here, or the tests that count them fail.
  std::vector<std::string> temporariesIn(const std::string& directory) {
    std::vector<std::string> names = namesIn(directory);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return name.find(".tmp-") == std::string::npos; }),
                names.end());
    return names;
  }

  qvtest::TempLibrary temp;
  QVLinuxFileSystem files;
  std::string dir = temp.library();
};

// A second process caught in the middle of an atomic write of `path`: its file-size limit stops
// the write part way, and its handler for the signal that brings stops the process there, with
// the temporary file open and half written. Continued, the write fails and cleans up after itself.
std::unique_ptr<qvtest::ForkedChild> writerStoppedMidWrite(const std::string& path) {
  return std::make_unique<qvtest::ForkedChild>([path](qvtest::ForkedChild& channel) {
    struct sigaction stop {};
    // The default action of SIGXFSZ would end the process. With this handler it stops instead, and
    // after SIGCONT the handler returns and the interrupted write reports an error.
    stop.sa_handler = [](int) { ::raise(SIGSTOP); };
    ::sigaction(SIGXFSZ, &stop, nullptr);
    // 64 KiB against the 1 MiB written below: the file can take 65536 of 1048576 bytes, so the
    // limit is always met before the content is complete.
    rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    QVLinuxFileSystem files;
    bool written = files.writeFileAtomically(path, std::string(1024 * 1024, 'w'));
    channel.send(written ? "written" : "failed");
    return 0;
  });
}

TEST_F(LinuxFileSystemTest, NextAtomicWriteRemovesTheTemporaryFileOfAWriterKilledMidWrite) {
  std::string path = dir + "/offlineHits";
  ASSERT_TRUE(files.writeFileAtomically(path, "old content"));
  auto writer = writerStoppedMidWrite(path);
  ASSERT_TRUE(writer->waitUntilStopped());
  // Proves the stop came while the temporary file existed; a stop anywhere else would make the
  // rest of the test meaningless.
  ASSERT_EQ(temporariesIn(dir).size(), 1u) << "the writer did not stop inside its write";
  writer->signal(SIGKILL);
  // A child ended by a signal is reported as the negated signal number, which tells it apart from
  // an ordinary exit status.
  ASSERT_EQ(writer->wait(), -SIGKILL);
  ASSERT_EQ(temporariesIn(dir).size(), 1u) << "a killed writer leaves its temporary file";

  ASSERT_TRUE(files.writeFileAtomically(path, "new content"));
  EXPECT_EQ(files.readFile(path), "new content");
  // The whole listing is compared, so both the dead writer's leftover and this write's own
  // temporary file must be gone.
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"offlineHits"});
}

TEST_F(LinuxFileSystemTest, AtomicWriteLeavesTheTemporaryFileOfALiveWriterAlone) {
  std::string path = dir + "/offlineHits";
  auto writer = writerStoppedMidWrite(path);
  ASSERT_TRUE(writer->waitUntilStopped());
  auto theirs = temporariesIn(dir);
  ASSERT_EQ(theirs.size(), 1u) << "the writer did not stop inside its write";

  ASSERT_TRUE(files.writeFileAtomically(path, "mine"));
  // Comparing names, not just the count, shows that the surviving file is the other writer's and
  // that this write left none of its own.
  EXPECT_EQ(temporariesIn(dir), theirs);

  // Once it goes on, the other write fails on its size limit and removes its own temporary file.
  writer->signal(SIGCONT);
  EXPECT_EQ(writer->receive(), "failed");
  EXPECT_EQ(writer->wait(), 0);
  // The failed writer never reached the point of replacing the file, so the content written in the
  // meantime stands.
  EXPECT_EQ(files.readFile(path), "mine");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"offlineHits"});
}

TEST_F(LinuxFileSystemTest, ConcurrentAtomicWritesOfOneFileAllSucceedAndLeaveOneWholeContent) {
  std::string path = dir + "/offlineHits";
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  std::atomic<int> failures{0};
  // Each writer repeats a letter of its own, 'a' to 'd' for the threads and 'e' for the child, and
  // the length grows from 1000 to 1024 with n. A mix of two writers would therefore show two
  // letters.
  auto contentOf = [](int writer, int n) { return std::string(1000 + n, static_cast<char>('a' + writer)); };
  // Threads of this process and a second process at once, each cleaning up before its writes.
  qvtest::ForkedChild other([&](qvtest::ForkedChild&) {
    QVLinuxFileSystem own;
    int failed = 0;
    // The number of failed writes becomes the exit status; at most 25, it fits the eight bits a
    // status has.
    for (int n = 0; n < kWrites; ++n) failed += own.writeFileAtomically(path, contentOf(kThreads, n)) ? 0 : 1;
    return failed;
  });
  // The threads start after the child exists: a fork copies only the calling thread, and a lock
  // held by another at that moment would stay locked in the child.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kWrites; ++n)
        if (!files.writeFileAtomically(path, contentOf(t, n))) ++failures;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(failures.load(), 0);
  auto content = files.readFile(path);
  ASSERT_TRUE(content.has_value());
  ASSERT_GE(content->size(), 1000u);
  // Which writer came last is open, so the check is only that every character equals the first.
  // The size check before it also keeps front() off an empty string.
  EXPECT_EQ(*content, std::string(content->size(), content->front()));
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"offlineHits"});
}

TEST_F(LinuxFileSystemTest, AtomicWriteReplacesTheContentWithMode0600AndLeavesNoTemporaryFile) {
  std::string path = dir + "/offlineHits";
  ASSERT_TRUE(files.writeFileAtomically(path, "old content"));
  // The explicit length, 3 + 1 + 7 + 1 = 12, carries the text past the embedded zero; without it
  // the string would end at "new".
  std::string binary("new\0content\xff", 12);
  ASSERT_TRUE(files.writeFileAtomically(path, binary));
  EXPECT_EQ(files.readFile(path), binary);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"offlineHits"});
}

TEST_F(LinuxFileSystemTest, AtomicWriteIntoAMissingDirectoryFailsAndCreatesNothing) {
  EXPECT_FALSE(files.writeFileAtomically(dir + "/missing/file", "x"));
  EXPECT_FALSE(files.exists(dir + "/missing"));
  EXPECT_TRUE(namesIn(dir).empty());
}

TEST_F(LinuxFileSystemTest, AtomicWriteOverADirectoryFailsAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(files.createDirectory(dir + "/taken", 0700));
  // A file cannot be renamed over a directory, so the failure can come as late as the final step,
  // when a temporary file already exists and has to be removed.
  EXPECT_FALSE(files.writeFileAtomically(dir + "/taken", "x"));
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"taken"});
}

TEST_F(LinuxFileSystemTest, ReadGivesTheWholeFileOrNothing) {
  std::string large(300000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating, zero included;
  // i = 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(files.writeFileAtomically(dir + "/large", large));
  ASSERT_TRUE(files.writeFileAtomically(dir + "/empty", ""));
  EXPECT_EQ(files.readFile(dir + "/large"), large);
  // An empty file is a successful read of an empty string, distinct from the nullopt of a missing
  // file or a directory.
  EXPECT_EQ(files.readFile(dir + "/empty"), std::string());
  EXPECT_EQ(files.readFile(dir + "/missing"), std::nullopt);
  EXPECT_EQ(files.readFile(dir), std::nullopt);
}

TEST_F(LinuxFileSystemTest, ExistsSeesFilesDirectoriesAndDanglingLinks) {
  ASSERT_TRUE(files.writeFileAtomically(dir + "/file", "x"));
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);
  EXPECT_TRUE(files.exists(dir + "/file"));
  EXPECT_TRUE(files.exists(dir));
  // The link itself counts as existing although its target does not, so a check that followed
  // links would fail here.
  EXPECT_TRUE(files.exists(dir + "/dangling"));
  EXPECT_FALSE(files.exists(dir + "/nowhere"));
}

TEST_F(LinuxFileSystemTest, CreateDirectoryMakesOneLevelOnly) {
  EXPECT_TRUE(files.createDirectory(dir + "/QVPrivateDocuments", 0700));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/QVPrivateDocuments").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A directory that is already there counts as failure, so true means this call made it.
  EXPECT_FALSE(files.createDirectory(dir + "/QVPrivateDocuments", 0700));
  EXPECT_FALSE(files.createDirectory(dir + "/a/b", 0700));
}

TEST_F(LinuxFileSystemTest, RemoveFileRemovesOnce) {
  ASSERT_TRUE(files.writeFileAtomically(dir + "/file", "x"));
  EXPECT_TRUE(files.removeFile(dir + "/file"));
  EXPECT_FALSE(files.exists(dir + "/file"));
  EXPECT_FALSE(files.removeFile(dir + "/file"));
}

// What is not a regular file is refused at once, by the plain read and the checked one alike:
// never waited on (a FIFO without a writer), never followed (a link, even to a regular file),
// never read without end (/dev/zero). A child process runs the reads, so that one that waits
// shows as a missing answer instead of a hung test.
TEST_F(LinuxFileSystemTest, ReadsRefuseWhatIsNotARegularFileWithoutWaiting) {
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(files.writeFileAtomically(dir + "/regular", "content"));
  ASSERT_EQ(::symlink((dir + "/regular").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  const std::vector<std::pair<std::string, QVFileRead::Outcome>> cases = {
      {dir + "/fifo", QVFileRead::Outcome::notARegularFile},
      {dir + "/link", QVFileRead::Outcome::notARegularFile},
      {dir + "/zero", QVFileRead::Outcome::notARegularFile},
      {"/dev/zero", QVFileRead::Outcome::notARegularFile},
      {dir, QVFileRead::Outcome::notARegularFile},
      {dir + "/missing", QVFileRead::Outcome::missing},
      {dir + "/regular", QVFileRead::Outcome::read},
  };
  for (const auto& [path, outcome] : cases) {
    // The init capture gives the lambda its own copy of the path; C++17 does not let a structured
    // binding be captured directly.
    qvtest::ForkedChild child([path = path](qvtest::ForkedChild& channel) {
      QVLinuxFileSystem reader;
      std::optional<std::string> plain = reader.readFile(path);
      QVFileRead checked = reader.readFileChecked(path, QVFileReadLimits{});
      // Both reads are folded into one answer, so a single string comparison covers the plain
      // result and the outcome's number.
      channel.send(std::string(plain ? "content" : "none") + " " + std::to_string(static_cast<int>(checked.outcome)));
      return 0;
    });
    const std::string expected =
        std::string(outcome == QVFileRead::Outcome::read ? "content" : "none") + " " + std::to_string(static_cast<int>(outcome));
    EXPECT_EQ(child.receive(20000), expected) << path;
  }
}

TEST_F(LinuxFileSystemTest, ACheckedReadRefusesAFileOverItsLimitWithoutReadingIt) {
  const std::string sparse = dir + "/sparse";
  int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Extending by ftruncate gives a size of 1 GiB without writing data, so the test needs hardly
  // any disk space.
  ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
  ::close(fd);
  QVFileRead read = files.readFileChecked(sparse, QVFileReadLimits{1 << 20, false});
  EXPECT_EQ(read.outcome, QVFileRead::Outcome::tooLarge);
  // The real size is reported even though the content stays empty.
  EXPECT_EQ(read.size, 1ull << 30);
  EXPECT_TRUE(read.content.empty());
  ASSERT_TRUE(files.writeFileAtomically(dir + "/exact", std::string(100, 'x')));
  // The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99.
  EXPECT_EQ(files.readFileChecked(dir + "/exact", QVFileReadLimits{100, false}).outcome, QVFileRead::Outcome::read);
  EXPECT_EQ(files.readFileChecked(dir + "/exact", QVFileReadLimits{99, false}).outcome, QVFileRead::Outcome::tooLarge);
}

TEST_F(LinuxFileSystemTest, APrivateReadRefusesFilesAndFoldersOthersMayChange) {
  const std::string folder = dir + "/private";
  ASSERT_TRUE(files.createDirectory(folder, 0700));
  const std::string path = folder + "/file";
  ASSERT_TRUE(files.writeFileAtomically(path, "x"));
  // The largest possible size limit leaves privacy as the only ground for refusal.
  const QVFileReadLimits mustBePrivate{UINT64_MAX, true};
  EXPECT_EQ(files.readFileChecked(path, mustBePrivate).outcome, QVFileRead::Outcome::read);
  // 0620 adds write permission for the group alone; the default limits below still accept the same
  // file.
  ASSERT_EQ(::chmod(path.c_str(), 0620), 0);
  EXPECT_EQ(files.readFileChecked(path, mustBePrivate).outcome, QVFileRead::Outcome::notPrivate);
  EXPECT_EQ(files.readFileChecked(path, QVFileReadLimits{}).outcome, QVFileRead::Outcome::read);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The file is private again, but 0703 lets others write in its folder, where they could replace
  // it by another.
  ASSERT_EQ(::chmod(folder.c_str(), 0703), 0);
  EXPECT_EQ(files.readFileChecked(path, mustBePrivate).outcome, QVFileRead::Outcome::notPrivate);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  // Giving a file to another user takes root's privilege, so this part is skipped otherwise. The
  // mode stays 0600, which leaves the owner as the reason for refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(files.readFileChecked(path, mustBePrivate).outcome, QVFileRead::Outcome::notPrivate);
  }
}

TEST_F(LinuxFileSystemTest, AnExistingDirectoryIsRestrictedOnlyWhenItIsThisUsersAndNotALink) {
  const std::string folder = dir + "/wide";
  ASSERT_TRUE(files.createDirectory(folder, 0777));
  EXPECT_TRUE(files.restrictDirectory(folder, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Unlike the mode at creation, chmod ignores the umask, so the folder has exactly the 0777
  // compared at the end.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(folder.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_FALSE(files.restrictDirectory(dir + "/link", 0700));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u) << "a link is not followed";
}

// The lock is one process's at a time, and the kernel drops it when its holder dies.
TEST_F(LinuxFileSystemTest, AFileLockIsHeldByOneProcessAndReleasedWhenItIsKilled) {
  const std::string lock = dir + "/.lock";
  qvtest::ForkedChild holder([&](qvtest::ForkedChild& channel) {
    QVLinuxFileSystem own;
    bool elsewhere = false;
    auto held = own.tryLockFile(lock, &elsewhere);
    channel.send(held ? "locked" : "not locked");
    // Keeps the child, and with it the lock handle in scope, alive until the kill; no destructor
    // runs then, so the release is not the handle's doing.
    channel.receive(60000);
    return 0;
  });
  ASSERT_EQ(holder.receive(), "locked");
  bool elsewhere = false;
  EXPECT_EQ(files.tryLockFile(lock, &elsewhere), nullptr);
  EXPECT_TRUE(elsewhere);
  holder.signal(SIGKILL);
  // Waiting for the child's end comes before the retry, since the signal alone does not mean the
  // lock is already free.
  ASSERT_EQ(holder.wait(), -SIGKILL);
  auto taken = files.tryLockFile(lock, &elsewhere);
  EXPECT_NE(taken, nullptr);
  // The flag was still true from the refused attempt, so this also shows that a successful call
  // resets it.
  EXPECT_FALSE(elsewhere);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
