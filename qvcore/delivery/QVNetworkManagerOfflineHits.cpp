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

void QVNetworkManager::removeOldOperationsInQueue() {
  auto operations = operationQueue();
  if (!operations) return;
  std::lock_guard room(roomMutex_);
  const auto snapshot = operations->operations();
  const double now = QVPlatform::clock()->now();
  const double lifetime = static_cast<double>(maxRequestLifetime());
  for (const auto& operation : snapshot) {
    if (operation->isCancelled()) continue;
    auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
    if (!http) continue;
    if (now - static_cast<double>(http->timestamp()) > lifetime) {
      operation->cancel();
      http->releaseRecordIfCancelled();
      return;
    }
  }
  cancelAtPosition(snapshot);
}

void QVNetworkManager::removeOldestRequestOperation() {
  auto operations = operationQueue();
  if (!operations) return;
  std::lock_guard room(roomMutex_);
  cancelAtPosition(operations->operations());
}

void QVNetworkManager::cancelAtPosition(const std::vector<std::shared_ptr<QVOperation>>& operations) {
  const std::uint32_t position = nextRequestIDToCancel();
  auto cancel = [](const std::shared_ptr<QVOperation>& operation) {
    operation->cancel();
    if (auto* http = dynamic_cast<QVHTTPOperation*>(operation.get())) http->releaseRecordIfCancelled();
  };
  if (position < operations.size()) {
    cancel(operations[position]);
    setNextRequestIDToCancel(position + 1);
    return;
  }
  // The position names no operation (the queue has drained since the counter moved on, or it is
  // empty): the oldest operation still waiting makes room instead, and the position stays.
  for (const auto& operation : operations) {
    if (operation->isCancelled() || operation->isExecuting()) continue;
    cancel(operation);
    return;
  }
}
