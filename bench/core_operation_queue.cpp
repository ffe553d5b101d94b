// The serial operation queue: what one operation costs on its way through (add, worker
// wake-up, main(), removal), with and without a count observer, and what a waiting operation
// costs in memory on a held queue (20,000 of them, as a long offline spell piles up).
#include <qvcore/core/QVOperationQueue.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

class Nothing : public QVOperation {
 public:
  void main() override { benchmark::ClobberMemory(); }
};

class CountingObserver : public IQVKeyValueObserver {
 public:
  void observeValueForKeyPath_ofObject_change_context(const std::string&, const QVObject*, const QVValue& change,
                                                      void*) override {
    benchmark::DoNotOptimize(change);
    calls.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<long> calls{0};
};

// Operations added one after another from this thread, run by the worker; timed until the
// last one has left the queue.
void BM_AddAndRun(benchmark::State& state) {
  const bool observed = state.range(0) != 0;
  constexpr int kBatch = 1000;
  QVOperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  CountingObserver observer;
  if (observed)
    queue.addObserver_forKeyPath_options_context(&observer, "operationCount", QVOperationQueue::kObservingOptionNew,
                                                 nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.addOperation(std::make_shared<Nothing>());
    queue.waitUntilAllOperationsAreFinished();
  }
  if (observed) queue.removeObserver_forKeyPath_context(&observer, "operationCount", nullptr);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AddAndRun)->Arg(0)->Arg(1)->ArgName("observed")->UseRealTime();

// Heap bytes per waiting operation (the queue's share and the operation object together).
void BM_HeldQueueMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  double bytesPerOperation = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    {
      QVOperationQueue queue;
      queue.setSuspended(true);
      for (int i = 0; i < count; ++i) queue.addOperation(std::make_shared<Nothing>());
      bytesPerOperation = static_cast<double>(mallinfo2().uordblks - before) / count;
      queue.cancelAllOperations();
    }
  }
  state.counters["bytes/op"] = bytesPerOperation;
}
BENCHMARK(BM_HeldQueueMemory)->Arg(20000)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
