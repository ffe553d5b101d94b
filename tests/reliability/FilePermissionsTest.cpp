// The files that hold the user's data are the user's alone, whatever the process's umask: the
// private storage directory 0700, the offline hits file 0600, the settings folder 0700 and the
// settings database with its log, shared-memory and lock files 0600. Each test sets the umask
// of its own process (CTest runs every test as a process of its own).
#include <qvcore/core/QVConstants.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVSQLiteSettingsStore.h>
#include <qvcore/util/QVUserDefaults.h>

#include "support/TempLibrary.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

class FilePermissions : public ::testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override { previous_ = ::umask(GetParam()); }
  void TearDown() override { ::umask(previous_); }

 private:
  mode_t previous_ = 022;
};

TEST_P(FilePermissions, PrivateDirectoryAndOfflineFileAreTheUsersAlone) {
  qvtest::TempLibrary library;
  const std::string path = QVLogger::sharedInstance()->init()->getPrivatePathToFile(kQVFileOfflineHits);
  const std::string directory = QVLogger::privateQVDirectory();
  EXPECT_EQ(modeOf(directory), 0700u);
  ASSERT_TRUE(QVPlatform::fileSystem()->writeFileAtomically(path, "first"));
  EXPECT_EQ(modeOf(path), 0600u);
  // Replacing it keeps it private.
  ASSERT_TRUE(QVPlatform::fileSystem()->writeFileAtomically(path, "second"));
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_P(FilePermissions, SettingsFolderAndDatabaseFilesAreTheUsersAlone) {
  qvtest::TempLibrary library;
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("value"), "key");
  ASSERT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults("key"), QVValue("value"));
  const std::string database = QVSQLiteSettingsStore::pathInLibrary(library.library());
  const std::string folder = std::filesystem::path(database).parent_path().string();
  EXPECT_EQ(modeOf(folder), 0700u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    EXPECT_EQ(modeOf(entry.path().string()), 0600u) << entry.path();
  }
  EXPECT_GE(files, 1);
  EXPECT_EQ(modeOf(database), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Umask, FilePermissions, ::testing::Values(0000, 0022, 0077, 0277),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "umask%04o", static_cast<unsigned>(info.param));
                           return std::string(name);
                         });

// Folders that were there before (an older version, the user, a wide umask) with wider rights:
// the library's own private folders become the user's alone when it next uses them.
TEST(ExistingFolders, ThePrivateAndPreferencesFoldersBecome0700) {
  qvtest::TempLibrary library;
  const std::string privateDirectory = library.library() + "/QVPrivateDocuments";
  const std::string preferences = library.library() + "/Preferences";
  std::filesystem::create_directories(privateDirectory);
  std::filesystem::create_directories(preferences);
  ASSERT_EQ(::chmod(privateDirectory.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(preferences.c_str(), 0777), 0);
  QVLogger::sharedInstance()->init()->getPrivatePathToFile(kQVFileOfflineHits);
  EXPECT_EQ(modeOf(privateDirectory), 0700u);
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("value"), "key");
  ASSERT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults("key"), QVValue("value"));
  EXPECT_EQ(modeOf(preferences), 0700u);
}

// A folder of another user is not the library's to change.
TEST(ExistingFolders, APrivateFolderOfAnotherUserKeepsItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  qvtest::TempLibrary library;
  const std::string privateDirectory = library.library() + "/QVPrivateDocuments";
  std::filesystem::create_directories(privateDirectory);
  ASSERT_EQ(::chown(privateDirectory.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(privateDirectory.c_str(), 0755), 0);
  QVLogger::sharedInstance()->init()->getPrivatePathToFile(kQVFileOfflineHits);
  EXPECT_EQ(modeOf(privateDirectory), 0755u);
}

}  // namespace
