/*
 * Exercises the process-wide registry of configuration files: adding files by name through several
 * variants, reading them back, choosing a bundle per name, changing the site and file identifiers,
 * and calling it from many threads. All tests share one registry object, so the fixture empties it
 * and sets both identifiers to 0 before each test. Effects are watched from outside: an
 * EventRecorder counts the download requests posted for a name, the notification center reports
 * how many observers an event has, and the getters hand back the registered files for comparison
 * by pointer.
 */
#include "ConfigurationSupport.h"

#include <qvcore/configuration/QVConfigurationFileFactory.h>

#include <sys/stat.h>

#include <barrier>
#include <functional>
#include <thread>

namespace {

using qvtest::ConfigurationTest;
using qvtest::EventRecorder;

class Registry : public ConfigurationTest {
 protected:
  // The identifiers need their own reset because reinit keeps them. Without the second call, a
  // test that had set 12 and 3 would change the addresses the next test expects under
  // /mobile/0/0/.
  void SetUp() override {
    ConfigurationTest::SetUp();
    registry = QVConfigurationFileFactory::sharedInstance();
    registry->reinit();
    registry->initWithSiteID_andFileID(0, 0);
  }
  QVConfigurationFileFactory* registry = nullptr;
};

class DerivedListener : public QVEventListener {};

TEST_F(Registry, AddVariantsSetUpReplaceOrDoNothing) {
  using Add = std::function<void(QVConfigurationFileFactory&, const std::string&)>;
  QVEventListener plain;
  struct Case {
    const char* label;
    Add add;
    bool setsUp;             // a download request is posted
    bool replaces;           // a file already registered under the name gives way
    std::optional<std::string> versionPath;
    // True when the address is expected to be built from the identifiers and the name, false when
    // the caller's own URL must be kept.
    bool cdnURL;
  } cases[] = {
      {"addConfigurationFile", [](auto& r, auto& n) { r.addConfigurationFile(n); }, true, true, std::nullopt, true},
      {"addConfigurationFile_forListener",
       [&](auto& r, auto& n) { r.addConfigurationFile_forListener(n, &plain); }, true, true, std::nullopt, true},
      {"addConfigurationFile_withVersionPath",
       [](auto& r, auto& n) { r.addConfigurationFile_withVersionPath(n, "v"); }, true, true, "v", true},
      {"addConfigurationFile_withVersionPath_forURL",
       [](auto& r, auto& n) { r.addConfigurationFile_withVersionPath_forURL(n, "v", "https://x/y"); }, true, false, "v",
       false},
      {"addConfigurationFile_withVersionPath_forURL without URL",
       [](auto& r, auto& n) { r.addConfigurationFile_withVersionPath_forURL(n, "v", std::nullopt); }, true, false, "v",
       true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh name per case, Variant0 to Variant4, so that nothing added by an earlier case counts
    // as taken and the recorder hears this case's requests alone.
    const std::string name = "Variant" + std::to_string(i++);
    EventRecorder requests(qvtest::requestName(name));

    // Into an empty registry: every variant sets up and registers.
    c.add(*registry, name);
    // Holding this pointer keeps the first file alive after a replacement. Its address cannot then
    // be reused by the second file, which makes the pointer comparison below reliable.
    auto first = registry->getConfigurationFile(name);
    ASSERT_NE(first, nullptr) << c.label;
    EXPECT_EQ(requests.count(), 1u) << c.label;
    EXPECT_EQ(first->offlineName(), name);
    EXPECT_EQ(first->versionPath(), c.versionPath) << c.label;
    EXPECT_EQ(first->baseURL(), c.cdnURL ? "https://cdn.example.test/mobile/0/0/" + name + ".json" : "https://x/y");

    // Under a name that is taken.
    c.add(*registry, name);
    auto second = registry->getConfigurationFile(name);
    // A replacing variant sets up a new file and posts again, so the count goes from 1 to 2. The
    // two variants that take a URL leave the registered file alone and post nothing more.
    EXPECT_EQ(requests.count(), c.replaces ? 2u : 1u) << c.label;
    EXPECT_EQ(second != first, c.replaces) << c.label;

    // With an absent or empty name: nothing at all.
    c.add(*registry, "");
    EXPECT_EQ(registry->getConfigurationFile(""), nullptr) << c.label;
  }
  // One entry per case: neither the repeated adds nor the empty names have left extra ones.
  EXPECT_EQ(registry->configurations().size(), std::size(cases));
}

TEST_F(Registry, AbsentOrEmptyNamesAreIgnored) {
  EventRecorder requests(qvtest::requestName(""));
  QVEventListener plain;
  registry->addConfigurationFile(std::nullopt);
  registry->addConfigurationFile("");
  registry->addConfigurationFile_forListener(std::nullopt, &plain);
  registry->addConfigurationFile_withVersionPath("", "v");
  registry->addConfigurationFile_withVersionPath_forURL(std::nullopt, "v", "https://x");
  registry->addConfigurationFile_fromFile_forListener("", std::make_shared<QVConfigurationFile>(), &plain);
  // The name is good here; it is the null file that turns the call into a no-op.
  registry->addConfigurationFile_fromFile_forListener("N", nullptr, &plain);
  EXPECT_TRUE(registry->configurations().empty());
  EXPECT_EQ(requests.count(), 0u);
  EXPECT_EQ(QVNotificationCenter::defaultCenter()->observerCount("QVNotification: Configuration changed@"), 0u);
  EXPECT_EQ(registry->getConfigurationFile(std::nullopt), nullptr);
  EXPECT_EQ(out.takeLines(), std::vector<std::string>{});
}

// Whether a taken name is kept or replaced depends on the variant being called, not on the one
// that registered the file, so both orders are tried.
TEST_F(Registry, AddIfAbsentKeepsAFileAddedByAnotherVariantAndIsReplacedByThem) {
  registry->addConfigurationFile("N");
  auto first = registry->getConfigurationFile("N");
  registry->addConfigurationFile_withVersionPath_forURL("N", "v", "https://x/y");
  EXPECT_EQ(registry->getConfigurationFile("N"), first);

  // Now the other order: the variant with a URL comes first and the plain add replaces its file,
  // so neither the version path "v" nor the custom address survives.
  registry->reinit();
  registry->addConfigurationFile_withVersionPath_forURL("N", "v", "https://x/y");
  registry->addConfigurationFile("N");
  auto replaced = registry->getConfigurationFile("N");
  EXPECT_EQ(replaced->versionPath(), std::nullopt);
  EXPECT_EQ(replaced->baseURL(), "https://cdn.example.test/mobile/0/0/N.json");
}

TEST_F(Registry, PlainListenerListensToTheChangedEventWithAnAt) {
  auto center = QVNotificationCenter::defaultCenter();
  const std::string changed = "QVNotification: Configuration changed@N";
  QVEventListener plain;
  DerivedListener derived;
  // This name differs from the one above only by the missing at sign. The count is compared with a
  // baseline so that observers present before the add do not matter.
  const std::size_t loggersBefore = center->observerCount("QVNotification: Configuration changedN");
  registry->addConfigurationFile_forListener("N", &plain);
  EXPECT_EQ(center->observerCount(changed), 1u);
  // The logger's, from the set-up: another name.
  EXPECT_EQ(center->observerCount("QVNotification: Configuration changedN"), loggersBefore + 1);

  auto own = std::make_shared<QVConfigurationFile>();
  // A listener of a derived type and a null listener are both accepted, yet neither becomes an
  // observer, so the count stays at 1. The file itself is registered all the same.
  registry->addConfigurationFile_fromFile_forListener("N", own, &derived);
  registry->addConfigurationFile_fromFile_forListener("N", own, nullptr);
  EXPECT_EQ(center->observerCount(changed), 1u);
  EXPECT_EQ(registry->getConfigurationFile("N"), own);  // registered as it is, not set up
  EXPECT_EQ(own->offlineName(), std::nullopt);

  // Adding again with the plain listener puts a second observation beside the first instead of
  // taking its place, hence 2.
  registry->addConfigurationFile_fromFile_forListener("N", own, &plain);
  EXPECT_EQ(center->observerCount(changed), 2u);
}

TEST_F(Registry, BundlePerNameIsUsedByFilesCreatedAfterwards) {
  const std::string dir = library.root() + "/Special";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Two shipped copies of N with different versions, 2 in the special directory and 1 in the
  // default place, so that the stored text reveals which bundle was read.
  writeShipped("N", R"({"v":2})", dir);
  writeShipped("N", R"({"v":1})");
  auto special = std::make_shared<QVBundle>(dir);

  registry->addConfigurationFile("M");
  auto before = registry->getConfigurationFile("M");
  registry->setBundle_forConfiguration(special, "M");
  EXPECT_EQ(before->bundle(), nullptr);  // a registered file keeps its bundle

  registry->setBundle_forConfiguration(special, "N");
  registry->addConfigurationFile_withVersionPath("N", "v");
  EXPECT_EQ(registry->getConfigurationFile("N")->bundle(), special);
  EXPECT_EQ(stored("N"), R"({"v":2})");

  // A null bundle removes the entry for N instead of storing a null, as the count of 0 below
  // shows.
  registry->setBundle_forConfiguration(nullptr, "N");  // back to the main bundle
  registry->setBundle_forConfiguration(special, std::nullopt);
  registry->addConfigurationFile("N");
  EXPECT_EQ(registry->getConfigurationFile("N")->bundle(), nullptr);
  EXPECT_EQ(registry->bundles().count("N"), 0u);
}

TEST_F(Registry, IdentifiersAtTheTimeOfTheAddFormThePath) {
  registry->addConfigurationFile("Before");
  // New identifiers leave the addresses of files already added untouched: Before keeps /0/0/,
  // while N, added afterwards, gets /12/3/.
  registry->initWithSiteID_andFileID(12, 3);
  EXPECT_EQ(registry->siteID(), 12);
  EXPECT_EQ(registry->fileID(), 3);
  registry->addConfigurationFile("N");
  EXPECT_EQ(registry->getConfigurationFile("N")->baseURL(), "https://cdn.example.test/mobile/12/3/N.json");
  EXPECT_EQ(registry->getConfigurationFile("Before")->baseURL(), "https://cdn.example.test/mobile/0/0/Before.json");
}

TEST_F(Registry, ReinitForgetsFilesAndBundlesButKeepsTheIdentifiers) {
  registry->initWithSiteID_andFileID(12, 3);
  registry->setBundle_forConfiguration(std::make_shared<QVBundle>(library.root()), "N");
  registry->addConfigurationFile("N");
  // The weak pointer watches the file without owning it. After reinit, held should be the last
  // owner, so the final check fails if anything else still keeps the file alive.
  std::weak_ptr<QVConfigurationFile> released = registry->getConfigurationFile("N");
  auto held = registry->getConfigurationFile("N");
  registry->reinit();
  EXPECT_EQ(registry->getConfigurationFile("N"), nullptr);
  EXPECT_TRUE(registry->bundles().empty());
  EXPECT_EQ(registry->siteID(), 12);
  EXPECT_EQ(registry->fileID(), 3);
  EXPECT_EQ(held->offlineName(), "N");  // shared ownership: still valid for whoever holds it
  held.reset();
  EXPECT_TRUE(released.expired());
}

TEST_F(Registry, UnknownNameGivesNothing) { EXPECT_EQ(registry->getConfigurationFile("never added"), nullptr); }

TEST_F(Registry, AddIfAbsentRacingForOneNameSetsUpOneFile) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    const std::string name = "Race" + std::to_string(round);
    EventRecorder requests(qvtest::requestName(name));
    // Releases the eight threads together so that their adds overlap. If the look-up and the
    // insertion were separate steps, two threads could both find the name free and post two
    // requests.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        registry->addConfigurationFile_withVersionPath_forURL(name, "v", std::nullopt);
      });
    }
    // The threads use the name, the barrier and the registry pointer by reference, so they must
    // end before this round's locals go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(requests.count(), 1u) << name;
    EXPECT_NE(registry->getConfigurationFile(name), nullptr);
  }
}

TEST_F(Registry, ConcurrentAddsGetsAndReinitsAreSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // The three threads work through the same four names with shifted operations: at i = 0,
        // all on C0, thread 0 replaces, thread 1 adds if absent and thread 2 sets a bundle.
        const std::string name = "C" + std::to_string(i % 4);
        switch ((i + t) % 3) {
          case 0: registry->addConfigurationFile(name); break;
          case 1: registry->addConfigurationFile_withVersionPath_forURL(name, "v", std::nullopt); break;
          default: registry->setBundle_forConfiguration(std::make_shared<QVBundle>(library.bundle()), name); break;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      for (int i = 0; i < 4; ++i)
        if (auto file = registry->getConfigurationFile("C" + std::to_string(i))) (void)file->baseURL();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      registry->reinit();
      std::this_thread::yield();
    }
  });
  // Thread 3 is the reader, which loops until stop is set; joining it in turn would wait forever.
  // The threads that end by themselves, 0 to 2 and 4, are joined first, and only then is the
  // reader told to stop.
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (i == 3) continue;
    threads[i].join();
  }
  stop.store(true);
  threads[3].join();
}

TEST_F(Registry, HandlerOfTheDownloadRequestMayCallTheRegistry) {
  // The set-up posts from inside the add; a receiver that calls back must not deadlock.
  std::shared_ptr<QVConfigurationFile> seen;
  // Runs while the add of Outer is still in progress, and both reads and changes the registry. A
  // non-recursive lock held across the post would block here for good.
  QVObservation reentrant([&](const QVNotification&) {
    seen = registry->getConfigurationFile("Other");
    registry->addConfigurationFile_withVersionPath_forURL("Inner", "v", std::nullopt);
  });
  QVNotificationCenter::defaultCenter()->addObserver(reentrant, qvtest::requestName("Outer"));
  // Registered before Outer so that the handler has a file to find. Its own request goes out under
  // another name and does not trigger the handler.
  registry->addConfigurationFile("Other");
  registry->addConfigurationFile("Outer");
  EXPECT_NE(seen, nullptr);
  EXPECT_NE(registry->getConfigurationFile("Inner"), nullptr);
  EXPECT_NE(registry->getConfigurationFile("Outer"), nullptr);
}

}  // namespace
