// The network manager: initialisation, intake, queueing, the event table and the fields.
// Offline hits and queue limits are in QVNetworkManagerOfflineHits.cpp, connectivity and radio
// state in QVNetworkManagerReachability.cpp, request records and types in
// QVNetworkManagerRequests.cpp.
#include <qvcore/delivery/QVNetworkManager.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/delivery/internal/HitQueue.h>
#include <qvcore/delivery/internal/QVDeliveryDetail.h>
#include <qvcore/delivery/internal/QVNetworkManagerLink.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/util/QVUtils.h>
#include <qvcore/util/Quillmark.h>

#include <utility>

const int QVNetworkManager::OperationQueueCountChange = 0;

namespace {

// The names the manager hears, registered in this order.
constexpr std::string_view kListenedEvents[] = {
    kQVNotification_InternetChanged,
    kQVNotification_InternetDown,
    kQVNotification_InternetUp,
    kQVNotification_OnBackground,
    kQVNotification_OnForeground,
    kQVNotification_HTTPRequest,
    kQVNotification_SegmentRequest,
    kQVNotification_ConfigurationRequest,
    kQVNotification_DisclosuresRequest,
    kQVNotification_UserAgentAvailable,
    kQVNotification_EnablingTheServerSide,
    kQVNotification_StoppingTheServerSide,
};

constexpr std::string_view kOperationCountKey = "operationCount";

void* countChangeTag() { return const_cast<int*>(&QVNetworkManager::OperationQueueCountChange); }

void hold(const std::shared_ptr<QVOperationQueue>& queue, bool held) {
  if (queue) queue->setSuspended(held);
}

// The user info's value under `key` when the user info is a dictionary.
const QVValue* userInfoEntry(const QVNotification& notification, std::string_view key) {
  if (!notification.userInfo || !notification.userInfo->is_object()) return nullptr;
  auto found = notification.userInfo->find(key);
  return found == notification.userInfo->end() ? nullptr : &*found;
}

bool isRequestEventName(std::string_view name) {
  return name == kQVNotification_HTTPRequest || name == kQVNotification_SegmentRequest ||
         name.starts_with(kQVNotification_ConfigurationRequest) ||
         name.starts_with(kQVNotification_DisclosuresRequest) || name.starts_with(kQVNotification_HTTPPartnerRequest);
}

}  // namespace

QVNetworkManager::QVNetworkManager()
    : reachabilityObservation_(std::make_unique<QVObservation>(
          [](void* self, const QVNotification& n) { static_cast<QVNetworkManager*>(self)->reachabilityChanged(n); },
          this)),
      ownEvents_(std::make_unique<QVObservation>(
          [](void* self, const QVNotification& n) { static_cast<QVNetworkManager*>(self)->onNotificationReceived(n); },
          this)),
      link_(std::make_shared<qv::detail::ManagerLink>(this)) {}

QVNetworkManager::~QVNetworkManager() {
  // Operations still running on a worker stop posting through this object.
  {
    std::lock_guard lock(link_->mutex);
    link_->manager = nullptr;
  }
  // Ends the manager's own registrations and waits for a handler under way on another thread.
  ownEvents_->close();
  reachabilityObservation_->close();

  std::shared_ptr<QVReachability> monitor;
  std::shared_ptr<QVEventListener> listener;
  std::shared_ptr<QVEventSender> sender;
  std::shared_ptr<qv::detail::HitQueue> operations;
  std::shared_ptr<qv::detail::HitQueue> consent;
  std::shared_ptr<QVBluetoothPeripheralManager> bluetooth;
  std::vector<std::weak_ptr<QVOperationQueue>> observed;
  {
    std::lock_guard lock(endsMutex_);
    monitor.swap(reachability_);
    listener.swap(listenerDelegate_);
    sender.swap(senderDelegate_);
    operations.swap(operationQueue_);
    consent.swap(consentQueue_);
    bluetooth.swap(bluetoothManager_);
    observed.swap(observedQueues_);
  }
  for (auto& weak : observed)
    if (auto queue = weak.lock()) queue->removeObserver_forKeyPath_context(this, kOperationCountKey, countChangeTag());
  if (monitor) monitor->stopNotifier();
  if (listener) listener->setParent(nullptr);
  // Everything else goes with the locals, outside the lock.
}

QVNetworkManager* QVNetworkManager::init() {
  if (!QV_INIT_STATE.begin()) return this;
  setUp_.store(true, std::memory_order_release);

  // Stopped outside every lock: stopping waits for a change event under way on the main thread,
  // whose handlers (the Internet rows of the event table) take the table lock.
  std::shared_ptr<QVReachability> oldMonitor = reachability();
  if (oldMonitor) oldMonitor->stopNotifier();

  ReplacedEnds old;
  {
    // Every row of the event table waits until the first state is decided.
    std::unique_lock table(tableMutex_);
    old = replaceQueuesAndEnds();
    registerReachabilityChanged();
    nextRequestID_.store(0, std::memory_order_release);
    nextRequestIDToCancel_.store(0, std::memory_order_release);
    {
      std::lock_guard lock(link_->mutex);
      link_->exchanges = 0;
    }
    maxRequestsInQueue_.store(2000, std::memory_order_release);
    maxRequestLifetime_.store(200000, std::memory_order_release);
    const std::shared_ptr<QVReachability> monitor = startNewMonitor();
    setShouldWaitForUserAgent(false);
    decideFirstState(monitor && monitor->isReachable());
  }
  // Outside every lock: the old listener's teardown waits for a delivery under way elsewhere.
  old.listener.reset();
  old.sender.reset();
  oldMonitor.reset();

  takeOverOldQueues(old.operations, old.consent);

  // At init the new queue may already hold requests that arrived meanwhile; none of them comes
  // from the file, so the file is read all the same.
  restoreStockedHit(false);

  // Initialised only now, so that a sharedInstance() from another thread waits for the restore.
  QV_INIT_STATE.markInitialised();
  initQVNetwork();
  return this;
}

QVNetworkManager::ReplacedEnds QVNetworkManager::replaceQueuesAndEnds() {
  // The queues start held and are published before anything else: a request that arrives on
  // another thread from now on is kept in them (not dropped), and nothing goes out before the
  // first state is decided.
  auto operations = std::make_shared<qv::detail::HitQueue>();
  auto consent = std::make_shared<qv::detail::HitQueue>();
  auto sender = std::make_shared<QVEventSender>();
  sender->setParent(this);
  auto listener = std::make_shared<QVEventListener>();
  listener->setParent(this);
  ReplacedEnds old;
  {
    std::lock_guard lock(endsMutex_);
    old.operations = std::exchange(operationQueue_, std::move(operations));
    old.consent = std::exchange(consentQueue_, std::move(consent));
    old.sender = std::exchange(senderDelegate_, std::move(sender));
    old.listener = std::exchange(listenerDelegate_, std::move(listener));
  }
  // The additions of configuration files end with the old listener.
  if (old.listener) old.listener->stopListening();
  // The twelve names are registered once and kept (see the header).
  if (!ownEventsRegistered_) {
    auto center = QVNotificationCenter::defaultCenter();
    for (std::string_view name : kListenedEvents) center->addObserver(*ownEvents_, std::string(name));
    ownEventsRegistered_ = true;
  }
  return old;
}

std::shared_ptr<QVReachability> QVNetworkManager::startNewMonitor() {
  std::shared_ptr<QVReachability> monitor;
  if (auto factory = QVPlatform::reachabilityFactory()) monitor = factory->reachabilityForInternetConnection();
  {
    std::lock_guard lock(endsMutex_);
    reachability_ = monitor;
  }
  if (monitor) monitor->startNotifier();
  return monitor;
}

void QVNetworkManager::decideFirstState(bool reachable) {
  auto lookup = QVPlatform::classLookup();
  // Asked once per initialisation: a consent module that joins later waits for the next one.
  const bool consentModulePresent = lookup && lookup->classExists(kConsentModuleClassName);
  setManagerState(consentModulePresent ? QVManagerStateWaitingForConsent : QVManagerStateEnabled);
  hold(operationQueue(), consentModulePresent || !reachable);
  hold(consentQueue(), !reachable);
}

void QVNetworkManager::takeOverOldQueues(const std::shared_ptr<qv::detail::HitQueue>& oldOperations,
                                         const std::shared_ptr<qv::detail::HitQueue>& oldConsent) {
  // Each old queue hands its waiting hits over in one step (see HitQueue): none of them ever
  // runs there, and a request that still reaches an old queue goes on to the new one. A running
  // hit finishes where it is. Neither old queue is waited for.
  if (oldOperations) {
    stopObserving(oldOperations);
    std::vector<QVValue> waiting = oldOperations->handOverTo(operationHits());
    // They are newer than any offline hits file (which holds an earlier save of the same queue):
    // that file goes, and the records are queued as they are now, with their numbers.
    if (!waiting.empty()) {
      discardOfflineHitsFile();
      for (auto& record : waiting) queueRequestWithData(std::move(record));
    }
  }
  if (oldConsent)
    for (auto& record : oldConsent->handOverTo(consentHits()))
      addToQueue(makeOperation(std::move(record), false), true);
}

void QVNetworkManager::stopObserving(const std::shared_ptr<QVOperationQueue>& queue) {
  std::size_t registrations = 0;
  {
    std::lock_guard lock(endsMutex_);
    for (auto it = observedQueues_.begin(); it != observedQueues_.end();) {
      auto current = it->lock();
      if (!current || current == queue) {
        if (current) ++registrations;
        it = observedQueues_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::size_t i = 0; i < registrations; ++i)
    queue->removeObserver_forKeyPath_context(this, kOperationCountKey, countChangeTag());
}

// ---- Intake and queueing ---------------------------------------------------------------------

void QVNetworkManager::onHTTPRequestNotification(const QVNotification& notification) {
  if (!isSetUp()) return;
  std::optional<QVValue> record;
  if (notification.userInfo && notification.userInfo->is_object()) record = *notification.userInfo;
  // The number is used up even when the request is then refused.
  const std::uint32_t id = nextRequestID();
  if (record) {
    (*record)[std::string(kQVUserInfo_RequestType)] = requestTypeForNotificationName(notification.name);
    (*record)[std::string(kQVUserInfo_RequestID)] = id;
  }
  queueRequestWithData(std::move(record));
}

void QVNetworkManager::onHTTPResponseNotification(const QVNotification&) {}

bool QVNetworkManager::queueRequestWithData(std::optional<QVValue> record) {
  if (!isSetUp()) return false;
  if (record && !record->is_object()) record.reset();

  const QVValue* url = nullptr;
  if (record) {
    auto found = record->find(kQVUserInfo_URLKey);
    if (found != record->end()) url = &*found;
  }
  if (!isValidURL(url)) {
    if (record) (*record)[std::string(kQVUserInfo_ErrorKey)] = kQVErrorMessageInvalidURL;
    postNetworkNotification_withUserInfo(kQVNotification_HTTPRequestError, std::move(record));
    return false;
  }

  // Room is made when the operation queue is full, whichever queue the request goes to.
  if (auto operations = operationQueue())
    if (operations->operationCount() >= maxRequestsInQueue()) removeOldOperationsInQueue();

  const bool toConsentQueue = record->contains(kQVUserInfo_ResponseKey);
  addToQueue(makeOperation(std::move(record), /*urlValidated=*/true), toConsentQueue);
  return true;
}

std::shared_ptr<QVHTTPOperation> QVNetworkManager::makeOperation(std::optional<QVValue> record, bool urlValidated) {
  return std::make_shared<QVHTTPOperation>(std::move(record), link_, urlValidated);
}

void QVNetworkManager::addToQueue(std::shared_ptr<QVHTTPOperation> operation, bool toConsentQueue) {
  // No lock is held while the queue adds: its count observers (the save of offline hits among
  // them) run inside the addition, on this thread. A re-initialisation that replaced the queue
  // meanwhile has the old one pass the operation on (HitQueue::add).
  if (auto queue = toConsentQueue ? consentHits() : operationHits()) queue->add(std::move(operation));
}

void QVNetworkManager::updateQueueWithCategories(const std::optional<QVValue>& categories) {
  auto operations = operationHits();
  if (!operations) return;
  const auto snapshot = operations->hits();
  if (snapshot.empty()) return;
  // Converted once for the whole queue: the same text for every hit, and one system-log line
  // (not one per hit) when the value cannot be written as JSON.
  const std::string json = QVUtils::jsonDictionaryToString(categories);
  for (const auto& hit : snapshot) hit->replaceConsentPlaceholder(json);
  offlineRecordsChanged();
}

void QVNetworkManager::updateQueueWithUserAgent(const std::optional<std::string>& encodedUserAgent) {
  auto operations = operationHits();
  if (!operations) return;
  const std::string text = qv::format("&QV_USER_AGENT=%@", encodedUserAgent);
  for (const auto& hit : operations->hits()) hit->addPostData(text);
  offlineRecordsChanged();
}

// ---- The event table -------------------------------------------------------------------------

void QVNetworkManager::onNotificationReceived(const QVNotification& notification) {
  if (!isSetUp()) return;
  // The rows in their order; each event matches at most one.
  const std::string& name = notification.name;
  if (name == kQVNotification_EnablingTheServerSide)
    onStartingSDK(notification);
  else if (name == kQVNotification_StoppingTheServerSide)
    onStoppingSDK();
  else if (name == kQVNotification_UserAgentAvailable)
    onUserAgentAvailable(notification);
  else if (isRequestEventName(name))
    onHTTPRequestNotification(notification);
  else if (name == kQVNotification_HTTPResponse)
    onHTTPResponseNotification(notification);
  else if (name == kQVNotification_InternetDown)
    onInternetDown();
  else if (name == kQVNotification_InternetUp)
    onInternetUp();
  else if (name == kQVNotification_OnForeground)
    onForeground();
  else if (name == kQVNotification_OnBackground)
    onBackground();
  // Anything else, "QVNotification: Internet Changed" included: nothing.
}

void QVNetworkManager::onStartingSDK(const QVNotification& notification) {
  // Whatever value "POSTData" carries fills the consent placeholder with its JSON text: a
  // dictionary or an array as written, any other kind (a bare text, a number, null) as the empty
  // text, with the writer's line in the system log. Without a value (no user info, none under
  // "POSTData") the waiting requests keep their POST data, placeholder included, for a later
  // start that brings the consent.
  const QVValue* categories = userInfoEntry(notification, kQVUserInfo_POSTData);
  std::lock_guard table(tableMutex_);
  if (categories) updateQueueWithCategories(*categories);
  registerReachabilityChanged();
  hold(operationQueue(), shouldWaitForUserAgent() || !isInternetReachable());
  setManagerState(QVManagerStateEnabled);
}

void QVNetworkManager::onStoppingSDK() {
  std::lock_guard table(tableMutex_);
  // Cancelling lets the records go: a refusal before any consent leaves nothing of the hits.
  if (managerState() == QVManagerStateWaitingForConsent)
    if (auto operations = operationQueue()) operations->cancelAllOperations();
  setManagerState(QVManagerStateStopped);
}

void QVNetworkManager::onUserAgentAvailable(const QVNotification& notification) {
  std::lock_guard table(tableMutex_);
  if (!shouldWaitForUserAgent()) return;
  setShouldWaitForUserAgent(false);
  // A user agent that is not a text is not appended.
  const QVValue* agent = userInfoEntry(notification, kQVUserInfo_DataKey);
  if (agent && agent->is_string())
    updateQueueWithUserAgent(Quillmark::QVURLEncodedString(agent->get_ref<const std::string&>()));
  if (managerState() == QVManagerStateEnabled) hold(operationQueue(), !isInternetReachable());
}

void QVNetworkManager::onInternetDown() {
  std::lock_guard table(tableMutex_);
  hold(operationQueue(), true);
  hold(consentQueue(), true);
}

void QVNetworkManager::onInternetUp() {
  std::lock_guard table(tableMutex_);
  if (managerState() != QVManagerStateWaitingForConsent) hold(operationQueue(), shouldWaitForUserAgent());
  hold(consentQueue(), false);
}

void QVNetworkManager::onForeground() {
  {
    std::lock_guard table(tableMutex_);
    if (isInternetReachable() && managerState() != QVManagerStateWaitingForConsent)
      hold(operationQueue(), shouldWaitForUserAgent());
    hold(consentQueue(), false);
  }
  // Outside the table lock: the restore queues hits, which calls the count observers.
  if (!qv::detail::backgroundMode()) restoreStockedHit();
}

void QVNetworkManager::onBackground() {
  if (qv::detail::backgroundMode()) return;
  {
    std::lock_guard table(tableMutex_);
    hold(consentQueue(), true);
    hold(operationQueue(), true);
  }
  saveAllHits();
}

void QVNetworkManager::waitForUserAgent() {
  if (!isSetUp()) return;
  // Made (if need be) before the table lock: their construction may post events.
  QVCoreVariables* variables = QVCoreVariables::sharedInstance();
  std::lock_guard table(tableMutex_);
  if (variables->getData(std::string(kQVPredefinedVariable_UserAgent))) return;
  setShouldWaitForUserAgent(true);
  hold(operationQueue(), true);
}

void QVNetworkManager::changingSDKBehaviour(bool enabled) {
  if (!isSetUp()) return;
  std::lock_guard table(tableMutex_);
  if (enabled) {
    setManagerState(QVManagerStateEnabled);
    hold(operationQueue(), shouldWaitForUserAgent() || !isInternetReachable());
  } else {
    setManagerState(QVManagerStateStopped);
    hold(operationQueue(), true);
  }
}

void QVNetworkManager::enableRunningInBackground() {
  auto operations = operationQueue();
  if (!operations) return;
  {
    std::lock_guard lock(endsMutex_);
    observedQueues_.push_back(operations);
  }
  operations->addObserver_forKeyPath_options_context(this, kOperationCountKey, QVOperationQueue::kObservingOptionNew,
                                                     countChangeTag());
  startJournalIfIdle(operations);
}

void QVNetworkManager::observeValueForKeyPath_ofObject_change_context(const std::string& keyPath,
                                                                      const QVObject* object, const QVValue&,
                                                                      void* context) {
  if (context != countChangeTag() || keyPath != kOperationCountKey) return;
  auto operations = operationQueue();
  if (!operations || object != operations.get()) return;
  journalChangesOf(operations);
}

void QVNetworkManager::changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) {
  if (auto sender = senderDelegate()) sender->setNotificationCenter(center);
  if (auto listener = listenerDelegate()) listener->setNotificationCenter(center);
}

std::string QVNetworkManager::description() const {
  auto operations = operationQueue();
  std::size_t count = 0;
  if (operations)
    operations->visitOperations([&](const std::shared_ptr<QVOperation>& operation, std::size_t) {
      if (!operation->isCancelled()) ++count;
      return true;
    });
  if (count < 2) return "QVNetworkManager";
  return qv::format("QVNetworkManager : (waiting hits: %i)", static_cast<std::int32_t>(count - 1));
}

// ---- Fields ----------------------------------------------------------------------------------

std::shared_ptr<QVReachability> QVNetworkManager::reachability() const {
  std::lock_guard lock(endsMutex_);
  return reachability_;
}

std::shared_ptr<QVEventSender> QVNetworkManager::senderDelegate() const {
  std::lock_guard lock(endsMutex_);
  return senderDelegate_;
}

std::shared_ptr<QVEventListener> QVNetworkManager::listenerDelegate() const {
  std::lock_guard lock(endsMutex_);
  return listenerDelegate_;
}

std::shared_ptr<QVOperationQueue> QVNetworkManager::operationQueue() const {
  std::lock_guard lock(endsMutex_);
  return operationQueue_;
}

std::shared_ptr<QVOperationQueue> QVNetworkManager::consentQueue() const {
  std::lock_guard lock(endsMutex_);
  return consentQueue_;
}

std::shared_ptr<qv::detail::HitQueue> QVNetworkManager::operationHits() const {
  std::lock_guard lock(endsMutex_);
  return operationQueue_;
}

std::shared_ptr<qv::detail::HitQueue> QVNetworkManager::consentHits() const {
  std::lock_guard lock(endsMutex_);
  return consentQueue_;
}

std::uint32_t QVNetworkManager::totalRequestSent() const {
  std::lock_guard lock(link_->mutex);
  return link_->exchanges;
}

std::shared_ptr<QVBluetoothPeripheralManager> QVNetworkManager::bluetoothManager() const {
  std::lock_guard lock(endsMutex_);
  return bluetoothManager_;
}
