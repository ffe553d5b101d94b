#pragma once
// The shared network manager: it turns request events into queued HTTP operations and decides
// when they may go out.
//
// It listens on the event bus for request events ("QVNotification: HTTP Request" and its
// siblings), numbers each request, derives the name of its answer event, wraps the record in a
// QVHTTPOperation and adds it to one of two serial queues: the operation queue for ordinary hits,
// the consent queue for records that carry a value under "HTTPURLResponse" (configuration
// downloads). It holds and releases the queues as the manager state, the connectivity, the
// user-agent wait and the app's background and foreground events require, saves the waiting hits
// to the offline hits file and queues them again later, and bounds the operation queue.
//
// What a caller may rely on:
// - Every operation is safe from any thread. Event handlers run in the posting thread; two may
//   run at once. Each row of the event table (its decision and the holds and releases it makes)
//   is one step: no other row interleaves with it. No lock is held while an event is posted, a
//   handler is called, an operation runs or a count observer is called.
// - reinit() may run while other threads post requests and while workers send: the queues, the
//   reachability monitor, the Bluetooth manager and the event ends are handed out as shared
//   references, so an old one stays valid for whoever holds it. Hits still waiting in the old
//   operation queue are queued again in the new one as they are (with their numbers; an offline
//   hits file, an earlier save of that same queue, is discarded), requests waiting in the old
//   consent queue move to the new one, the old queues' waiting operations are cancelled there,
//   and neither old queue is waited for. A request posted meanwhile is queued exactly once.
// - The manager hears its twelve names through registrations of its own that the first init()
//   makes and keeps for good; the listener (listenerDelegate()) carries the names that others add
//   (the configuration files' download requests) and is replaced, with those additions, by
//   reinit(). So stopListening() on the listener ends those additions, not the twelve.
// - Nothing throws. A request that cannot be queued is reported with
//   "QVNotification: HTTP Request Error"; a failed save or restore of the offline hits leaves the
//   earlier file in place and writes a log line where it dropped something.
// - One process on a Library owns the offline hits file (an advisory lock beside it, held for the
//   process's life): another one leaves the file alone, with one level-2 line, keeps its own
//   waiting hits in memory only, and takes the file over once the owner has ended.
// - An object whose init() found the class already initialised stays uninitialised: it has no
//   queues, ends or monitor, and its operations do nothing.
// - The shared instance is never destroyed.
#include <qvcore/core/IQVEventListenerDelegate.h>
#include <qvcore/core/IQVEventSenderDelegate.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/core/QVOperationQueue.h>
#include <qvcore/core/QVSingleton.h>
#include <qvcore/core/QVValue.h>
#include <qvcore/platform/QVBluetooth.h>
#include <qvcore/platform/QVReachability.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QVHTTPOperation;

namespace qv::detail {
class HitQueue;
struct ManagerLink;
struct OfflineHitsState;
}  // namespace qv::detail

// The manager states (managerState).
enum QVManagerState : std::int32_t {
  // The consent module is present and no decision has come: the operation queue is held.
  QVManagerStateWaitingForConsent = 0,
  // Hits go out whenever connectivity and the user-agent wait allow.
  QVManagerStateEnabled = 1,
  // The sibling modules stopped the delivery.
  QVManagerStateStopped = 2,
};

class QV_EXPORT QVNetworkManager : public QVSingleton,
                                   public QVSharedInstance<QVNetworkManager>,
                                   public IQVEventListenerDelegate,
                                   public IQVEventSenderDelegate,
                                   public IQVBluetoothPeripheralManagerDelegate,
                                   public IQVKeyValueObserver {
 public:
  // The class name whose presence (QVPlatform::classLookup()) makes the manager wait for consent.
  static constexpr std::string_view kConsentModuleClassName = "QVMobileConsent";
  // The request type of a request event whose name is not a known request name.
  static constexpr std::string_view kUnknownRequestType = "QVUnknownRequestType";
  // The context tag of the manager's own "operationCount" registrations.
  static const int OperationQueueCountChange;

  QVNetworkManager();
  ~QVNetworkManager() override;
  QVNetworkManager(const QVNetworkManager&) = delete;
  QVNetworkManager& operator=(const QVNetworkManager&) = delete;

  QVNetworkManager* init();

  // ---- Request records and request types -------------------------------------------------

  // The name of the event that announces the outcome of a request posted under `name`:
  // "QVNotification: HTTP Response" for "QVNotification: HTTP Request", and so on; anything
  // unknown gives "QVUnknownRequestType".
  static std::string requestTypeForNotificationName(std::string_view name);
  // True when `url` is a text with a scheme and a non-empty host right after "scheme://", and
  // the whole text parses as a URL. Absent gives false.
  static bool isValidURL(const std::optional<std::string>& url);
  // The same for a record's value: anything but a text is not valid.
  static bool isValidURL(const QVValue* url);
  // The number of the next request; increments it in the same atomic step (wraps after
  // 4294967295).
  std::uint32_t nextRequestID();
  void setNextRequestID(std::uint32_t next);
  // Posts an event named `name` with the manager as its object and a copy of `userInfo` (none
  // when absent) through the sender. The rvalue form moves the dictionary into the event: what
  // receivers get is the same as a copy that the poster no longer changes.
  void postNetworkNotification_withUserInfo(std::string_view name, const std::optional<QVValue>& userInfo);
  void postNetworkNotification_withUserInfo(std::string_view name, std::optional<QVValue>&& userInfo);

  // ---- Intake, queueing and the event table ----------------------------------------------

  void onNotificationReceived(const QVNotification& notification) override;
  // Intake of one request event: copies the record (user info that is not a dictionary counts as
  // absent), sets "RequestType" and "ID" and queues it.
  void onHTTPRequestNotification(const QVNotification& notification);
  // Does nothing.
  void onHTTPResponseNotification(const QVNotification& notification);
  // True when the record was queued; false (with the error event) when its "url" is not valid.
  bool queueRequestWithData(std::optional<QVValue> record);
  // addQVUserData() with `categories` on every operation of the operation queue.
  void updateQueueWithCategories(const std::optional<QVValue>& categories);
  // addPostData("&QV_USER_AGENT=" + the encoded agent) on every operation of the operation queue.
  void updateQueueWithUserAgent(const std::optional<std::string>& encodedUserAgent);
  // Holds the operation queue until "QVNotification: User Agent Available", unless the core
  // variables already know the user agent.
  void waitForUserAgent();
  // True: enabled, the operation queue held while waiting or unreachable. False: stopped, held.
  void changingSDKBehaviour(bool enabled);
  // Saves all hits after every change of the operation queue's count (one more registration per
  // call).
  void enableRunningInBackground();
  void observeValueForKeyPath_ofObject_change_context(const std::string& keyPath, const QVObject* object,
                                                      const QVValue& change, void* context) override;
  // Gives `center` to the sender, then to the listener.
  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override;
  // "QVNetworkManager", followed by " : (waiting hits: N)" when the operation queue holds N + 1
  // operations that are not cancelled, N >= 1 (cancelled ones, which will never be sent, are
  // not waiting hits, however many a held queue still counts).
  std::string description() const override;

  // ---- Offline hits and queue limits -----------------------------------------------------

  // Stores the limits; negative values are kept as the unsigned numbers of the same bits.
  void changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(std::int32_t maxLifetime,
                                                                        std::int32_t maxOperations);
  // Writes the records of the operation queue's operations that are not cancelled to the offline
  // hits file, atomically, replacing it.
  void saveAllHits();
  // When the operation queue is empty: queues the records of the offline hits file again and
  // deletes the file.
  void restoreStockedHit();
  // Cancels one operation of the operation queue: the first one older than the lifetime, else
  // the one at nextRequestIDToCancel().
  void removeOldOperationsInQueue();
  // Cancels the operation at position nextRequestIDToCancel() (or, when that one is cancelled
  // already, the next one after it that is not) and moves the position on by one. When there is
  // none from the position on, the oldest operation that is neither cancelled nor running goes
  // instead and the position stays (nothing when there is none). Positions count the cancelled
  // operations that the queue has not reached yet.
  void removeOldestRequestOperation();

  // ---- Connectivity and radio state ------------------------------------------------------

  // One more registration for kQVReachabilityChangedNotification on the process's default
  // center; only events whose object is the manager's current monitor are handled.
  void registerReachabilityChanged();
  // The current monitor's reachable-now answer; false without a monitor.
  bool isInternetReachable() const;
  void reachabilityChanged(const QVNotification& notification);
  // Posts `name`, then "QVNotification: Internet Changed" with {"data": name}.
  void sentReachabilityChanged(std::string_view name);
  void initQVNetwork();
  void initBluetoothListener();
  bool isBluetoothPermissionGranted();
  void peripheralManagerDidUpdateState(QVBluetoothPeripheralManager& manager) override;
  void setQVNetworkUnreachable();
  void setQVNetworkToCellular();
  void setQVNetworkToWifi();

  // ---- Fields ----------------------------------------------------------------------------

  std::shared_ptr<QVReachability> reachability() const;
  bool shouldWaitForUserAgent() const { return shouldWaitForUserAgent_.load(std::memory_order_acquire) != 0; }
  void setShouldWaitForUserAgent(bool wait) { shouldWaitForUserAgent_.store(wait ? 1 : 0, std::memory_order_release); }
  // The number of exchanges with a server (each "QVNotification: HTTP Request Sent") of the hits
  // this manager queued, since init.
  std::uint32_t totalRequestSent() const;
  std::uint32_t maxRequestLifetime() const { return maxRequestLifetime_.load(std::memory_order_acquire); }
  std::uint32_t maxRequestsInQueue() const { return maxRequestsInQueue_.load(std::memory_order_acquire); }
  std::int32_t managerState() const { return managerState_.load(std::memory_order_acquire); }
  void setManagerState(std::int32_t state) { managerState_.store(state, std::memory_order_release); }
  std::uint32_t nextRequestIDToCancel() const { return nextRequestIDToCancel_.load(std::memory_order_acquire); }
  void setNextRequestIDToCancel(std::uint32_t position) {
    nextRequestIDToCancel_.store(position, std::memory_order_release);
  }
  std::shared_ptr<QVEventSender> senderDelegate() const;
  // The listener whose parent is the manager: a configuration file adds the name of its own
  // download request to it. reinit() replaces it (those additions are then gone).
  std::shared_ptr<QVEventListener> listenerDelegate() const;
  std::shared_ptr<QVOperationQueue> operationQueue() const;
  std::shared_ptr<QVOperationQueue> consentQueue() const;
  std::shared_ptr<QVBluetoothPeripheralManager> bluetoothManager() const;

 private:
  // Adds `operation` to the current operation or consent queue; when a re-initialisation has
  // handed that queue over meanwhile, the operation goes on to the queue that took its hits.
  void addToQueue(std::shared_ptr<QVHTTPOperation> operation, bool toConsentQueue);
  std::shared_ptr<qv::detail::HitQueue> operationHits() const;
  std::shared_ptr<qv::detail::HitQueue> consentHits() const;
  // A new operation of this manager for `record`; `urlValidated` when its URL was just tested.
  std::shared_ptr<QVHTTPOperation> makeOperation(std::optional<QVValue> record, bool urlValidated);
  // Saves the operations of `queue` that are not cancelled to the offline hits file; true when
  // the file was written.
  bool saveHitsOf(const std::shared_ptr<QVOperationQueue>& queue);
  // Removes the offline hits file (a re-initialisation has queued its hits' newer records).
  void discardOfflineHitsFile();
  // Restore, with the test for a non-empty queue left out at init (see QVNetworkManagerOfflineHits).
  void restoreStockedHit(bool checkQueueIsEmpty);
  // The part of a save that writes the file; the caller holds saveMutex_.
  bool writeOfflineHitsLocked(const std::shared_ptr<QVOperationQueue>& queue, const std::string& path);
  // Cancels by position in `queue`; the caller holds roomMutex_.
  void cancelAtPosition(QVOperationQueue& queue);
  // What init() replaces, to be let go outside its locks.
  struct ReplacedEnds {
    std::shared_ptr<qv::detail::HitQueue> operations;
    std::shared_ptr<qv::detail::HitQueue> consent;
    std::shared_ptr<QVEventSender> sender;
    std::shared_ptr<QVEventListener> listener;
  };
  // The parts of init(), under the table lock: new held queues and event ends (and the twelve
  // names, once), the new reachability monitor, the first state and holds.
  ReplacedEnds replaceQueuesAndEnds();
  std::shared_ptr<QVReachability> startNewMonitor();
  void decideFirstState(bool reachable);
  // The rows of the event table.
  void onStartingSDK(const QVNotification& notification);
  void onStoppingSDK();
  void onUserAgentAvailable(const QVNotification& notification);
  void onInternetDown();
  void onInternetUp();
  void onForeground();
  void onBackground();
  // Moves what the old queues of a re-initialisation still hold into the new ones.
  void takeOverOldQueues(const std::shared_ptr<qv::detail::HitQueue>& oldOperations,
                         const std::shared_ptr<qv::detail::HitQueue>& oldConsent);
  // Ends this manager's "operationCount" registrations on `queue`.
  void stopObserving(const std::shared_ptr<QVOperationQueue>& queue);
  // True once init() has run its body on this object.
  bool isSetUp() const { return setUp_.load(std::memory_order_acquire); }

  std::atomic<bool> setUp_{false};

  std::atomic<std::uint8_t> shouldWaitForUserAgent_{0};
  std::atomic<std::uint32_t> maxRequestLifetime_{0};
  std::atomic<std::uint32_t> maxRequestsInQueue_{0};
  std::atomic<std::int32_t> managerState_{QVManagerStateWaitingForConsent};
  std::atomic<std::uint32_t> nextRequestID_{0};
  std::atomic<std::uint32_t> nextRequestIDToCancel_{0};

  // Guards the shared references below, which init() replaces while other threads read them.
  mutable std::mutex endsMutex_;
  std::shared_ptr<QVReachability> reachability_;
  std::shared_ptr<QVEventSender> senderDelegate_;
  std::shared_ptr<QVEventListener> listenerDelegate_;
  std::shared_ptr<qv::detail::HitQueue> operationQueue_;
  std::shared_ptr<qv::detail::HitQueue> consentQueue_;
  std::shared_ptr<QVBluetoothPeripheralManager> bluetoothManager_;
  // One entry per "operationCount" registration this manager made, for its teardown.
  std::vector<std::weak_ptr<QVOperationQueue>> observedQueues_;

  // One row of the event table at a time: its decision and its holds and releases.
  std::mutex tableMutex_;
  // One room-making at a time, so that two of them take two different positions.
  std::mutex roomMutex_;
  // One save at a time, from the snapshot to the written file, so that an older snapshot never
  // lands last. Counts the files written, so that a restore can tell whether one was saved
  // while it re-queued.
  std::mutex saveMutex_;
  std::uint64_t savesWritten_ = 0;
  // The offline hits file's restore under way and this process's claim on the file (see
  // QVNetworkManagerOfflineHits.cpp). Guarded by saveMutex_; made on first use.
  std::shared_ptr<qv::detail::OfflineHitsState> offlineState_;

  // The registrations for the monitor's change event, on the default center.
  std::unique_ptr<QVObservation> reachabilityObservation_;
  // The registrations for the manager's twelve names, made by the first init() and kept: a
  // re-initialisation that moved them to a new listener could not hand them over without losing
  // (or doubling) a request posted at that moment, because a post under way delivers neither to
  // a registration made after it began nor to one removed before it got there.
  std::unique_ptr<QVObservation> ownEvents_;
  bool ownEventsRegistered_ = false;  // touched only inside init(), which runs one at a time
  // Lets operations post through this manager, and find out when it is gone; counts their
  // exchanges.
  std::shared_ptr<qv::detail::ManagerLink> link_;
};
