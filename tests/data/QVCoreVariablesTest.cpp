/*
 * Exercises QVCoreVariables from its first construction through reinit: the SDK id it loads or
 * generates, the user agent it asks a web view for, and the event that announces the agent. The
 * fixture installs a fake web view factory, so a test decides when and what the view answers, then
 * runs the main queue by hand to let the answer arrive. AgentEvents records what was posted and on
 * which thread. The shared instance lives as long as the process, so the tests rely on being the
 * first to construct it, and set switches, settings and identifiers before they call
 * sharedInstance().
 */
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVDefaultWebView.h>
#include <qvcore/util/QVUserDefaults.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeWebView.h"
#include "support/TempLibrary.h"

namespace {

using qvtest::FakeWebViewFactory;

const std::string kSDKID(kQVPredefinedVariable_SDKID);
const std::string kUA(kQVPredefinedVariable_UserAgent);

// Accepts only a text that matches from end to end, in groups of 8-4-4-4-12 upper-case hex digits.
// An absent value, a number or a lower-case id gives false, so callers need not check for presence
// first.
bool isUUID(const std::optional<QVValue>& value) {
  static const std::regex pattern("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return value && value->is_string() && std::regex_match(value->get<std::string>(), pattern);
}

// Runs the main queue on this (the main) thread until `done` holds; gives up after a long while so
// that a broken hand-over fails the test instead of hanging it.
bool pumpUntil(const std::function<bool()>& done) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    // Run in short turns, so that the condition and the time limit are looked at again in between.
    QVMainQueue::main().dispatchFor(20);
  }
  return true;
}

// Records every "User Agent Available" event posted on one center.
class AgentEvents {
 public:
  struct Event {
    std::optional<QVValue> userInfo;
    // Kept only to compare identity with the expected poster; it is not dereferenced.
    const QVObject* object;
    bool onMainThread;
    std::thread::id thread;
  };

  explicit AgentEvents(std::shared_ptr<QVNotificationCenter> center = QVNotificationCenter::defaultCenter())
      : center_(std::move(center)) {
    center_->addObserver(observation_, std::string(kQVNotification_UserAgentAvailable));
  }
  // Locked because an event may be posted on a thread other than the one that counts.
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Returns a copy, so the caller holds nothing that a later event could move. An index past the
  // end throws, which is why tests assert the count first.
  Event at(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return events_.at(index);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::shared_ptr<QVNotificationCenter> center_;
  // Declared last on purpose: it is built after the mutex and the list its callback uses, and
  // destroyed before them. The callback notes the thread it runs on, which is how tests tell where
  // an event was delivered.
  QVObservation observation_{[this](const QVNotification& n) {
    std::lock_guard lock(mutex_);
    events_.push_back({n.userInfo, n.object, QVMainQueue::main().isMainThread(), std::this_thread::get_id()});
  }};
};

// Builds the user info expected with the event: an object with the agent under the single key
// kQVUserInfo_DataKey.
QVValue agentData(const std::string& agent) { return QVValue{{std::string(kQVUserInfo_DataKey), agent}}; }

class CoreVariables : public ::testing::Test {
 protected:
  // Runs before the test body, so the fake is in place when the first sharedInstance() call wants
  // a view. A test that needs the real view replaces it before that call.
  void SetUp() override { QVPlatform::setWebViewFactory(factory); }
  qvtest::TempLibrary library;
  std::shared_ptr<FakeWebViewFactory> factory = std::make_shared<FakeWebViewFactory>();
};

TEST_F(CoreVariables, FirstConstructionGeneratesSavesAndSetsTheSdkId) {
  // With this switch on, construction does not ask for the user agent, so no web view gets in the
  // way of a test about the id. Many tests below rely on the same thing.
  QVDebug::useCustomWKProcessPool(true);
  ASSERT_FALSE(QVUserDefaults::retrieveInfoFromUserDefaults(kSDKID));

  std::optional<QVValue> id = QVCoreVariables::sharedInstance()->getData(kSDKID);
  EXPECT_TRUE(isUUID(id)) << (id ? id->dump() : "absent");
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults(kSDKID), id);
}

TEST_F(CoreVariables, ALaterProcessSetsTheSameSdkId) {
  QVDebug::useCustomWKProcessPool(true);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Forked before this process has touched sharedInstance(), so child and parent each construct
  // their own instance. The only way the parent can then end up with the child's id is through the
  // stored settings.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::optional<QVValue> id = QVCoreVariables::sharedInstance()->getData(kSDKID);
    std::string text = id && id->is_string() ? id->get<std::string>() : std::string();
    // The child sends its id through the pipe and leaves the judging to the parent, because a
    // failed expectation in the child would not be counted here.
    ssize_t written = ::write(fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string fromChild;
  char buffer[128];
  // The loop ends when read returns 0, which needs every write end closed; hence the parent closes
  // its own copy before it starts reading.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) fromChild.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(isUUID(QVValue(fromChild))) << fromChild;
  EXPECT_EQ(QVCoreVariables::sharedInstance()->getData(kSDKID), QVValue(fromChild));
}

struct StoredIdCase {
  const char* name;
  QVValue stored;
  // True if the stored value is to be used as the id, false if a new one has to be generated in
  // its place.
  bool kept;
};
void PrintTo(const StoredIdCase& c, std::ostream* os) { *os << c.name; }


class CoreVariablesStoredId : public CoreVariables, public ::testing::WithParamInterface<StoredIdCase> {};

TEST_P(CoreVariablesStoredId, OnlyANonEmptyStoredTextIsKept) {
  QVDebug::useCustomWKProcessPool(true);
  // Stored before the first construction, which is when the id is looked up.
  QVUserDefaults::saveInfoToUserDefaults_forLabel(GetParam().stored, kSDKID);

  std::optional<QVValue> id = QVCoreVariables::sharedInstance()->getData(kSDKID);
  if (GetParam().kept) {
    EXPECT_EQ(id, GetParam().stored);
  } else {
    EXPECT_TRUE(isUUID(id)) << (id ? id->dump() : "absent");
  }
  // Holds for both outcomes: "MY-OWN-ID" stays as it was, while an unusable value such as 42 is
  // overwritten by the new id, so the next process finds a valid one.
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults(kSDKID), id);
}

// The last argument turns the case name into part of the test name, so names have to be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, CoreVariablesStoredId,
                         ::testing::Values(StoredIdCase{"EmptyText", QVValue(""), false},
                                           StoredIdCase{"Number", QVValue(42), false},
                                           StoredIdCase{"Object", QVValue{{"id", "X"}}, false},
                                           StoredIdCase{"Text", QVValue("MY-OWN-ID"), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreVariables, UserAgentArrivesOnlyWhenTheMainQueueRunsAndIsAnnouncedOnce) {
  // Replaces the fake from SetUp with the default view, so the answer comes from the real
  // implementation by way of the main queue.
  QVPlatform::setWebViewFactory(QVMakeDefaultWebViewFactory());
  AgentEvents events;
  QVCoreVariables* core = QVCoreVariables::sharedInstance();

  EXPECT_NE(core->uaWebView(), nullptr);
  // The view exists already, but its answer cannot arrive before this thread runs the queue.
  EXPECT_FALSE(core->getData(kUA));
  EXPECT_EQ(events.count(), 0u);

  ASSERT_TRUE(pumpUntil([&] { return events.count() > 0; }));
  std::optional<QVValue> agent = core->getData(kUA);
  ASSERT_TRUE(agent && agent->is_string());
  EXPECT_EQ(*agent, QVValue(QVDefaultWebView::userAgent()));
  AgentEvents::Event event = events.at(0);
  EXPECT_EQ(event.userInfo, agentData(agent->get<std::string>()));
  EXPECT_EQ(event.object, core);
  EXPECT_TRUE(event.onMainThread);

  // A further turn of the queue gives a second announcement the chance to show up before the count
  // is checked.
  QVMainQueue::main().dispatchFor(50);
  EXPECT_EQ(events.count(), 1u);
}

struct AnswerCase {
  const char* name;
  FakeWebViewFactory::Answer answer;
  // True if the answer is stored as the agent and announced; false if it has to leave the agent
  // unset.
  bool taken;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }


class CoreVariablesAnswer : public CoreVariables, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CoreVariablesAnswer, OnlyATextAnswerSetsTheAgentAndAFailureLeavesItToTheNextCall) {
  AgentEvents events;
  QVCoreVariables* core = QVCoreVariables::sharedInstance();
  // Construction alone made the view and asked it, with no call to userAgent().
  ASSERT_EQ(factory->createdCount(), 1u);
  EXPECT_EQ(factory->record(0).scripts, std::vector<std::string>{"navigator.userAgent"});
  // Holding the first view keeps it alive, so the later comparison cannot be fooled by a new view
  // placed at the same address.
  std::shared_ptr<QVWebView> firstView = core->uaWebView();

  // The view has not answered yet: pumping changes nothing.
  QVMainQueue::main().dispatchFor(20);
  EXPECT_FALSE(core->getData(kUA));

  factory->answerPending(GetParam().answer);
  // The answer may be handed over through the main queue, so pending work is run before the
  // outcome is checked.
  QVMainQueue::main().dispatchPending();
  EXPECT_EQ(core->uaWebView(), firstView);

  if (GetParam().taken) {
    EXPECT_EQ(core->getData(kUA), GetParam().answer.result);
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.at(0).userInfo, agentData(GetParam().answer.result->get<std::string>()));
    return;
  }
  EXPECT_FALSE(core->getData(kUA));
  EXPECT_EQ(events.count(), 0u);

  // With no agent stored, the call starts over with a second view instead of reusing the first. A
  // good answer from that one is taken as usual, so a failure is not final.
  core->userAgent();
  ASSERT_EQ(factory->createdCount(), 2u);
  EXPECT_NE(core->uaWebView(), firstView);
  factory->answerPending({QVValue("Retry/2"), std::nullopt});
  ASSERT_TRUE(pumpUntil([&] { return events.count() > 0; }));
  EXPECT_EQ(core->getData(kUA), QVValue("Retry/2"));
  EXPECT_EQ(events.at(0).userInfo, agentData("Retry/2"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreVariablesAnswer,
    ::testing::Values(AnswerCase{"LaterText", {QVValue("Later/1"), std::nullopt}, true},
                      AnswerCase{"Error", {std::nullopt, std::string("evaluation failed")}, false},
                      AnswerCase{"NoResultNoError", {std::nullopt, std::nullopt}, false},
                      AnswerCase{"Number", {QVValue(42), std::nullopt}, false},
                      AnswerCase{"Null", {QVValue(nullptr), std::nullopt}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreVariables, WithTheCustomPoolSwitchOnlyTheSdkIdIsSetUntilTheHostGivesItsPool) {
  QVDebug::useCustomWKProcessPool(true);
  AgentEvents events;
  QVCoreVariables* core = QVCoreVariables::sharedInstance();
  EXPECT_EQ(core->dynamicStore()->orderedKeys(), QVDynamicStore::Keys{kSDKID});
  EXPECT_EQ(factory->createdCount(), 0u);

  auto pool = std::make_shared<QVWebProcessPool>();
  // Giving the pool is what starts the fetch here: the view count goes from 0 to 1, and the view
  // is made with exactly this pool.
  core->initUserAgentWithProcessPool(pool);
  EXPECT_EQ(core->pool(), pool);
  ASSERT_EQ(factory->createdCount(), 1u);
  EXPECT_EQ(factory->record(0).pool, pool);
  EXPECT_TRUE(factory->record(0).createdOnMainThread);

  factory->answerPending({QVValue("Pool/1"), std::nullopt});
  ASSERT_TRUE(pumpUntil([&] { return events.count() > 0; }));
  EXPECT_EQ(core->getData(kUA), QVValue("Pool/1"));
  EXPECT_EQ(events.at(0).userInfo, agentData("Pool/1"));
}

TEST_F(CoreVariables, AKnownAgentIsAnnouncedAtOnceOnTheCallersThreadWithoutAWebView) {
  QVDebug::useCustomWKProcessPool(true);
  QVCoreVariables* core = QVCoreVariables::sharedInstance();
  // Stored before the call, so userAgent() finds an agent and has no reason to create a view.
  core->addData_withValue(kUA, QVValue("Known/1"));
  AgentEvents events;

  std::thread::id callerThread;
  std::size_t seenOnReturn = 0;
  std::thread caller([&] {
    callerThread = std::this_thread::get_id();
    core->userAgent();
    // Read on the calling thread before it ends: a count of 1 here shows that the event was posted
    // before userAgent() returned, without the main queue running.
    seenOnReturn = events.count();
  });
  caller.join();

  EXPECT_EQ(seenOnReturn, 1u);
  ASSERT_EQ(events.count(), 1u);
  EXPECT_EQ(events.at(0).userInfo, agentData("Known/1"));
  EXPECT_EQ(events.at(0).thread, callerThread);
  EXPECT_EQ(events.at(0).object, core);
  EXPECT_EQ(factory->createdCount(), 0u);
  EXPECT_EQ(core->uaWebView(), nullptr);
  EXPECT_EQ(core->getData(kUA), QVValue("Known/1"));
}

TEST_F(CoreVariables, UserAgentFromABackgroundThreadReturnsOnlyAfterTheMainThreadMadeTheWebView) {
  QVDebug::useCustomWKProcessPool(true);
  QVCoreVariables* core = QVCoreVariables::sharedInstance();
  AgentEvents events;
  // Slow view creation: a caller that returned before it had finished would see no view.
  factory->setBeforeCreate([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });

  std::atomic<bool> returned{false};
  std::size_t createdOnReturn = 0;
  std::size_t scriptsOnReturn = 0;
  std::shared_ptr<QVWebView> viewOnReturn;
  // The results are plain variables written by this thread and read by the main thread only after
  // the join, so they need no lock.
  std::thread caller([&] {
    core->userAgent();
    createdOnReturn = factory->createdCount();
    scriptsOnReturn = factory->record(0).scripts.size();
    viewOnReturn = core->uaWebView();
    returned = true;
  });
  // The caller is blocked until the main thread has made the view, so the queue has to run here
  // before the join; joining first would leave both threads waiting.
  bool finished = pumpUntil([&] { return returned.load(); });
  // Joined before the assertion, because leaving the test with a joinable thread would end the
  // process.
  caller.join();
  ASSERT_TRUE(finished);

  EXPECT_EQ(createdOnReturn, 1u);
  EXPECT_EQ(scriptsOnReturn, 1u);
  EXPECT_NE(viewOnReturn, nullptr);
  EXPECT_TRUE(factory->record(0).createdOnMainThread);
  EXPECT_EQ(events.count(), 0u);  // the answer is not part of the wait

  factory->answerPending({QVValue("Background/1"), std::nullopt});
  ASSERT_TRUE(pumpUntil([&] { return events.count() > 0; }));
  EXPECT_TRUE(events.at(0).onMainThread);
  EXPECT_EQ(core->getData(kUA), QVValue("Background/1"));
}

// Settings that hold the first read until the main thread has gone to sleep, so that the
// construction on another thread runs while the main thread waits for it in sharedInstance().
class GatedSettings : public QVSettingsStore {
 public:
  explicit GatedSettings(std::shared_ptr<QVSettingsStore> inner) : inner_(std::move(inner)) {}
  std::optional<QVValue> value(std::string_view key) override {
    // The exchange lets just one read stop at the gate; later reads go straight to the inner
    // store.
    if (!passed_.exchange(true)) {
      reached = true;
      while (!mainEntering.load()) std::this_thread::yield();
      waitForMainThreadAsleep();
    }
    return inner_->value(key);
  }
  bool setValue(std::string_view key, const std::optional<QVValue>& value) override { return inner_->setValue(key, value); }

  std::atomic<bool> reached{false};
  std::atomic<bool> mainEntering{false};

 private:
  // On Linux the main thread's id equals the process id, so this entry gives the state of the main
  // thread, where S means sleeping. After 5000 tries it returns anyway, so the gate opens even if
  // that state was never seen.
  static void waitForMainThreadAsleep() {
    const std::string stat = "/proc/self/task/" + std::to_string(::getpid()) + "/stat";
    for (int i = 0; i < 5000; ++i) {
      std::ifstream in(stat);
      std::string line;
      std::getline(in, line);
      // The thread name stands in parentheses and may itself contain one, so the search runs from
      // the end. In "12 (a)b) S 1" the last parenthesis is at index 7 and the state at index 9.
      std::size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::shared_ptr<QVSettingsStore> inner_;
  std::atomic<bool> passed_{false};
};

TEST_F(CoreVariables, ConstructionOnABackgroundThreadCompletesWhileTheMainThreadWaitsForIt) {
  // Answers are automatic because the main thread is about to be blocked in sharedInstance() and
  // cannot give them by hand.
  factory->answerAutomatically({QVValue("Main/1"), std::nullopt});
  auto settings = std::make_shared<GatedSettings>(QVPlatform::settings());
  QVPlatform::setSettings(settings);
  AgentEvents events;

  QVCoreVariables* fromBackground = nullptr;
  std::thread constructor([&] { fromBackground = QVCoreVariables::sharedInstance(); });
  while (!settings->reached.load()) std::this_thread::yield();
  // Set just before the call below. The gate then waits for this thread to fall asleep, so the
  // rest of the construction runs while the main thread is waiting. That construction needs a view
  // made on the main thread, so the test finishes only if the waiting thread still serves such
  // work.
  settings->mainEntering = true;
  QVCoreVariables* fromMain = QVCoreVariables::sharedInstance();
  constructor.join();

  EXPECT_EQ(fromMain, fromBackground);
  EXPECT_TRUE(isUUID(fromMain->getData(kSDKID)));
  ASSERT_TRUE(pumpUntil([&] { return events.count() > 0; }));
  EXPECT_TRUE(factory->record(0).createdOnMainThread);
  EXPECT_EQ(fromMain->getData(kUA), QVValue("Main/1"));
}

struct ClockCase {
  double seconds;
  std::uint64_t now;
  std::uint64_t nowMs;
  const char* nowMsString;
};

// The fraction is cut, not rounded: 0.9876 seconds gives 0 whole seconds and 987 milliseconds,
// although 987.6 is nearer to 988. Results are unsigned, so a time before zero such as -5.5 gives
// 0.
TEST(CoreVariablesTime, WholeSecondsAndMillisecondsDropTheFraction) {
  const ClockCase cases[] = {
      {0.9876, 0, 987, "987"},
      {0, 0, 0, "0"},
      {1700000000.25, 1700000000, 1700000000250ull, "1700000000250"},
      {-5.5, 0, 0, "0"},
  };
  auto clock = std::make_shared<QVSettableClock>();
  QVPlatform::setClock(clock);
  for (const ClockCase& c : cases) {
    clock->set(c.seconds);
    EXPECT_EQ(QVCoreVariables::now(), c.now) << c.seconds;
    EXPECT_EQ(QVCoreVariables::nowMs(), c.nowMs) << c.seconds;
    EXPECT_EQ(QVCoreVariables::nowString(), std::to_string(c.now)) << c.seconds;
    EXPECT_EQ(QVCoreVariables::nowMsString(), c.nowMsString) << c.seconds;
  }
}

// Makes identifiers predictable; std::nullopt stands for a machine that has no vendor id.
class FixedIdentifiers : public QVIdentifiers {
 public:
  explicit FixedIdentifiers(std::optional<std::string> vendor) : vendor_(std::move(vendor)) {}
  std::string newUUID() override { return "11111111-2222-4333-8444-555555555555"; }
  std::optional<std::string> vendorIdentifier() override { return vendor_; }

 private:
  std::optional<std::string> vendor_;
};

TEST_F(CoreVariables, AdvertisingVariablesAreFixedAndTheVendorIdComesFromTheMachine) {
  QVDebug::useCustomWKProcessPool(true);
  QVPlatform::setIdentifiers(std::make_shared<FixedIdentifiers>("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"));
  QVCoreVariables* core = QVCoreVariables::sharedInstance();

  core->setIDFA();
  core->setAdvertisingTrackingEnabled();
  core->setIDFV();
  EXPECT_EQ(core->getData(std::string(kQVPredefinedVariable_IDFA)), QVValue("00000000-0000-0000-0000-000000000000"));
  EXPECT_EQ(core->getData(std::string(kQVPredefinedVariable_isTrackingEnabled)), QVValue("0"));
  EXPECT_EQ(core->getData(std::string(kQVPredefinedVariable_IDFV)), QVValue("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"));
  EXPECT_FALSE(core->isAdSupportAvailable());

  QVPlatform::setIdentifiers(std::make_shared<FixedIdentifiers>(std::nullopt));
  // Removed first, so that the value being absent afterwards shows that setIDFV() stored nothing,
  // and not that an old value was left alone. The new identifiers count at once, without
  // constructing again.
  core->removeData(std::string(kQVPredefinedVariable_IDFV));
  core->setIDFV();
  EXPECT_FALSE(core->getData(std::string(kQVPredefinedVariable_IDFV)));
}

TEST_F(CoreVariables, ReinitDropsEveryVariableButKeepsTheIdAndThePool) {
  QVDebug::useCustomWKProcessPool(true);
  QVCoreVariables* core = QVCoreVariables::sharedInstance();
  auto pool = std::make_shared<QVWebProcessPool>();
  core->setPool(pool);
  core->addData_withValue(std::string("#SIBLING#"), QVValue("x"));
  core->setEnableSDKInBG(true);
  const std::optional<QVValue> id = core->getData(kSDKID);
  // The old store and sender are held across reinit, so the checks for new ones compare objects
  // that are both alive.
  const auto oldStore = core->dynamicStore();
  const auto oldSender = core->senderDelegate();

  // The switch is read at each construction: off now, so reinit fetches the agent with the pool.
  QVDebug::useCustomWKProcessPool(false);
  EXPECT_EQ(core->reinit(), core);

  EXPECT_FALSE(core->getData(std::string("#SIBLING#")));
  EXPECT_EQ(core->getData(kSDKID), id);
  // The fake view has been asked but has not answered, so the id is the only variable so far.
  EXPECT_EQ(core->dynamicStore()->orderedKeys(), QVDynamicStore::Keys{kSDKID});
  EXPECT_FALSE(core->enableSDKInBG());
  EXPECT_EQ(core->pool(), pool);
  EXPECT_NE(core->dynamicStore(), oldStore);
  EXPECT_NE(core->senderDelegate(), oldSender);
  EXPECT_EQ(core->senderDelegate()->notificationCenter(), QVNotificationCenter::defaultCenter());
  ASSERT_EQ(factory->createdCount(), 1u);
  EXPECT_EQ(factory->record(0).pool, pool);
  // Whoever still holds the old store keeps a valid one.
  EXPECT_EQ(oldStore->getData(std::string("#SIBLING#")), QVValue("x"));
}

TEST_F(CoreVariables, ReadersOnOtherThreadsMeetReinitSafely) {
  QVDebug::useCustomWKProcessPool(true);
  QVCoreVariables* core = QVCoreVariables::sharedInstance();
  const std::optional<QVValue> id = core->getData(kSDKID);
  std::atomic<bool> stop{false};
  std::atomic<int> wrongValues{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::optional<QVValue> seen = core->getData(kSDKID);
        // An absent id is accepted, since a reader may look while reinit is replacing the store. A
        // different id is not, as reinit has to load the stored one again.
        if (seen && seen != id) ++wrongValues;
        core->addData_withValue(std::string("#READER#"), QVValue(1));
        if (auto store = core->dynamicStore()) (void)store->debugDescription();
        (void)core->enableSDKInBG();
        (void)core->senderDelegate();
      }
    });
  }
  // Repeated reinit on this thread replaces the store and the sender while the four readers use
  // them.
  for (int i = 0; i < 50; ++i) core->reinit();
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrongValues.load(), 0);
  EXPECT_EQ(core->getData(kSDKID), id);
}

TEST_F(CoreVariables, StoreOperationsAreForwardedAndAnAbsentStoreIsIgnored) {
  QVDebug::useCustomWKProcessPool(true);
  QVCoreVariables* core = QVCoreVariables::sharedInstance();
  const auto before = core->dynamicStore()->orderedKeys();
  // A null store changes nothing, and the keys keep their order.
  core->addData(nullptr);
  EXPECT_EQ(core->dynamicStore()->orderedKeys(), before);

  QVDynamicStore other;
  other.addData_withValue(std::string("#A#"), QVValue("1"));
  core->addData(&other);
  EXPECT_EQ(core->getData(std::string("#A#")), QVValue("1"));
  EXPECT_EQ(core->removeData(std::string("#A#")), QVValue("1"));
  EXPECT_FALSE(core->getData(std::string("#A#")));
  // Clears the variables without exception, the SDK id included.
  core->clearData();
  EXPECT_TRUE(core->dynamicStore()->orderedKeys().empty());
}

TEST_F(CoreVariables, KeyTakingOperationsAcceptThePublishedConstantsDirectly) {
  QVDebug::useCustomWKProcessPool(true);
  QVCoreVariables* core = QVCoreVariables::sharedInstance();
  std::optional<QVValue> id = core->getData(kQVPredefinedVariable_SDKID);
  EXPECT_TRUE(isUUID(id));
  core->addData_withValue(kQVPredefinedVariable_UniqueID, QVValue("u"));
  // The literal has the same text as the constant, so a value stored under one is found under the
  // other.
  EXPECT_EQ(core->getData("#QV_UNIQUEID#"), QVValue("u"));
  EXPECT_EQ(core->removeData(kQVPredefinedVariable_UniqueID), QVValue("u"));
  // The stored id under the same constant, through the user defaults.
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults(kQVPredefinedVariable_SDKID), id);
}

TEST_F(CoreVariables, TheAgentEventGoesToTheCenterTheSenderWasMovedTo) {
  QVDebug::useCustomWKProcessPool(true);
  QVCoreVariables* core = QVCoreVariables::sharedInstance();
  // With the agent known, userAgent() posts at once, so neither center needs the main queue to run
  // before the counts are read.
  core->addData_withValue(kUA, QVValue("Known/2"));
  auto other = QVNotificationCenter::create();
  AgentEvents onDefault;
  AgentEvents onOther(other);

  core->changeNotificationCenter(other);
  core->userAgent();
  EXPECT_EQ(onDefault.count(), 0u);
  ASSERT_EQ(onOther.count(), 1u);
  EXPECT_EQ(onOther.at(0).userInfo, agentData("Known/2"));
}

// The shared object has used up the one initialisation, so init() on this one returns without
// making a store. Each operation then has to cope with its absence: the added value is dropped,
// reading finds nothing, and asking for the agent creates no view.
TEST_F(CoreVariables, ALaterObjectStaysUninitialisedAndHarmless) {
  QVDebug::useCustomWKProcessPool(true);
  QVCoreVariables::sharedInstance();
  QVCoreVariables later;
  EXPECT_EQ(later.init(), &later);
  EXPECT_EQ(later.dynamicStore(), nullptr);
  later.addData_withValue(kSDKID, QVValue("X"));
  EXPECT_FALSE(later.getData(kSDKID));
  later.userAgent();
  later.changeNotificationCenter(QVNotificationCenter::create());
  EXPECT_EQ(factory->createdCount(), 0u);
}

}  // namespace
