#include <qvcore/delivery/internal/HitQueue.h>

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

bool HitQueue::cancelFirstOlderThan(double now, double lifetime) {
  std::shared_ptr<QVOperation> victim;
  visitOperations([&](const std::shared_ptr<QVOperation>& operation, std::size_t) {
    const QVHTTPOperation* hit = hitOf(*operation);
    if (!hit || operation->isCancelled() || !(now - static_cast<double>(hit->timestamp()) > lifetime)) return true;
    victim = operation;
    return false;
  });
  if (!victim) return false;
  // A waiting victim leaves the list at once; a running one (the worker may have taken it since)
  // finishes its run.
  cancelOperation(victim);
  return true;
}

}  // namespace qv::detail
