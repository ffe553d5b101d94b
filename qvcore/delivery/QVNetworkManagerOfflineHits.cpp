// Offline hits and queue limits: the offline hits file ("offlineHits" in the private storage
// directory, a keyed archive whose entry "offlineHits" is the list of waiting request records)
// and the room-making of a full operation queue.
//
// Saves are serialised by one mutex from the snapshot of the queue to the renamed file, so an
// older snapshot can never land after a newer one and drop a hit that was waiting. The file is
// replaced atomically (temporary file, fsync, rename) with mode 0600. A record that cannot be
// archived is left out of the file (with a log line) rather than failing the whole save; when
// every record fails, nothing is written and the earlier file stays.
//
// The file is outside data when it is read back: a file that is not a keyed archive, an entry
// that is not a list, and records that are not dictionaries or whose fields have the wrong
// types are dropped with a log line; everything else is queued again.
#include <qvcore/delivery/QVNetworkManager.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/delivery/QVDeliveryDetail.h>
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVKeyedArchiver.h>
#include <qvcore/platform/QVKeyedUnarchiver.h>
#include <qvcore/platform/QVPlatform.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace {

// Level of the lines about what a save or a restore dropped.
constexpr std::int32_t kDropLogLevel = 3;

void log(const std::string& text, std::int32_t level) { QVLogger::sharedInstance()->logMessage_withLevel(text, level); }

// The offline hits file, or absent without a Library directory (the path would otherwise sit at
// the root of the file system).
std::optional<std::string> offlineHitsPath() {
  if (QVPlatform::directories()->libraryDirectory().empty()) return std::nullopt;
  return QVLogger::sharedInstance()->getPrivatePathToFile(kQVFileOfflineHits);
}

// A record read back from the file can be queued: a dictionary whose known fields have the
// types this library writes. The "url" is left to the URL test of queueing, which reports a bad
// one with the error event.
bool restorable(const QVValue& record) {
  if (!record.is_object()) return false;
  for (std::string_view key : {kQVUserInfo_POSTData, kQVUserInfo_RequestType}) {
    auto found = record.find(key);
    if (found != record.end() && !found->is_string()) return false;
  }
  auto id = record.find(kQVUserInfo_RequestID);
  if (id != record.end()) {
    if (id->is_number_unsigned()) return id->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    if (id->is_number_integer()) {
      const std::int64_t value = id->get<std::int64_t>();
      return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max();
    }
    return false;
  }
  return true;
}

// The records of an offline hits file; whatever cannot be used is dropped with a log line.
std::vector<QVValue> decodeOfflineHits(const std::string& bytes) {
  std::vector<QVValue> records;
  QVKeyedUnarchiver::UnarchivedArray restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(bytes, kQVFileOfflineHits);
  if (!restored.isArchive) {
    log("Offline hits file dropped: it is not a keyed archive", kDropLogLevel);
    return records;
  }
  if (!restored.array || !restored.array->is_array()) {
    log("Offline hits file dropped: it holds no readable list of hits", kDropLogLevel);
    return records;
  }
  std::size_t dropped = restored.dropped;
  records.reserve(restored.array->size());
  for (auto& record : *restored.array) {
    if (restorable(record))
      records.push_back(std::move(record));
    else
      ++dropped;
  }
  if (dropped > 0)
    log(qv::format("Dropping %i offline Hits that could not be read", static_cast<std::int32_t>(dropped)),
        kDropLogLevel);
  return records;
}

}  // namespace

void QVNetworkManager::changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(std::int32_t maxLifetime,
                                                                                        std::int32_t maxOperations) {
  maxRequestLifetime_.store(static_cast<std::uint32_t>(maxLifetime), std::memory_order_release);
  maxRequestsInQueue_.store(static_cast<std::uint32_t>(maxOperations), std::memory_order_release);
}

void QVNetworkManager::saveAllHits() {
  if (auto operations = operationQueue()) saveHitsOf(operations);
}

void QVNetworkManager::discardOfflineHitsFile() {
  std::lock_guard save(saveMutex_);
  const std::optional<std::string> path = offlineHitsPath();
  if (!path) return;
  QVPlatform::fileSystem()->removeFile(*path);
  ++savesWritten_;  // a restore that read the file meanwhile must not delete a later one
}

bool QVNetworkManager::saveHitsOf(const std::shared_ptr<QVOperationQueue>& queue) {
  std::lock_guard save(saveMutex_);
  const std::optional<std::string> path = offlineHitsPath();
  if (!path) return false;

  std::vector<QVValue> records;
  for (const auto& operation : queue->operations()) {
    if (operation->isCancelled()) continue;
    auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
    if (!http) continue;
    // A finished operation whose record went out with its last event has nothing left to save.
    std::optional<QVValue> record = http->userInfo();
    if (record) records.push_back(std::move(*record));
  }

  // Each record is archived on its own: one that cannot be (nested too deep) is left out, not
  // the whole save.
  QVKeyedArchiver::ArchivedArray archived = QVKeyedArchiver::archivedDataWithArray_forKey(records, kQVFileOfflineHits);
  const std::size_t saved = records.size() - std::min(archived.skipped, records.size());
  if (saved > 0 && !qv::detail::backgroundMode()) log(qv::format("Saving %i offline Hits", static_cast<std::int32_t>(saved)), 1);
  if (archived.skipped > 0)
    log(qv::format("Dropping %i offline Hits that could not be saved", static_cast<std::int32_t>(archived.skipped)),
        kDropLogLevel);
  // Every record failed: the earlier file is worth more than an empty one.
  if (!archived.data || archived.data->empty() || (saved == 0 && archived.skipped > 0)) return false;
  if (!QVPlatform::fileSystem()->writeFileAtomically(*path, *archived.data, 0600)) return false;
  ++savesWritten_;
  return true;
}

void QVNetworkManager::restoreStockedHit() { restoreStockedHit(/*checkQueueIsEmpty=*/true); }

void QVNetworkManager::restoreStockedHit(bool checkQueueIsEmpty) {
  auto operations = operationQueue();
  if (!operations) return;
  if (checkQueueIsEmpty && operations->operationCount() > 0) return;
  const std::optional<std::string> path = offlineHitsPath();
  if (!path) return;

  std::optional<std::string> bytes;
  std::uint64_t savesBefore = 0;
  {
    std::lock_guard save(saveMutex_);
    bytes = QVPlatform::fileSystem()->readFile(*path);
    savesBefore = savesWritten_;
  }
  if (!bytes) return;

  std::vector<QVValue> records = decodeOfflineHits(*bytes);
  if (!records.empty()) log(qv::format("Restoring %i offline Hits", static_cast<std::int32_t>(records.size())), 1);
  // Each record goes through queueing like a new request (URL test, room-making, routing), with
  // the "ID" and "RequestType" it already has.
  for (auto& record : records) queueRequestWithData(std::move(record));

  // The file goes, unless a save wrote it again while the records were queued (the count of an
  // observed queue changed): that file already holds them, and deleting it would leave them only
  // in memory.
  std::lock_guard save(saveMutex_);
  if (savesWritten_ == savesBefore) QVPlatform::fileSystem()->removeFile(*path);
}

// Making room takes the first operation that is not cancelled and is older than the lifetime,
// else the one at nextRequestIDToCancel(). On a held, full queue every request makes room, and
// looking at every waiting operation each time (cancelled ones stay listed until the queue is
// released) made a long offline spell quadratic. So room-making keeps a small index of the queue
// (roomIndex_): the oldest timestamp of the operations it has seen that were not cancelled, up to
// the queue's last operation at its latest visit. It stays true as the queue changes, because
// operations are only appended after that last one, leave from the front, and stay cancelled once
// cancelled; a timestamp set on an existing operation (QVHTTPOperation::timestampChanges), or
// another queue, begins a new index. A request then looks only at the operations added since,
// and at the whole list only when the index says one of them may be too old.
void QVNetworkManager::removeOldOperationsInQueue() {
  auto operations = operationQueue();
  if (!operations) return;
  std::lock_guard room(roomMutex_);
  const double now = QVPlatform::clock()->now();
  const double lifetime = static_cast<double>(maxRequestLifetime());
  auto tooOld = [&](std::int64_t timestamp) { return now - static_cast<double>(timestamp) > lifetime; };
  auto liveTimestamp = [](const std::shared_ptr<QVOperation>& operation) -> std::optional<std::int64_t> {
    if (operation->isCancelled()) return std::nullopt;
    auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
    if (!http) return std::nullopt;
    return http->timestamp();
  };

  RoomIndex& index = roomIndex_;
  const std::uint64_t changes = QVHTTPOperation::timestampChanges();
  if (index.queue.lock() != operations || index.timestampChanges != changes) index = RoomIndex{operations, {}, INT64_MAX, changes};

  // The operations added since the latest visit: those after the last one it saw.
  const std::shared_ptr<QVOperation> seenLast = index.last.lock();
  std::shared_ptr<QVOperation> last;
  operations->visitOperations(
      [&](const std::shared_ptr<QVOperation>& operation, std::size_t) {
        if (!last) last = operation;
        if (operation == seenLast) return false;
        if (auto timestamp = liveTimestamp(operation)) index.oldestTimestamp = std::min(index.oldestTimestamp, *timestamp);
        return true;
      },
      /*fromTheLast=*/true);
  index.last = last;

  if (tooOld(index.oldestTimestamp)) {
    // One may be too old: the first such one goes. The whole list is visited, so that the index
    // learns the exact oldest of the others.
    std::shared_ptr<QVOperation> victim;
    std::int64_t oldest = INT64_MAX;
    last.reset();
    operations->visitOperations([&](const std::shared_ptr<QVOperation>& operation, std::size_t) {
      last = operation;
      auto timestamp = liveTimestamp(operation);
      if (!timestamp) return true;
      if (!victim && tooOld(*timestamp))
        victim = operation;
      else
        oldest = std::min(oldest, *timestamp);
      return true;
    });
    index.oldestTimestamp = oldest;
    index.last = last;
    if (victim) {
      // A waiting victim leaves the queue's list at once, so that it costs nothing while the
      // queue is held; a running one finishes its run.
      operations->cancelOperation(victim);
      if (auto* http = dynamic_cast<QVHTTPOperation*>(victim.get())) http->releaseRecordIfCancelled();
      return;
    }
  }
  cancelAtPosition(*operations);
}

void QVNetworkManager::removeOldestRequestOperation() {
  auto operations = operationQueue();
  if (!operations) return;
  std::lock_guard room(roomMutex_);
  cancelAtPosition(*operations);
}

// Positions count the cancelled operations a held queue still holds (as numbers, see
// QVOperationQueue), so successive cancellations take the operations in the order in which they
// were queued. A position that names an operation already cancelled (one that the lifetime rule
// took) moves on to the next one that is not: every room-making makes room, and a held queue
// never keeps more hits than the limit.
void QVNetworkManager::cancelAtPosition(QVOperationQueue& queue) {
  const std::uint32_t position = nextRequestIDToCancel();
  if (queue.cancelFirstOperationFromPosition(position)) {
    setNextRequestIDToCancel(position + 1);
    return;
  }
  // Nothing from the position on (the queue has drained since the counter moved on, or it is
  // empty): the oldest operation still waiting makes room instead, and the position stays.
  std::shared_ptr<QVOperation> oldestWaiting;
  queue.visitOperations([&](const std::shared_ptr<QVOperation>& operation, std::size_t) {
    if (operation->isCancelled() || operation->isExecuting()) return true;
    oldestWaiting = operation;
    return false;
  });
  if (oldestWaiting) queue.cancelOperation(oldestWaiting);
}
