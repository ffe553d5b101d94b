#include <qvcore/delivery/internal/HitQueue.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace qv::detail {

HitQueue::HitQueue() {
  setMaxConcurrentOperationCount(1);
  setSuspended(true);
}

const QVHTTPOperation* HitQueue::hitOf(const QVOperation& operation) {
  // Every HTTP operation, a subclass's too, carries the kind (the constructors of
  // QVHTTPOperation give it), so the conversion is sound.
  return operation.kind() == &QVHTTPOperation::kKind ? static_cast<const QVHTTPOperation*>(&operation) : nullptr;
}

std::shared_ptr<QVHTTPOperation> HitQueue::hitOf(const std::shared_ptr<QVOperation>& operation) {
  if (!operation || !hitOf(*operation)) return nullptr;
  return std::static_pointer_cast<QVHTTPOperation>(operation);
}

void HitQueue::add(std::shared_ptr<QVHTTPOperation> hit) {
  HitQueue* queue = this;
  std::shared_ptr<HitQueue> next;
  // Refused only once handed over, and the successor is set before that: it is there to take it.
  while (!queue->addOperationUnlessHandedOver(hit)) {
    {
      std::lock_guard lock(queue->mutex_);
      next = queue->successor_;
    }
    if (!next) return;
    queue = next.get();
  }
}

std::vector<QVValue> HitQueue::handOverTo(std::shared_ptr<HitQueue> successor) {
  {
    std::lock_guard lock(mutex_);
    successor_ = std::move(successor);
  }
  std::vector<QVValue> records;
  for (const auto& operation : handOverWaitingOperations()) {
    // They left the list under the queue's lock: no worker has them, and none ever will.
    if (const QVHTTPOperation* hit = hitOf(*operation); hit && !operation->isCancelled())
      if (std::optional<QVValue> record = hit->userInfo()) records.push_back(std::move(*record));
    operation->cancel();
  }
  return records;
}

std::vector<std::shared_ptr<QVHTTPOperation>> HitQueue::hits() const {
  std::vector<std::shared_ptr<QVHTTPOperation>> found;
  visitOperations([&](const std::shared_ptr<QVOperation>& operation, std::size_t) {
    if (auto hit = hitOf(operation)) found.push_back(std::move(hit));
    return true;
  });
  return found;
}

namespace {

// The timestamp of a hit that may still be sent; none for a cancelled one or another kind.
std::optional<std::int64_t> liveTimestamp(const QVOperation& operation) {
  const QVHTTPOperation* hit = HitQueue::hitOf(operation);
  if (!hit || operation.isCancelled()) return std::nullopt;
  return hit->timestamp();
}

}  // namespace

void HitQueue::indexHitsAddedSinceLocked() {
  if (const std::uint64_t changes = operationChanges(); changes != ageIndex_.operationChanges)
    ageIndex_ = AgeIndex{{}, INT64_MAX, changes};
  // From the last one back to the last one of the latest look (all of them when that one has
  // left the queue since).
  const std::shared_ptr<QVOperation> seenLast = ageIndex_.last.lock();
  std::shared_ptr<QVOperation> last;
  visitOperations(
      [&](const std::shared_ptr<QVOperation>& operation, std::size_t) {
        if (!last) last = operation;
        if (operation == seenLast) return false;
        if (auto timestamp = liveTimestamp(*operation))
          ageIndex_.oldestTimestamp = std::min(ageIndex_.oldestTimestamp, *timestamp);
        return true;
      },
      /*fromTheLast=*/true);
  ageIndex_.last = last;
}

bool HitQueue::cancelFirstOlderThan(double now, double lifetime) {
  auto tooOld = [&](std::int64_t timestamp) { return now - static_cast<double>(timestamp) > lifetime; };
  std::shared_ptr<QVOperation> victim;
  {
    std::lock_guard lock(mutex_);
    indexHitsAddedSinceLocked();
    if (!tooOld(ageIndex_.oldestTimestamp)) return false;
    // One may be too old: the first such one goes. Every hit is looked at, so that the index
    // learns the exact oldest of the others.
    std::int64_t oldest = INT64_MAX;
    std::shared_ptr<QVOperation> last;
    visitOperations([&](const std::shared_ptr<QVOperation>& operation, std::size_t) {
      last = operation;
      auto timestamp = liveTimestamp(*operation);
      if (!timestamp) return true;
      if (!victim && tooOld(*timestamp))
        victim = operation;
      else
        oldest = std::min(oldest, *timestamp);
      return true;
    });
    ageIndex_.oldestTimestamp = oldest;
    ageIndex_.last = last;
  }
  if (!victim) return false;
  // A waiting victim leaves the list at once; a running one (the worker may have taken it since)
  // finishes its run.
  cancelOperation(victim);
  return true;
}

}  // namespace qv::detail
