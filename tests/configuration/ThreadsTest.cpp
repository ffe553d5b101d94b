/*
 * Puts configuration files under concurrent use and under calls that come back into them from
 * their own update hook. Answers are posted as notifications while other threads read, set up or
 * release the same file, or while the hook replaces that file in the registry. The tests then
 * compare the stored text, the versions a reader saw and the number of destroyed objects. Loops
 * that have no end of their own run until an atomic flag is set, so that flag has to be set before
 * their threads are joined.
 */
#include "ConfigurationSupport.h"

#include <qvcore/configuration/QVConfigurationFileFactory.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace {

using qvtest::ConfigurationTest;

// Makes a small JSON text whose version sits under v: 2 gives {"v":2,"pad":"x"}.
std::string versionText(int v) { return R"({"v":)" + std::to_string(v) + R"(,"pad":"x"})"; }

TEST_F(ConfigurationTest, AnswersFromSeveralThreadsNeverStoreAnOlderCopyAndReadersSeeWholeCopies) {
  setStored("P", versionText(0));
  auto file = std::make_shared<QVConfigurationFile>();
  file->setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");

  constexpr int kVersions = 120;
  std::atomic<int> next{1};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      // Each version from 1 to 120 goes to exactly one writer. The posts can still overtake one
      // another, for example 8 before 7, and the file must then keep 8. A number above 120 ends
      // the loop.
      for (int v; (v = next.fetch_add(1)) <= kVersions;) postContent("P", versionText(v));
    });
  }
  // A reader sees whole copies, and never an older one after a newer one.
  std::thread reader([&] {
    // Starts at the version stored before the set-up. A leaf that is missing or not an integer
    // counts as wrong, so a half-replaced copy would show up too.
    int last = 0;
    while (!done.load()) {
      QVValue leaf = file->getJsonLeafFromPath("v");
      if (!leaf.is_number_integer() || leaf.get<int>() < last) {
        wrong.fetch_add(1);
      } else {
        last = leaf.get<int>();
      }
    }
  });
  // Sibling modules read and set the fields meanwhile.
  std::thread fields([&] {
    while (!done.load()) {
      (void)file->version();
      (void)file->offlineName();
      (void)file->baseURL();
      file->setSiteID(file->siteID() + 1);
      file->setBundle(std::make_shared<QVBundle>(library.bundle()));
      (void)file->bundle();
      (void)file->listenerDelegate();
    }
  });
  for (auto& w : writers) w.join();
  done.store(true);
  reader.join();
  fields.join();

  EXPECT_EQ(wrong.load(), 0);
  // Whatever order the posts arrived in, the highest version must be the one left, both on disk
  // and in the file.
  EXPECT_EQ(stored("P"), versionText(kVersions));
  EXPECT_EQ(file->version(), kVersions);
}

// A specialised file whose hook replaces it in the registry, releasing the registry's reference
// (the last one but the handler's), then goes on using its own members.
class SelfReplacingFile : public QVConfigurationFile {
 public:
  // Both counters belong to the test and have to outlive the file, since the destructor still
  // writes to one of them.
  SelfReplacingFile(std::atomic<int>* destroyed, int* destroyedDuringHook)
      : destroyed_(destroyed), destroyedDuringHook_(destroyedDuringHook) {}
  ~SelfReplacingFile() override { destroyed_->fetch_add(1); }
  bool specificUpdate_and(const std::string&, const std::string& newText) override {
    QVConfigurationFileFactory::sharedInstance()->addConfigurationFile_fromFile_forListener(
        "Self", std::make_shared<QVConfigurationFile>(), nullptr);
    *destroyedDuringHook_ = destroyed_->load();
    seen_ = newText + offlineName().value_or("");  // the file's members are still there
    return true;
  }

 private:
  std::atomic<int>* destroyed_;
  int* destroyedDuringHook_;
  std::string seen_;
};

TEST_F(ConfigurationTest, ReplacementFromInsideTheHookDoesNotFreeTheFileMidCall) {
  std::atomic<int> destroyed{0};
  // Stays at -1 if the hook never runs; 0 means that the file was still alive right after its
  // replacement.
  int duringHook = -1;
  auto* registry = QVConfigurationFileFactory::sharedInstance();
  registry->reinit();
  setStored("Self", versionText(1));
  {
    // Once this block ends, the registry is the file's only owner, which the test depends on.
    auto file = std::make_shared<SelfReplacingFile>(&destroyed, &duringHook);
    file->setSiteID_fileID_fileName_andVersionPath(0, 0, "Self", "v");
    registry->addConfigurationFile_fromFile_forListener("Self", file, nullptr);
  }
  {
    // Watch the hook from outside without holding a reference.
    auto watched = std::static_pointer_cast<SelfReplacingFile>(registry->getConfigurationFile("Self"));
    ASSERT_NE(watched, nullptr);
    std::weak_ptr<SelfReplacingFile> weak = watched;
    // Giving up this reference before the post matters: an extra owner would keep the file alive
    // and hide a premature destruction.
    watched.reset();
    postContent("Self", versionText(2));
    EXPECT_TRUE(weak.expired());
  }
  EXPECT_EQ(duringHook, 0);
  EXPECT_EQ(destroyed.load(), 1);  // released once the handler had finished
  EXPECT_EQ(stored("Self"), versionText(2));
  EXPECT_NE(registry->getConfigurationFile("Self"), nullptr);
  // Later answers reach nobody from the released file.
  postContent("Self", versionText(3));
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ConfigurationTest, HookThatSetsTheFileUpAgainDoesNotDeadlock) {
  class ResettingFile : public QVConfigurationFile {
   public:
    bool specificUpdate_and(const std::string&, const std::string&) override {
      // Only the first call sets the file up again. Were the first set-up's listener still active
      // after that, the second post would reach the hook twice and the count would be 3, not 2.
      if (calls++ == 0) setSiteID_fileID_fileName_andVersionPath(0, 0, "Again", "v");
      return true;
    }
    int calls = 0;
  };
  setStored("Again", versionText(1));
  auto file = std::make_shared<ResettingFile>();
  file->setSiteID_fileID_fileName_andVersionPath(0, 0, "Again", "v");
  postContent("Again", versionText(2));
  EXPECT_EQ(file->calls, 1);
  postContent("Again", versionText(3));  // heard by the listener of the second set-up only
  EXPECT_EQ(file->calls, 2);
}

TEST_F(ConfigurationTest, LastOwnerLeavingOnAnotherThreadWhileAnswersArrive) {
  setStored("Gone", versionText(1));
  for (int round = 0; round < 20; ++round) {
    auto file = std::make_shared<qvtest::RecordingFile>();
    file->setSiteID_fileID_fileName_andVersionPath(0, 0, "Gone", "v");
    std::atomic<bool> stop{false};
    // Lines up the first posts with the release below, and twenty rounds vary which thread drops
    // the last reference. Nothing is compared; reaching the end is the result.
    std::barrier started(2);
    std::thread poster([&] {
      started.arrive_and_wait();
      for (int i = 0; i < 50 && !stop.load(); ++i) postContent("Gone", versionText(1));
    });
    started.arrive_and_wait();
    file.reset();  // may be the last owner, or the poster's handler may be
    stop.store(true);
    poster.join();
  }
  SUCCEED();
}

TEST_F(ConfigurationTest, SetUpsAndReadsOfOneFileFromSeveralThreads) {
  auto file = std::make_shared<QVConfigurationFile>();
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < 20; ++i) file->setFilename_versionPath_andURL("Busy", "v", std::nullopt);
    done.store(true);
  });
  std::thread user([&] {
    while (!done.load()) {
      // The delegates are raw pointers and can be null before the first set-up. They are used here
      // while the other thread sets the file up again, which also tests how long a delegate lives.
      if (auto* listener = file->listenerDelegate()) (void)listener->parent();
      if (auto* sender = file->senderDelegate()) (void)sender->notificationCenter();
      (void)file->sharedName();
      (void)file->versionPath();
      file->changeNotificationCenter(QVNotificationCenter::defaultCenter());
    }
  });
  setter.join();
  user.join();
  EXPECT_EQ(file->offlineName(), "Busy");
}

}  // namespace
