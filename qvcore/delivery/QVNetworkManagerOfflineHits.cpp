// Offline hits and queue limits: the offline hits file ("offlineHits" in the private storage
// directory, a keyed archive whose entry "offlineHits" is the list of waiting request records)
// and the room-making of a full operation queue.
//
// Saves are serialised by one mutex (saveMutex_) from the snapshot of the queue to the renamed
// file, so an older snapshot can never land after a newer one and drop a hit that was waiting.
// The file is replaced atomically (temporary file, fsync, rename) with mode 0600. A record that
// cannot be archived is left out of the file (with a log line) rather than failing the whole
// save; when every record fails, nothing is written and the earlier file stays.
//
// One process owns the file: the first to take the advisory lock ".offlineHits.lock" beside it,
// held for the process's life (the kernel drops it when the process ends, even at a kill). A
// second process on the same Library leaves the file alone, says so once at level 2, and keeps
// its own waiting hits in memory only; it tries the lock again at every save and restore, and
// once the owner has ended it takes the file over by restoring it first, so that its own next
// save cannot replace what the earlier owner left.
//
// A restore claims the file: under saveMutex_ it renames "offlineHits" to a private name
// (".offlineHits.restoring-N"), so that a second restore, in this process, finds nothing to take,
// and a save that comes meanwhile writes a new "offlineHits" without touching the claimed one.
// The claimed file is read with no lock held (a slow disk does not hold up saves or posts), and
// the records are then handed to queueing one at a time. While that goes on, every save writes
// the waiting operations, then the record being queued (unless it is already in the queue), then
// the records still to queue: from the first such save on, "offlineHits" holds everything the
// claimed file held, and that save removes the claimed file. The claimed file goes at the end of
// the restore in any case. A process killed at any point therefore leaves every record of the
// file in "offlineHits", in a claimed file, or in both; the next restore takes them all, and
// merges them so that a record held by both counts once (a record that appears n times in one
// file and m times in another is queued max(n, m) times). Only a restore that reaches its end
// without a save, and is then killed before it removes the claimed file, hands the next start
// records that may already have gone out, as before.
//
// The file is outside data when it is read back: anything but a regular file of this user in a
// private directory, a file over the size bound, a file that is not a keyed archive, an entry
// that is not a list, and records that are not dictionaries or whose fields have the wrong types
// are refused or dropped with a log line; everything else is queued again. A record whose "ID"
// is not a request number keeps it as it is (nothing in the core reads it; the sibling that
// posted the hit sees the value it saw before) and is queued, with a log line.
#include <qvcore/delivery/QVNetworkManager.h>

#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/delivery/internal/HitQueue.h>
#include <qvcore/delivery/internal/OfflineHitsJournal.h>
#include <qvcore/delivery/internal/QVDeliveryDetail.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace qv::detail {

struct OfflineHitsState {
  // This process's claim on the file: the lock, its path and the process that took it (a child
  // forked from this one inherits the descriptor, not the ownership).
  std::unique_ptr<QVFileLock> ownerLock;
  std::string ownerLockPath;
  pid_t ownerPid = 0;
  std::string refusalLoggedFor;  // the lock path whose refusal was already logged

  // The restore under way, if any.
  bool restoring = false;
  std::vector<std::string> claimed;  // the claimed files it read and will remove
  bool queueing = false;             // its records are being handed to queueing
  std::deque<QVValue> pending;       // records not yet handed to queueing
  std::optional<QVValue> inFlight;   // the record being queued now
  // The last operation of the queue before inFlight was queued (none: the queue was empty); the
  // operation made for inFlight can only come after it.
  std::weak_ptr<QVOperation> inFlightAfter;
  bool inFlightAfterAny = false;
  std::vector<int> heldSlots;  // the journal segments it read, removed at its end
  // Claimed files of a restore that read a journal (the run before was in background mode): they
  // stay until this run's own journal or save holds their hits, so that a kill in between loses
  // none of them.
  std::vector<std::string> awaitingDurable;
  std::vector<std::string> awaitingSegments;  // the segments read with them

  // In background mode: the journal of the queue's changes beside the file (made on first need).
  std::shared_ptr<OfflineHitsJournal> journal;
};

}  // namespace qv::detail

namespace {

using qv::detail::OfflineHitsState;

// Level of the lines about what a save or a restore dropped or refused.
constexpr std::int32_t kDropLogLevel = 3;
// Level of the line about a file that another process owns.
constexpr std::int32_t kOwnerLogLevel = 2;

// The size bound of the offline hits file: 64 KiB for each hit the queue may hold (its limit,
// counted from 2,000 up to 16,384), plus one: 131,137,536 bytes (125 MiB) at the default limit,
// 1 GiB at most. A hit is a URL and a body of a few KiB; a file over the bound did not come from
// a save of this library (a save refuses to write one).
constexpr std::uint64_t kBytesPerWaitingHit = 64 * 1024;
std::uint64_t offlineFileBound(std::uint32_t queueLimit) {
  const std::uint64_t hits = std::clamp<std::uint64_t>(queueLimit, 2000, 16384) + 1;
  return hits * kBytesPerWaitingHit;
}

// Claimed files are ".offlineHits.restoring-0" to "-7": one per restore that a kill interrupted
// since the last restore that reached its end.
constexpr int kClaimSlots = 8;

void log(const std::string& text, std::int32_t level) { QVLogger::sharedInstance()->logMessage_withLevel(text, level); }

// The offline hits file, or absent without a Library directory (the path would otherwise sit at
// the root of the file system).
std::optional<std::string> offlineHitsPath() {
  if (QVPlatform::directories()->libraryDirectory().empty()) return std::nullopt;
  return QVLogger::sharedInstance()->getPrivatePathToFile(kQVFileOfflineHits);
}

std::string besideOfflineHits(const std::string& path, std::string_view name) {
  return path.substr(0, path.find_last_of('/') + 1) + std::string(name);
}

std::string claimedPath(const std::string& path, int slot) {
  return besideOfflineHits(path, "." + std::string(kQVFileOfflineHits) + ".restoring-" + std::to_string(slot));
}

// Where a claimed file that was refused is kept: outside the claim slots, so that it is not read
// again at every restore and never takes up a slot that the next claim needs.
std::string refusedPath(const std::string& path, int slot) {
  return besideOfflineHits(path, "." + std::string(kQVFileOfflineHits) + ".refused-" + std::to_string(slot));
}

enum class Ownership { owner, newlyOwner, notOwner };

// Whether this process owns the file at `path`; takes the lock when it can. Under saveMutex_.
Ownership ownOfflineFile(OfflineHitsState& state, const std::string& path) {
  const std::string lockPath = besideOfflineHits(path, "." + std::string(kQVFileOfflineHits) + ".lock");
  if (state.ownerLock && state.ownerLockPath == lockPath && state.ownerPid == ::getpid()) return Ownership::owner;
  // Another Library since, or a forked child: closing this copy of the descriptor leaves the
  // lock of the process that took it as it is.
  state.ownerLock.reset();
  bool heldElsewhere = false;
  state.ownerLock = QVPlatform::fileSystem()->tryLockFile(lockPath, &heldElsewhere);
  if (state.ownerLock) {
    state.ownerLockPath = lockPath;
    state.ownerPid = ::getpid();
    state.refusalLoggedFor.clear();
    return Ownership::newlyOwner;
  }
  if (!heldElsewhere) return Ownership::owner;  // no lock file can be made: one process is assumed
  if (state.refusalLoggedFor != lockPath) {
    state.refusalLoggedFor = lockPath;
    log(qv::format("Offline hits file %@ belongs to another process: this process leaves it alone and keeps "
                   "its own waiting hits in memory only",
                   path),
        kOwnerLogLevel);
  }
  return Ownership::notOwner;
}

// A record read back from the file can be queued: a dictionary whose known text fields are
// texts. The "url" is left to the URL test of queueing, which reports a bad one with the error
// event; the "ID" is kept whatever it is (see requestNumber).
bool restorable(const QVValue& record) {
  if (!record.is_object()) return false;
  for (std::string_view key : {kQVUserInfo_POSTData, kQVUserInfo_RequestType}) {
    auto found = record.find(key);
    if (found != record.end() && !found->is_string()) return false;
  }
  return true;
}

// The record's "ID" is absent or a request number (an integer from 0 to 2^32 - 1).
bool hasRequestNumber(const QVValue& record) {
  auto id = record.find(kQVUserInfo_RequestID);
  if (id == record.end()) return true;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
  if (id->is_number_integer()) {
    const std::int64_t value = id->get<std::int64_t>();
    return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max();
  }
  return false;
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
  std::size_t oddNumbers = 0;
  records.reserve(restored.array->size());
  for (auto& record : *restored.array) {
    if (!restorable(record)) {
      ++dropped;
      continue;
    }
    if (!hasRequestNumber(record)) ++oddNumbers;
    records.push_back(std::move(record));
  }
  if (dropped > 0)
    log(qv::format("Dropping %i offline Hits that could not be read", static_cast<std::int32_t>(dropped)),
        kDropLogLevel);
  if (oddNumbers > 0)
    log(qv::format("Restoring %i offline Hits whose ID is not a request number, with their ID as it is",
                   static_cast<std::int32_t>(oddNumbers)),
        kDropLogLevel);
  return records;
}

// The records of several files taken together: a record that n files hold (m_1 ... m_n times)
// comes max(m_i) times, in the order of its first file. Files saved while a restore ran hold
// the records of its claimed file as well; files that a kill left side by side otherwise hold
// different hits.
std::vector<QVValue> mergeOfflineHits(std::vector<std::vector<QVValue>> files) {
  if (files.size() == 1) return std::move(files.front());
  std::vector<QVValue> merged;
  std::map<std::string, std::size_t> taken;
  for (auto& records : files) {
    std::map<std::string, std::size_t> seen;
    for (auto& record : records) {
      const std::string key = record.dump(-1, ' ', false, QVValue::error_handler_t::replace);
      std::size_t& count = taken[key];
      if (++seen[key] <= count) continue;
      ++count;
      merged.push_back(std::move(record));
    }
  }
  return merged;
}

// The line for a file that a restore refuses to read, or nothing when it was just missing.
void logRefusal(const QVFileRead& read, const std::string& path, std::uint64_t bound) {
  switch (read.outcome) {
    case QVFileRead::Outcome::read:
    case QVFileRead::Outcome::missing:
      return;
    case QVFileRead::Outcome::notARegularFile:
      log(qv::format("Offline hits file refused: %@ is not a regular file", path), kDropLogLevel);
      return;
    case QVFileRead::Outcome::tooLarge:
      log(qv::format("Offline hits file refused: %@ holds %llu bytes, over the bound of %llu", path,
                     static_cast<unsigned long long>(read.size), static_cast<unsigned long long>(bound)),
          kDropLogLevel);
      return;
    case QVFileRead::Outcome::notPrivate:
      log(qv::format("Offline hits file refused: %@ belongs to another user or others may change it", path),
          kDropLogLevel);
      return;
    case QVFileRead::Outcome::unreadable:
      log(qv::format("Offline hits file refused: %@ cannot be read", path), kDropLogLevel);
      return;
  }
}

// The journal's lines go through the logger like the file's own (a closure, not a function
// pointer, so that no type information of a plain function type leaves the library).
const auto logLine = [](const std::string& text, std::int32_t level) { log(text, level); };

qv::detail::OfflineHitsJournal& journalOf(OfflineHitsState& state, const std::string& path) {
  if (!state.journal || state.journal->offlinePath() != path) {
    if (state.journal) state.journal->stop(false);
    state.journal = std::make_shared<qv::detail::OfflineHitsJournal>(path, logLine);
  }
  return *state.journal;
}

std::string restoredPath(const std::string& claimed);

// The claimed files that waited for this run's journal or save: their hits are durable now.
void dropAwaiting(OfflineHitsState& state) {
  if (state.awaitingDurable.empty()) return;
  auto files = QVPlatform::fileSystem();
  std::vector<std::string> gone;
  for (const std::string& name : state.awaitingDurable)
    if (files->renameFile(name, restoredPath(name))) gone.push_back(restoredPath(name));
  gone.insert(gone.end(), state.awaitingSegments.begin(), state.awaitingSegments.end());
  state.awaitingDurable.clear();
  state.awaitingSegments.clear();
  if (gone.empty()) return;
  if (state.journal)
    state.journal->removeLater(std::move(gone));
  else
    for (const std::string& name : gone) files->removeFile(name);
}

bool journalling(const OfflineHitsState* state, const QVOperationQueue* queue) {
  return state && state->journal && state->journal->isActiveFor(queue);
}

// Where a claimed file goes once its records are queued: a name no restore reads, so that a kill
// before its removal (which happens later, off the caller's path) cannot queue them again.
std::string restoredPath(const std::string& claimed) {
  const auto slash = claimed.find_last_of('/');
  std::string name = claimed.substr(slash + 1);
  const std::string from = "." + std::string(kQVFileOfflineHits) + ".restoring-";
  if (name.rfind(from, 0) == 0) name = "." + std::string(kQVFileOfflineHits) + ".restored-" + name.substr(from.size());
  return claimed.substr(0, slash + 1) + name;
}

}  // namespace

void QVNetworkManager::changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(std::int32_t maxLifetime,
                                                                                        std::int32_t maxOperations) {
  maxRequestLifetime_.store(static_cast<std::uint32_t>(maxLifetime), std::memory_order_release);
  maxRequestsInQueue_.store(static_cast<std::uint32_t>(maxOperations), std::memory_order_release);
}

void QVNetworkManager::saveAllHits() {
  auto operations = operationQueue();
  if (!operations) return;
  {
    std::unique_lock save(saveMutex_);
    if (journalling(offlineState_.get(), operations.get())) {
      // The file is written now from the journalled hits, and the journal begins again.
      std::size_t saved = 0;
      bool folded = false;
      try {
        folded = offlineState_->journal->foldNow(operations, maxRequestsInQueue(), &saved);
      } catch (...) {
        // No memory for the fold: the whole file is written below instead.
      }
      if (folded) {
        dropAwaiting(*offlineState_);
        if (saved > 0 && !qv::detail::backgroundMode())
          log(qv::format("Saving %i offline Hits", static_cast<std::int32_t>(saved)), 1);
        return;
      }
      offlineState_->journal->stop(false);
      const std::optional<std::string> path = offlineHitsPath();
      const bool written = path && writeOfflineHitsLocked(operations, *path);
      if (written) offlineState_->journal->stop(true);
      return;
    }
  }
  saveHitsOf(operations);
}

void QVNetworkManager::offlineRecordsChanged() {
  auto operations = operationQueue();
  if (!operations) return;
  std::lock_guard save(saveMutex_);
  if (journalling(offlineState_.get(), operations.get())) offlineState_->journal->requestFold();
}

void QVNetworkManager::startJournalIfIdle(const std::shared_ptr<QVOperationQueue>& queue) {
  const std::optional<std::string> path = offlineHitsPath();
  if (!path) return;
  std::lock_guard save(saveMutex_);
  if (!offlineState_) offlineState_ = std::make_shared<OfflineHitsState>();
  OfflineHitsState& state = *offlineState_;
  // Only where nothing is left to restore and nobody else owns the file: the hits waiting now
  // are then durable from here on, not only from the next change.
  if (ownOfflineFile(state, *path) != Ownership::owner || state.restoring) return;
  auto files = QVPlatform::fileSystem();
  if (files->exists(*path)) return;
  for (int slot = 0; slot < kClaimSlots; ++slot) {
    const std::string name = claimedPath(*path, slot);
    const bool awaiting =
        std::find(state.awaitingDurable.begin(), state.awaitingDurable.end(), name) != state.awaitingDurable.end();
    if (!awaiting && files->exists(name)) return;
  }
  qv::detail::OfflineHitsJournal& journal = journalOf(state, *path);
  if (journal.isActiveFor(queue.get())) return;
  if (journal.start(queue, {}, false, maxRequestsInQueue(), state.heldSlots)) {
    ++savesWritten_;
    dropAwaiting(state);
  }
}

void QVNetworkManager::journalChangesOf(const std::shared_ptr<QVOperationQueue>& queue) {
  const std::optional<std::string> path = offlineHitsPath();
  if (!path) return;
  auto durable = [&](qv::detail::OfflineHitsJournal& journal) {
    std::size_t waiting = 0;
    auto outcome = qv::detail::OfflineHitsJournal::Outcome::failed;
    try {
      outcome = journal.recordChanges(queue, maxRequestsInQueue(), &waiting);
    } catch (...) {
      // No memory for the change: the whole file is written below instead.
    }
    if (outcome == qv::detail::OfflineHitsJournal::Outcome::durable) {
      if (waiting > 0 && !qv::detail::backgroundMode())
        log(qv::format("Saving %i offline Hits", static_cast<std::int32_t>(waiting)), 1);
      return true;
    }
    return false;
  };
  // The common case takes the journal's lock only.
  {
    std::shared_ptr<qv::detail::OfflineHitsJournal> journal;
    {
      std::lock_guard save(saveMutex_);
      if (journalling(offlineState_.get(), queue.get())) journal = offlineState_->journal;
    }
    if (journal && durable(*journal)) return;
  }
  {
    std::unique_lock save(saveMutex_);
    if (!offlineState_) offlineState_ = std::make_shared<OfflineHitsState>();
    switch (ownOfflineFile(*offlineState_, *path)) {
      case Ownership::notOwner:
        return;
      case Ownership::newlyOwner:
        if (!offlineState_->restoring) {
          // The file may hold another process's hits: they are queued first.
          save.unlock();
          restoreStockedHit(/*checkQueueIsEmpty=*/false);
          save.lock();
        }
        break;
      case Ownership::owner:
        break;
    }
    OfflineHitsState& state = *offlineState_;
    qv::detail::OfflineHitsJournal& journal = journalOf(state, *path);
    if (!journal.isActiveFor(queue.get())) {
      // A journal that failed (or follows another queue) ends; a new one begins with the file
      // written from the queue, followed by a restore's records not queued yet.
      journal.stop(false);
      std::vector<QVValue> reserved;
      bool firstIsInFlight = false;
      if (state.restoring && state.queueing) {
        reserved = restoreRecordsNotQueuedLocked(queue);
        firstIsInFlight = state.inFlight && !reserved.empty() && reserved.front() == *state.inFlight &&
                          reserved.size() == state.pending.size() + 1;
      }
      if (journal.start(queue, std::move(reserved), firstIsInFlight, maxRequestsInQueue(), state.heldSlots)) {
        ++savesWritten_;
        dropAwaiting(state);
        if (state.restoring && state.queueing) {
          // Everything the claimed files held is in the journal's file now.
          auto files = QVPlatform::fileSystem();
          for (const std::string& claimed : state.claimed) files->removeFile(claimed);
          state.claimed.clear();
        }
        return;
      }
      // No appending on this file system, or a write failed: the whole file, as before.
      writeOfflineHitsLocked(queue, *path);
      return;
    }
  }
  // Begun meanwhile by another thread.
  std::shared_ptr<qv::detail::OfflineHitsJournal> begun;
  {
    std::lock_guard save(saveMutex_);
    begun = offlineState_->journal;
  }
  if (begun && durable(*begun)) return;
  std::lock_guard save(saveMutex_);
  if (offlineState_->journal->isActiveFor(queue.get())) offlineState_->journal->stop(false);
  if (writeOfflineHitsLocked(queue, *offlineHitsPath())) offlineState_->journal->stop(true);
}

void QVNetworkManager::discardOfflineHitsFile() {
  std::lock_guard save(saveMutex_);
  const std::optional<std::string> path = offlineHitsPath();
  if (!path) return;
  if (!offlineState_) offlineState_ = std::make_shared<OfflineHitsState>();
  // A file just taken over from another process holds its hits, not an earlier save of ours; a
  // restore under way keeps the file, whose saves hold records that are not queued yet.
  if (ownOfflineFile(*offlineState_, *path) != Ownership::owner || offlineState_->restoring) return;
  if (offlineState_->journal) offlineState_->journal->stop(/*removeFiles=*/true);
  QVPlatform::fileSystem()->removeFile(*path);
  ++savesWritten_;  // a restore that read the file meanwhile must not delete a later one
}

bool QVNetworkManager::saveHitsOf(const std::shared_ptr<QVOperationQueue>& queue) {
  const std::optional<std::string> path = offlineHitsPath();
  if (!path) return false;
  {
    std::lock_guard save(saveMutex_);
    if (!offlineState_) offlineState_ = std::make_shared<OfflineHitsState>();
    switch (ownOfflineFile(*offlineState_, *path)) {
      case Ownership::notOwner:
        return false;
      case Ownership::owner:
        return writeOfflineHitsLocked(queue, *path);
      case Ownership::newlyOwner:
        // The file may hold another process's hits, which this save would replace: they are
        // queued first (the restore's own saves then write them with this queue's).
        if (offlineState_->restoring) return writeOfflineHitsLocked(queue, *path);
        break;
    }
  }
  restoreStockedHit(/*checkQueueIsEmpty=*/false);
  std::lock_guard save(saveMutex_);
  return writeOfflineHitsLocked(queue, *path);
}

bool QVNetworkManager::writeOfflineHitsLocked(const std::shared_ptr<QVOperationQueue>& queue, const std::string& path) {
  OfflineHitsState& state = *offlineState_;
  const std::vector<std::shared_ptr<QVOperation>> operations = queue->operations();
  std::vector<QVValue> records;
  for (const auto& operation : operations) {
    if (operation->isCancelled()) continue;
    const QVHTTPOperation* http = qv::detail::HitQueue::hitOf(*operation);
    if (!http) continue;
    // A finished operation whose record went out with its last event has nothing left to save.
    std::optional<QVValue> record = http->userInfo();
    if (record) records.push_back(std::move(*record));
  }
  // A restore's records that are not (all) in the queue yet go after the queue's own.
  std::vector<QVValue> notQueued = restoreRecordsNotQueuedLocked(queue, &operations);
  records.insert(records.end(), std::make_move_iterator(notQueued.begin()), std::make_move_iterator(notQueued.end()));

  // Each record is archived on its own: one that cannot be (nested too deep) is left out, not
  // the whole save.
  QVKeyedArchiver::ArchivedArray archived = QVKeyedArchiver::archivedDataWithArray_forKey(records, kQVFileOfflineHits);
  const std::size_t saved = records.size() - std::min(archived.skipped, records.size());
  if (saved > 0 && !qv::detail::backgroundMode()) log(qv::format("Saving %i offline Hits", static_cast<std::int32_t>(saved)), 1);
  if (archived.skipped > 0)
    log(qv::format("Dropping %i offline Hits that could not be saved", static_cast<std::int32_t>(archived.skipped)),
        kDropLogLevel);
  // Every record failed: the earlier file is worth more than an empty one.
  if (!archived.data || archived.data->empty() || (!records.empty() && archived.skipped >= records.size())) return false;
  const std::uint64_t bound = offlineFileBound(maxRequestsInQueue());
  if (archived.data->size() > bound) {
    // The restore would refuse it: the earlier file stays, as for any failed write.
    log(qv::format("Offline hits file not written: %llu bytes, over the bound of %llu",
                   static_cast<unsigned long long>(archived.data->size()), static_cast<unsigned long long>(bound)),
        kDropLogLevel);
    return false;
  }
  auto files = QVPlatform::fileSystem();
  if (!files->writeFileAtomically(path, *archived.data, 0600)) return false;
  ++savesWritten_;
  // The file holds the queue now, and with it the hits of the files kept for this moment.
  dropAwaiting(state);
  // The new file holds every record of the claimed ones: they are no longer needed.
  if (state.restoring && state.queueing) {
    for (const std::string& claimed : state.claimed) files->removeFile(claimed);
    state.claimed.clear();
  }
  return true;
}

std::vector<QVValue> QVNetworkManager::restoreRecordsNotQueuedLocked(
    const std::shared_ptr<QVOperationQueue>& queue, const std::vector<std::shared_ptr<QVOperation>>* snapshot) {
  OfflineHitsState& state = *offlineState_;
  std::vector<QVValue> records;
  if (!state.restoring || !state.queueing) return records;
  std::vector<std::shared_ptr<QVOperation>> taken;
  if (!snapshot) {
    taken = queue->operations();
    snapshot = &taken;
  }
  const std::vector<std::shared_ptr<QVOperation>>& operations = *snapshot;
  {
    if (state.inFlight) {
      bool queued = false;
      bool after = !state.inFlightAfterAny;
      const std::shared_ptr<QVOperation> marker = state.inFlightAfter.lock();
      // The marker may have left the queue meanwhile: then every operation is after it.
      if (!after && (!marker || std::find(operations.begin(), operations.end(), marker) == operations.end()))
        after = true;
      for (const auto& operation : operations) {
        if (!after) {
          after = operation == marker;
          continue;
        }
        const QVHTTPOperation* http = qv::detail::HitQueue::hitOf(*operation);
        if (!http || operation->isCancelled()) continue;
        std::optional<QVValue> record = http->userInfo();
        if (record && *record == *state.inFlight) {
          queued = true;
          break;
        }
      }
      if (!queued) records.push_back(*state.inFlight);
    }
    records.insert(records.end(), state.pending.begin(), state.pending.end());
  }

  return records;
}

void QVNetworkManager::restoreStockedHit() { restoreStockedHit(/*checkQueueIsEmpty=*/true); }

void QVNetworkManager::restoreStockedHit(bool checkQueueIsEmpty) {
  auto operations = operationQueue();
  if (!operations) return;
  const std::optional<std::string> path = offlineHitsPath();
  if (!path) return;
  auto files = QVPlatform::fileSystem();

  // The claim: the files left by restores that a kill interrupted, and the file itself under a
  // private name.
  std::vector<std::string> claimed;
  std::optional<std::string> freshClaim;
  std::uint64_t bound = 0;
  {
    std::lock_guard save(saveMutex_);
    if (!offlineState_) offlineState_ = std::make_shared<OfflineHitsState>();
    OfflineHitsState& state = *offlineState_;
    const Ownership ownership = ownOfflineFile(state, *path);
    if (ownership == Ownership::notOwner) return;
    // Another restore has the file.
    if (state.restoring) return;
    // A file taken over from another process holds none of this queue's hits.
    if (checkQueueIsEmpty && ownership == Ownership::owner && operations->operationCount() > 0) return;
    // The file and the journal beside it are this queue's own, kept up to date with it: there is
    // nothing in them to queue again, unless the file is not the one the journal wrote.
    if (journalling(&state, operations.get())) {
      if (!files->exists(*path) || state.journal->waiting() > 0) return;
      QVFileRead current = files->readFileChecked(*path, QVFileReadLimits{offlineFileBound(maxRequestsInQueue()), true});
      if (current.outcome == QVFileRead::Outcome::read && state.journal->isItsFile(current.content)) return;
      // Put there by someone else: its journal follows nothing now, and the file is restored.
      state.journal->stop(/*removeFiles=*/true);
    }
    // A journal of an earlier queue ends; its segments are read below like any others.
    if (state.journal) state.journal->stop(false);
    state.heldSlots.clear();
    for (int slot = 0; slot < qv::detail::kJournalSlots; ++slot) {
      const std::string name = qv::detail::journalSlotPath(*path, slot);
      // Segments read by an earlier restore of this run, kept with its claimed files, are done.
      if (std::find(state.awaitingSegments.begin(), state.awaitingSegments.end(), name) != state.awaitingSegments.end())
        continue;
      if (files->exists(name)) state.heldSlots.push_back(slot);
    }
    if (state.journal) state.journal->setHeldSlots(state.heldSlots);
    int freeSlot = -1;
    for (int slot = 0; slot < kClaimSlots; ++slot) {
      const std::string name = claimedPath(*path, slot);
      if (std::find(state.awaitingDurable.begin(), state.awaitingDurable.end(), name) != state.awaitingDurable.end())
        continue;  // queued already by this run
      if (files->exists(name))
        claimed.push_back(name);
      else if (freeSlot < 0)
        freeSlot = slot;
    }
    if (freeSlot >= 0 && files->exists(*path) && files->renameFile(*path, claimedPath(*path, freeSlot))) {
      freshClaim = claimedPath(*path, freeSlot);
      claimed.push_back(*freshClaim);
    }
    if (claimed.empty()) {
      if (!state.heldSlots.empty()) {
        // Segments without a file follow nothing that is left.
        log(qv::format("Offline hits journal left out: it does not follow the offline hits file (%i segments)",
                       static_cast<std::int32_t>(state.heldSlots.size())),
            kDropLogLevel);
        for (int slot : state.heldSlots) files->removeFile(qv::detail::journalSlotPath(*path, slot));
        state.heldSlots.clear();
        if (state.journal) state.journal->setHeldSlots({});
      }
      return;
    }
    state.restoring = true;
    state.queueing = false;
    bound = offlineFileBound(maxRequestsInQueue());
  }

  // The reading, with no lock held: saves and posts go on meanwhile (a save writes a new file).
  std::vector<std::string> read;
  std::vector<std::string> refused;
  std::vector<QVValue> records;
  std::vector<int> heldSlots;
  std::uint64_t lastSequence = 0;
  bool journalApplied = false;
  {
    std::lock_guard save(saveMutex_);
    heldSlots = offlineState_->heldSlots;
  }
  try {
    // The journal's segments first: a file takes the changes of the segments that follow it.
    std::vector<qv::detail::JournalSegmentBytes> segments;
    const std::uint64_t journalBound = qv::detail::journalBytesBound(maxRequestsInQueue());
    for (int slot : heldSlots) {
      const std::string name = qv::detail::journalSlotPath(*path, slot);
      QVFileRead file = files->readFileChecked(name, QVFileReadLimits{journalBound, /*privateToUser=*/true});
      if (file.outcome == QVFileRead::Outcome::read)
        segments.push_back({name, std::move(file.content)});
      else if (file.outcome != QVFileRead::Outcome::missing)
        logRefusal(file, name, journalBound);
    }
    std::shared_ptr<qv::detail::ParsedJournal> journal = qv::detail::parseJournal(segments, logLine);
    lastSequence = qv::detail::journalLastSequence(*journal);
    std::vector<std::vector<QVValue>> contents;
    for (const std::string& name : claimed) {
      QVFileRead file = files->readFileChecked(name, QVFileReadLimits{bound, /*privateToUser=*/true});
      if (file.outcome == QVFileRead::Outcome::read) {
        std::vector<QVValue> fileRecords = decodeOfflineHits(file.content);
        if (!qv::detail::journalIsEmpty(*journal))
          if (auto applied = qv::detail::applyJournal(*journal, file.content, fileRecords, logLine))
            fileRecords = std::move(*applied);
        contents.push_back(std::move(fileRecords));
        read.push_back(name);
      } else if (file.outcome != QVFileRead::Outcome::missing) {
        logRefusal(file, name == freshClaim ? *path : name, bound);
        refused.push_back(name);
      }
    }
    journalApplied = qv::detail::journalWasUsed(*journal);
    if (!qv::detail::journalIsEmpty(*journal) && !qv::detail::journalWasUsed(*journal))
      log(qv::format("Offline hits journal left out: it does not follow the offline hits file (%i segments)",
                     static_cast<std::int32_t>(segments.size())),
          kDropLogLevel);
    records = mergeOfflineHits(std::move(contents));
  } catch (...) {
    // No memory for the records: the claimed files stay, for a later start with more room.
    log("Offline hits file not restored: no memory for its records", kDropLogLevel);
    read.clear();
    records.clear();
  }
  if (!records.empty()) log(qv::format("Restoring %i offline Hits", static_cast<std::int32_t>(records.size())), 1);

  {
    std::lock_guard save(saveMutex_);
    OfflineHitsState& state = *offlineState_;
    // A refused file is kept for its owner to look at: the file just claimed goes back where it
    // was found while no save has written a new one there, any other leaves the claim slots.
    for (const std::string& name : refused) {
      if (name == freshClaim && !files->exists(*path)) {
        files->renameFile(name, *path);
        continue;
      }
      for (int slot = 0; slot < kClaimSlots; ++slot)
        if (name == claimedPath(*path, slot)) files->renameFile(name, refusedPath(*path, slot));
    }
    state.claimed = std::move(read);
    journalOf(state, *path).setSequenceFloor(lastSequence);
    // Begun while the files were read: the records go into the journal at once (durable), and
    // the claimed files are no longer needed.
    if (journalling(&state, operations.get()) && !records.empty() && state.journal->reserve(records)) {
      for (const std::string& name : state.claimed) files->removeFile(name);
      state.claimed.clear();
    }
    state.pending.assign(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    state.queueing = true;
  }

  // Each record goes through queueing like a new request (URL test, room-making, routing), with
  // the "ID" and "RequestType" it already has. No lock is held meanwhile: queueing calls the
  // count observers, and may post the error event.
  for (;;) {
    QVValue record;
    {
      std::lock_guard save(saveMutex_);
      OfflineHitsState& state = *offlineState_;
      if (state.pending.empty()) break;
      record = std::move(state.pending.front());
      state.pending.pop_front();
      std::shared_ptr<QVOperation> last;
      operations->visitOperations(
          [&](const std::shared_ptr<QVOperation>& operation, std::size_t) {
            last = operation;
            return false;
          },
          /*fromTheLast=*/true);
      state.inFlight = record;
      state.inFlightAfter = last;
      state.inFlightAfterAny = static_cast<bool>(last);
      if (state.journal) state.journal->beginBinding();
    }
    queueRequestWithData(std::move(record));
    std::lock_guard save(saveMutex_);
    offlineState_->inFlight.reset();
    if (offlineState_->journal) offlineState_->journal->endBinding();
  }

  // The claimed files go, unless a save during the queueing already removed them (its file holds
  // their records, and it is left as it is).
  std::lock_guard save(saveMutex_);
  OfflineHitsState& state = *offlineState_;
  // The claimed files take a name no restore reads (a rename: the caller does not wait for the
  // blocks to be freed), and go for good on the journal's queue, with the segments read.
  std::vector<std::string> gone;
  // After a run in background mode (it left a journal), the claimed files stay until this run's
  // hits are durable again; otherwise they go now, as the restore's rule has it.
  const bool keepClaimed = journalApplied && !journalling(&state, operations.get());
  for (const std::string& name : keepClaimed ? std::vector<std::string>{} : state.claimed) {
    const std::string restored = restoredPath(name);
    if (restored != name && files->renameFile(name, restored))
      gone.push_back(restored);
    else
      files->removeFile(name);
  }
  for (int slot : state.heldSlots)
    (keepClaimed ? state.awaitingSegments : gone).push_back(qv::detail::journalSlotPath(*path, slot));
  if (keepClaimed)
    state.awaitingDurable.insert(state.awaitingDurable.end(), state.claimed.begin(), state.claimed.end());
  state.claimed.clear();
  state.restoring = false;
  state.queueing = false;
  state.inFlightAfter.reset();
  if (!gone.empty() || keepClaimed) {
    qv::detail::OfflineHitsJournal& journal = journalOf(state, *path);
    journal.setHeldSlots(state.heldSlots);
    state.heldSlots.clear();
    if (!gone.empty()) journal.removeLater(std::move(gone));
  }
}

// Making room takes the first hit that is not cancelled and is older than the lifetime, else the
// one at nextRequestIDToCancel(). On a held, full queue every request makes room, so the queue
// keeps its own index of its hits' ages (HitQueue::cancelFirstOlderThan): a request looks only
// at the hits added since the one before.
void QVNetworkManager::removeOldOperationsInQueue() {
  auto operations = operationHits();
  if (!operations) return;
  std::lock_guard room(roomMutex_);
  if (operations->cancelFirstOlderThan(QVPlatform::clock()->now(), static_cast<double>(maxRequestLifetime()))) return;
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
