#pragma once
// Internal: the network manager's queue of hits. It is the serial QVOperationQueue that the
// manager hands out (operationQueue(), consentQueue()), and it is the one place that knows its
// operations as HTTP operations: it finds them by their kind, so the manager never asks for a
// type at run time.
//
// What its owner may rely on:
// - Everything the queue does is one step under the queue's lock: which hits wait, which one
//   runs, and whether the queue has been handed over. Nothing here holds a lock while a hit runs
//   or a count observer is called.
// - The hand-over at a re-initialisation is one step: from it on the queue is held and refuses
//   additions, every hit that was waiting has left it (none of them ever runs here), and add()
//   sends later hits on to the successor. So a hit added at any moment around the hand-over is
//   either handed over or added to the successor, exactly once; the hit that runs finishes here.
// - Cancelling a hit is one call: the queue or cancel() marks it, and the hit lets its record go
//   itself unless its run has begun (QVHTTPOperation::didCancel).
#include <qvcore/core/QVOperationQueue.h>
#include <qvcore/core/QVValue.h>
#include <qvcore/delivery/QVHTTPOperation.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::detail {

class HitQueue final : public QVOperationQueue {
 public:
  // A serial queue that starts held: nothing goes out before its owner decides.
  HitQueue();

  // `operation` as an HTTP operation, or nullptr for an operation of another kind.
  static const QVHTTPOperation* hitOf(const QVOperation& operation);
  static std::shared_ptr<QVHTTPOperation> hitOf(const std::shared_ptr<QVOperation>& operation);

  // Appends `hit`, or, once this queue has been handed over, gives it to the successor (and on,
  // when that one has been handed over too).
  void add(std::shared_ptr<QVHTTPOperation> hit);
  // The hand-over (see above): returns the records of the hits that were waiting and not
  // cancelled, in queue order. Those hits are cancelled here and keep their places in this
  // queue's count until it is reached, as cancelled hits do.
  std::vector<QVValue> handOverTo(std::shared_ptr<HitQueue> successor);

  // The HTTP operations that operations() lists, in its order.
  std::vector<std::shared_ptr<QVHTTPOperation>> hits() const;
  // Cancels the first hit, the running one included, that is not cancelled and whose age at
  // `now` (seconds since 1970) is above `lifetime` seconds; false when there is none. A request
  // to a held, full queue asks this every time, so the queue keeps what it learnt on its earlier
  // looks (see ageIndex_) and looks at the hits added since, and at all of them only when one of
  // them may be too old.
  bool cancelFirstOlderThan(double now, double lifetime);

 private:
  // Folds the hits added since the latest look into ageIndex_. Under mutex_.
  void indexHitsAddedSinceLocked();

  mutable std::mutex mutex_;
  // The queue that took this one's hits; set once, just before the hand-over refuses additions.
  std::shared_ptr<HitQueue> successor_;  // guarded by mutex_
  // No hit from the first one to `last` that is not cancelled has a timestamp before
  // `oldestTimestamp`. It stays true while the queue changes, because hits are only appended
  // after `last`, leave from the front or by cancellation, and stay cancelled once cancelled;
  // a timestamp set on a hit already queued moves operationChanges(), and the index begins anew.
  struct AgeIndex {
    std::weak_ptr<QVOperation> last;
    std::int64_t oldestTimestamp = INT64_MAX;
    std::uint64_t operationChanges = 0;
  };
  AgeIndex ageIndex_;  // guarded by mutex_
};

}  // namespace qv::detail
