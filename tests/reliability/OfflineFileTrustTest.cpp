// The offline hits file as something outside the process: a FIFO in its place at start-up, a
// file or folder of another user, and a second process of the same app on the same Library.
// Each case runs the network manager in real child processes, so that a start-up that never
// returns, or two owners of one file, show as what they are.
#include "DeliveryRig.h"

#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVCoreInitialisation.h>
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVLinuxFileSystem.h>

#include "support/ForkedChild.h"
#include "support/StdoutCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

std::string offlinePath(const qvrel::DeliveryRig& rig) {
  return rig.library.library() + "/QVPrivateDocuments/" + std::string(kQVFileOfflineHits);
}

std::string archiveOfTags(const std::vector<std::string>& tags) {
  std::vector<QVValue> records;
  for (const auto& tag : tags) records.push_back(qvrel::hit("https://collector.example/hit", tag));
  return QVKeyedArchiver::archivedDataWithArray_forKey(records, kQVFileOfflineHits).data.value_or(std::string());
}

// The tags of the records of an offline hits file, in order (empty when there is none).
std::vector<std::string> tagsInFile(const std::string& path) {
  std::vector<std::string> tags;
  std::optional<std::string> bytes = QVLinuxFileSystem().readFile(path);
  if (!bytes) return tags;
  auto restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(*bytes, kQVFileOfflineHits);
  if (!restored.array) return tags;
  for (const QVValue& record : *restored.array) tags.push_back(record.value("tag", std::string("?")));
  return tags;
}

std::string tagsOfQueue(QVNetworkManager* manager) {
  std::string tags;
  for (const auto& operation : manager->operationQueue()->operations()) {
    auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
    if (!http || operation->isCancelled() || !http->userInfo()) continue;
    tags += (tags.empty() ? "" : " ") + http->userInfo()->value("tag", std::string("?"));
  }
  return tags;
}

void writeInPrivateDirectory(const std::string& path, const std::string& bytes) {
  QVLogger::sharedInstance()->getPrivatePathToFile(kQVFileOfflineHits);
  ASSERT_TRUE(QVLinuxFileSystem().writeFileAtomically(path, bytes));
}

TEST(OfflineFileTrust, StartUpWithAFifoInPlaceOfTheOfflineHitsFileReturns) {
  qvrel::DeliveryRig rig(QVNotReachable);
  const std::string path = offlinePath(rig);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  qvtest::ForkedChild child([&](qvtest::ForkedChild& channel) {
    qvtest::StdoutCapture out;
    QVCoreInitialisation start;
    std::string lines;
    for (const auto& line : out.takeLines())
      if (line.find("ffline") != std::string::npos) lines += line + "|";
    channel.send("returned " + lines);
    channel.send("queued " + std::to_string(QVNetworkManager::sharedInstance()->operationQueue()->operationCount()));
    return 0;
  });
  // A start-up that waits on the FIFO sends nothing; the child is killed when the test ends.
  const std::optional<std::string> returned = child.receive(30000);
  ASSERT_TRUE(returned) << "QVCoreInitialisation did not return with a FIFO in place of the offline hits file";
  EXPECT_EQ(*returned, "returned Offline hits file refused: " + path + " is not a regular file|");
  EXPECT_EQ(child.receive(), "queued 0");
  EXPECT_EQ(child.wait(), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left where it was";
}

// A file that another user put in the private directory, or a private directory that another
// user owns, is not read: its hits would go wherever that user chose. Nothing is deleted.
TEST(OfflineFileTrust, AFileOrFolderOfAnotherUserIsNeitherRestoredNorDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  qvrel::DeliveryRig rig(QVNotReachable);
  const std::string path = offlinePath(rig);
  const std::string directory = std::filesystem::path(path).parent_path().string();
  const std::string forged = archiveOfTags({"forged-0", "forged-1"});
  struct Case {
    const char* name;
    uid_t fileOwner;
    uid_t directoryOwner;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"file of another user", kOtherUser, 0,
       "Offline hits file refused: " + path + " belongs to another user or others may change it"},
      {"private directory of another user", 0, kOtherUser,
       "Offline hits file refused: " + path + " belongs to another user or others may change it"},
  };
  for (const auto& c : cases) {
    writeInPrivateDirectory(path, forged);
    ASSERT_EQ(::chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(::chown(directory.c_str(), c.directoryOwner, c.directoryOwner), 0);
    qvtest::ForkedChild child([&](qvtest::ForkedChild& channel) {
      qvtest::StdoutCapture out;
      QVNetworkManager* manager = QVNetworkManager::sharedInstance();
      std::string lines;
      for (const auto& line : out.takeLines())
        if (line.find("ffline") != std::string::npos) lines += line + "|";
      channel.send(lines);
      channel.send("queued " + std::to_string(manager->operationQueue()->operationCount()));
      return 0;
    });
    EXPECT_EQ(child.receive(), c.line + "|") << c.name;
    EXPECT_EQ(child.receive(), "queued 0") << c.name;
    EXPECT_EQ(child.wait(), 0) << c.name;
    EXPECT_EQ(QVLinuxFileSystem().readFile(path), forged) << c.name << ": the file is left as it was";
    ASSERT_EQ(::chown(directory.c_str(), 0, 0), 0);
    ::unlink(path.c_str());
  }
}

// Two processes of one app on one Library: the first owns the offline hits file; the second
// leaves it alone (one level-2 line) and keeps its own waiting hits in memory, and takes the
// file over, with the first one's hits in it, once the first has ended.
TEST(OfflineFileTrust, ASecondProcessOnTheLibraryLeavesTheFirstOnesHitsAloneAndTakesThemOverWhenItEnds) {
  qvrel::DeliveryRig rig(QVNotReachable);
  const std::string path = offlinePath(rig);
  auto background = [] { qvrel::post(kQVNotification_OnBackground); };

  qvtest::ForkedChild first([&](qvtest::ForkedChild& channel) {
    QVNetworkManager* manager = QVNetworkManager::sharedInstance();
    for (int i = 0; i < 3; ++i) qvrel::post(kQVNotification_HTTPRequest, qvrel::hit("https://collector.example/hit", "a" + std::to_string(i)));
    background();
    channel.send("saved " + tagsOfQueue(manager));
    channel.receive(120000);  // lives until it is killed
    return 0;
  });
  ASSERT_EQ(first.receive(), "saved a0 a1 a2");
  ASSERT_EQ(tagsInFile(path), (std::vector<std::string>{"a0", "a1", "a2"}));

  qvtest::ForkedChild second([&](qvtest::ForkedChild& channel) {
    std::string lines;
    QVNetworkManager* manager = nullptr;
    {
      qvtest::StdoutCapture out;
      manager = QVNetworkManager::sharedInstance();
      for (const auto& line : out.takeLines())
        if (line.find("ffline") != std::string::npos) lines += line + "|";
    }
    channel.send(lines);
    channel.send("restored " + tagsOfQueue(manager));
    for (int i = 0; i < 2; ++i) qvrel::post(kQVNotification_HTTPRequest, qvrel::hit("https://collector.example/hit", "b" + std::to_string(i)));
    background();
    channel.send("background");
    if (channel.receive(60000) != std::optional<std::string>("the first has ended")) return 3;
    background();
    channel.send("saved " + tagsOfQueue(manager));
    channel.receive(120000);
    return 0;
  });
  EXPECT_EQ(second.receive(), "Offline hits file " + path +
                                  " belongs to another process: this process leaves it alone and keeps its own "
                                  "waiting hits in memory only|");
  EXPECT_EQ(second.receive(), "restored ") << "the second process queues none of the first one's hits";
  ASSERT_EQ(second.receive(), "background");
  EXPECT_EQ(tagsInFile(path), (std::vector<std::string>{"a0", "a1", "a2"}))
      << "the second process's background event leaves the first one's file as it was";

  first.signal(SIGKILL);
  ASSERT_EQ(first.wait(), -SIGKILL);
  ASSERT_TRUE(second.send("the first has ended"));
  EXPECT_EQ(second.receive(), "saved b0 b1 a0 a1 a2") << "the first one's hits are taken over, once";
  EXPECT_EQ(tagsInFile(path), (std::vector<std::string>{"b0", "b1", "a0", "a1", "a2"}));
  second.signal(SIGKILL);
  second.wait();
}

}  // namespace
