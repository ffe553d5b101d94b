#include <qvcore/platform/QVLinuxFileSystem.h>

#include "support/TempLibrary.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class LinuxFileSystemTest : public ::testing::Test {
 protected:
  std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
      while (dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
      ::closedir(dir);
    }
    return names;
  }

  qvtest::TempLibrary temp;
  QVLinuxFileSystem files;
  std::string dir = temp.library();
};

TEST_F(LinuxFileSystemTest, AtomicWriteReplacesTheContentWithMode0600AndLeavesNoTemporaryFile) {
  std::string path = dir + "/offlineHits";
  ASSERT_TRUE(files.writeFileAtomically(path, "old content"));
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
  EXPECT_FALSE(files.writeFileAtomically(dir + "/taken", "x"));
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"taken"});
}

TEST_F(LinuxFileSystemTest, ReadGivesTheWholeFileOrNothing) {
  std::string large(300000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(files.writeFileAtomically(dir + "/large", large));
  ASSERT_TRUE(files.writeFileAtomically(dir + "/empty", ""));
  EXPECT_EQ(files.readFile(dir + "/large"), large);
  EXPECT_EQ(files.readFile(dir + "/empty"), std::string());
  EXPECT_EQ(files.readFile(dir + "/missing"), std::nullopt);
  EXPECT_EQ(files.readFile(dir), std::nullopt);
}

TEST_F(LinuxFileSystemTest, ExistsSeesFilesDirectoriesAndDanglingLinks) {
  ASSERT_TRUE(files.writeFileAtomically(dir + "/file", "x"));
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);
  EXPECT_TRUE(files.exists(dir + "/file"));
  EXPECT_TRUE(files.exists(dir));
  EXPECT_TRUE(files.exists(dir + "/dangling"));
  EXPECT_FALSE(files.exists(dir + "/nowhere"));
}

TEST_F(LinuxFileSystemTest, CreateDirectoryMakesOneLevelOnly) {
  EXPECT_TRUE(files.createDirectory(dir + "/QVPrivateDocuments", 0700));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/QVPrivateDocuments").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(files.createDirectory(dir + "/QVPrivateDocuments", 0700));
  EXPECT_FALSE(files.createDirectory(dir + "/a/b", 0700));
}

TEST_F(LinuxFileSystemTest, RemoveFileRemovesOnce) {
  ASSERT_TRUE(files.writeFileAtomically(dir + "/file", "x"));
  EXPECT_TRUE(files.removeFile(dir + "/file"));
  EXPECT_FALSE(files.exists(dir + "/file"));
  EXPECT_FALSE(files.removeFile(dir + "/file"));
}

}  // namespace
