/*
 * Checks that a class built on QVSharedInstance runs its initialisation body once per process, and
 * that the QVDebug switches hold what they are given. Probe passes its init through the class-wide
 * QV_INIT_STATE, and the tests compare which objects end up initialised with how often the body
 * ran. That state and the counters are static and no test resets them, so the expected counts hold
 * only if each test starts in a process where no other has run.
 */
#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVSingleton.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A shared-instance class shaped like the library's: the body counts its runs and may be held
// open to show the wait on state 1.
class Probe : public QVSingleton, public QVSharedInstance<Probe> {
 public:
  // A false begin() means the body has run for some object, perhaps after a wait, so this one is
  // returned untouched.
  Probe* init() {
    if (!QV_INIT_STATE.begin()) return this;
    bodyRuns.fetch_add(1);
    while (holdBody.load()) std::this_thread::sleep_for(1ms);
    initialised = true;
    // Marked last, so that a waiting caller resumes only once the body is complete.
    QV_INIT_STATE.markInitialised();
    return this;
  }
  bool initialised = false;
  static inline std::atomic<int> bodyRuns{0};
  static inline std::atomic<bool> holdBody{false};
};

TEST(SharedInstance, ConcurrentFirstCallsGetOneInstanceAndOneBodyRun) {
  std::vector<std::thread> threads;
  std::vector<Probe*> seen(8, nullptr);
  // Each thread writes only its own slot, so the vector needs no lock; i is copied because the
  // loop changes it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = Probe::sharedInstance(); });
  for (auto& t : threads) t.join();
  for (Probe* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(seen[0]->initialised);
  EXPECT_EQ(Probe::bodyRuns.load(), 1);
  EXPECT_EQ(Probe::QV_INIT_STATE.load(), QVInitState::kInitialised);
  EXPECT_EQ(Probe::existingInstance(), seen[0]);
}

TEST(SharedInstance, LaterObjectsAreReturnedUninitialised) {
  Probe* shared = Probe::sharedInstance();
  Probe other;
  EXPECT_EQ(other.init(), &other);
  EXPECT_FALSE(other.initialised);
  EXPECT_TRUE(shared->initialised);
  EXPECT_EQ(Probe::bodyRuns.load(), 1);
}

TEST(SharedInstance, AnObjectInitialisedBeforeTheSharedInstanceLeavesThatOneUninitialised) {
  Probe own;
  // This uses up the class-wide state, so the shared object's own init later skips the body.
  own.init();
  EXPECT_TRUE(own.initialised);
  EXPECT_FALSE(Probe::sharedInstance()->initialised);
  EXPECT_EQ(Probe::bodyRuns.load(), 1);
}

TEST(SharedInstance, ReinitRunsTheBodyAgainThenInitReturnsAtOnce) {
  Probe* shared = Probe::sharedInstance();
  EXPECT_EQ(shared->reinit(), shared);
  EXPECT_EQ(Probe::bodyRuns.load(), 2);
  shared->init();
  EXPECT_EQ(Probe::bodyRuns.load(), 2);
  EXPECT_EQ(Probe::QV_INIT_STATE.load(), QVInitState::kInitialised);
}

TEST(SharedInstance, InitDuringAnInitialisationWaitsForItWithoutRunningTheBody) {
  // Set before the thread starts, or the body could finish before the state is seen in progress.
  Probe::holdBody = true;
  Probe first;
  std::thread initialiser([&] { first.init(); });
  while (Probe::QV_INIT_STATE.load() != QVInitState::kInProgress) std::this_thread::sleep_for(1ms);

  Probe second;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    second.init();
    returned = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned.load()) << "init returned while another initialisation was in progress";
  // Has to come before the joins, which would otherwise never return.
  Probe::holdBody = false;
  initialiser.join();
  waiter.join();
  EXPECT_TRUE(first.initialised);
  EXPECT_FALSE(second.initialised);
  EXPECT_EQ(Probe::bodyRuns.load(), 1);
}

TEST(DebugSwitches, StoreAnyValueAndReadItBack) {
  for (std::int32_t level : {0, 1, 4, 5, 6, 7, -1, INT32_MIN, INT32_MAX}) {
    QVDebug::setDebugLevel(level);
    EXPECT_EQ(QVDebug::getLogLevel(), level);
    EXPECT_EQ(QVDebug::Switches::logLevel.load(), level);
  }
  EXPECT_FALSE(QVDebug::areHitBlocked());
  QVDebug::blockHits(true);
  EXPECT_TRUE(QVDebug::areHitBlocked());
  EXPECT_TRUE(QVDebug::Switches::blockHits.load());
  EXPECT_FALSE(QVDebug::shouldUseCustomProcessPool());
  QVDebug::useCustomWKProcessPool(true);
  EXPECT_TRUE(QVDebug::shouldUseCustomProcessPool());
  EXPECT_TRUE(QVDebug::Switches::customProcessPool.load());
}

}  // namespace
