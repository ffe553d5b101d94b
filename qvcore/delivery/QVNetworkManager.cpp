// The network manager: initialisation, intake, queueing, the event table and the fields.
// Offline hits and queue limits are in QVNetworkManagerOfflineHits.cpp, connectivity and radio
// state in QVNetworkManagerReachability.cpp, request records and types in
// QVNetworkManagerRequests.cpp.
#include <qvcore/delivery/QVNetworkManager.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/delivery/QVDeliveryDetail.h>
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/delivery/QVNetworkManagerLink.h>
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

// A serial queue that starts held: nothing goes out before the manager has decided.
std::shared_ptr<QVOperationQueue> makeHeldSerialQueue() {
  auto queue = std::make_shared<QVOperationQueue>();
  queue->setMaxConcurrentOperationCount(1);
  queue->setSuspended(true);
  return queue;
}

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
  std::shared_ptr<QVOperationQueue> operations;
  std::shared_ptr<QVOperationQueue> consent;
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

  // The new queues are published first, both held: a request that arrives on another thread
  // while the rest runs is kept (not dropped), and nothing goes out before the first state is
  // decided below. Every row of the event table waits until then.
  auto operations = makeHeldSerialQueue();
  auto consent = makeHeldSerialQueue();
  std::shared_ptr<QVOperationQueue> oldOperations;
  std::shared_ptr<QVOperationQueue> oldConsent;
  std::shared_ptr<QVEventSender> oldSender;
  std::shared_ptr<QVEventListener> oldListener;
  // 5 (first half). A monitor that an earlier initialisation left stops first, outside every
  // lock: stopping waits for a change event under way on the main thread, whose handlers (the
  // Internet rows of the event table) take the table lock.
  std::shared_ptr<QVReachability> oldMonitor = reachability();
  if (oldMonitor) oldMonitor->stopNotifier();
  {
    std::unique_lock table(tableMutex_);
    {
      std::lock_guard lock(endsMutex_);
      oldOperations = std::exchange(operationQueue_, operations);
      oldConsent = std::exchange(consentQueue_, consent);
    }

    // 1-2. The event ends, and the twelve names (registered once, see the header). The old
    // listener's registrations (the additions of configuration files) go; it is destroyed below,
    // outside every lock, because its teardown waits for a delivery under way on another thread.
    auto sender = std::make_shared<QVEventSender>();
    sender->setParent(this);
    auto listener = std::make_shared<QVEventListener>();
    listener->setParent(this);
    {
      std::lock_guard lock(endsMutex_);
      oldSender = std::exchange(senderDelegate_, sender);
      oldListener = std::exchange(listenerDelegate_, listener);
    }
    if (oldListener) oldListener->stopListening();
    if (!ownEventsRegistered_) {
      auto center = QVNotificationCenter::defaultCenter();
      for (std::string_view name : kListenedEvents) center->addObserver(*ownEvents_, std::string(name));
      ownEventsRegistered_ = true;
    }

    // 3.
    registerReachabilityChanged();

    // 4.
    nextRequestID_.store(0, std::memory_order_release);
    nextRequestIDToCancel_.store(0, std::memory_order_release);
    totalRequestSent_.store(0, std::memory_order_release);
    maxRequestsInQueue_.store(2000, std::memory_order_release);
    maxRequestLifetime_.store(200000, std::memory_order_release);

    // 5. The new monitor.
    std::shared_ptr<QVReachability> monitor;
    if (auto factory = QVPlatform::reachabilityFactory()) monitor = factory->reachabilityForInternetConnection();
    {
      std::lock_guard lock(endsMutex_);
      reachability_ = monitor;
    }
    if (monitor) monitor->startNotifier();

    // 6.
    setShouldWaitForUserAgent(false);

    // 7-9. The queues were made above; the first state and holds.
    const bool reachable = monitor && monitor->isReachable();
    auto lookup = QVPlatform::classLookup();
    const bool consentModulePresent = lookup && lookup->classExists(kConsentModuleClassName);
    if (consentModulePresent) {
      setManagerState(QVManagerStateWaitingForConsent);
      hold(operations, true);
      hold(consent, !reachable);
    } else {
      setManagerState(QVManagerStateEnabled);
      hold(operations, !reachable);
      hold(consent, !reachable);
    }
  }
  oldListener.reset();
  oldSender.reset();
  oldMonitor.reset();

  // What a re-initialisation's old queues still hold moves to the new ones.
  takeOverOldQueues(oldOperations, oldConsent);

  // 10. At init the new queue may already hold requests that arrived meanwhile; none of them
  // comes from the file, so the file is read all the same.
  restoreStockedHit(false);

  // 11.
  QV_INIT_STATE.markInitialised();

  // 12.
  initQVNetwork();
  return this;
}

void QVNetworkManager::takeOverOldQueues(const std::shared_ptr<QVOperationQueue>& oldOperations,
                                         const std::shared_ptr<QVOperationQueue>& oldConsent) {
  // What the old queues hold goes on in the new ones. Each waiting operation is claimed (see
  // addToQueue: an addition that raced with the swap may claim one itself), its record taken and
  // the operation cancelled, so that nothing goes out twice; a running one finishes where it is.
  // Neither old queue is waited for.
  auto claimWaiting = [](const std::shared_ptr<QVOperationQueue>& queue) {
    std::vector<QVValue> records;
    queue->setSuspended(true);
    for (const auto& operation : queue->operations()) {
      auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
      if (!http || operation->isCancelled() || !http->claimForMove()) continue;
      if (std::optional<QVValue> record = http->userInfo()) records.push_back(std::move(*record));
      operation->cancel();
      http->releaseRecordIfCancelled();
    }
    return records;
  };
  if (oldOperations) {
    stopObserving(oldOperations);
    std::vector<QVValue> waiting = claimWaiting(oldOperations);
    // They are newer than any offline hits file (which holds an earlier save of the same queue):
    // that file goes, and the records are queued as they are now, with their numbers.
    if (!waiting.empty()) {
      discardOfflineHitsFile();
      for (auto& record : waiting) queueRequestWithData(std::move(record));
    }
  }
  if (oldConsent)
    for (auto& record : claimWaiting(oldConsent)) addToQueue(makeOperation(std::move(record), false), true);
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
  auto operation = std::make_shared<QVHTTPOperation>(std::move(record));
  operation->link_ = link_;
  operation->urlValidated_.store(urlValidated, std::memory_order_release);
  return operation;
}

void QVNetworkManager::addToQueue(std::shared_ptr<QVHTTPOperation> operation, bool toConsentQueue) {
  // No lock is held while the queue adds (its count observers, the save of offline hits among
  // them, run inside addOperation on this thread). A re-initialisation may replace the queue
  // between reading it and adding; then the operation may have landed in the old queue before
  // or after init() took that queue over. Whoever claims it first moves it (claimForMove is one
  // compare-and-swap, and main() makes the same one to run): init() if it saw the operation,
  // else this loop, which adds a fresh operation with the record to the queue that is current
  // now. If the queue was still current after the add, init() will see the operation there.
  for (;;) {
    auto queue = toConsentQueue ? consentQueue() : operationQueue();
    if (!queue) return;
    queue->addOperation(operation);
    if ((toConsentQueue ? consentQueue() : operationQueue()) == queue) return;
    if (!operation->claimForMove()) return;  // init() moved it, or it ran already
    std::optional<QVValue> record = operation->userInfo();
    operation->cancel();
    operation->releaseRecordIfCancelled();
    if (!record) return;
    operation = makeOperation(std::move(record), operation->urlValidated_.load(std::memory_order_acquire));
  }
}

void QVNetworkManager::updateQueueWithCategories(const std::optional<QVValue>& categories) {
  auto operations = operationQueue();
  if (!operations) return;
  const auto snapshot = operations->operations();
  if (snapshot.empty()) return;
  // Converted once for the whole queue: the same text for every hit, and one system-log line
  // (not one per hit) when the value cannot be written as JSON.
  const std::string json = QVUtils::jsonDictionaryToString(categories);
  for (const auto& operation : snapshot)
    if (auto* http = dynamic_cast<QVHTTPOperation*>(operation.get())) http->replaceConsentPlaceholder(json);
  offlineRecordsChanged();
}

void QVNetworkManager::updateQueueWithUserAgent(const std::optional<std::string>& encodedUserAgent) {
  auto operations = operationQueue();
  if (!operations) return;
  const std::string text = qv::format("&QV_USER_AGENT=%@", encodedUserAgent);
  for (const auto& operation : operations->operations())
    if (auto* http = dynamic_cast<QVHTTPOperation*>(operation.get())) http->addPostData(text);
  offlineRecordsChanged();
}

// ---- The event table -------------------------------------------------------------------------

void QVNetworkManager::onNotificationReceived(const QVNotification& notification) {
  if (!isSetUp()) return;
  const std::string& name = notification.name;

  if (name == kQVNotification_EnablingTheServerSide) {
    // Whatever value "POSTData" carries fills the consent placeholder with its JSON text: a
    // dictionary or an array as written, any other kind (a bare text, a number, null) as the
    // empty text, with the writer's line in the system log. Without a value (no user info, none
    // under "POSTData") the waiting requests keep their POST data, placeholder included, for a
    // later start that brings the consent.
    const QVValue* categories = userInfoEntry(notification, kQVUserInfo_POSTData);
    std::lock_guard table(tableMutex_);
    if (categories) updateQueueWithCategories(*categories);
    registerReachabilityChanged();
    hold(operationQueue(), shouldWaitForUserAgent() || !isInternetReachable());
    setManagerState(QVManagerStateEnabled);
    return;
  }

  if (name == kQVNotification_StoppingTheServerSide) {
    std::lock_guard table(tableMutex_);
    if (managerState() == QVManagerStateWaitingForConsent) {
      if (auto operations = operationQueue()) {
        operations->cancelAllOperations();
        for (const auto& operation : operations->operations())
          if (auto* http = dynamic_cast<QVHTTPOperation*>(operation.get())) http->releaseRecordIfCancelled();
      }
    }
    setManagerState(QVManagerStateStopped);
    return;
  }

  if (name == kQVNotification_UserAgentAvailable) {
    std::lock_guard table(tableMutex_);
    if (!shouldWaitForUserAgent()) return;
    setShouldWaitForUserAgent(false);
    // A user agent that is not a text is not appended.
    const QVValue* agent = userInfoEntry(notification, kQVUserInfo_DataKey);
    if (agent && agent->is_string())
      updateQueueWithUserAgent(Quillmark::QVURLEncodedString(agent->get_ref<const std::string&>()));
    if (managerState() == QVManagerStateEnabled) hold(operationQueue(), !isInternetReachable());
    return;
  }

  if (isRequestEventName(name)) {
    onHTTPRequestNotification(notification);
    return;
  }

  if (name == kQVNotification_HTTPResponse) {
    onHTTPResponseNotification(notification);
    return;
  }

  if (name == kQVNotification_InternetDown) {
    std::lock_guard table(tableMutex_);
    hold(operationQueue(), true);
    hold(consentQueue(), true);
    return;
  }

  if (name == kQVNotification_InternetUp) {
    std::lock_guard table(tableMutex_);
    if (managerState() != QVManagerStateWaitingForConsent) hold(operationQueue(), shouldWaitForUserAgent());
    hold(consentQueue(), false);
    return;
  }

  if (name == kQVNotification_OnForeground) {
    {
      std::lock_guard table(tableMutex_);
      if (isInternetReachable() && managerState() != QVManagerStateWaitingForConsent)
        hold(operationQueue(), shouldWaitForUserAgent());
      hold(consentQueue(), false);
    }
    if (!qv::detail::backgroundMode()) restoreStockedHit();
    return;
  }

  if (name == kQVNotification_OnBackground) {
    if (qv::detail::backgroundMode()) return;
    {
      std::lock_guard table(tableMutex_);
      hold(consentQueue(), true);
      hold(operationQueue(), true);
    }
    saveAllHits();
    return;
  }
  // Anything else, "QVNotification: Internet Changed" included: nothing.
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

std::shared_ptr<QVBluetoothPeripheralManager> QVNetworkManager::bluetoothManager() const {
  std::lock_guard lock(endsMutex_);
  return bluetoothManager_;
}
