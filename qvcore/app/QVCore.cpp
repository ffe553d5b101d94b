// The app's object sits above every other layer: it starts the core like the start-up object
// and talks to the network manager and the core variables through their public operations only.
#include <qvcore/app/QVCore.h>

#include <qvcore/configuration/QVConfigurationFile.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVCoreInitialisation.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/delivery/internal/HitQueue.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVConsole.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVSQLiteSettingsStore.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

namespace {

// One QVCore at a time in the process.
std::atomic<bool> gCoreLives{false};
// The last life-cycle event seen by a QVCore was the background (a destroyed one leaves it so).
std::atomic<bool> gInBackground{false};

// The status line of the last exchange on this thread, read by the answer event that follows it
// on the same worker.
thread_local std::optional<long> tLastStatus;
// The number of the hit that send() is queueing on this thread: its refusal event is answered
// by send() itself.
thread_local std::optional<std::uint32_t> tQueueingID;

// The platform's HTTP client with the status of each exchange noted for the answer event.
class StatusTapSession : public QVHTTPSession {
 public:
  explicit StatusTapSession(std::unique_ptr<QVHTTPSession> inner) : inner_(std::move(inner)) {}
  QVHTTPExchange send(const QVHTTPRequest& request) override { return tap(inner_->send(request)); }
  // A handed-over request goes on handed over, so the tap adds no copy of its body.
  QVHTTPExchange send(QVHTTPRequest&& request) override { return tap(inner_->send(std::move(request))); }

 private:
  static QVHTTPExchange tap(QVHTTPExchange exchange) {
    tLastStatus = exchange.response ? std::optional<long>(exchange.response->statusCode) : std::nullopt;
    return exchange;
  }

  std::unique_ptr<QVHTTPSession> inner_;
};

class StatusTapClient : public QVHTTPClient {
 public:
  explicit StatusTapClient(std::shared_ptr<QVHTTPClient> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<QVHTTPSession> makeSession() override {
    std::unique_ptr<QVHTTPSession> session = inner_ ? inner_->makeSession() : nullptr;
    if (!session) return nullptr;
    return std::make_unique<StatusTapSession>(std::move(session));
  }
  const std::shared_ptr<QVHTTPClient>& inner() const { return inner_; }

 private:
  std::shared_ptr<QVHTTPClient> inner_;
};

// The log sink as the platform's console. close() returns once no call of the sink is under way
// and none starts any more. A line that comes without a level (a console call of the plain form)
// is passed on as the logger's level for unfiltered lines.
class SinkConsole : public QVConsole {
 public:
  explicit SinkConsole(QVCore::LogSink sink) : sink_(std::move(sink)) {}

  void writeLine(std::string_view line) override { deliver(QVConsole::kUnfilteredLineLevel, line); }
  void writeLine(std::string_view line, std::int32_t level) override { deliver(level, line); }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // A line logged from inside the sink on this thread is not waited for.
    idle_.wait(lock, [&] { return threads_.size() == activeHere(); });
  }

 private:
  std::size_t activeHere() const {
    std::size_t n = 0;
    for (auto id : threads_) n += (id == std::this_thread::get_id()) ? 1 : 0;
    return n;
  }
  void deliver(std::int32_t level, std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      threads_.push_back(std::this_thread::get_id());
    }
    try {
      sink_(level, line);
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (*it == std::this_thread::get_id()) {
        threads_.erase(it);
        break;
      }
    }
    idle_.notify_all();
  }

  QVCore::LogSink sink_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::vector<std::thread::id> threads_;  // one entry per call of the sink under way
};

// The system log during start-up: every message is kept for startProblems() and passed on.
class RecordingSystemLog : public QVSystemLog {
 public:
  explicit RecordingSystemLog(std::shared_ptr<QVSystemLog> inner) : inner_(std::move(inner)) {}
  void write(std::string_view message) override {
    {
      std::lock_guard lock(mutex_);
      if (messages_.size() < 64) messages_.emplace_back(message);
    }
    if (inner_) inner_->write(message);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  const std::shared_ptr<QVSystemLog>& inner() const { return inner_; }

 private:
  std::shared_ptr<QVSystemLog> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

std::optional<std::uint32_t> recordID(const std::optional<QVValue>& record) {
  if (!record || !record->is_object()) return std::nullopt;
  auto it = record->find(kQVUserInfo_RequestID);
  // A record read back from the offline file may carry its number as a signed integer.
  if (it == record->end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > UINT32_MAX ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
  }
  const auto value = it->get<std::int64_t>();
  if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> operationID(const QVOperation& operation) {
  const QVHTTPOperation* http = qv::detail::HitQueue::hitOf(operation);
  return http ? recordID(http->userInfo()) : std::nullopt;
}

void callSafely(const QVCore::Completion& completion, const QVCore::HitOutcome& outcome) {
  if (!completion) return;
  try {
    completion(outcome);
  } catch (...) {
  }
}

}  // namespace

struct QVCore::State {
  struct Pending {
    Completion completion;
    std::weak_ptr<QVOperation> operation;
    bool located = false;  // looked for in the queue after queueing (`operation` empty: it had run)
  };

  bool active = false;
  std::vector<Problem> problems;

  std::mutex mutex;  // guards the members below
  std::map<std::uint32_t, Pending> pending;
  // Numbers of hits that were in the queues when this object started (a previous run's): a new
  // hit never takes one of them, so an answer is never matched to the wrong hit.
  std::unordered_set<std::uint32_t> foreignIDs;
  std::set<std::string> answerNames;

  std::unique_ptr<QVObservation> answers;
  std::unique_ptr<QVObservation> lifeCycle;
  std::unique_ptr<QVObservation> stopping;
  std::shared_ptr<SinkConsole> console;
  std::shared_ptr<QVConsole> previousConsole;  // put back at the end
  std::shared_ptr<StatusTapClient> statusTap;

  void onAnswer(const QVNotification& notification);
  // Completes, with kDropped, every hit whose operation has left its queue or was cancelled
  // without an answer; a hit moved to a new queue by a re-initialisation is followed there.
  void findDropped();
  void listenForAnswer(const std::string& name);
};

void QVCore::State::listenForAnswer(const std::string& name) {
  {
    std::lock_guard lock(mutex);
    if (!answers || !answerNames.insert(name).second) return;
  }
  QVNotificationCenter::defaultCenter()->addObserver(*answers, name);
}

void QVCore::State::onAnswer(const QVNotification& notification) {
  const std::optional<std::uint32_t> id = recordID(notification.userInfo);
  if (!id) return;
  if (tQueueingID && *tQueueingID == *id) return;  // a refusal: send() answers it
  Completion completion;
  {
    std::lock_guard lock(mutex);
    auto it = pending.find(*id);
    if (it == pending.end()) return;
    completion = std::move(it->second.completion);
    pending.erase(it);
  }
  HitOutcome outcome;
  outcome.id = *id;
  if (notification.name == kQVNotification_HTTPRequestError) {
    outcome.kind = HitOutcome::kFailed;
    tLastStatus.reset();
    const QVValue* response = notification.userInfoValue(kQVUserInfo_ResponseKey);
    if (response && response->is_object()) {
      auto code = response->find("statusCode");
      if (code != response->end() && code->is_number_integer()) outcome.status = code->get<long>();
    }
    if (const QVValue* error = notification.userInfoValue(kQVUserInfo_ErrorKey)) {
      outcome.error = *error;
    } else if (response) {
      outcome.error = *response;
    }
  } else {
    outcome.kind = HitOutcome::kAnswered;
    // Reset, so that an exchange made past the tap (a client installed later) reports none.
    outcome.status = std::exchange(tLastStatus, std::nullopt);
    if (const QVValue* content = notification.userInfoValue(kQVUserInfo_ContentKey); content && content->is_string())
      outcome.answer = content->get<std::string>();
  }
  callSafely(completion, outcome);
}

void QVCore::State::findDropped() {
  std::vector<std::uint32_t> candidates;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, entry] : pending) {
      if (!entry.located) continue;
      std::shared_ptr<QVOperation> operation = entry.operation.lock();
      // The answer comes inside main(), before the operation is finished, and a cancel made
      // while it runs does not stop it.
      if (!operation || operation->isFinished() || (operation->isCancelled() && !operation->isExecuting()))
        candidates.push_back(id);
    }
  }
  if (candidates.empty()) return;
  // A re-initialisation of the manager moves waiting hits to its new queue under their numbers.
  std::map<std::uint32_t, std::weak_ptr<QVOperation>> moved;
  if (auto queue = QVNetworkManager::sharedInstance()->operationQueue()) {
    for (const auto& operation : queue->operations()) {
      if (operation->isCancelled()) continue;
      if (auto id = operationID(*operation)) moved[*id] = operation;
    }
  }
  std::vector<std::pair<Completion, HitOutcome>> dropped;
  {
    std::lock_guard lock(mutex);
    for (std::uint32_t id : candidates) {
      auto it = pending.find(id);
      if (it == pending.end()) continue;
      if (auto m = moved.find(id); m != moved.end() && m->second.lock() != it->second.operation.lock()) {
        it->second.operation = m->second;
        continue;
      }
      HitOutcome outcome;
      outcome.kind = HitOutcome::kDropped;
      outcome.id = id;
      dropped.emplace_back(std::move(it->second.completion), std::move(outcome));
      pending.erase(it);
    }
  }
  for (const auto& [completion, outcome] : dropped) callSafely(completion, outcome);
}

QVCore::Hit QVCore::Hit::get(std::string url) {
  Hit hit;
  hit.url = std::move(url);
  return hit;
}

QVCore::Hit QVCore::Hit::post(std::string url, QVValue json) {
  Hit hit;
  hit.url = std::move(url);
  hit.postJSON = std::move(json);
  return hit;
}

QVValue QVCore::consentPlaceholder() {
  // QV_WAITING_FOR_CONSENT is the JSON form of a text: the text is what lies between its quotes.
  return QVValue(std::string(QV_WAITING_FOR_CONSENT.substr(1, QV_WAITING_FOR_CONSENT.size() - 2)));
}

QVCore::QVCore(const Options& options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  if (gCoreLives.exchange(true)) {
    s.problems.push_back({Problem::kAnotherCoreLives, "", "another QVCore lives in this process: this one does nothing"});
    return;
  }
  s.active = true;

  if (!options.libraryDirectory.empty() || !options.bundleDirectory.empty()) {
    auto current = QVPlatform::directories();
    QVPlatform::setLibraryDirectory(
        options.libraryDirectory.empty() ? current->libraryDirectory() : options.libraryDirectory,
        options.bundleDirectory.empty() ? current->mainBundleDirectory() : options.bundleDirectory);
  }
  if (options.caBundlePath) QVPlatform::setCABundlePath(options.caBundlePath);
  if (options.cdnHost) QVConfigurationFile::setConfigurationCDNHost(options.cdnHost);
  if (options.logLevel) QVDebug::setDebugLevel(*options.logLevel);
  const auto& services = options.services;
  if (services.settings) QVPlatform::setSettings(services.settings);
  if (services.reachabilityFactory) QVPlatform::setReachabilityFactory(services.reachabilityFactory);
  if (services.webViewFactory) QVPlatform::setWebViewFactory(services.webViewFactory);
  if (services.classLookup) QVPlatform::setClassLookup(services.classLookup);
  if (services.bluetooth) QVPlatform::setBluetooth(services.bluetooth);
  if (services.httpClient) QVPlatform::setHTTPClient(services.httpClient);
  s.statusTap = std::make_shared<StatusTapClient>(QVPlatform::httpClient());
  QVPlatform::setHTTPClient(s.statusTap);
  if (options.logSink) {
    s.console = std::make_shared<SinkConsole>(options.logSink);
    s.previousConsole = QVPlatform::console();
    QVPlatform::setConsole(s.console);
  }

  auto center = QVNotificationCenter::defaultCenter();
  State* self = &s;
  s.lifeCycle = std::make_unique<QVObservation>([](const QVNotification& n) {
    gInBackground.store(n.name == kQVNotification_OnBackground);
  });
  center->addObserver(*s.lifeCycle, kQVNotification_OnBackground);
  center->addObserver(*s.lifeCycle, kQVNotification_OnForeground);
  s.answers = std::make_unique<QVObservation>([self](const QVNotification& n) { self->onAnswer(n); });
  for (std::string_view name : {kQVNotification_HTTPResponse, kQVNotification_SegmentResponse,
                                kQVNotification_HTTPRequestError})
    s.listenForAnswer(std::string(name));

  // What start-up writes to the system log is reported to the caller as well.
  auto systemLog = std::make_shared<RecordingSystemLog>(QVPlatform::systemLog());
  QVPlatform::setSystemLog(systemLog);
  QVCoreInitialisation start;
  const std::string library = QVPlatform::directories()->libraryDirectory();
  if (library.empty()) {
    s.problems.push_back({Problem::kLibraryDirectory, "", "no Library directory: the offline hits cannot be kept"});
  } else {
    QVLogger::sharedInstance()->getPrivatePathToFile(kQVFileOfflineHits);
    const std::string directory = QVLogger::privateQVDirectory();
    std::string probe = directory + "/.qvcore-probe-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
      const int error = errno;
      struct stat info {};
      const bool exists = ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      s.problems.push_back({Problem::kLibraryDirectory, directory,
                            std::string(exists ? "the private storage directory cannot be written: "
                                               : "the private storage directory cannot be made: ") +
                                directory + ": " + std::strerror(error)});
    } else {
      ::close(fd);
      ::unlink(probe.c_str());
    }
  }
  if (QVPlatform::systemLog() == systemLog) QVPlatform::setSystemLog(systemLog->inner());
  for (const std::string& message : systemLog->messages()) {
    if (message.starts_with("QVCore settings:")) {
      s.problems.push_back({Problem::kSettingsStore,
                            services.settings ? std::string() : QVSQLiteSettingsStore::pathInLibrary(library), message});
    } else {
      s.problems.push_back({Problem::kSystemLog, "", message});
    }
  }

  // After start-up, so that the manager has handled the event before the cancelled hits are
  // looked for.
  s.stopping = std::make_unique<QVObservation>([self](const QVNotification&) { self->findDropped(); });
  center->addObserver(*s.stopping, kQVNotification_StoppingTheServerSide);

  // A QVCore destroyed earlier in this process left the core in the background.
  if (gInBackground.load()) foreground();

  QVNetworkManager* manager = QVNetworkManager::sharedInstance();
  for (const auto& queue : {manager->operationQueue(), manager->consentQueue()}) {
    if (!queue) continue;
    for (const auto& operation : queue->operations())
      if (auto id = operationID(*operation)) s.foreignIDs.insert(*id);
  }
}

QVCore::~QVCore() {
  State& s = *state_;
  if (!s.active) return;
  QVNetworkManager* manager = QVNetworkManager::sharedInstance();
  QVNotificationCenter::defaultCenter()->post(QVNotification{std::string(kQVNotification_OnBackground), nullptr, std::nullopt});
  // In background mode the background event holds and saves nothing.
  if (QVCoreVariables::sharedInstance()->enableSDKInBG()) manager->saveAllHits();
  gInBackground.store(true);

  s.stopping->close();
  s.answers->close();
  s.lifeCycle->close();
  s.findDropped();

  std::map<std::uint32_t, State::Pending> left;
  {
    std::lock_guard lock(s.mutex);
    left.swap(s.pending);
  }
  for (auto& [id, entry] : left) {
    HitOutcome outcome;
    outcome.id = id;
    // findDropped() above took every hit that ended without an answer: the rest were saved.
    outcome.kind = HitOutcome::kSaved;
    callSafely(entry.completion, outcome);
  }

  if (s.console) {
    if (QVPlatform::console() == s.console) QVPlatform::setConsole(s.previousConsole);
    s.console->close();
  }
  if (QVPlatform::httpClient() == s.statusTap) QVPlatform::setHTTPClient(s.statusTap->inner());
  gCoreLives.store(false);
}

const std::vector<QVCore::Problem>& QVCore::startProblems() const { return state_->problems; }

std::uint32_t QVCore::send(const Hit& hit, Completion completion) {
  State& s = *state_;
  HitOutcome refused;
  refused.kind = HitOutcome::kRefused;
  if (!s.active) {
    refused.error = QVValue("another QVCore lives in this process");
    callSafely(completion, refused);
    return 0;
  }
  QVNetworkManager* manager = QVNetworkManager::sharedInstance();
  std::uint32_t id = 0;
  {
    std::lock_guard lock(s.mutex);
    // Like a refused request, a skipped number is simply used up.
    do {
      id = manager->nextRequestID();
    } while (s.foreignIDs.count(id) != 0 || s.pending.count(id) != 0);
  }
  refused.id = id;
  const std::string requestType = QVNetworkManager::requestTypeForNotificationName(hit.requestName);
  // A configuration request is the configuration file's own download, not a hit: its answer
  // would be taken as a configuration.
  if (requestType == QVNetworkManager::kUnknownRequestType ||
      std::string_view(hit.requestName).starts_with(kQVNotification_ConfigurationRequest)) {
    refused.error = QVValue("unknown request name: " + hit.requestName);
    callSafely(completion, refused);
    return id;
  }
  s.listenForAnswer(requestType);

  QVValue record = QVValue::object();
  record[std::string(kQVUserInfo_URLKey)] = hit.url;
  if (hit.postJSON)
    record[std::string(kQVUserInfo_POSTData)] = hit.postJSON->dump(-1, ' ', false, QVValue::error_handler_t::replace);
  record[std::string(kQVUserInfo_RequestType)] = requestType;
  record[std::string(kQVUserInfo_RequestID)] = id;

  {
    std::lock_guard lock(s.mutex);
    s.pending[id] = State::Pending{std::move(completion), {}, false};
  }
  tQueueingID = id;
  const bool queued = manager->queueRequestWithData(std::move(record));
  tQueueingID.reset();
  if (!queued) {
    Completion taken;
    {
      std::lock_guard lock(s.mutex);
      auto it = s.pending.find(id);
      if (it != s.pending.end()) {
        taken = std::move(it->second.completion);
        s.pending.erase(it);
      }
    }
    refused.error = QVValue("Error : invalid URL");
    callSafely(taken, refused);
    return id;
  }

  // The operation is the newest of its number. One that is not found any more has already run
  // (the running one is listed too): had it answered, its completion would be gone by now, so a
  // completion still pending belongs to a hit that ran without an answer (blocked, or cancelled
  // to make room) and is dropped below.
  std::shared_ptr<QVOperation> operation;
  auto queue = manager->operationQueue();
  if (queue) {
    queue->visitOperations(
        [&](const std::shared_ptr<QVOperation>& candidate, std::size_t) {
          if (operationID(*candidate) != id) return true;
          operation = candidate;
          return false;
        },
        true);
  }
  bool ranWithoutAnswer = false;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.pending.find(id);
    if (it != s.pending.end()) {
      it->second.operation = operation;
      it->second.located = true;
      ranWithoutAnswer = !operation;
    }
  }
  // Room made in a full queue cancels a waiting hit; hits blocked run without an answer.
  if (ranWithoutAnswer || (queue && queue->operationCount() >= manager->maxRequestsInQueue()) ||
      QVDebug::areHitBlocked())
    s.findDropped();
  return id;
}

namespace {
void postEvent(std::string_view name, std::optional<QVValue> userInfo = std::nullopt) {
  QVNotificationCenter::defaultCenter()->post(QVNotification{std::string(name), nullptr, std::move(userInfo)});
}
}  // namespace

void QVCore::giveConsent(const QVValue& categories) {
  if (!state_->active) return;
  postEvent(kQVNotification_EnablingTheServerSide, QVValue{{std::string(kQVUserInfo_POSTData), categories}});
}

void QVCore::withdrawConsent() {
  if (!state_->active) return;
  postEvent(kQVNotification_StoppingTheServerSide);
}

void QVCore::background() {
  if (!state_->active) return;
  postEvent(kQVNotification_OnBackground);
}

void QVCore::foreground() {
  if (!state_->active) return;
  postEvent(kQVNotification_OnForeground);
}

QVCore::FlushResult QVCore::flush(std::chrono::milliseconds timeout) {
  FlushResult result;
  if (!state_->active) {
    result.snapshot = snapshot();
    return result;
  }
  QVNetworkManager* manager = QVNetworkManager::sharedInstance();
  QVMainQueue& mainQueue = QVMainQueue::main();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto hits = manager->operationQueue();
    auto consent = manager->consentQueue();
    if ((!hits || hits->operationCount() == 0) && (!consent || consent->operationCount() == 0)) {
      result.idle = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const auto step = std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(5));
    if (mainQueue.isMainThread()) {
      mainQueue.dispatchFor(static_cast<int>(step.count()));
    } else {
      std::this_thread::sleep_for(step);
    }
  }
  result.snapshot = snapshot();
  return result;
}

QVCore::Snapshot QVCore::snapshot() const {
  State& s = *state_;
  Snapshot snapshot;
  if (!s.active) return snapshot;
  s.findDropped();
  QVNetworkManager* manager = QVNetworkManager::sharedInstance();
  if (auto queue = manager->operationQueue()) snapshot.hits = {queue->operationCount(), queue->isSuspended()};
  if (auto queue = manager->consentQueue()) snapshot.consent = {queue->operationCount(), queue->isSuspended()};
  const std::int32_t state = manager->managerState();
  snapshot.consentAwaited = state == QVManagerStateWaitingForConsent;
  snapshot.stopped = state == QVManagerStateStopped;
  snapshot.noNetwork = !manager->isInternetReachable();
  snapshot.userAgentAwaited = manager->shouldWaitForUserAgent();
  snapshot.background = gInBackground.load() && !QVCoreVariables::sharedInstance()->enableSDKInBG();
  std::lock_guard lock(s.mutex);
  snapshot.completionsPending = s.pending.size();
  return snapshot;
}

std::string QVCore::Snapshot::describe() const {
  std::string holds;
  auto add = [&](bool on, const char* why) {
    if (!on) return;
    if (!holds.empty()) holds += ", ";
    holds += why;
  };
  add(consentAwaited, "consent awaited");
  add(noNetwork, "no network");
  add(userAgentAwaited, "user agent awaited");
  add(background, "background");
  add(stopped, "stopped");
  std::string line = "hits " + std::to_string(hits.operations);
  line += hits.held ? " (held" + (holds.empty() ? std::string() : ": " + holds) + ")" : " (running)";
  line += ", consent queue " + std::to_string(consent.operations) + (consent.held ? " (held)" : " (running)");
  line += ", " + std::to_string(completionsPending) + " completions pending";
  return line;
}
