// The network manager: its start, intake and queueing, and the event table as a table of cases
// (state, reachability, user-agent wait and background mode in; which queue is held and which
// hits go out).
#include "DeliveryHarness.h"
#include "LoopbackServer.h"
#include "support/RecordingSystemLog.h"
#include "support/StdoutCapture.h"
#include "support/TestCertificates.h"
#include "support/TestHTTPServer.h"

#include <qvcore/core/QVDebug.h>
#include <qvcore/data/QVCoreVariables.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvtest::DeliveryHarness;
using qvtest::EventRecorder;
using qvtest::hitRecord;
using qvtest::LoopbackServer;
using qvtest::postEvent;
using qvtest::postRequest;

// A base name with a suffix. Names like this are heard only after the manager's listener has been
// registered for them, so the tests that post it call listenForConfiguration() first.
const std::string kConfigRequest = std::string(kQVNotification_ConfigurationRequest) + "Privacy";

QVValue configRecord(const std::string& url) {
  QVValue record = hitRecord(url);
  record[std::string(kQVUserInfo_ResponseKey)] = "configuration";
  return record;
}

// ---- Start ------------------------------------------------------------------------------------

TEST(NetworkManagerInit, SetsTheFieldsAndListensToTheTwelveNames) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  EXPECT_EQ(QVNetworkManager::QV_INIT_STATE.load(), QVInitState::kInitialised);
  EXPECT_EQ(manager->maxRequestsInQueue(), 2000u);
  EXPECT_EQ(manager->maxRequestLifetime(), 200000u);
  EXPECT_EQ(manager->nextRequestIDToCancel(), 0u);
  EXPECT_EQ(manager->totalRequestSent(), 0u);
  EXPECT_FALSE(manager->shouldWaitForUserAgent());
  ASSERT_TRUE(manager->operationQueue());
  ASSERT_TRUE(manager->consentQueue());
  EXPECT_NE(manager->operationQueue(), manager->consentQueue());
  EXPECT_EQ(manager->operationQueue()->maxConcurrentOperationCount(), 1);
  EXPECT_EQ(manager->consentQueue()->maxConcurrentOperationCount(), 1);
  ASSERT_TRUE(manager->reachability());
  EXPECT_TRUE(harness.monitor()->isNotifying());
  EXPECT_EQ(manager->listenerDelegate()->parent(), manager);
  EXPECT_EQ(manager->senderDelegate()->parent(), manager);
  auto center = QVNotificationCenter::defaultCenter();
  // At least one observer is asked for, not exactly one, because other objects such as the logger
  // listen to some of these names too. The reachability event below is expected to have the
  // manager as its single observer.
  for (std::string_view name :
       {kQVNotification_InternetChanged, kQVNotification_InternetDown, kQVNotification_InternetUp,
        kQVNotification_OnBackground, kQVNotification_OnForeground, kQVNotification_HTTPRequest,
        kQVNotification_SegmentRequest, kQVNotification_ConfigurationRequest, kQVNotification_DisclosuresRequest,
        kQVNotification_UserAgentAvailable, kQVNotification_EnablingTheServerSide,
        kQVNotification_StoppingTheServerSide})
    EXPECT_GE(center->observerCount(name), 1u) << name;
  EXPECT_EQ(center->observerCount(kQVReachabilityChangedNotification), 1u);
  EXPECT_EQ(harness.lookup->asked(), 1) << "the consent module is looked up once per initialisation";
}

TEST(NetworkManagerInit, AnObjectInitialisedAfterTheSharedOneStaysUninitialised) {
  DeliveryHarness harness;
  harness.manager();
  // init() still returns the object itself, so the returned pointer does not tell a caller that
  // nothing was set up; the empty queue, listener and monitor do.
  QVNetworkManager other;
  EXPECT_EQ(other.init(), &other);
  EXPECT_FALSE(other.operationQueue());
  EXPECT_FALSE(other.listenerDelegate());
  EXPECT_FALSE(other.reachability());
}

TEST(NetworkManagerInit, ReinitDropsTheNamesOthersAddedAndKeepsTheTwelve) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  const std::string request = harness.listenForConfiguration();
  auto center = QVNotificationCenter::defaultCenter();
  EXPECT_EQ(center->observerCount(request), 1u);
  // Taken as a baseline before the reinit, since the absolute number depends on who else listens.
  // An unchanged count afterwards means that the old listener's registration went away and the new
  // one's came exactly once.
  const std::size_t twelve = center->observerCount(kQVNotification_HTTPRequest);  // the logger's too
  auto oldListener = manager->listenerDelegate();
  manager->reinit();
  EXPECT_NE(manager->listenerDelegate(), oldListener);
  EXPECT_EQ(center->observerCount(request), 0u) << "the configuration file's addition is gone";
  EXPECT_EQ(center->observerCount(kQVNotification_HTTPRequest), twelve) << "the twelve are there once";
  manager->listenerDelegate()->listen(request);
  // Takes back what listen() added and nothing else: the added name falls to 0 observers while the
  // HTTP request name stays at its baseline.
  manager->listenerDelegate()->stopListening();
  EXPECT_EQ(center->observerCount(request), 0u);
  EXPECT_EQ(center->observerCount(kQVNotification_HTTPRequest), twelve);
}

// ---- Intake and queueing ---------------------------------------------------------------------

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = harness.manager();
    harness.listenForConfiguration();
    // Held, so what was queued can be looked at.
    postEvent(kQVNotification_InternetDown);
  }
  // Returns copies of the records in queue order. Operations that are no HTTP hits are left out,
  // and so are hits that have let their record go, as cancelled ones do, so the result can be
  // shorter than the queue's list.
  std::vector<QVValue> waitingRecords(const std::shared_ptr<QVOperationQueue>& queue) {
    std::vector<QVValue> records;
    for (const auto& operation : queue->operations())
      if (auto* http = dynamic_cast<QVHTTPOperation*>(operation.get()))
        if (auto record = http->userInfo()) records.push_back(*record);
    return records;
  }
  DeliveryHarness harness;
  QVNetworkManager* manager = nullptr;
  // Declared after the harness, so it is constructed once the harness stands and destroyed before
  // it.
  EventRecorder errors{{std::string(kQVNotification_HTTPRequestError)}};
};

TEST_F(Intake, NumbersRequestsAndSetsTheirRequestType) {
  QVValue posted = hitRecord("http://127.0.0.1:1/a", "p");
  // Both keys belong to the manager, which overwrites them in its own copy: the type follows from
  // the name of the event and the number from the order of posting, starting at 0. Keys it does
  // not know, such as "extra", pass through unchanged.
  posted["RequestType"] = "set by the poster";
  posted["ID"] = 99;
  posted["extra"] = {{"kept", true}};
  postRequest(posted);
  postRequest(hitRecord("http://127.0.0.1:1/b"), kQVNotification_SegmentRequest);
  auto records = waitingRecords(manager->operationQueue());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["ID"], 0);
  EXPECT_EQ(records[0]["RequestType"], "QVNotification: HTTP Response");
  EXPECT_EQ(records[0]["extra"]["kept"], true);
  EXPECT_EQ(records[0]["POSTData"], "p");
  EXPECT_EQ(records[1]["ID"], 1);
  EXPECT_EQ(records[1]["RequestType"], "QVNotification: Segment Response");
  EXPECT_EQ(posted["ID"], 99) << "the poster's record is not changed";
}

// The number is taken even though the URL is then refused: the bad request uses up 0 and its error
// event reports that number, so the good one that follows is queued as 1. Numbers in the queue can
// therefore have gaps.
TEST_F(Intake, ARefusedRequestUsesUpItsNumberAndQueuesNothing) {
  postRequest(hitRecord("not a url"));
  postRequest(hitRecord("http://127.0.0.1:1/ok"));
  ASSERT_EQ(errors.count(), 1u);
  const auto error = errors.events()[0];
  EXPECT_EQ(error.object, static_cast<const QVObject*>(manager));
  EXPECT_EQ((*error.userInfo)["error"], "Error : invalid URL");
  EXPECT_EQ((*error.userInfo)["ID"], 0);
  EXPECT_EQ((*error.userInfo)["url"], "not a url");
  auto records = waitingRecords(manager->operationQueue());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["ID"], 1);
}

// User info that is no dictionary counts as missing, and the error event then carries none either.
// A dictionary with an unusable "url" is refused as well, but comes back with the error so that
// the receiver can tell which request failed.
TEST_F(Intake, BadUserInfoIsRefusedAsAbsent) {
  struct Case {
    std::optional<QVValue> userInfo;
    bool errorHasUserInfo;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {QVValue::array({"http://127.0.0.1:1/"}), false},
      {QVValue("http://127.0.0.1:1/"), false},
      {QVValue::object(), true},                          // no "url"
      {QVValue{{"url", 42}}, true},                       // not a text
      {QVValue{{"url", "https:///mobile/1/2/P.json"}}, true},  // no host
      {QVValue{{"url", "example.com/hit"}}, true},        // no scheme
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the count of 1 below belongs to this case alone.
    errors.clear();
    QVNotification event{std::string(kQVNotification_HTTPRequest), nullptr, c.userInfo};
    QVNotificationCenter::defaultCenter()->post(event);
    ASSERT_EQ(errors.count(), 1u) << (c.userInfo ? c.userInfo->dump() : "absent");
    EXPECT_EQ(errors.events()[0].userInfo.has_value(), c.errorHasUserInfo);
  }
  EXPECT_EQ(manager->operationQueue()->operationCount(), 0u);
  EXPECT_EQ(manager->consentQueue()->operationCount(), 0u);
  // Seven cases take the numbers 0 to 6, which leaves 7 as the next one.
  EXPECT_EQ(manager->nextRequestID(), cases.size()) << "every refused request used up its number";
}

TEST_F(Intake, RoutesByTheResponseMarkAndTheNameTable) {
  // Names with a suffix reach the manager once something registers its listener for them.
  manager->listenerDelegate()->listen(std::string(kQVNotification_DisclosuresRequest) + " extra");
  postRequest(configRecord("http://127.0.0.1:1/c"), kConfigRequest);
  postRequest(hitRecord("http://127.0.0.1:1/d"), std::string(kQVNotification_DisclosuresRequest) + " extra");
  postRequest(hitRecord("http://127.0.0.1:1/p"), std::string(kQVNotification_HTTPPartnerRequest) + "Acme");
  QVValue markedNull = hitRecord("http://127.0.0.1:1/n");
  markedNull["HTTPURLResponse"] = nullptr;
  // Goes in through a direct call instead of an event, with the key present but its value null.
  manager->queueRequestWithData(markedNull);

  // Of the four requests above, the partner's is not heard, so three are queued: two on the
  // consent queue and one on the operation queue.
  auto consent = waitingRecords(manager->consentQueue());
  ASSERT_EQ(consent.size(), 2u);
  EXPECT_EQ(consent[0]["RequestType"], "QVNotification: Privacy Configuration ResponsePrivacy");
  auto operations = waitingRecords(manager->operationQueue());
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0]["RequestType"], "QVUnknownRequestType");
  EXPECT_EQ(errors.count(), 0u);
  // The partner name is not among the listener's twelve: unheard until registered.
  manager->listenerDelegate()->listen(std::string(kQVNotification_HTTPPartnerRequest) + "Acme");
  postRequest(hitRecord("http://127.0.0.1:1/p"), std::string(kQVNotification_HTTPPartnerRequest) + "Acme");
  operations = waitingRecords(manager->operationQueue());
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(operations[1]["RequestType"], "QVNotification: Partner Response: Acme");
}

// The description leaves one waiting hit out of its number: a single hit still gives the bare
// name, and five hits give 4. A change to the counting has to keep this offset or change the
// expected texts with it.
TEST_F(Intake, DescriptionCountsTheWaitingHits) {
  EXPECT_EQ(manager->description(), "QVNetworkManager");
  postRequest(hitRecord("http://127.0.0.1:1/1"));
  EXPECT_EQ(manager->description(), "QVNetworkManager");
  for (int i = 0; i < 4; ++i) postRequest(hitRecord("http://127.0.0.1:1/n"));
  EXPECT_EQ(manager->description(), "QVNetworkManager : (waiting hits: 4)");
}

// Room is made in the operation queue whichever queue the new request is bound for. With a limit
// of 2 and two hits waiting, a configuration request cancels the older hit although it takes no
// place there itself.
TEST_F(Intake, ARequestForTheConsentQueueMakesRoomInTheOperationQueue) {
  manager->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, 2);
  postRequest(hitRecord("http://127.0.0.1:1/1"));
  postRequest(hitRecord("http://127.0.0.1:1/2"));
  // The snapshot keeps the hits reachable: a cancelled hit leaves the held queue's list, so
  // afterwards it could not be found through the queue.
  auto before = manager->operationQueue()->operations();
  postRequest(configRecord("http://127.0.0.1:1/c"), kConfigRequest);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(before[0]->isCancelled());
  EXPECT_FALSE(before[1]->isCancelled());
  // The cancelled hit has left the held queue's list; it still counts until the queue reaches it.
  EXPECT_EQ(manager->operationQueue()->operations(), std::vector<std::shared_ptr<QVOperation>>{before[1]});
  EXPECT_EQ(manager->operationQueue()->operationCount(), 2u);
  EXPECT_EQ(manager->consentQueue()->operationCount(), 1u);
}

// ---- The event table -------------------------------------------------------------------------

struct Step {
  // One action of a table row. It is a closure because the rows are built before a harness exists;
  // the test passes in its own harness when it runs the step.
  std::string label;
  std::function<void(DeliveryHarness&)> run;
};

// The closure owns a copy of the name, since it runs long after this call and a string_view would
// not keep the text alive.
Step event(std::string_view name, std::optional<QVValue> info = std::nullopt) {
  return {std::string(name), [n = std::string(name), info](DeliveryHarness&) { postEvent(n, info); }};
}
Step network(QVNetworkStatus status) {
  // Changes only what the monitor answers when it is asked. No event follows, so a row that wants
  // the manager to be told adds the event as a step of its own.
  return {"network " + std::to_string(status), [status](DeliveryHarness& h) { h.monitor()->setStatusSilently(status); }};
}
Step sdkBehaviour(bool on) {
  return {on ? "changingSDKBehaviour(true)" : "changingSDKBehaviour(false)",
          [on](DeliveryHarness& h) { h.manager()->changingSDKBehaviour(on); }};
}
Step waitForAgent() {
  return {"waitForUserAgent", [](DeliveryHarness& h) { h.manager()->waitForUserAgent(); }};
}
Step backgroundMode(bool on) {
  return {"background mode", [on](DeliveryHarness&) { QVCoreVariables::sharedInstance()->setEnableSDKInBG(on); }};
}

// A row gives the conditions in which the manager starts, the steps to run in order, and then what
// must hold at the end: whether each of the two queues is suspended, and the manager's state.
struct TableCase {
  std::string name;
  bool consentModule;
  QVNetworkStatus atStart;
  std::vector<Step> steps;
  bool operationHeld;
  bool consentHeld;
  std::int32_t state;
};

const Step kStart = event(kQVNotification_EnablingTheServerSide);
const Step kStop = event(kQVNotification_StoppingTheServerSide);
const Step kUp = event(kQVNotification_InternetUp);
const Step kDown = event(kQVNotification_InternetDown);
const Step kForeground = event(kQVNotification_OnForeground);
const Step kBackground = event(kQVNotification_OnBackground);
const Step kAgent = event(kQVNotification_UserAgentAvailable, QVValue{{"data", "Agent/1.0"}});
const Step kChanged = event(kQVNotification_InternetChanged);

// The operation queue is held by a pending consent, a missing user agent, a stop through
// changingSDKBehaviour(false), the network or the background; the consent queue is held by the
// network and the background alone. State and holds are separate things: several rows end stopped
// with both queues running.
std::vector<TableCase> tableCases() {
  constexpr auto W = QVReachableViaWiFi;
  constexpr auto N = QVNotReachable;
  constexpr auto C = QVReachableViaWWAN;
  const auto Waiting = QVManagerStateWaitingForConsent, Enabled = QVManagerStateEnabled,
             Stopped = QVManagerStateStopped;
  // Traced for waitForAgent, kDown, kUp: the wait holds the operation queue, the down event holds
  // both, and the up event releases the consent queue alone because the agent is still missing.
  // The up and down events act by themselves: "InternetUpReleasesBoth" never changes the monitor,
  // which still answers "not reachable". Likewise network(N) without kDown leaves the consent
  // queue running.
  return {
      {"StartWithoutConsentModuleOnline", false, W, {}, false, false, Enabled},
      {"StartWithoutConsentModuleOnCellular", false, C, {}, false, false, Enabled},
      {"StartWithoutConsentModuleOffline", false, N, {}, true, true, Enabled},
      {"StartWaitingForConsentOnline", true, W, {}, true, false, Waiting},
      {"StartWaitingForConsentOffline", true, N, {}, true, true, Waiting},
      {"StartingSDKReleasesWhenOnline", true, W, {kStart}, false, false, Enabled},
      {"StartingSDKHoldsWhenOffline", true, N, {kStart}, true, true, Enabled},
      {"StartingSDKKeepsHoldingWhileWaitingForTheAgent", true, W, {waitForAgent(), kStart}, true, false, Enabled},
      {"StoppingWhileWaitingForConsentKeepsHolding", true, W, {kStop}, true, false, Stopped},
      {"StoppingWhileEnabledLeavesTheQueuesRunning", false, W, {kStop}, false, false, Stopped},
      {"InternetDownHoldsBoth", false, W, {kDown}, true, true, Enabled},
      {"InternetUpReleasesBoth", false, N, {kUp}, false, false, Enabled},
      {"InternetUpWhileWaitingForConsentReleasesOnlyTheConsentQueue", true, N, {kUp}, true, false, Waiting},
      {"InternetUpKeepsTheOperationQueueWhileWaitingForTheAgent", false, W, {waitForAgent(), kDown, kUp}, true, false,
       Enabled},
      {"InternetChangedDoesNothing", false, W, {kDown, kChanged}, true, true, Enabled},
      {"AgentReleasesWhenEnabledAndOnline", false, W, {waitForAgent(), kAgent}, false, false, Enabled},
      {"AgentKeepsHoldingWhenOffline", false, W, {waitForAgent(), network(N), kAgent}, true, false, Enabled},
      {"AgentDoesNotReleaseWhileWaitingForConsent", true, W, {waitForAgent(), kAgent}, true, false, Waiting},
      {"AgentWhenNobodyWaitsDoesNothing", false, W, {kDown, kAgent}, true, true, Enabled},
      {"AgentDoesNotReleaseWhileStoppedByBehaviour", false, W, {waitForAgent(), sdkBehaviour(false), kAgent}, true,
       false, Stopped},
      {"AgentDoesNotReleaseWhileStoppedBySDKEvent", false, W, {waitForAgent(), kStop, kAgent}, true, false, Stopped},
      {"SDKBehaviourFalseHolds", false, W, {sdkBehaviour(false)}, true, false, Stopped},
      {"SDKBehaviourTrueReleasesWhenOnline", true, W, {sdkBehaviour(true)}, false, false, Enabled},
      {"SDKBehaviourTrueHoldsWhenOffline", true, N, {sdkBehaviour(true)}, true, true, Enabled},
      {"SDKBehaviourTrueKeepsHoldingWhileWaitingForTheAgent", false, W, {waitForAgent(), sdkBehaviour(true)}, true,
       false, Enabled},
      {"StoppedIsNoHoldOfItsOwnForInternetUp", false, W, {sdkBehaviour(false), kUp}, false, false, Stopped},
      {"StoppedIsNoHoldOfItsOwnForForeground", false, W, {sdkBehaviour(false), kForeground}, false, false, Stopped},
      {"BackgroundHoldsBoth", false, W, {kBackground}, true, true, Enabled},
      {"ForegroundReleasesWhenOnline", false, W, {kBackground, kForeground}, false, false, Enabled},
      {"ForegroundOfflineReleasesTheConsentQueueAllTheSame", false, W, {kBackground, network(N), kForeground}, true,
       false, Enabled},
      {"ForegroundWhileWaitingForConsentReleasesOnlyTheConsentQueue", true, W, {kBackground, kForeground}, true, false,
       Waiting},
      {"ForegroundKeepsHoldingWhileWaitingForTheAgent", false, W, {waitForAgent(), kBackground, kForeground}, true,
       false, Enabled},
      {"BackgroundInBackgroundModeDoesNothing", false, W, {backgroundMode(true), kBackground}, false, false, Enabled},
      {"WaitForUserAgentWithAKnownAgentHoldsNothing", false, W,
       {{"agent known",
         [](DeliveryHarness&) {
           // Has to come before waitForAgent(): the wait is skipped only if the agent is already
           // stored when it is asked for.
           QVCoreVariables::sharedInstance()->addData_withValue(std::string(kQVPredefinedVariable_UserAgent),
                                                                QVValue("Known/1"));
         }},
        waitForAgent()},
       false, false, Enabled},
  };
}

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages; without it the row would appear as a dump of its bytes.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class EventTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(EventTable, HoldsAndReleasesTheQueuesAsTheRowsSay) {
  const TableCase& c = GetParam();
  // The starting status is handed over before the manager exists, because the rows without steps
  // expect the manager's start itself to hold or release the queues.
  DeliveryHarness harness(c.consentModule, c.atStart);
  LoopbackServer server;
  QVNetworkManager* manager = harness.manager();
  harness.listenForConfiguration();
  for (const auto& step : c.steps) step.run(harness);

  EXPECT_EQ(manager->operationQueue()->isSuspended(), c.operationHeld);
  EXPECT_EQ(manager->consentQueue()->isSuspended(), c.consentHeld);
  EXPECT_EQ(manager->managerState(), c.state);

  // Which hits go out: a held queue keeps its request (it cannot start), a released one sends it.
  postRequest(hitRecord(server.url("/hit")));
  postRequest(configRecord(server.url("/config")), kConfigRequest);
  // One request goes to each queue and each released queue sends its own. With the operation queue
  // held and the consent queue running, that is 0 + 1 = 1, and only "/config" may arrive.
  const std::size_t expected = (c.operationHeld ? 0 : 1) + (c.consentHeld ? 0 : 1);
  if (expected > 0) {
    EXPECT_TRUE(server.waitForCount(expected));
  }
  if (c.operationHeld) {
    EXPECT_EQ(manager->operationQueue()->operationCount(), 1u);
  }
  if (c.consentHeld) {
    EXPECT_EQ(manager->consentQueue()->operationCount(), 1u);
  }
  // Compared as sets, because the two queues run independently and the order in which their
  // requests arrive is not fixed. A request from a queue that should have been held would show up
  // as an extra path.
  std::set<std::string> paths;
  if (!c.operationHeld) paths.insert("/hit");
  if (!c.consentHeld) paths.insert("/config");
  // Only released queues are waited for: a held queue never starts its request, so waiting for it
  // to finish would not end. The wait also comes before the list of arrivals is read.
  if (!c.operationHeld) manager->operationQueue()->waitUntilAllOperationsAreFinished();
  if (!c.consentHeld) manager->consentQueue()->waitUntilAllOperationsAreFinished();
  std::set<std::string> arrived;
  for (const auto& r : server.received()) arrived.insert(r.path);
  EXPECT_EQ(arrived, paths);
}

// The row's name becomes part of the test's name, so it must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, EventTable, ::testing::ValuesIn(tableCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Rows with effects beyond the holds ------------------------------------------------------

TEST(EventTableEffects, StoppingWhileWaitingForConsentCancelsTheWaitingHits) {
  DeliveryHarness harness(/*consentModule=*/true);
  QVNetworkManager* manager = harness.manager();
  for (int i = 0; i < 3; ++i) postRequest(hitRecord("http://127.0.0.1:1/h"));
  // Taken before the stop, since the cancelled hits disappear from the held queue's list.
  auto operations = manager->operationQueue()->operations();
  postEvent(kQVNotification_StoppingTheServerSide);
  ASSERT_EQ(operations.size(), 3u);
  for (const auto& operation : operations) EXPECT_TRUE(operation->isCancelled());
  // They cost the held queue nothing more, and still count until it reaches them.
  EXPECT_TRUE(manager->operationQueue()->operations().empty());
  EXPECT_EQ(manager->operationQueue()->operationCount(), 3u);
  // Enabled afterwards, the cancelled hits end without a request.
  LoopbackServer server;
  EventRecorder sent({std::string(kQVNotification_HTTPRequestSent)});
  postEvent(kQVNotification_EnablingTheServerSide);
  // The zero below means something only once the queue has worked through the cancelled hits,
  // hence the wait.
  manager->operationQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(sent.count(), 0u);
}

// Only the operation queue's hits go: a request of the consent queue survives the stop and goes
// out when the network comes, and a hit posted after the stop is not cancelled.
TEST(EventTableEffects, StoppingWhileWaitingForConsentCancelsTheOperationQueueOnly) {
  // Offline, so that the consent queue is held as well; online, the configuration request would go
  // out before the stop and prove nothing.
  DeliveryHarness harness(/*consentModule=*/true, QVNotReachable);
  LoopbackServer server;
  QVNetworkManager* manager = harness.manager();
  harness.listenForConfiguration();
  for (int i = 0; i < 3; ++i) postRequest(hitRecord(server.url("/before")));
  postRequest(configRecord(server.url("/config")), kConfigRequest);
  auto before = manager->operationQueue()->operations();
  postEvent(kQVNotification_StoppingTheServerSide);
  for (const auto& operation : before) EXPECT_TRUE(operation->isCancelled());
  for (const auto& operation : manager->consentQueue()->operations()) EXPECT_FALSE(operation->isCancelled());
  postRequest(hitRecord(server.url("/after")));

  harness.monitor()->setStatusSilently(QVReachableViaWiFi);
  postEvent(kQVNotification_InternetUp);  // stopped is no hold of its own: both queues run
  ASSERT_TRUE(server.waitForCount(2));
  manager->operationQueue()->waitUntilAllOperationsAreFinished();
  manager->consentQueue()->waitUntilAllOperationsAreFinished();
  // A multiset keeps repeats, so a request that was sent twice would make the comparison fail; a
  // plain set would hide it.
  std::multiset<std::string> paths;
  for (const auto& request : server.received()) paths.insert(request.path);
  EXPECT_EQ(paths, (std::multiset<std::string>{"/after", "/config"}));
}

// While enabled the stop changes the state only: the hits that wait (offline here) all go out
// once the network is back.
TEST(EventTableEffects, StoppingWhileEnabledCancelsNoWaitingHit) {
  DeliveryHarness harness(/*consentModule=*/false, QVNotReachable);
  LoopbackServer server;
  QVNetworkManager* manager = harness.manager();
  for (int i = 0; i < 3; ++i) postRequest(hitRecord(server.url("/h" + std::to_string(i))));
  postEvent(kQVNotification_StoppingTheServerSide);
  EXPECT_EQ(manager->managerState(), QVManagerStateStopped);
  for (const auto& operation : manager->operationQueue()->operations()) EXPECT_FALSE(operation->isCancelled());
  harness.monitor()->setStatusSilently(QVReachableViaWiFi);
  postEvent(kQVNotification_InternetUp);
  ASSERT_TRUE(server.waitForCount(3));
  manager->operationQueue()->waitUntilAllOperationsAreFinished();
  const auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  // The queue runs one operation at a time, so the hits arrive in the order in which they were
  // posted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(received[i].path, "/h" + std::to_string(i));
}

TEST(EventTableEffects, StartingSDKFillsTheConsentOfTheWaitingHits) {
  DeliveryHarness harness(/*consentModule=*/true);
  LoopbackServer server;
  QVNetworkManager* manager = harness.manager();
  // The quotation marks around the placeholder are replaced along with it. That is how a JSON text
  // in the record becomes a JSON object in the body, which stays valid JSON.
  const std::string post = "{\"consent\":\"{waiting_for_consent}\"}";
  postRequest(hitRecord(server.url("/a"), post));
  postEvent(kQVNotification_EnablingTheServerSide, QVValue{{"POSTData", {{"PRIVACY_CAT_1", "1"}}}});
  ASSERT_TRUE(server.waitForCount(1));
  EXPECT_EQ(server.received()[0].body, "{\"consent\":{\"PRIVACY_CAT_1\":\"1\"}}");
  (void)manager;
}

// The placeholder becomes the JSON text of whatever "POSTData" carries: a dictionary or an array
// as written; a kind that the JSON writer refuses at the top (a text, a number, a boolean, null)
// as the empty text, with the writer's line in the system log once for the whole queue. Without
// a value the placeholder stays, for a later start.
TEST(EventTableEffects, StartingSDKFillsTheConsentPlaceholderWithTheJSONTextOfItsValue) {
  struct Case {
    std::string what;
    std::optional<QVValue> userInfo;
    std::string consent;  // what replaces the placeholder; "kept" leaves it
    bool systemLogLine;
  };
  const std::string kKept = "kept";
  const std::vector<Case> cases = {
      {"a dictionary", QVValue{{"POSTData", {{"PRIVACY_CAT_1", "1"}}}}, "{\"PRIVACY_CAT_1\":\"1\"}", false},
      {"an empty dictionary", QVValue{{"POSTData", QVValue::object()}}, "{}", false},
      {"an array", QVValue{{"POSTData", {1, "two", {{"k", true}}}}}, "[1,\"two\",{\"k\":true}]", false},
      {"an empty array", QVValue{{"POSTData", QVValue::array()}}, "[]", false},
      {"a text", QVValue{{"POSTData", "text"}}, "", true},
      {"a number", QVValue{{"POSTData", 7}}, "", true},
      {"a boolean", QVValue{{"POSTData", true}}, "", true},
      {"null", QVValue{{"POSTData", nullptr}}, "", true},
      {"no user info", std::nullopt, kKept, false},
      {"no POSTData", QVValue::object(), kKept, false},
      {"user info that is no dictionary", QVValue::array({1}), kKept, false},
  };
  // The placeholder stands here twice, so a fill that replaced just the first occurrence would
  // fail.
  const std::string post = "{\"consent\":\"{waiting_for_consent}\",\"again\":\"{waiting_for_consent}\"}";
  // Offline, the enabling event fills the records but leaves the queue held, so they can be read
  // back before they are sent.
  DeliveryHarness harness(/*consentModule=*/true, QVNotReachable);
  auto systemLog = std::make_shared<qvtest::RecordingSystemLog>();
  QVPlatform::setSystemLog(systemLog);
  QVNetworkManager* manager = harness.manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    systemLog->clear();
    // Three hits tell a conversion done once for each event from one done for each hit: the
    // refused kinds must leave one line in the system log, not three.
    for (int i = 0; i < 3; ++i) postRequest(hitRecord("http://127.0.0.1:1/a", post));
    // From the second case on the manager is enabled already, and the event must still fill the
    // hits that wait.
    postEvent(kQVNotification_EnablingTheServerSide, c.userInfo);
    // A refused kind such as the number 7 gives {"consent":,"again":}, since the quoted
    // placeholder gives way to the empty text. "kept" is a marker for the rows in which the record
    // must stay exactly as posted.
    const std::string expected =
        c.consent == kKept ? post : "{\"consent\":" + c.consent + ",\"again\":" + c.consent + "}";
    auto operations = manager->operationQueue()->operations();
    ASSERT_EQ(operations.size(), 3u);
    for (const auto& operation : operations) {
      auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
      ASSERT_TRUE(http);
      EXPECT_EQ((*http->userInfo())["POSTData"], expected);
    }
    const auto lines = systemLog->messages();
    if (c.systemLogLine) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("couldn't parse json cause of : ")) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // The next case starts with an empty queue (offline, so it stays held).
    auto queue = manager->operationQueue();
    // Cancelled hits count until the queue reaches them, so it has to run for a moment to get rid
    // of them. It is held again before the next case posts, or the new hits would start before
    // their records are read.
    queue->cancelAllOperations();
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    queue->setSuspended(true);
  }
  // The system log is set for the whole process, so the recorder is taken out again for the tests
  // that follow.
  QVPlatform::setSystemLog(nullptr);
}

TEST(EventTableEffects, StartingSDKTouchesNoConsentQueueRequest) {
  DeliveryHarness harness(/*consentModule=*/true, QVNotReachable);
  QVNetworkManager* manager = harness.manager();
  harness.listenForConfiguration();
  QVValue record = configRecord("http://127.0.0.1:1/c");
  // The record carries the placeholder on purpose: if the fill covered both queues, this text
  // would turn into {"k":"v"}.
  record["POSTData"] = "\"{waiting_for_consent}\"";
  postRequest(record, kConfigRequest);
  postEvent(kQVNotification_EnablingTheServerSide, QVValue{{"POSTData", {{"k", "v"}}}});
  auto* http = dynamic_cast<QVHTTPOperation*>(manager->consentQueue()->operations().back().get());
  EXPECT_EQ((*http->userInfo())["POSTData"], "\"{waiting_for_consent}\"");
}

TEST(EventTableEffects, TheAgentIsAppendedEncodedToEveryWaitingHit) {
  DeliveryHarness harness;
  LoopbackServer server;
  QVNetworkManager* manager = harness.manager();
  // Called before the posts; without the wait the online queue would send the hits before an agent
  // could be appended.
  manager->waitForUserAgent();
  postRequest(hitRecord(server.url("/a"), "x=1"));
  postRequest(hitRecord(server.url("/b")));
  postEvent(kQVNotification_UserAgentAvailable, QVValue{{"data", "Mozilla/5.0 (X11; Linux) é"}});
  ASSERT_TRUE(server.waitForCount(2));
  auto received = server.received();
  // Percent-encoding works on the UTF-8 bytes: the space becomes %20, the slash %2F, and é, which
  // takes two bytes, %C3%A9. Letters, digits and the full stop stay as they are.
  EXPECT_EQ(received[0].body, "x=1&QV_USER_AGENT=Mozilla%2F5.0%20%28X11%3B%20Linux%29%20%C3%A9");
  // A hit without POST data is treated as if it had an empty text: the suffix keeps its leading
  // "&", and having a body now turns the request into a POST.
  EXPECT_EQ(received[1].body, "&QV_USER_AGENT=Mozilla%2F5.0%20%28X11%3B%20Linux%29%20%C3%A9");
  EXPECT_EQ(received[1].method, "POST");
}

// The user agent completes the hits of the operation queue only: a configuration request waiting
// on the consent queue goes out with its POST data as it was posted.
TEST(EventTableEffects, TheAgentIsNotAppendedToConsentQueueRequests) {
  DeliveryHarness harness(/*consentModule=*/false, QVNotReachable);
  LoopbackServer server;
  QVNetworkManager* manager = harness.manager();
  harness.listenForConfiguration();
  manager->waitForUserAgent();
  QVValue config = configRecord(server.url("/config"));
  config["POSTData"] = "c=1";
  postRequest(config, kConfigRequest);
  postRequest(hitRecord(server.url("/hit"), "h=1"));
  // Arrives while offline: the hit is completed at once although its queue stays held. It also
  // ends the wait for the agent, so the up event below can release the operation queue.
  postEvent(kQVNotification_UserAgentAvailable, QVValue{{"data", "Agent/1"}});
  harness.monitor()->setStatusSilently(QVReachableViaWiFi);
  postEvent(kQVNotification_InternetUp);
  ASSERT_TRUE(server.waitForCount(2));
  // Looked up by path, because the two requests come from different queues and can arrive in
  // either order.
  std::map<std::string, std::string> bodies;
  for (const auto& request : server.received()) bodies[request.path] = request.body;
  EXPECT_EQ(bodies["/config"], "c=1");
  EXPECT_EQ(bodies["/hit"], "h=1&QV_USER_AGENT=Agent%2F1");
}

TEST(EventTableEffects, TheAgentWhenNobodyWaitsAppendsNothing) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  // The queue is held by the network here and not by a wait for the agent. What decides whether
  // hits are completed is that wait, not the fact that they are being held.
  postEvent(kQVNotification_InternetDown);
  postRequest(hitRecord("http://127.0.0.1:1/a", "x=1"));
  postEvent(kQVNotification_UserAgentAvailable, QVValue{{"data", "Agent"}});
  auto* http = dynamic_cast<QVHTTPOperation*>(manager->operationQueue()->operations().back().get());
  EXPECT_EQ((*http->userInfo())["POSTData"], "x=1");
}

TEST(EventTableEffects, AConfigurationRequestGoesOutWhileHitsWaitForConsent) {
  DeliveryHarness harness(/*consentModule=*/true);
  LoopbackServer server;
  QVNetworkManager* manager = harness.manager();
  harness.listenForConfiguration();
  // Posted first and still overtaken: the configuration request has a queue of its own and does
  // not line up behind the hits that wait for consent.
  postRequest(hitRecord(server.url("/hit")));
  postRequest(configRecord(server.url("/config")), kConfigRequest);
  ASSERT_TRUE(server.waitForCount(1));
  EXPECT_EQ(server.received()[0].path, "/config");
  EXPECT_EQ(manager->operationQueue()->operationCount(), 1u);
}

TEST(EventTableEffects, ForegroundRestoresUnlessInBackgroundMode) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  postEvent(kQVNotification_InternetDown);
  postRequest(hitRecord("http://127.0.0.1:1/a"));
  postEvent(kQVNotification_OnBackground);  // saves the waiting hit
  // Empties the queue in memory, so that a hit counted further down can only come from the saved
  // copy. The queue has to be released for this, which is why the down event is posted again
  // afterwards.
  manager->operationQueue()->cancelAllOperations();
  manager->operationQueue()->setSuspended(false);
  manager->operationQueue()->waitUntilAllOperationsAreFinished();
  // Offline, so that the foreground keeps the operation queue held and what it restores stays.
  harness.monitor()->setStatusSilently(QVNotReachable);
  postEvent(kQVNotification_InternetDown);
  QVCoreVariables::sharedInstance()->setEnableSDKInBG(true);
  postEvent(kQVNotification_OnForeground);
  EXPECT_EQ(manager->operationQueue()->operationCount(), 0u) << "background mode: no restore";
  QVCoreVariables::sharedInstance()->setEnableSDKInBG(false);
  // The skipped restore left the saved hit where it was, so this second foreground event still
  // finds it: the count goes from 0 to 1.
  postEvent(kQVNotification_OnForeground);
  EXPECT_EQ(manager->operationQueue()->operationCount(), 1u);
}

TEST(EventTableEffects, AHitGoesOutOverHTTPSToAServerTheHostTrusts) {
  DeliveryHarness harness;
  qvtest::TestCertificates certificates;
  qvtest::TestHTTPServer server(certificates);
  server.onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("tls ok", "text/plain"); });
  QVPlatform::setCABundlePath(certificates.caPath());
  QVNetworkManager* manager = harness.manager();
  EventRecorder answers({std::string(kQVNotification_HTTPResponse), std::string(kQVNotification_HTTPRequestError)});
  postRequest(hitRecord(server.url("/secure"), "a=1"));
  ASSERT_TRUE(answers.waitForCount(1));
  EXPECT_EQ(answers.events()[0].name, kQVNotification_HTTPResponse);
  EXPECT_EQ((*answers.events()[0].userInfo)["content"], "tls ok");
  EXPECT_EQ(manager->totalRequestSent(), 1u);

  // Without the host's CA the peer is not trusted: the error event, and still no silence.
  QVPlatform::setCABundlePath(std::nullopt);
  postRequest(hitRecord(server.url("/secure"), "a=2"));
  ASSERT_TRUE(answers.waitForCount(2));
  EXPECT_EQ(answers.events()[1].name, kQVNotification_HTTPRequestError);
  // A failed connection reports its error as a dictionary, unlike a refused URL, whose error is a
  // plain text. Receivers of the error event have to expect both.
  EXPECT_TRUE((*answers.events()[1].userInfo)["error"].is_object());
  // The total counts the requests that were tried, not those that succeeded: the refused
  // connection takes it from 1 to 2.
  EXPECT_EQ(manager->totalRequestSent(), 2u);
}

// ---- Races --------------------------------------------------------------------------------------

// "Internet Down" on one thread and "Starting SDK" on another, while the network goes away: each
// row decides and holds in one step, so the queue can never be left released while offline. The
// monitor's answer is taken by "Starting SDK" first, and the network then goes down while that
// row is still deciding (the read waits a little for the other thread): a row that decided and
// released in two steps would release the queue after "Internet Down" has held it.
TEST(EventTableRaces, StartingSDKAndInternetDownNeverLeaveTheQueueReleasedOffline) {
  DeliveryHarness harness(/*consentModule=*/true);
  QVNetworkManager* manager = harness.manager();
  auto monitor = harness.monitor();
  for (int round = 0; round < 5; ++round) {
    monitor->setStatusSilently(QVReachableViaWiFi);
    // Undoes the hold with which the previous round ended. In the first round the manager still
    // waits for consent, so the operation queue stays held until the enabling event.
    postEvent(kQVNotification_InternetUp);
    std::mutex mutex;
    std::condition_variable changed;
    bool startingRead = false, downDone = false;
    std::thread::id startingThread;
    monitor->setReadHook([&] {
      std::unique_lock lock(mutex);
      // Reads made by other threads pass straight through, so that only the read of the enabling
      // row signals and waits.
      if (std::this_thread::get_id() != startingThread) return;
      startingRead = true;
      changed.notify_all();
      // The wait gives up the mutex, which lets the other thread go on. It must have a time limit:
      // a row that decides and holds in one step keeps "Internet Down" from finishing until this
      // read returns, so downDone cannot come first and an unlimited wait would hang.
      changed.wait_for(lock, 100ms, [&] { return downDone; });
    });
    std::thread starting([&] {
      {
        std::lock_guard lock(mutex);
        // Stored before the event is posted, or the hook would not recognise the read it has to
        // delay.
        startingThread = std::this_thread::get_id();
      }
      postEvent(kQVNotification_EnablingTheServerSide);
    });
    std::thread down([&] {
      {
        std::unique_lock lock(mutex);
        // Makes sure that the enabling row is already reading the monitor, with "reachable" still
        // set, before the network goes away.
        changed.wait(lock, [&] { return startingRead; });
      }
      monitor->setStatusSilently(QVNotReachable);
      postEvent(kQVNotification_InternetDown);
      // Locked only after the event has been posted: the hook takes the same mutex, so a monitor
      // read made by this thread while holding it would block for ever.
      std::lock_guard lock(mutex);
      downDone = true;
      changed.notify_all();
    });
    starting.join();
    down.join();
    // The hook refers to local variables of this round, so it has to be removed before they go out
    // of scope.
    monitor->setReadHook(nullptr);
    ASSERT_TRUE(manager->operationQueue()->isSuspended()) << "round " << round;
  }
}

TEST(EventTableRaces, TwoAgentEventsAppendTheAgentOnce) {
  DeliveryHarness harness(/*consentModule=*/false, QVNotReachable);
  QVNetworkManager* manager = harness.manager();
  postEvent(kQVNotification_InternetDown);
  manager->waitForUserAgent();
  postRequest(hitRecord("http://127.0.0.1:1/a"));
  std::thread a([] { postEvent(kQVNotification_UserAgentAvailable, QVValue{{"data", "A"}}); });
  std::thread b([] { postEvent(kQVNotification_UserAgentAvailable, QVValue{{"data", "A"}}); });
  a.join();
  b.join();
  auto* http = dynamic_cast<QVHTTPOperation*>(manager->operationQueue()->operations().back().get());
  // The first event to get in appends the agent and ends the wait; the second then finds nobody
  // waiting. If both got through, the text would hold the suffix twice. The two events carry the
  // same agent, so the result does not depend on which comes first.
  EXPECT_EQ((*http->userInfo())["POSTData"], "&QV_USER_AGENT=A");
}

// Requests from several threads while others flip the network and the consent: every request
// is either sent or still waiting, never lost, never twice.
TEST(EventTableRaces, ConcurrentIntakeAndRowsLoseNoHit) {
  DeliveryHarness harness;
  LoopbackServer server;
  QVNetworkManager* manager = harness.manager();
  constexpr int kPosters = 4, kEach = 150;
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    // The flag is looked at between whole passes, so the flipper's last act is to enable the SDK
    // again and it does not leave the manager stopped.
    while (!done.load()) {
      postEvent(kQVNotification_InternetDown);
      postEvent(kQVNotification_InternetUp);
      manager->changingSDKBehaviour(false);
      manager->changingSDKBehaviour(true);
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // Each hit gets a number of its own: poster 2 covers 300 to 449, and the four together
        // cover 0 to 599.
        QVValue record = hitRecord(server.url("/h"), "n=" + std::to_string(p * kEach + i));
        postRequest(record);
      }
    });
  for (auto& t : posters) t.join();
  done = true;
  flipper.join();
  postEvent(kQVNotification_InternetUp);
  ASSERT_TRUE(server.waitForCount(kPosters * kEach));
  std::set<std::string> bodies;
  for (const auto& r : server.received()) bodies.insert(r.body);
  // A lost hit leaves the count above short of 600. A hit sent twice in place of a missing one
  // would reach that count but give fewer than 600 different bodies.
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kPosters * kEach));
}

// ---- Count observation -----------------------------------------------------------------------

TEST(CountObservation, OnlyTheManagersOwnTagQueueAndKeySave) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  postEvent(kQVNotification_InternetDown);
  postRequest(hitRecord("http://127.0.0.1:1/a"));
  auto queue = manager->operationQueue();
  // The context is recognised by its address and not by a value, so the address of the manager's
  // static member serves as the tag and any other address is foreign.
  void* tag = const_cast<int*>(&QVNetworkManager::OperationQueueCountChange);
  int other = 0;
  // Each of these three calls is wrong in exactly one respect, first the tag, then the key, then
  // the queue, so each condition is tested by itself. The file must still be missing after them;
  // the last call, right in all three, writes it.
  manager->observeValueForKeyPath_ofObject_change_context("operationCount", queue.get(), QVValue::object(), &other);
  manager->observeValueForKeyPath_ofObject_change_context("operations", queue.get(), QVValue::object(), tag);
  manager->observeValueForKeyPath_ofObject_change_context("operationCount", manager->consentQueue().get(),
                                                          QVValue::object(), tag);
  EXPECT_FALSE(QVPlatform::fileSystem()->exists(harness.offlineHitsPath()));
  manager->observeValueForKeyPath_ofObject_change_context("operationCount", queue.get(), QVValue::object(), tag);
  EXPECT_TRUE(QVPlatform::fileSystem()->exists(harness.offlineHitsPath()));
}

}  // namespace
