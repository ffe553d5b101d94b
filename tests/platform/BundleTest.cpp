/*
 * Checks how a QVBundle turns a resource name and type into a path and a text, and what it refuses
 * to read. Most tests write files into or around the bundle directory of a temporary library tree,
 * then compare the returned text or the error message. The last two look at QVBundle::mainBundle()
 * instead, whose directory follows the process-wide setting made through
 * QVPlatform::setLibraryDirectory.
 */
#include <qvcore/platform/QVBundle.h>
#include <qvcore/platform/QVPlatform.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TempLibrary.h"
#include "support/ForkedChild.h"

namespace {

// The stream is flushed and closed by its destructor on return, so a test may read the file at
// once. Binary mode keeps the bytes as given.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

class Bundle : public ::testing::Test {
 protected:
  qvtest::TempLibrary library;
  // Must stay below library: members are initialised in declaration order, and this one asks
  // library for its directory.
  QVBundle bundle{library.bundle()};
};

TEST_F(Bundle, ReadsTheResourceNamedByNameAndType) {
  writeFile(library.bundle() + "/Privacy.json", R"({"v":1})");
  writeFile(library.bundle() + "/Empty.json", "");
  std::string error = "untouched";
  EXPECT_EQ(bundle.textOfResource_ofType("Privacy", "json", &error), R"({"v":1})");
  // An empty file is a present, empty text, which is not the same answer as std::nullopt.
  EXPECT_EQ(bundle.textOfResource_ofType("Empty", "json"), "");
  EXPECT_EQ(bundle.pathForResource_ofType("Privacy", "json"), library.bundle() + "/Privacy.json");
  // An empty type adds no dot: the path ends in README, not in "README.".
  EXPECT_EQ(bundle.pathForResource_ofType("README", ""), library.bundle() + "/README");
}

TEST_F(Bundle, MissingResourceGivesAbsentWithTheFileAndTheCause) {
  std::string error;
  EXPECT_EQ(bundle.textOfResource_ofType("Nothing", "json", &error), std::nullopt);
  EXPECT_EQ(error, library.bundle() + "/Nothing.json: No such file or directory");
}

TEST_F(Bundle, NamesThatWouldLeaveTheBundleFindNothingAndOpenNothingOutside) {
  // Files that a path escape would reach.
  writeFile(library.root() + "/outside.json", "secret");
  writeFile(library.library() + "/outside.json", "secret");
  ::mkdir((library.bundle() + "/sub").c_str(), 0700);
  writeFile(library.bundle() + "/sub/inner.json", "inner");
  // This is the file that the name "." with the type "json" would spell: "." + "." + "json". Since
  // it exists, the refusal below cannot come from a missing file.
  writeFile(library.bundle() + "/..json", "dot");

  // The last two names carry explicit lengths, or the constructor would stop at the NUL: "outside"
  // is 7 characters, and the NUL and the x make 9.
  const std::string names[] = {"../outside", "../Library/outside", "sub/inner", "/outside", "", ".", "..",
                               std::string("outside\0x", 9), std::string("\0", 1)};
  for (const auto& name : names) {
    std::string error;
    EXPECT_EQ(bundle.textOfResource_ofType(name, "json", &error), std::nullopt) << name;
    // Checking the cause as well tells a refused name from a file that merely does not exist.
    EXPECT_NE(error.find("cannot name a file inside the bundle"), std::string::npos) << error;
    EXPECT_EQ(bundle.pathForResource_ofType(name, "json"), std::nullopt) << name;
  }
  // The type is held to the same rule as the name, since it too becomes part of the path.
  EXPECT_EQ(bundle.textOfResource_ofType("x", "json/../../outside"), std::nullopt);
}

TEST_F(Bundle, SymbolicLinkInsideTheBundleIsNotFollowed) {
  writeFile(library.root() + "/target.json", "outside the bundle");
  writeFile(library.bundle() + "/inside.json", "inside");
  ASSERT_EQ(::symlink((library.root() + "/target.json").c_str(), (library.bundle() + "/Escape.json").c_str()), 0);
  // The target of this link lies inside the bundle, yet it is refused like the other: what counts
  // is that the resource is a link, not where it leads.
  ASSERT_EQ(::symlink("inside.json", (library.bundle() + "/Alias.json").c_str()), 0);
  for (const char* name : {"Escape", "Alias"}) {
    std::string error;
    EXPECT_EQ(bundle.textOfResource_ofType(name, "json", &error), std::nullopt) << name;
    EXPECT_EQ(error, library.bundle() + "/" + name + ".json: is a symbolic link, which is not followed");
  }
}

TEST_F(Bundle, BundleDirectoryReachedThroughALinkIsRead) {
  writeFile(library.bundle() + "/P.json", "{}");
  const std::string link = library.root() + "/BundleLink";
  ASSERT_EQ(::symlink(library.bundle().c_str(), link.c_str()), 0);
  // The rule against links covers the resource, not the way to the bundle directory. A trailing
  // slash on that directory is accepted too.
  EXPECT_EQ(QVBundle(link + "/").textOfResource_ofType("P", "json"), "{}");
}

TEST_F(Bundle, FifoIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = library.bundle() + "/Pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Reading happens on a second thread so that an open that blocks can be noticed after 20 seconds
  // instead of hanging the whole run.
  auto reading = std::async(std::launch::async, [&] {
    std::string error;
    auto text = bundle.textOfResource_ofType("Pipe", "json", &error);
    return std::make_pair(text, error);
  });
  // The destructor of a future from std::async waits for its thread, so a stuck reader must be let
  // go before FAIL returns. Opening the write end does that, and O_NONBLOCK keeps this open from
  // blocking in turn.
  if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Unblock the reader so that the test can end, then fail.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "reading a FIFO waited for a writer";
  }
  auto [text, error] = reading.get();
  EXPECT_EQ(text, std::nullopt);
  EXPECT_EQ(error, fifo + ": not a regular file");
}

TEST_F(Bundle, DirectoryIsNotARegularFile) {
  ASSERT_EQ(::mkdir((library.bundle() + "/Folder.json").c_str(), 0700), 0);
  std::string error;
  EXPECT_EQ(bundle.textOfResource_ofType("Folder", "json", &error), std::nullopt);
  EXPECT_EQ(error, library.bundle() + "/Folder.json: not a regular file");
}

TEST_F(Bundle, ResourceLargerThanTheBoundIsRefused) {
  const std::string path = library.bundle() + "/Huge.json";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // One byte over the limit, 16777217 in all, set as a length without writing any data.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(QVBundle::kMaxResourceBytes) + 1), 0);  // sparse
  ::close(fd);
  std::string error;
  EXPECT_EQ(bundle.textOfResource_ofType("Huge", "json", &error), std::nullopt);
  EXPECT_EQ(error, path + ": larger than 16777216 bytes");

  fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  // Exactly at the limit the file is read. Its unwritten bytes read as zeros, which are valid
  // UTF-8, so the text check lets them pass.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(QVBundle::kMaxResourceBytes)), 0);
  ::close(fd);
  auto text = bundle.textOfResource_ofType("Huge", "json");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), QVBundle::kMaxResourceBytes);
}

TEST_F(Bundle, ContentThatIsNotUtf8IsRefused) {
  // The byte E9 would begin a three-byte UTF-8 sequence, but a quotation mark follows it instead
  // of a continuation byte.
  writeFile(library.bundle() + "/Latin1.json", "{\"caf\xe9\":1}");
  std::string error;
  EXPECT_EQ(bundle.textOfResource_ofType("Latin1", "json", &error), std::nullopt);
  EXPECT_EQ(error, library.bundle() + "/Latin1.json: not valid UTF-8 text");
}

TEST_F(Bundle, UnreadableFileGivesTheCause) {
  const std::string path = library.bundle() + "/Locked.json";
  writeFile(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Permissions do not hold for root: read as the unprivileged user then.
  ::chmod(library.root().c_str(), 0755);
  ::chmod(library.bundle().c_str(), 0755);
  // The user is changed in a child process because the test process could not become root again.
  // The exit code tells the outcomes apart: 0 as expected, 1 a wrong answer, 2 the change of user
  // failed.
  qvtest::ForkedChild child([&](qvtest::ForkedChild&) {
    // The group goes first: once setuid has given up root, setgid would no longer be permitted.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    std::string error;
    const bool refused = !bundle.textOfResource_ofType("Locked", "json", &error);
    return refused && error == path + ": Permission denied" ? 0 : 1;
  });
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(Bundle, WithoutADirectoryNothingIsOpened) {
  writeFile("/tmp/qvcore-bundle-test-root.json", "");
  QVBundle none("");
  std::string error;
  // Joined to an empty directory, this name would give "/tmp/qvcore-bundle-test-root.json", which
  // exists. The name also contains slashes, so the message below shows that the missing directory
  // is reported ahead of the name.
  EXPECT_EQ(none.textOfResource_ofType("tmp/qvcore-bundle-test-root", "json", &error), std::nullopt);
  EXPECT_EQ(error, "no bundle directory is set");
  EXPECT_EQ(none.pathForResource_ofType("P", "json"), std::nullopt);
  ::unlink("/tmp/qvcore-bundle-test-root.json");
}

// A host that names only its Library directory (the README's own call) still finds the
// resources shipped beside its program.
TEST_F(Bundle, LibraryDirectoryAloneLeavesTheProgramsDirectoryAsTheMainBundle) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(length, 0);
  // readlink writes no terminating NUL, so the string is built from the returned length.
  std::string program(buffer, static_cast<std::size_t>(length));
  const std::string directory = program.substr(0, program.find_last_of('/'));
  const std::string name = program.substr(program.find_last_of('/') + 1);
  QVPlatform::setLibraryDirectory(library.library());
  EXPECT_EQ(QVPlatform::directories()->libraryDirectory(), library.library());
  EXPECT_EQ(QVBundle::mainBundle()->bundlePath(), directory);
  // The program itself is a resource of that bundle (not text, so unreadable as one).
  EXPECT_EQ(QVBundle::mainBundle()->pathForResource_ofType(name, ""), program);
  std::string error;
  EXPECT_EQ(QVBundle::mainBundle()->textOfResource_ofType(name, "", &error), std::nullopt);
  EXPECT_NE(error, "no bundle directory is set");
  // The message names the program's path, so the lookup got as far as that very file.
  EXPECT_NE(error.find(program), std::string::npos) << error;

  // An empty bundle directory counts as none given; a real one, as in the next call, takes
  // precedence over the program's directory.
  QVPlatform::setLibraryDirectory(library.library(), "");
  EXPECT_EQ(QVBundle::mainBundle()->bundlePath(), directory);
  QVPlatform::setLibraryDirectory(library.library(), library.root());
  EXPECT_EQ(QVBundle::mainBundle()->bundlePath(), library.root());
}

TEST_F(Bundle, MainBundleIsThePlatformsMainBundleDirectoryAtTheTimeOfTheCall) {
  EXPECT_EQ(QVBundle::mainBundle()->bundlePath(), library.bundle());
  QVPlatform::setLibraryDirectory(library.library(), library.root());
  // A new call sees the new directory, so the first answer must not be kept for the life of the
  // process.
  EXPECT_EQ(QVBundle::mainBundle()->bundlePath(), library.root());
  EXPECT_EQ(QVBundle::mainBundle()->description(), "<QVBundle: " + library.root() + ">");
}

}  // namespace
