// Event delivery: posting one event by name to 1 and 10 receivers, from one thread and from 4 at
// once, beside two points of comparison measured in the same run:
//   - the floor: a mutex-guarded std::unordered_map lookup of the name, a copy of the handler
//     list, then the calls;
//   - Boost.Signals2 emitting to the same number of slots.
// The "allocs/post" counter counts operator new calls made by the QVCore post path.
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef QV_HAVE_BOOST_SIGNALS2
#include <boost/signals2.hpp>
#endif

namespace {

// operator new calls made by the calling thread.
thread_local long tAllocations = 0;
thread_local long tHandled = 0;

const QVNotification kEvent{"QVNotification: HTTP Request Sent", nullptr, std::nullopt};

void handle(const QVNotification& n) {
  ++tHandled;
  benchmark::DoNotOptimize(n.name.data());
}

class Receiver : public QVObject, public IQVEventListenerDelegate {
 public:
  Receiver() {
    listener.setParent(this);
    listener.listen(kEvent.name);
  }
  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter>) override {}
  void onNotificationReceived(const QVNotification& n) override { handle(n); }
  QVEventListener listener;
};

// Other names registered too, so the lookup is not in a table of one.
const char* kOtherNames[] = {"QVNotification: Hit Sent", "QVNotification: HTTP Request", "QVNotification: HTTP Response",
                             "QVNotification: HTTP Request Error", "QVNotification: Internet Up",
                             "QVNotification: Internet Down", "QVNotification: Starting SDK", "QVNotification: Stopping SDK"};

struct QVSetup {
  explicit QVSetup(int receivers) {
    for (int i = 0; i < receivers; ++i) this->receivers.push_back(std::make_unique<Receiver>());
    for (const char* name : kOtherNames) other.listen(name);
  }
  std::vector<std::unique_ptr<Receiver>> receivers;
  QVEventListener other;
  QVEventSender sender;
};

class Floor {
 public:
  using Handler = std::function<void(const QVNotification&)>;
  explicit Floor(int receivers) {
    for (int i = 0; i < receivers; ++i) handlers_[kEvent.name].push_back(handle);
    for (const char* name : kOtherNames) handlers_[name].push_back(handle);
  }
  void post(const QVNotification& n) {
    std::vector<Handler> copy;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(n.name);
      if (it == handlers_.end()) return;
      copy = it->second;
    }
    for (auto& h : copy) h(n);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Handler>> handlers_;
};

template <class T>
T& setupFor(int receivers) {
  static std::mutex m;
  static std::map<int, std::unique_ptr<T>> setups;
  std::lock_guard lock(m);
  auto& slot = setups[receivers];
  if (!slot) slot = std::make_unique<T>(receivers);
  return *slot;
}

void BM_QVCorePost(benchmark::State& state) {
  auto& setup = setupFor<QVSetup>(static_cast<int>(state.range(0)));
  setup.sender.send(kEvent);  // the thread's first post sets up its posting state
  long before = tAllocations;
  for (auto _ : state) setup.sender.send(kEvent);
  long allocations = tAllocations - before;
  state.counters["allocs/post"] = benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kAvgThreads);
}

void BM_FloorMutexMapCopy(benchmark::State& state) {
  auto& floor = setupFor<Floor>(static_cast<int>(state.range(0)));
  for (auto _ : state) floor.post(kEvent);
}

#ifdef QV_HAVE_BOOST_SIGNALS2
struct SignalSetup {
  explicit SignalSetup(int receivers) {
    for (int i = 0; i < receivers; ++i) signal.connect(handle);
  }
  boost::signals2::signal<void(const QVNotification&)> signal;
};

void BM_BoostSignals2Emit(benchmark::State& state) {
  auto& setup = setupFor<SignalSetup>(static_cast<int>(state.range(0)));
  for (auto _ : state) setup.signal(kEvent);
}
BENCHMARK(BM_BoostSignals2Emit)->Arg(1)->Arg(10)->Threads(1)->Threads(4)->UseRealTime();
#endif

BENCHMARK(BM_QVCorePost)->Arg(1)->Arg(10)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FloorMutexMapCopy)->Arg(1)->Arg(10)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

void* operator new(std::size_t size) {
  ++tAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
