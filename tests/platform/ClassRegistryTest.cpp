/*
 * Checks that names registered with QVClassRegistry go into one set shared by the whole process,
 * and that QVPlatform::classLookup() consults this set until a host puts another lookup in its
 * place. Names left registered by one test are still there for the next, so each test uses names
 * of its own.
 */
#include <qvcore/platform/QVClassLookup.h>
#include <qvcore/platform/QVPlatform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A module joining the registry from its static initialiser, before main() and before any
// other use of the registry.
const bool kJoinedAtStart = [] {
  // The order of initialisers across source files is not fixed, so the registry has to work even
  // when this runs before those of its own file.
  QVClassRegistry::registerClass("QVStaticallyJoinedModule");
  return true;
}();

TEST(ClassRegistryTest, AModuleJoinedFromAStaticInitialiserIsFound) {
  ASSERT_TRUE(kJoinedAtStart);
  EXPECT_TRUE(QVClassRegistry().classExists("QVStaticallyJoinedModule"));
}

TEST(ClassRegistryTest, NamesAreMatchedExactlyAndRegistrationIsIdempotent) {
  QVClassRegistry registry;
  EXPECT_FALSE(registry.classExists("QVMobileConsent"));
  QVClassRegistry::registerClass("QVMobileConsent");
  QVClassRegistry::registerClass("QVMobileConsent");
  EXPECT_TRUE(registry.classExists("QVMobileConsent"));
  EXPECT_FALSE(registry.classExists("qvmobileconsent"));
  EXPECT_FALSE(registry.classExists("QVMobileConsen"));
  EXPECT_FALSE(registry.classExists(""));
  // Every registry object sees the one process-wide set.
  EXPECT_TRUE(QVClassRegistry().classExists("QVMobileConsent"));
  // One removal undoes both registrations above: names are held once, not counted.
  QVClassRegistry::unregisterClass("QVMobileConsent");
  EXPECT_FALSE(registry.classExists("QVMobileConsent"));
  // Removing an unknown name must pass without effect.
  QVClassRegistry::unregisterClass("QVNeverRegistered");
  // A name with an embedded NUL is its own name.
  QVClassRegistry::registerClass(std::string_view("QVA\0B", 5));
  // The length of 5 counts the NUL; without it the view would end there and register plain "QVA".
  EXPECT_FALSE(registry.classExists("QVA"));
  EXPECT_TRUE(registry.classExists(std::string_view("QVA\0B", 5)));
}

TEST(ClassRegistryTest, TheDefaultLookupIsTheRegistryAndAHostMayReplaceIt) {
  QVClassRegistry::registerClass("QVSomeModule");
  EXPECT_TRUE(QVPlatform::classLookup()->classExists("QVSomeModule"));
  struct Nothing : QVClassLookup {
    bool classExists(std::string_view) override { return false; }
  };
  QVPlatform::setClassLookup(std::make_shared<Nothing>());
  EXPECT_FALSE(QVPlatform::classLookup()->classExists("QVSomeModule"));
  // A null lookup brings the registry back, which also leaves the platform as later tests expect
  // it.
  QVPlatform::setClassLookup(nullptr);
  EXPECT_TRUE(QVPlatform::classLookup()->classExists("QVSomeModule"));
}

TEST(ClassRegistryTest, RegistrationsAndLookupsFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> missing{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &missing] {
      QVClassRegistry registry;
      for (int i = 0; i < 500; ++i) {
        std::string name = "QVThread" + std::to_string(t) + "_" + std::to_string(i);
        QVClassRegistry::registerClass(name);
        // No two threads share a name, so a name just registered must be found whatever the others
        // are doing.
        if (!registry.classExists(name)) ++missing;
        // Odd numbers are removed again, which is why 498 is found below and 499 is not.
        if (i % 2) QVClassRegistry::unregisterClass(name);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_TRUE(QVClassRegistry().classExists("QVThread3_498"));
  EXPECT_FALSE(QVClassRegistry().classExists("QVThread3_499"));
}

}  // namespace
