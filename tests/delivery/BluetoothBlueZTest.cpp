// Bluetooth over BlueZ, against a private system-like D-Bus daemon and a small fake BlueZ that
// the tests start, drive and stop (support/PrivateSystemBus.h).
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVBlueZBluetooth.h>

#include "MainQueuePump.h"
#include "support/PrivateSystemBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qvtest::FakeBlueZ;
using qvtest::PrivateSystemBus;

// One delegate call as seen while it was running. The manager pointer is kept to compare identity
// and may outlive the object it names, so it must not be dereferenced later.
struct Call {
  QVBluetoothManagerState state;
  bool onMainThread;
  const QVBluetoothPeripheralManager* manager;
};

class RecordingDelegate : public IQVBluetoothPeripheralManagerDelegate {
 public:
  void peripheralManagerDidUpdateState(QVBluetoothPeripheralManager& manager) override {
    // The state is copied into the record before onCall runs, because onCall may release the
    // manager, and nothing here touches the reference after that.
    ++count;
    calls.push_back({manager.state(), QVMainQueue::main().isMainThread(), &manager});
    if (onCall) onCall(manager);
  }
  std::atomic<int> count{0};
  std::vector<Call> calls;  // on the main (test) thread only
  std::function<void(QVBluetoothPeripheralManager&)> onCall;
};

class BluetoothBlueZTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = FakeBlueZ::missingTools(); !missing.empty()) GTEST_SKIP() << missing;
  }

  // The order matters. The manager goes first so that no new callbacks start, then the drain runs
  // what is already queued while delegate_ still exists, and the fake goes before the bus it was
  // built on. After a skipped SetUp the pointers are null and the resets do nothing.
  void TearDown() override {
    manager_.reset();
    drain();
    fake_.reset();
    bus_.reset();
  }

  void startBus(PrivateSystemBus::Policy policy = {}) {
    bus_ = std::make_unique<PrivateSystemBus>(policy);
    ASSERT_EQ(bus_->unavailable(), "");
  }

  // Needs startBus first, because bus_ is dereferenced. The new fake is constructed before the
  // assignment destroys the old one, so a test that replaces a running fake stops or resets it
  // beforehand.
  void startFake(FakeBlueZ::Options options) {
    fake_ = std::make_unique<FakeBlueZ>(*bus_, options);
    ASSERT_EQ(fake_->unavailable(), "");
  }

  void command(const std::string& line) { ASSERT_TRUE(fake_->command(line)) << line; }

  void makeManager() { manager_ = service_.makePeripheralManager(&delegate_); }

  static bool pumpUntil(const std::function<bool()>& done) { return qvtest::pumpMainQueueUntil(done); }
  // The count is the total since the list was last cleared, not the number of further calls. It
  // returns as soon as the total is reached, so a surplus call shows up only if the test settles
  // and checks the exact size.
  bool pumpUntilCalls(std::size_t count) {
    return pumpUntil([&] { return delegate_.calls.size() >= count; });
  }
  // Used before checking that nothing more happened. There is no condition to wait for, so it
  // gives a stray callback eight rounds of 40 to arrive, where drain's five rounds of 10 just
  // flush leftovers.
  void settle() {
    for (int i = 0; i < 8; ++i) QVMainQueue::main().dispatchFor(40);
  }
  static void drain() {
    for (int i = 0; i < 5; ++i) QVMainQueue::main().dispatchFor(10);
  }

  // Short time-outs keep the tests of unanswered buses to a second or two.
  QVBlueZBluetoothService service_{1s, 1s};
  std::unique_ptr<PrivateSystemBus> bus_;
  std::unique_ptr<FakeBlueZ> fake_;
  RecordingDelegate delegate_;
  std::shared_ptr<QVBluetoothPeripheralManager> manager_;
};

TEST_F(BluetoothBlueZTest, BlueZAnsweringMeansPermittedAndAPoweredAdapterMeansOn) {
  startBus();
  startFake({{{"hci0", true}}});
  EXPECT_EQ(service_.authorization(), QVBluetoothAuthorizationAllowedAlways);

  makeManager();
  ASSERT_NE(manager_, nullptr);
  // The main queue has not been pumped since makeManager, so the first answer cannot have reached
  // the delegate yet, however fast BlueZ replied.
  EXPECT_EQ(manager_->state(), QVBluetoothStateUnknown);
  EXPECT_EQ(delegate_.count.load(), 0) << "never called from inside makePeripheralManager";
  ASSERT_TRUE(pumpUntilCalls(1));
  EXPECT_EQ(delegate_.calls[0].state, QVBluetoothStatePoweredOn);
  EXPECT_TRUE(delegate_.calls[0].onMainThread);
  EXPECT_EQ(delegate_.calls[0].manager, manager_.get());
  EXPECT_EQ(manager_->state(), QVBluetoothStatePoweredOn);
  settle();
  EXPECT_EQ(delegate_.calls.size(), 1u);
}

TEST_F(BluetoothBlueZTest, PoweringOffAndOnCallsBackOnTheMainQueueOncePerChange) {
  startBus();
  startFake({{{"hci0", true}}});
  makeManager();
  ASSERT_TRUE(pumpUntilCalls(1));

  command("power hci0 0");
  ASSERT_TRUE(pumpUntilCalls(2));
  EXPECT_EQ(delegate_.calls[1].state, QVBluetoothStatePoweredOff);
  // If this repeat were reported, the third call would carry PoweredOff. Finding PoweredOn at
  // calls[2] and a total of three shows that it was swallowed.
  command("power hci0 0");  // no change
  command("power hci0 1");
  ASSERT_TRUE(pumpUntilCalls(3));
  EXPECT_EQ(delegate_.calls[2].state, QVBluetoothStatePoweredOn);
  settle();
  EXPECT_EQ(delegate_.calls.size(), 3u);
  for (const auto& call : delegate_.calls) EXPECT_TRUE(call.onMainThread);
}

TEST_F(BluetoothBlueZTest, AdaptersComingAndGoingAreFollowed) {
  startBus();
  startFake({});
  makeManager();
  ASSERT_TRUE(pumpUntilCalls(1));
  EXPECT_EQ(delegate_.calls[0].state, QVBluetoothStateUnsupported) << "BlueZ without an adapter";

  command("add hci0 1");
  ASSERT_TRUE(pumpUntilCalls(2));
  EXPECT_EQ(delegate_.calls[1].state, QVBluetoothStatePoweredOn);
  // An unpowered second adapter leaves the overall state at on, so no callback is due. The third
  // call therefore belongs to the removal of hci0, which leaves hci1 alone and off.
  command("add hci1 0");
  command("remove hci0");
  ASSERT_TRUE(pumpUntilCalls(3));
  EXPECT_EQ(delegate_.calls[2].state, QVBluetoothStatePoweredOff) << "one adapter left, not powered";
  command("remove hci1");
  ASSERT_TRUE(pumpUntilCalls(4));
  EXPECT_EQ(delegate_.calls[3].state, QVBluetoothStateUnsupported);
}

TEST_F(BluetoothBlueZTest, WithoutBlueZNothingIsPermittedAndNothingWaits) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  std::string hungSocketPath;
  // Declared outside the arranging lambda because the socket has to stay open until the service
  // calls of its case are over. It is closed after the loop.
  int hungSocket = -1;
  const std::vector<Case> cases = {
      {"a bus without BlueZ", [this] { startBus(); }},
      {"a bus where the name is not owned", [this] {
         startBus();
         startFake({{{"hci0", true}}, /*ownName=*/false});
       }},
      {"no system bus at all", [] {
         ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qvcore-test-bus", 1);
       }},
      {"a bus that accepts connections and never answers", [&] {
         // The process id keeps parallel test processes apart. The unlink clears a leftover from
         // an earlier process with the same id, since bind fails on an existing path.
         hungSocketPath = "/tmp/qvhung-" + std::to_string(::getpid());
         ::unlink(hungSocketPath.c_str());
         hungSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", hungSocketPath.c_str());
         ASSERT_EQ(::bind(hungSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         // Nothing ever calls accept. The kernel completes connections into the backlog by itself,
         // so a client connects and then waits for a reply that does not come.
         ASSERT_EQ(::listen(hungSocket, 16), 0);
         ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + hungSocketPath).c_str(), 1);
       }},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto before = std::chrono::steady_clock::now();
    // Checked as not allowed rather than as one fixed value, because the cases need not agree on
    // the reason. For a bus without BlueZ the next test expects NotDetermined.
    EXPECT_NE(service_.authorization(), QVBluetoothAuthorizationAllowedAlways) << c.what;
    // Bounded by the service's answer time-out, far from sd-bus's own 25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << c.what;

    makeManager();
    ASSERT_TRUE(pumpUntilCalls(1)) << c.what;
    EXPECT_EQ(delegate_.calls[0].state, QVBluetoothStateUnsupported) << c.what;
    // Each round must leave nothing behind, because pumpUntilCalls(1) would be satisfied by an old
    // entry. The manager is released and the queue drained before the list is cleared, so a late
    // callback cannot land in the next case.
    manager_.reset();
    drain();
    delegate_.calls.clear();
    fake_.reset();
    bus_.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  if (hungSocket >= 0) ::close(hungSocket);
  if (!hungSocketPath.empty()) ::unlink(hungSocketPath.c_str());
}

// A single manager lives through the whole test. It has to notice BlueZ appearing, leaving and
// returning by itself, without being made again.
TEST_F(BluetoothBlueZTest, BlueZStartingAndStoppingWhileWatched) {
  startBus();
  EXPECT_EQ(service_.authorization(), QVBluetoothAuthorizationNotDetermined);
  makeManager();
  ASSERT_TRUE(pumpUntilCalls(1));
  EXPECT_EQ(delegate_.calls[0].state, QVBluetoothStateUnsupported);

  startFake({{{"hci0", true}}});
  ASSERT_TRUE(pumpUntilCalls(2));
  EXPECT_EQ(delegate_.calls[1].state, QVBluetoothStatePoweredOn);
  EXPECT_EQ(service_.authorization(), QVBluetoothAuthorizationAllowedAlways);

  fake_->stop();
  ASSERT_TRUE(pumpUntilCalls(3));
  EXPECT_EQ(delegate_.calls[2].state, QVBluetoothStateUnsupported);

  // A new instance, with its adapter off: its signals are followed, not the old one's.
  startFake({{{"hci0", false}}});
  ASSERT_TRUE(pumpUntilCalls(4));
  EXPECT_EQ(delegate_.calls[3].state, QVBluetoothStatePoweredOff);
  command("power hci0 1");
  ASSERT_TRUE(pumpUntilCalls(5));
  EXPECT_EQ(delegate_.calls[4].state, QVBluetoothStatePoweredOn);
}

TEST_F(BluetoothBlueZTest, SignalsForgedByAnotherClientAreIgnored) {
  startBus();
  startFake({{{"hci0", true}}});
  makeManager();
  ASSERT_TRUE(pumpUntilCalls(1));
  ASSERT_EQ(delegate_.calls[0].state, QVBluetoothStatePoweredOn);
  ASSERT_TRUE(FakeBlueZ::spoofPoweredOff(*bus_));
  settle();
  EXPECT_EQ(delegate_.calls.size(), 1u);
  // The state is checked as well as the call count, since a manager that took in the false signal
  // without calling its delegate would pass the count alone.
  EXPECT_EQ(manager_->state(), QVBluetoothStatePoweredOn);
  // BlueZ's own signals still count.
  command("power hci0 0");
  ASSERT_TRUE(pumpUntilCalls(2));
  EXPECT_EQ(delegate_.calls[1].state, QVBluetoothStatePoweredOff);
}

TEST_F(BluetoothBlueZTest, PropertiesOfTheWrongTypeAreNotTakenForPowered) {
  startBus();
  startFake({{{"hci0", true}}, true, true, /*poweredAsText=*/true});
  makeManager();
  ASSERT_TRUE(pumpUntilCalls(1));
  // The adapter exists but its Powered value is text, so the result is off and not Unsupported,
  // which is kept for having no usable adapter.
  EXPECT_EQ(delegate_.calls[0].state, QVBluetoothStatePoweredOff);
  fake_.reset();
  drain();

  delegate_.calls.clear();
  startFake({{{"hci0", true}}});
  // Waits for the state and not for a number of calls, because the loss of the first fake may be
  // reported before or after the list was cleared. The baseline is taken once the state is on.
  ASSERT_TRUE(pumpUntil([&] { return manager_->state() == QVBluetoothStatePoweredOn; }));
  const std::size_t before = delegate_.calls.size();
  // A badly typed value in a later change is handled differently from one in the first reading:
  // the last known state stays on instead of falling to off.
  command("badpower hci0");
  settle();
  EXPECT_EQ(delegate_.calls.size(), before);
  EXPECT_EQ(manager_->state(), QVBluetoothStatePoweredOn);
}

TEST_F(BluetoothBlueZTest, BlueZWithoutAnObjectManagerIsUnsupported) {
  startBus();
  // The name is owned here, so BlueZ counts as present, yet without an object manager its adapters
  // cannot be listed and the outcome equals that of having none.
  startFake({{}, true, /*objectManager=*/false});
  makeManager();
  ASSERT_TRUE(pumpUntilCalls(1));
  EXPECT_EQ(delegate_.calls[0].state, QVBluetoothStateUnsupported);
}

TEST_F(BluetoothBlueZTest, APolicyThatRefusesBlueZMeansDeniedAndUnauthorized) {
  PrivateSystemBus::Policy policy;
  // Has to be set before startBus, which hands the policy to the daemon's constructor. A refusal
  // must stay distinct from absence: Denied and Unauthorized here, against NotDetermined and
  // Unsupported on a bus without BlueZ.
  policy.allowCallsToBlueZ = false;
  startBus(policy);
  startFake({{{"hci0", true}}});
  EXPECT_EQ(service_.authorization(), QVBluetoothAuthorizationDenied);
  makeManager();
  ASSERT_TRUE(pumpUntilCalls(1));
  EXPECT_EQ(delegate_.calls[0].state, QVBluetoothStateUnauthorized);
}

TEST_F(BluetoothBlueZTest, DestroyingTheManagerEndsItsCallbacks) {
  startBus();
  startFake({{{"hci0", true}}});

  // Released before its first answer: never called.
  makeManager();
  // Released before the queue is pumped, so a first answer that is already queued must be dropped
  // when its turn comes.
  manager_.reset();
  settle();
  EXPECT_EQ(delegate_.count.load(), 0);

  // Released by its delegate from inside a callback.
  makeManager();
  // This drops the last reference on the thread that is running the callback. The destructor must
  // not wait for that callback here, or it would wait for itself.
  delegate_.onCall = [this](QVBluetoothPeripheralManager&) { manager_.reset(); };
  ASSERT_TRUE(pumpUntilCalls(1));
  delegate_.onCall = nullptr;
  command("power hci0 0");
  command("power hci0 1");
  settle();
  EXPECT_EQ(delegate_.calls.size(), 1u);
}

TEST_F(BluetoothBlueZTest, DestroyedOnAnotherThreadDuringACallbackWaitsForIt) {
  startBus();
  startFake({{{"hci0", true}}});
  makeManager();
  ASSERT_TRUE(pumpUntilCalls(1));

  std::atomic<bool> inCall{false};
  std::atomic<bool> destroyed{false};
  bool destroyedDuringCall = false;
  delegate_.onCall = [&](QVBluetoothPeripheralManager&) {
    inCall = true;
    // Keeps the callback busy for up to 50 times 2 ms, about 100 ms, to give the other thread's
    // reset time to return too early. It stops at once if that happens, and the flag then records
    // it.
    for (int i = 0; i < 50 && !destroyed; ++i) std::this_thread::sleep_for(2ms);
    destroyedDuringCall = destroyed;
    inCall = false;
  };
  std::thread destroyer([&] {
    while (!inCall) std::this_thread::sleep_for(1ms);
    manager_.reset();
    destroyed = true;
  });
  command("power hci0 0");
  // Pumping must come before the join. The callback runs from this pump, and the destroyer waits
  // for inCall, which is set inside that callback, so joining first would block for ever.
  ASSERT_TRUE(pumpUntil([&] { return destroyed.load(); }));
  destroyer.join();
  EXPECT_FALSE(destroyedDuringCall) << "the destructor returned while its delegate was still being called";
  const int before = delegate_.count.load();
  command("power hci0 1");
  settle();
  EXPECT_EQ(delegate_.count.load(), before);
}

TEST_F(BluetoothBlueZTest, ManyManagersMadeAndReleasedOnOtherThreads) {
  startBus();
  startFake({{{"hci0", true}}});
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto manager = service_.makePeripheralManager(&delegate_);
        if (manager) ++made;
        std::this_thread::sleep_for(1ms);
      }
    });
  // Callbacks are delivered here while the other threads make and release managers, so deliveries
  // and destructions overlap. How many calls get through depends on timing, which is why the later
  // check compares with a baseline and not a fixed number.
  for (int i = 0; i < 20; ++i) QVMainQueue::main().dispatchFor(5);
  for (auto& thread : threads) thread.join();
  settle();
  EXPECT_EQ(made.load(), 20);
  // Whatever was answered before each release, nothing is called once all are gone.
  const int before = delegate_.count.load();
  command("power hci0 0");
  settle();
  EXPECT_EQ(delegate_.count.load(), before);
}

TEST_F(BluetoothBlueZTest, TheDefaultServiceIsBlueZ) {
  QVPlatform::setBluetooth(nullptr);
  EXPECT_NE(dynamic_cast<QVBlueZBluetoothService*>(QVPlatform::bluetooth().get()), nullptr);
}

}  // namespace
