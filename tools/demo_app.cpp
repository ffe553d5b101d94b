// The app process of `qvcore demo`: it starts the core exactly as an app does and plays the
// sibling modules (a hit builder and a consent module) through a scripted session, telling the
// demo what it does over its standard output (see demo_protocol.h). The demo starts it once per
// run of the app, so that the offline hits of one run are restored by the next, as they are
// when an app's process ends in the background and is started again.
#include <qvcore/configuration/QVConfigurationFile.h>
#include <qvcore/configuration/QVConfigurationFileFactory.h>
#include <qvcore/core/IQVEventListenerDelegate.h>
#include <qvcore/core/IQVEventSenderDelegate.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVCoreInitialisation.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVClassLookup.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/testing/QVScriptedReachability.h>
#include <qvcore/util/QVUserDefaults.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "cli.h"
#include "commands.h"
#include "demo_protocol.h"
#include "offline_hits.h"

namespace qvtool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Upper limit for one wait of the script. It is the default of waitForOutcomes and eventually, so
// a step with several waits can take a multiple of it.
constexpr auto kStepTimeout = 10s;
// Hits in flight at most during the load: a hit builder paces itself, and the operation queue
// drops hits beyond its limit of 2000.
constexpr std::uint64_t kLoadWindow = 500;

// One write per message, so that a message and a line of the logger, which shares the output,
// never interleave.
void emit(std::string_view kind, std::string_view text = {}) { writeAll(STDOUT_FILENO, demo::message(kind, text)); }
void say(const std::string& text) { emit("say", text); }
void step(const std::string& title) { emit("step", title); }
// Sends the name and the number in one text: stat("saved", 4) gives the text "saved 4".
void stat(const std::string& name, std::uint64_t value) { emit("stat", name + " " + std::to_string(value)); }

// Takes whatever follows the last "&id=", so the id has to be the last parameter of the URL:
// "...&id=x7" gives "x7". A missing value, a value that is no string or a URL without the marker
// gives the empty string, and the outcome is then filed under that empty id.
std::string hitIdOf(const QVValue* url) {
  if (url == nullptr || !url->is_string()) return std::string();
  const std::string& text = url->get_ref<const std::string&>();
  const auto at = text.rfind("&id=");
  return at == std::string::npos ? std::string() : text.substr(at + 4);
}

// Picks the most readable form there is: the string itself, then an object's "description" if that
// is a string, then the whole value as JSON. A null pointer means that the notification carried no
// error value.
std::string errorText(const QVValue* error) {
  if (error == nullptr) return "no transport error (a failing status)";
  if (error->is_string()) return error->get<std::string>();
  if (error->is_object() && error->contains("description") && (*error)["description"].is_string())
    return (*error)["description"].get<std::string>();
  return dumpJson(*error);
}

// The sibling modules of the session: the hit builder that posts hits and the consent module.
class DemoSibling : public QVObject, public IQVEventSenderDelegate, public IQVEventListenerDelegate {
 public:
  // All members are constructed before this body runs, so a notification that arrives as soon as
  // listen is called finds the mutex, the maps and the sender ready.
  DemoSibling() {
    sender_.setParent(this);
    listener_.setParent(this);
    for (std::string_view name :
         {kQVNotification_HTTPResponse, kQVNotification_HTTPRequestError, kQVNotification_HTTPRequestSent,
          kQVNotification_InternetDown, kQVNotification_InternetUp, kQVNotification_UserAgentAvailable})
      listener_.listen(std::string(name));
  }

  std::string description() const override { return "QVDemoHitBuilder"; }
  // Sender and listener have to move together. Otherwise the sibling would post its hits to one
  // center and wait for their answers on another.
  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override {
    sender_.setNotificationCenter(center);
    listener_.setNotificationCenter(center);
  }

  void post(std::string_view name, std::optional<QVValue> userInfo = std::nullopt) {
    sender_.send(QVNotification{std::string(name), this, std::move(userInfo)});
  }

  // Posts "QVNotification: HTTP Request" for the hit `id` (a POST when `body` is given).
  void postHit(const std::string& id, const std::optional<std::string>& body = std::nullopt) {
    // The URL is the prefix given to setHitURL with the id joined on directly, so the prefix must
    // end in "&id=" for hitIdOf to find the id again in the answer.
    QVValue record = {{std::string(kQVUserInfo_URLKey), hitURL_ + id}};
    if (body) record[std::string(kQVUserInfo_POSTData)] = *body;
    posted_.fetch_add(1, std::memory_order_relaxed);
    post(kQVNotification_HTTPRequest, std::move(record));
  }

  // Turns notifications into the maps, counters and wake-ups that the waits of the session are
  // built on. It can run on a thread other than the script's, hence the lock round the shared
  // state. The HitSent post is made before the lock is taken, because mutex_ is not recursive and
  // a handler that came back here from inside that post would block for good.
  void onNotificationReceived(const QVNotification& n) override {
    if (n.name == kQVNotification_HTTPResponse) {
      const std::string id = hitIdOf(n.userInfoValue(kQVUserInfo_URLKey));
      // The hit builder tells the kit that its hit went out, as a sibling module does; before the
      // answer is counted, so that the logger's line comes before what the session says next.
      if (id.rfind(demo::kSessionPrefix, 0) == 0)
        post(kQVNotification_HitSent, QVValue{{std::string(kQVUserInfo_URLKey), hitURL_ + id}});
      const QVValue* content = n.userInfoValue(kQVUserInfo_ContentKey);
      {
        // The map keeps one entry per id while the counter counts each response, so two answers to
        // the same id leave one entry but add 2. An answer without text content is stored as an
        // empty string and still counts as an outcome.
        std::lock_guard lock(mutex_);
        answers_[id] = content != nullptr && content->is_string() ? content->get<std::string>() : std::string();
        ++answered_;
        lastOutcome_ = Clock::now();
      }
      cv_.notify_all();
      return;
    }
    // One lock covers the remaining kinds. It is released before notify_all, so that a woken
    // waiter does not run straight into a mutex that is still held.
    std::unique_lock lock(mutex_);
    if (n.name == kQVNotification_HTTPRequestError) {
      const std::string id = hitIdOf(n.userInfoValue(kQVUserInfo_URLKey));
      errors_[id] = errorText(n.userInfoValue(kQVUserInfo_ErrorKey));
      ++failed_;
      lastOutcome_ = Clock::now();
    } else if (n.name == kQVNotification_HTTPRequestSent) {
      const QVValue* record = n.userInfoValue(kQVUserInfo_ContentKey);
      // A prefix match, so a request type with something added after the notification's name
      // counts too. The contains test must come first, since reading a missing key of a const JSON
      // object with [] is undefined.
      if (record != nullptr && record->is_object() && record->contains(kQVUserInfo_RequestType) &&
          (*record)[std::string(kQVUserInfo_RequestType)].is_string() &&
          (*record)[std::string(kQVUserInfo_RequestType)].get<std::string>().rfind(
              std::string(kQVNotification_ConfigurationResponse), 0) == 0)
        ++configurationExchanges_;
    } else if (n.name == kQVNotification_InternetDown) {
      ++internetDown_;
    } else if (n.name == kQVNotification_InternetUp) {
      ++internetUp_;
    } else if (n.name == kQVNotification_UserAgentAvailable) {
      const QVValue* agent = n.userInfoValue(kQVUserInfo_DataKey);
      if (agent != nullptr && agent->is_string()) userAgent_ = agent->get<std::string>();
    }
    lock.unlock();
    cv_.notify_all();
  }

  // Waits until `condition` (read under the sibling's lock) holds, or `timeout` passes.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    // The condition is tested once before any waiting and again after each wake-up, with mutex_
    // held. It may therefore use the ...Locked readers but not answered(), failed(), lastOutcome()
    // or outcome(), which would lock the same mutex again and hang. With a time-out of 0ms and a
    // condition that returns true, this serves as a plain read under the lock.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, condition);
  }
  // An error settles a hit as much as an answer does, so true means that nothing is still open,
  // not that all went well; showOutcomes tells which it was. An empty list is settled at once.
  bool waitForOutcomes(const std::vector<std::string>& ids, std::chrono::milliseconds timeout = kStepTimeout) {
    return waitFor(
        [&] {
          for (const std::string& id : ids)
            if (!answers_.count(id) && !errors_.count(id)) return false;
          return true;
        },
        timeout);
  }
  // What became of `id`: its answer, or its error.
  std::string outcome(const std::string& id) {
    // The answer is looked up first, so a hit that has both an error and an answer on record is
    // shown as answered.
    std::lock_guard lock(mutex_);
    if (auto it = answers_.find(id); it != answers_.end()) return "answered " + printableCut(it->second, 60);
    if (auto it = errors_.find(id); it != errors_.end()) return "failed: " + printableCut(it->second, 80);
    return "no answer yet";
  }

  // hitURL_ is read without the lock by postHit and by the notification handler, so it must be set
  // before any hit is posted or answered. The constructor of Session does that, ahead of the
  // core's start.
  void setHitURL(std::string url) { hitURL_ = std::move(url); }
  std::uint64_t posted() const { return posted_.load(std::memory_order_relaxed); }
  // Read under the lock only (inside waitFor) or through these.
  std::uint64_t answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  std::uint64_t failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  std::uint64_t outcomesLocked() const { return answered_ + failed_; }
  std::uint64_t answeredLocked() const { return answered_; }
  std::uint64_t failedLocked() const { return failed_; }
  std::uint64_t internetDownLocked() const { return internetDown_; }
  std::uint64_t internetUpLocked() const { return internetUp_; }
  std::uint64_t configurationExchangesLocked() const { return configurationExchanges_; }
  bool hasUserAgentLocked() const { return userAgent_.has_value(); }
  // The time of the latest answer or error, on the steady clock. It lets load() measure up to the
  // last outcome instead of up to the moment the script woke and noticed it.
  Clock::time_point lastOutcome() {
    std::lock_guard lock(mutex_);
    return lastOutcome_;
  }

 private:
  std::string hitURL_;
  std::atomic<std::uint64_t> posted_{0};

  // Guards the maps, the counters, userAgent_ and lastOutcome_. Outside it are hitURL_, which is
  // set before use, and posted_, which is atomic.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::string> errors_;
  std::uint64_t answered_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t internetDown_ = 0;
  std::uint64_t internetUp_ = 0;
  std::uint64_t configurationExchanges_ = 0;
  std::optional<std::string> userAgent_;
  Clock::time_point lastOutcome_{};

  // Last, so that they go first: the listener's destructor waits for a delivery under way on a
  // queue's worker, whose handler uses everything above (the sender included).
  QVEventSender sender_;
  QVEventListener listener_;
};

// The parsed command line of one phase. An option that was not given stays an empty string, or 0
// for the number of hits.
struct AppOptions {
  std::string phase;
  std::string library;
  std::string bundle;
  std::string caPath;
  std::string hitURL;
  std::string cdnHost;
  std::uint64_t hits = 0;
  bool externalCollector = false;
};

// Polls a state of the core that no event announces to the sibling (a queue's suspension),
// within a deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kStepTimeout) {
  const auto deadline = Clock::now() + timeout;
  // The condition comes before the deadline test, so it is tried at least once, even with a
  // time-out of 0. It runs without any lock of the sibling, about once a millisecond.
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::shared_ptr<QVOperationQueue> operationQueue() { return QVNetworkManager::sharedInstance()->operationQueue(); }

// runDemoApp puts the same three parts together when it looks for the file before the core starts.
// The two have to agree, or the count of restored records would come from another file.
std::string offlineHitsPath(const AppOptions& options) {
  return options.library + "/" + std::string(kQVFilePrivateDocuments) + "/" + std::string(kQVFileOfflineHits);
}

// No quotes are put round the placeholder, unlike the event name, so that a JSON object such as
// kConsent can take its place and leave a valid body. The event name is inserted as it is, without
// escaping, so it must not hold quotes or backslashes.
std::string consentBody(const std::string& event) {
  return R"({"event":")" + event + R"(","consent":)" + std::string(QV_WAITING_FOR_CONSENT) + "}";
}

// Posted by both runs: in the first as the user's choice, in the second as the consent found
// saved.
const QVValue kConsent = {{"PRIVACY_CAT_analytics", true}, {"PRIVACY_CAT_advertising", false}};

// Runs the script of one phase on the app thread. It acts through sibling_ and network_, then
// waits for what the core announces or for a state of its queue. A failed wait is remembered in
// failed_, which stops further steps from starting and decides the exit code of the process.
class Session {
 public:
  Session(const AppOptions& options, std::shared_ptr<QVScriptedReachabilityFactory> network)
      : options_(options), network_(std::move(network)) {
    sibling_.setHitURL(options.hitURL);
  }

  // The hits this session posted, by id, for the demo's count of lost hits.
  std::vector<std::string> sessionHits(int first, int last) {
    // Both ends are included, so (4, 5) gives two ids. The numbers link the two runs: the first
    // posts 9 to 12 and leaves them waiting, and the second builds the same ids again to wait for
    // their answers.
    std::vector<std::string> ids;
    for (int i = first; i <= last; ++i) ids.push_back(std::string(demo::kSessionPrefix) + std::to_string(i));
    return ids;
  }

  bool postAndReport(const std::vector<std::string>& ids, const std::function<std::optional<std::string>(int)>& body) {
    // `body` gets the position in the list, not the number in the id: for hits 4 and 5 it is
    // called with 0 and 1. Each id is reported only after its post has returned.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      sibling_.postHit(ids[i], body(static_cast<int>(i)));
      emit("posted", ids[i]);
    }
    return true;
  }

  bool setNetwork(bool up) {
    // The count is read before the status changes, since the announcement may come before the wait
    // below begins and would then be missed. The wait asks for more than `before`, not for exactly
    // one more, because one change can be announced twice: from 1 the count may go straight to 3.
    std::uint64_t before = 0;
    sibling_.waitFor(
        [&] {
          before = up ? sibling_.internetUpLocked() : sibling_.internetDownLocked();
          return true;
        },
        0ms);
    network_->setStatus(up ? QVReachableViaWiFi : QVNotReachable);
    const bool announced = sibling_.waitFor(
        [&] { return (up ? sibling_.internetUpLocked() : sibling_.internetDownLocked()) > before; }, kStepTimeout);
    if (!announced) return fail("the core did not announce the network change");
    return true;
  }

  // Records the failure and returns false, so that a caller can write `return fail(...)`. It does
  // not leave the calling method: the rest of a step still runs, which shows how its hits ended,
  // and the next call of step() stops the script.
  bool fail(const std::string& what) {
    say("FAILED: " + what);
    failed_ = true;
    return false;
  }

  // Starts a part of the session; false (and nothing shown) once a part has failed, so that a
  // collector that does not answer ends the app after one step's time-out, not after all.
  bool step(const std::string& title) {
    if (failed_) return false;
    // The qualified name is needed: this member hides the free function, and an unqualified call
    // would call itself without end.
    qvtool::step(title);
    return true;
  }

  void showQueue() {
    // Count and state are read one after the other from a live queue, so the line is a snapshot
    // and hits may finish between the two reads.
    auto queue = operationQueue();
    say(QVNetworkManager::sharedInstance()->description() + " - " + std::to_string(queue->operationCount()) +
        " hits in the operation queue, " + (queue->isSuspended() ? "held" : "running"));
  }

  void showOutcomes(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) say("hit " + id + ": " + sibling_.outcome(id));
  }

  // What the app says before it starts the core, so that the core's first lines come after it.
  static void announce(const AppOptions& options, std::size_t records, bool fileWasThere) {
    if (options.phase == "first") {
      qvtool::step("Start-up, as an app does");
    } else if (options.phase == "second") {
      qvtool::step("The app starts again on the same Library: the saved hits are restored");
      say(fileWasThere ? std::to_string(records) + " records in the offline hits file; start-up queues them again"
                       : std::string("no offline hits file"));
    } else if (options.phase == "crash-writer") {
      qvtool::step("Child 1: background mode, no network, hits posted until the kill");
    } else {
      // What is left is crash-restart, since runDemoApp refuses an unknown phase before it calls
      // this.
      qvtool::step("Child 2: started again on the same Library, the collector up");
      say(std::to_string(records) + " records in the offline hits file at start");
    }
    say("the host sets the Library directory, the CA bundle and the reachability service (scripted), then "
        "makes QVCoreInitialisation");
  }

  // The flag only selects the text. Whether the consent module exists is settled in runDemoApp,
  // which registers its class before the core starts, so the argument has to match that choice.
  void startUp(bool consentModule) {
    say("QVCoreInitialisation made: the logger, the network manager and the core variables are up; the main "
        "queue runs on this program's main thread (QVMainQueue::run)");
    say(consentModule ? "consent module present (QVClassRegistry::registerClass(\"QVMobileConsent\")): hits wait "
                        "for the consent"
                      : "no consent module: hits go out as soon as the network allows");
    // The user agent arrives by notification some time after the start, and the lines below show
    // it. If it does not come in time the script goes on and shows the variable as it stands.
    sibling_.waitFor([&] { return sibling_.hasUserAgentLocked(); }, kStepTimeout);
    auto variables = QVCoreVariables::sharedInstance();
    auto show = [&](std::string_view name) {
      std::optional<QVValue> value = variables->getData(name);
      say(std::string(name) + " = " +
          (value ? printableCut(value->is_string() ? value->get<std::string>() : dumpJson(*value), 100)
                 : std::string("(not set)")));
    };
    show(kQVPredefinedVariable_SDKID);
    show(kQVPredefinedVariable_UserAgent);
  }

  // The first run of the app: consent, hits, network loss, then the background with hits
  // waiting; the process ends there.
  void firstRun() {
    startUp(true);

    if (!step("Consent awaited, then given")) return;
    auto consentHits = sessionHits(1, 3);
    // Operations may be queued already, so the test below is relative to this count: with 1
    // beforehand it has to reach 4.
    const std::size_t queuedBefore = operationQueue()->operationCount();
    postAndReport(consentHits, [](int i) {
      // Indexed by the position in consentHits, so this table needs an entry for each hit in that
      // list: three names for hits 1 to 3.
      static const char* events[] = {"app_start", "screen_home", "screen_news"};
      return consentBody(events[i]);
    });
    say("posted " + std::to_string(consentHits.size()) + " hits whose POST data holds the consent placeholder " +
        std::string(QV_WAITING_FOR_CONSENT));
    if (!eventually([&] { return operationQueue()->operationCount() == queuedBefore + 3; }))
      fail("the hits did not wait for consent");
    showQueue();
    say("the consent module posts \"" + std::string(kQVNotification_EnablingTheServerSide) +
        "\" with the consent under \"POSTData\": " + dumpJson(kConsent));
    sibling_.post(kQVNotification_EnablingTheServerSide, QVValue{{std::string(kQVUserInfo_POSTData), kConsent}});
    if (!sibling_.waitForOutcomes(consentHits)) fail("the consented hits were not answered");
    showOutcomes(consentHits);

    if (!step("Hits posted by event and answered")) return;
    auto hits = sessionHits(4, 5);
    postAndReport(hits, [](int) { return std::nullopt; });
    if (!sibling_.waitForOutcomes(hits)) fail("the hits were not answered");
    showOutcomes(hits);

    if (!step("Network lost and back (scripted: QVScriptedReachability, the network itself is untouched)")) return;
    say("(every change is announced twice from here on: \"" + std::string(kQVNotification_EnablingTheServerSide) +
        "\" added one more reachability registration, as the core does on each start of the SDK)");
    setNetwork(false);
    // The announcement and the hold of the queue are separate things, so the hold is polled for.
    // Posting hits 6 to 8 before it could send them out at once, and nothing would be waiting when
    // the network returns.
    if (!eventually([] { return operationQueue()->isSuspended(); })) fail("the queue was not held");
    auto offline = sessionHits(6, 8);
    postAndReport(offline, [](int) { return std::nullopt; });
    showQueue();
    setNetwork(true);
    if (!sibling_.waitForOutcomes(offline)) fail("the waiting hits were not delivered");
    showOutcomes(offline);

    if (!step("Background with hits waiting; the process ends there")) return;
    setNetwork(false);
    eventually([] { return operationQueue()->isSuspended(); });
    auto waiting = sessionHits(9, 12);
    postAndReport(waiting, [](int) { return std::nullopt; });
    showQueue();
    say("the window is hidden and the session ends: the host posts \"" + std::string(kQVNotification_OnBackground) +
        "\"");
    sibling_.post(kQVNotification_OnBackground);
    // The file is read directly after the post, without a wait, so this step relies on the core
    // having written it by the time post returns.
    OfflineHitsFile file = readOfflineHitsFile(offlineHitsPath(options_));
    if (file.error) {
      fail("no offline hits file after the background event: " + *file.error);
    } else {
      say("offline hits file " + offlineHitsPath(options_) + ": " + std::to_string(file.records.size()) +
          " records (qvcore offline-hits show FILE):");
      for (const QVValue& record : file.records) {
        // value() throws on JSON that is not an object, so other records are passed over here.
        // They still count in the totals, which use the size of the whole list.
        if (!record.is_object()) continue;
        say("  ID " + (record.contains("ID") ? dumpJson(record["ID"]) : std::string("-")) + "  " +
            printableCut(record.value("url", std::string()), 100));
      }
    }
    stat("saved", file.records.size());
    say("the app's process ends now, its hits still waiting");
  }

  // The next run: the saved hits are restored and delivered; a configuration is shipped,
  // downloaded newer and then answered 304; then the load.
  void secondRun(std::size_t restoredRecords, bool fileWasThere) {
    startUp(true);
    if (fileWasThere) {
      // This number was taken before the core started. The access test is made now, after
      // start-up, so the two lines together show what start-up did with the file.
      stat("restored", restoredRecords);
      say(std::string("the offline hits file is ") +
          (::access(offlineHitsPath(options_).c_str(), F_OK) == 0 ? "still there" : "gone now"));
    } else {
      fail("no offline hits file at start");
    }
    showQueue();
    say("the window is shown: the host posts \"" + std::string(kQVNotification_OnForeground) + "\"");
    sibling_.post(kQVNotification_OnForeground);
    say("the consent module finds the saved consent and posts \"" + std::string(kQVNotification_EnablingTheServerSide) +
        "\"");
    sibling_.post(kQVNotification_EnablingTheServerSide, QVValue{{std::string(kQVUserInfo_POSTData), kConsent}});
    // This process never posted these ids itself. The sibling files outcomes by the id in the URL,
    // whoever posted the hit, so restored hits can be waited for in the same way as new ones.
    auto restored = sessionHits(9, 12);
    if (!sibling_.waitForOutcomes(restored)) fail("the restored hits were not delivered");
    showOutcomes(restored);

    // configuration() and load() do not look at the result of step(), so a failure has to be
    // caught here before each of them. quit() has no such check: after a failed load its title is
    // left out, but the background event is still posted.
    if (failed_) return;
    configuration();
    if (failed_) return;
    load();
    quit();
  }

  void configuration() {
    step("Configuration: shipped, downloaded newer, then answered 304");
    auto show = [&](const char* when) {
      auto stored = QVUserDefaults::retrieveInfoFromUserDefaults("configuration_privacy");
      std::string text = stored && stored->is_string() ? stored->get<std::string>() : std::string("(none)");
      say(std::string(when) + ": stored copy " + printableCut(text, 90));
    };
    say("shipped copy " + options_.bundle +
        "/privacy.json, version 1 (version path \"version\"): the set-up "
        "makes it the stored copy, then asks https://" +
        options_.cdnHost + " for a newer one on the consent queue");
    QVConfigurationFile::setConfigurationCDNHost(options_.cdnHost);
    auto factory = QVConfigurationFileFactory::sharedInstance();
    factory->initWithSiteID_andFileID(1234, 1);
    // Read before the file is added, because adding it starts the request and a quick answer could
    // be counted before the wait begins.
    std::uint64_t before = 0;
    sibling_.waitFor(
        [&] {
          before = sibling_.configurationExchangesLocked();
          return true;
        },
        0ms);
    factory->addConfigurationFile_withVersionPath(std::string("privacy"), std::string("version"));
    if (!sibling_.waitFor([&] { return sibling_.configurationExchangesLocked() > before; }, kStepTimeout))
      fail("the configuration was not downloaded");
    auto file = factory->getConfigurationFile(std::string("privacy"));
    // The exchange may be announced before the new version is in place, so the version is polled
    // for. Without a file the condition cannot hold and the poll lasts its full time-out.
    eventually([&] { return file && file->version() == 2; });
    show("after the download");
    say("version now " + std::to_string(file ? file->version() : 0) + "; asking again with If-Modified-Since");
    // Accounts for the exchange just seen. Starting from 0, the first wait ended at 1; `before` is
    // now 1, so the next wait needs a second exchange and is not satisfied by the first.
    before += 1;
    if (file) file->downloadConfigurationUpdate();
    if (!sibling_.waitFor([&] { return sibling_.configurationExchangesLocked() > before; }, kStepTimeout))
      fail("the second configuration request was not answered");
    show("after the 304");
  }

  // Posts `count` hits while keeping at most kLoadWindow of them open, and reports progress, the
  // ids posted and the time taken. The sibling's counters already hold the outcomes of earlier
  // steps, so all figures are differences from the values read at the start.
  void load() {
    const std::uint64_t count = options_.hits;
    step("Load: " + std::to_string(count) + " hits, at most " + std::to_string(kLoadWindow) + " in flight");
    emit("load-begin", std::to_string(count));
    const std::uint64_t answeredBefore = sibling_.answered(), failedBefore = sibling_.failed();
    const std::uint64_t outcomesBefore = answeredBefore + failedBefore;
    const auto start = Clock::now();
    // Grows with the load: 10000 hits get 30 s plus 20 s, so 50 s in all.
    const auto deadline = start + std::chrono::seconds(30) + std::chrono::milliseconds(count * 2);
    auto lastProgress = start;
    std::uint64_t next = 1;
    bool timedOut = false;
    for (;;) {
      std::uint64_t outcomes = 0;
      sibling_.waitFor(
          [&] {
            outcomes = sibling_.outcomesLocked() - outcomesBefore;
            return true;
          },
          0ms);
      // `next` is the next number to post, so next - 1 hits are out and next - 1 - outcomes are
      // open. With no outcome yet the loop stops at next = 501, with 500 open; after 20 outcomes
      // it goes on to 521.
      while (next <= count && next - 1 - outcomes < kLoadWindow)
        sibling_.postHit(std::string(demo::kLoadPrefix) + std::to_string(next++));
      // Tested before the deadline, so a load whose last outcome is in counts as finished even if
      // the time has just run out.
      if (outcomes >= count) break;
      if (Clock::now() > deadline) {
        timedOut = true;
        break;
      }
      // Wakes when all hits posted so far have an outcome, or after 100 ms at the latest. The
      // window is then filled up again, in batches rather than after each answer. The limit also
      // keeps the deadline and the progress report going when no outcome arrives.
      sibling_.waitFor([&] { return sibling_.outcomesLocked() - outcomesBefore >= std::min(count, next - 1); }, 100ms);
      if (Clock::now() - lastProgress >= 100ms) {
        lastProgress = Clock::now();
        emit("load-progress", std::to_string(sibling_.answered() - answeredBefore) + " " +
                                  std::to_string(sibling_.failed() - failedBefore));
      }
    }
    // One message stands for the whole range instead of one per hit. `next` is one past the last
    // hit posted, so 2000 posted hits give "1 2000"; after a time-out the range ends at the last
    // hit that really went out.
    emit("posted-range", std::string(demo::kLoadPrefix) + " 1 " + std::to_string(next - 1));
    const auto end = timedOut ? Clock::now() : sibling_.lastOutcome();
    // The count is in microseconds: a load of 1.5 s is sent as 1500000.
    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    emit("load-end", std::to_string(ms) + " " + std::to_string(sibling_.answered() - answeredBefore) + " " +
                         std::to_string(sibling_.failed() - failedBefore));
    if (timedOut) fail("the load did not finish in time");
  }

  void quit() {
    step("The app quits");
    say("SIGTERM: the host posts \"" + std::string(kQVNotification_OnBackground) + "\" before it exits");
    sibling_.post(kQVNotification_OnBackground);
    // Unlike in firstRun, a file that cannot be read is only mentioned here and does not fail the
    // run.
    OfflineHitsFile file = readOfflineHitsFile(offlineHitsPath(options_));
    say("offline hits file: " +
        (file.error ? "none (" + *file.error + ")" : std::to_string(file.records.size()) + " records"));
  }

  void crashWriter() {
    auto variables = QVCoreVariables::sharedInstance();
    // Both switches are set before the first post, so that saving on every change covers the first
    // hit as well.
    variables->setEnableSDKInBG(true);
    QVNetworkManager::sharedInstance()->enableRunningInBackground();
    say("background mode on (enableSDKInBG + enableRunningInBackground): the queue is saved after every change");
    say("network down (scripted): the collector cannot be reached, the hits wait in the queue");
    showQueue();
    for (std::uint64_t i = 1; i <= options_.hits; ++i) {
      const std::string id = std::string(demo::kCrashPrefix) + std::to_string(i);
      sibling_.postHit(id);
      // Sent after postHit has returned, so an id the demo has heard of was already handed to the
      // core. A kill between the two calls loses the report, not a hit that was reported.
      emit("posted", id);
      // A user's pace, not a flood: the demo kills this process while it is still posting.
      std::this_thread::sleep_for(1ms);
    }
    say("all hits posted; waiting to be killed");
    // The kill is expected during the loop or this sleep. A process that outlives both reports a
    // failure, as the demo would otherwise have shown nothing about a crash.
    std::this_thread::sleep_for(30s);
    fail("not killed");
  }

  void crashRestart(std::size_t restoredRecords) {
    stat("restored", restoredRecords);
    QVCoreVariables::sharedInstance()->setEnableSDKInBG(true);
    QVNetworkManager::sharedInstance()->enableRunningInBackground();
    // 30 s plus 20 ms for each record, so 1000 records get 50 s.
    const auto deadline = std::chrono::seconds(30) + std::chrono::milliseconds(restoredRecords * 20);
    // The counters can be compared directly, without a starting value: the sibling has listened
    // since before the core started, and this phase posts no hits of its own. With no records the
    // wait ends at once.
    if (!sibling_.waitFor([&] { return sibling_.outcomesLocked() >= restoredRecords; },
                          std::chrono::duration_cast<std::chrono::milliseconds>(deadline)))
      fail("not every restored hit was answered");
    // The last outcome may be heard while its operation is still in the queue, so the script waits
    // for an empty queue before the process ends.
    eventually([] { return operationQueue()->operationCount() == 0; });
    say(std::to_string(sibling_.answered()) + " answered, " + std::to_string(sibling_.failed()) + " failed");
  }

  bool failed() const { return failed_; }
  DemoSibling& sibling() { return sibling_; }

 private:
  // A reference to the options in runDemoApp, which must outlive the session.
  const AppOptions& options_;
  std::shared_ptr<QVScriptedReachabilityFactory> network_;
  DemoSibling sibling_;
  // A plain bool: the app thread writes it, and the main thread reads it only after joining that
  // thread.
  bool failed_ = false;
};

CommandSpec appSpec() {
  CommandSpec spec;
  spec.name = "demo-app";
  spec.usage = "demo-app --phase PHASE --library DIR --bundle DIR --ca FILE --hit-url URL --cdn-host HOST [--hits N]";
  spec.description = "The app process of 'qvcore demo', started by the demo itself.";
  spec.options = {{"--phase", "PHASE", "first, second, crash-writer or crash-restart"},
                  {"--library", "DIR", "the app's Library directory"},
                  {"--bundle", "DIR", "the app's main bundle"},
                  {"--ca", "FILE", "the CA bundle to trust"},
                  {"--hit-url", "URL", "the hit URL, without the hit's id"},
                  {"--cdn-host", "HOST", "the configuration CDN host"},
                  {"--hits", "N", "hits to post"},
                  {"--external", "", "the collector is not the demo's own"}};
  return spec;
}

}  // namespace

int runDemoApp(const std::vector<std::string>& args) {
  const CommandSpec spec = appSpec();
  auto parsed = parseArgs(spec, args);
  if (!parsed) return kExitUsage;
  if (parsed->help) return printHelp(spec);
  AppOptions options;
  options.phase = parsed->value("--phase").value_or("");
  options.library = parsed->value("--library").value_or("");
  options.bundle = parsed->value("--bundle").value_or("");
  options.caPath = parsed->value("--ca").value_or("");
  options.hitURL = parsed->value("--hit-url").value_or("");
  options.cdnHost = parsed->value("--cdn-host").value_or("");
  // Text that does not start with a number gives 0, and "12x" gives 12, without an error. With 0
  // the crash writer posts nothing.
  options.hits = std::strtoull(parsed->value("--hits").value_or("0").c_str(), nullptr, 10);
  options.externalCollector = parsed->flag("--external");
  if (options.library.empty() || options.hitURL.empty()) return usageError(spec, "missing --library or --hit-url");

  const bool first = options.phase == "first", second = options.phase == "second";
  const bool writer = options.phase == "crash-writer", restart = options.phase == "crash-restart";
  if (!first && !second && !writer && !restart) return usageError(spec, "unknown --phase");

  // The platform, set up before start-up as a host does.
  QVPlatform::setLibraryDirectory(options.library, options.bundle);
  if (!options.caPath.empty()) QVPlatform::setCABundlePath(options.caPath);
  // The crash writer starts without a network, so none of its hits can be delivered before the
  // kill and all of them depend on the file.
  auto network = std::make_shared<QVScriptedReachabilityFactory>(writer ? QVNotReachable : QVReachableViaWiFi);
  QVPlatform::setReachabilityFactory(network);
  // The crash phases leave the module out because they never post a consent, and their hits would
  // wait for one.
  if (first || second) QVClassRegistry::registerClass(QVNetworkManager::kConsentModuleClassName);

  // What the previous run left, read before the core restores it.
  std::size_t restoredRecords = 0;
  bool fileWasThere = false;
  {
    OfflineHitsFile file = readOfflineHitsFile(options.library + "/" + std::string(kQVFilePrivateDocuments) + "/" +
                                               std::string(kQVFileOfflineHits));
    // A file that exists but cannot be read counts as not there.
    fileWasThere = !file.error;
    restoredRecords = file.records.size();
  }

  Session::announce(options, restoredRecords, fileWasThere);
  // The sibling modules listen before the core starts: restored hits may be answered during
  // start-up already.
  Session session(options, network);
  // Declared after the session, so it is destroyed first, while the sibling's listener still
  // exists.
  QVCoreInitialisation start;
  // The script blocks in its waits, so it gets a thread of its own and leaves this one free to run
  // the main queue. Stopping the queue is its last act, after the final counts are sent; run()
  // then returns and the thread is joined before the session is read.
  std::thread app([&] {
    if (first) session.firstRun();
    if (second) session.secondRun(restoredRecords, fileWasThere);
    if (writer) session.crashWriter();
    if (restart) session.crashRestart(restoredRecords);
    stat("answered", session.sibling().answered());
    stat("failed", session.sibling().failed());
    QVMainQueue::main().stop();
  });
  QVMainQueue::main().run();
  app.join();
  return session.failed() ? kExitFailure : kExitSuccess;
}

}  // namespace qvtool
