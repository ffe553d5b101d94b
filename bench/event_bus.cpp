// The event bus beside two points of comparison measured in the same run:
//   - the floor: a mutex-guarded std::unordered_map of handler vectors doing the same work (a post
//     looks the name up, copies the handler list and calls it outside the lock; a registration
//     appends under the lock; a removal erases under the lock);
//   - Boost.Signals2 emitting to the same number of slots (plain posts only).
//
// Cases:
//   Post/<receivers>             a prebuilt event to 1 or 10 receivers, 8 other names registered
//   Post/<receivers>/names:<n>   the same with n other names registered
//   RealisticPost                a hit's event built per post (a name, a 5-entry user info with a
//                                400-byte body) to one receiver among the logger's 19 names and a
//                                12-name listener; BuildOnly is the building alone
//   RegisterRemove/<n>           one registration and one removal with n other names registered
//   PostUnderChurn/<receivers>   a post while 2 other threads register and close observers
//   ListenerPerPost/ownCenter:0  a listener made, registered for one name, posted to and closed,
//                                on the default center, as hosts do; ownCenter:1 on a center that
//                                the listeners of both threads hold a reference to
//   ObservationPerPost           the same with the bus's own observer instead of a listener
//
// Every case has a center (or floor) of its own; the listener-per-post case on the default center
// is the only one that uses the default center. Counters: "calls/post" is the number of
// receivers that ran per post (so a case never counts another case's receivers), "allocs/post"
// the operator new calls made by the measuring thread per iteration.
//
// Compare ratios measured in one run, pinned to a few cores, with repetitions, e.g.
//   taskset -c 8-11 qvcore_bench_event_bus --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
#include <qvcore/core/QVConstants.h>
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
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#ifdef QV_HAVE_BOOST_SIGNALS2
#include <boost/signals2.hpp>
#endif

namespace {

// operator new calls and receiver calls made by the calling thread.
thread_local long tAllocations = 0;
thread_local long tHandled = 0;

const std::string kName(kQVNotification_HTTPRequestSent);
const QVNotification kEvent{kName, nullptr, std::nullopt};

void handle(const QVNotification& n) {
  ++tHandled;
  benchmark::DoNotOptimize(n.name.data());
}

// What every QVCore case measures besides time.
struct Counting {
  explicit Counting(benchmark::State& state) : state_(state), allocations_(tAllocations), handled_(tHandled) {}
  ~Counting() {
    const double n = static_cast<double>(state_.iterations());
    state_.counters["allocs/post"] =
        benchmark::Counter(static_cast<double>(tAllocations - allocations_) / n, benchmark::Counter::kAvgThreads);
    state_.counters["calls/post"] =
        benchmark::Counter(static_cast<double>(tHandled - handled_) / n, benchmark::Counter::kAvgThreads);
  }
  benchmark::State& state_;
  long allocations_;
  long handled_;
};

// Other names registered too, so the lookup is not in a table of one.
const char* kOtherNames[] = {"QVNotification: Hit Sent", "QVNotification: HTTP Request", "QVNotification: HTTP Response",
                             "QVNotification: HTTP Request Error", "QVNotification: Internet Up",
                             "QVNotification: Internet Down", "QVNotification: Starting SDK", "QVNotification: Stopping SDK"};

std::vector<std::string> otherNames(int count) {
  std::vector<std::string> names;
  if (count <= 8) {
    for (int i = 0; i < count; ++i) names.emplace_back(kOtherNames[i]);
  } else {
    for (int i = 0; i < count; ++i) names.push_back(std::string(kQVNotification_ConfigurationRequest) + "file-" + std::to_string(i));
  }
  return names;
}

class Receiver : public QVObject, public IQVEventListenerDelegate {
 public:
  Receiver(const std::shared_ptr<QVNotificationCenter>& center, const std::vector<std::string>& names) {
    listener.setParent(this);
    listener.setNotificationCenter(center);
    for (const auto& name : names) listener.listen(name);
  }
  // A null center leaves the listener on the default center.
  Receiver(const std::shared_ptr<QVNotificationCenter>& center, const std::string& name) {
    listener.setParent(this);
    if (center) listener.setNotificationCenter(center);
    listener.listen(name);
  }
  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter>) override {}
  void onNotificationReceived(const QVNotification& n) override { handle(n); }
  QVEventListener listener;
};

// A center of its own with `receivers` receivers of kName and `others` other names.
struct QVSetup {
  QVSetup(int receivers, int others) {
    for (int i = 0; i < receivers; ++i) this->receivers.push_back(std::make_unique<Receiver>(center, kName));
    other.setNotificationCenter(center);
    for (const auto& name : otherNames(others)) other.listen(name);
    sender.setNotificationCenter(center);
  }
  std::shared_ptr<QVNotificationCenter> center = QVNotificationCenter::create();
  std::vector<std::unique_ptr<Receiver>> receivers;
  QVEventListener other;
  QVEventSender sender;
};

class Floor {
 public:
  using Handler = std::function<void(const QVNotification&)>;
  // A handler and the token that removes it, as the bus's observations identify theirs.
  struct Entry {
    std::uint64_t token;
    Handler handler;
  };
  Floor(int receivers, int others) {
    for (int i = 0; i < receivers; ++i) add(kName, handle);
    for (const auto& name : otherNames(others)) add(name, handle);
  }
  void post(const QVNotification& n) {
    std::vector<Entry> copy;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(n.name);
      if (it == handlers_.end()) return;
      copy = it->second;
    }
    for (auto& e : copy) e.handler(n);
  }
  std::uint64_t add(const std::string& name, Handler handler) {
    std::lock_guard lock(mutex_);
    std::uint64_t token = ++nextToken_;
    handlers_[name].push_back(Entry{token, std::move(handler)});
    return token;
  }
  void remove(const std::string& name, std::uint64_t token) {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return;
    auto& entries = it->second;
    for (auto e = entries.begin(); e != entries.end(); ++e) {
      if (e->token == token) {
        entries.erase(e);
        break;
      }
    }
    if (entries.empty()) handlers_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Entry>> handlers_;
  std::uint64_t nextToken_ = 0;
};

// One setup per case, made on first use and kept, so threads of a case share it.
template <class T, class... Key>
T& setupFor(Key... key) {
  static std::mutex m;
  static std::map<std::tuple<Key...>, std::unique_ptr<T>> setups;
  std::lock_guard lock(m);
  auto& slot = setups[std::make_tuple(key...)];
  if (!slot) slot = std::make_unique<T>(key...);
  return *slot;
}

// --- Plain posts -------------------------------------------------------------------------------

void BM_QVCorePost(benchmark::State& state) {
  auto& setup = setupFor<QVSetup>(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  setup.sender.send(kEvent);  // the thread's first post sets up its posting state
  Counting counting(state);
  for (auto _ : state) setup.sender.send(kEvent);
}

void BM_FloorPost(benchmark::State& state) {
  auto& floor = setupFor<Floor>(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Counting counting(state);
  for (auto _ : state) floor.post(kEvent);
}

#ifdef QV_HAVE_BOOST_SIGNALS2
struct SignalSetup {
  SignalSetup(int receivers, int) {
    for (int i = 0; i < receivers; ++i) signal.connect(handle);
  }
  boost::signals2::signal<void(const QVNotification&)> signal;
};

void BM_BoostSignals2Post(benchmark::State& state) {
  auto& setup = setupFor<SignalSetup>(static_cast<int>(state.range(0)), 8);
  Counting counting(state);
  for (auto _ : state) setup.signal(kEvent);
}
BENCHMARK(BM_BoostSignals2Post)->ArgNames({"receivers"})->Arg(1)->Arg(10)->Threads(1)->Threads(4)->UseRealTime();
#endif

BENCHMARK(BM_QVCorePost)->ArgNames({"receivers", "names"})->Args({1, 8})->Args({10, 8})->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FloorPost)->ArgNames({"receivers", "names"})->Args({1, 8})->Args({10, 8})->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_QVCorePost)->ArgNames({"receivers", "names"})->Args({1, 10})->Args({1, 10000})->UseRealTime();
BENCHMARK(BM_FloorPost)->ArgNames({"receivers", "names"})->Args({1, 10})->Args({1, 10000})->UseRealTime();

// --- A hit's event, built per post -------------------------------------------------------------

// The request as sent travels in the user info: URL, method, headers and body, plus the request
// record's identifier.
QVNotification buildHitEvent(const std::string& body) {
  QVValue info = QVValue::object();
  info["url"] = "https://collect.example.com/hit?site=42&page=home";
  info["method"] = "POST";
  info["headers"] = QVValue{{"Content-Type", "application/x-www-form-urlencoded"}};
  info["body"] = body;
  info["ID"] = 1234;
  return QVNotification{std::string(kQVNotification_HTTPRequestSent), nullptr, std::move(info)};
}

const std::string kBody(400, 'x');

// The logger's 19 names and a 12-name listener, as a running core has them.
std::vector<std::string> loggerNames() {
  std::vector<std::string> names;
  for (std::string_view name :
       {kQVNotification_HitSent, kQVNotification_HTTPRequest, kQVNotification_HTTPRequestSent,
        kQVNotification_HTTPResponse, kQVNotification_HTTPRequestError, kQVNotification_SegmentRequest,
        kQVNotification_SegmentResponse, kQVNotification_ConfigurationRequest, kQVNotification_DisclosuresRequest,
        kQVNotification_ConfigurationResponse, kQVNotification_InternetUp, kQVNotification_InternetDown,
        kQVNotification_InternetChanged, kQVNotification_UserAgentAvailable, kQVNotification_Unknown,
        kQVNotification_OnBackground, kQVNotification_OnForeground, kQVNotification_EnablingTheServerSide,
        kQVNotification_StoppingTheServerSide})
    names.emplace_back(name);
  return names;
}

std::vector<std::string> managerNames() {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back(std::string(kQVNotification_HTTPPartnerRequest) + std::to_string(i));
  return names;
}

struct RealisticSetup {
  explicit RealisticSetup(int) { sender.setNotificationCenter(center); }
  std::shared_ptr<QVNotificationCenter> center = QVNotificationCenter::create();
  Receiver logger{center, loggerNames()};
  Receiver manager{center, managerNames()};
  QVEventSender sender;
};

void BM_RealisticPostBuildOnly(benchmark::State& state) {
  Counting counting(state);
  for (auto _ : state) {
    QVNotification n = buildHitEvent(kBody);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RealisticPostBuildOnly)->UseRealTime();

void BM_QVCoreRealisticPost(benchmark::State& state) {
  auto& setup = setupFor<RealisticSetup>(0);
  setup.sender.send(buildHitEvent(kBody));
  Counting counting(state);
  for (auto _ : state) setup.sender.send(buildHitEvent(kBody));
}
BENCHMARK(BM_QVCoreRealisticPost)->UseRealTime();

struct RealisticFloor : Floor {
  explicit RealisticFloor(int) : Floor(0, 0) {
    for (const auto& name : loggerNames()) add(name, handle);
    for (const auto& name : managerNames()) add(name, handle);
  }
};

void BM_FloorRealisticPost(benchmark::State& state) {
  auto& floor = setupFor<RealisticFloor>(0);
  Counting counting(state);
  for (auto _ : state) floor.post(buildHitEvent(kBody));
}
BENCHMARK(BM_FloorRealisticPost)->UseRealTime();

// --- Registration and removal ------------------------------------------------------------------

struct RegistrationSetup {
  explicit RegistrationSetup(int others) {
    // One observer per name, as configuration files and screens register their own.
    for (const auto& name : otherNames(others)) {
      observations.push_back(std::make_unique<QVObservation>(handle));
      center->addObserver(*observations.back(), name);
    }
  }
  std::shared_ptr<QVNotificationCenter> center = QVNotificationCenter::create();
  std::vector<std::unique_ptr<QVObservation>> observations;
};

void BM_QVCoreRegisterRemove(benchmark::State& state) {
  auto& setup = setupFor<RegistrationSetup>(static_cast<int>(state.range(0)));
  QVObservation observation(handle);
  const std::string name = std::string(kQVNotification_ConfigurationResponse) + "benchmark";
  Counting counting(state);
  for (auto _ : state) {
    setup.center->addObserver(observation, name);
    setup.center->removeObserver(observation);
  }
}

struct RegistrationFloor : Floor {
  explicit RegistrationFloor(int others) : Floor(0, others) {}
};

void BM_FloorRegisterRemove(benchmark::State& state) {
  auto& floor = setupFor<RegistrationFloor>(static_cast<int>(state.range(0)));
  const std::string name = std::string(kQVNotification_ConfigurationResponse) + "benchmark";
  Counting counting(state);
  for (auto _ : state) floor.remove(name, floor.add(name, handle));
}
BENCHMARK(BM_QVCoreRegisterRemove)->ArgNames({"names"})->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
BENCHMARK(BM_FloorRegisterRemove)->ArgNames({"names"})->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();

// --- Posting while other threads register and close ------------------------------------------

// Runs `churn` on 2 threads until destroyed, counting the rounds, so that a case can show how
// much churn each post actually met ("churn/post"): on a busy machine the churning threads get
// less time, and a post then meets less of it.
class Churn {
 public:
  explicit Churn(std::function<void(int thread, long round)> churn) {
    for (int t = 0; t < 2; ++t)
      threads_.emplace_back([this, t, churn] {
        for (long round = 0; !stop_.load(std::memory_order_relaxed); ++round) {
          churn(t, round);
          rounds_[t].value.store(round + 1, std::memory_order_relaxed);
        }
      });
  }
  ~Churn() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long rounds() const {
    return rounds_[0].value.load(std::memory_order_relaxed) + rounds_[1].value.load(std::memory_order_relaxed);
  }
  // Call after the timed loop with rounds() taken just before it.
  void report(benchmark::State& state, long roundsBefore) const {
    state.counters["churn/post"] = static_cast<double>(rounds() - roundsBefore) / static_cast<double>(state.iterations());
  }

 private:
  struct alignas(64) Rounds {
    std::atomic<long> value{0};
  };
  std::atomic<bool> stop_{false};
  Rounds rounds_[2];
  std::vector<std::thread> threads_;
};

std::string churnName(int thread, long round) {
  return std::string(kQVNotification_ConfigurationRequest) + std::to_string(thread) + "-" + std::to_string(round % 8);
}

void BM_QVCorePostUnderChurn(benchmark::State& state) {
  auto& setup = setupFor<QVSetup>(static_cast<int>(state.range(0)), 9);  // its own center
  std::vector<std::string> names[2];
  for (int t = 0; t < 2; ++t)
    for (long r = 0; r < 8; ++r) names[t].push_back(churnName(t, r));
  setup.sender.send(kEvent);
  Churn churn([&](int t, long round) {
    QVObservation observation(handle);
    setup.center->addObserver(observation, names[t][static_cast<std::size_t>(round % 8)]);
    observation.close();
  });
  Counting counting(state);
  const long roundsBefore = churn.rounds();
  for (auto _ : state) setup.sender.send(kEvent);
  churn.report(state, roundsBefore);
}

void BM_FloorPostUnderChurn(benchmark::State& state) {
  auto& floor = setupFor<Floor>(static_cast<int>(state.range(0)), 9);
  std::vector<std::string> names[2];
  for (int t = 0; t < 2; ++t)
    for (long r = 0; r < 8; ++r) names[t].push_back(churnName(t, r));
  Churn churn([&](int t, long round) {
    const std::string& name = names[t][static_cast<std::size_t>(round % 8)];
    floor.remove(name, floor.add(name, handle));
  });
  Counting counting(state);
  const long roundsBefore = churn.rounds();
  for (auto _ : state) floor.post(kEvent);
  churn.report(state, roundsBefore);
}
BENCHMARK(BM_QVCorePostUnderChurn)->ArgNames({"receivers"})->Arg(1)->Arg(10)->UseRealTime();
BENCHMARK(BM_FloorPostUnderChurn)->ArgNames({"receivers"})->Arg(1)->Arg(10)->UseRealTime();

// --- A listener per post -----------------------------------------------------------------------

// As a host does it: listeners on the default center, made and destroyed per hit. No other case
// uses the default center, so this one has it to itself. The second setup puts the same on a
// center of its own, which each listener then holds a reference to: two changes of a count that
// both threads share, per listener.
struct PerPostSetup {
  explicit PerPostSetup(int onOwnCenter) {
    if (onOwnCenter) center = QVNotificationCenter::create();
    other.setNotificationCenter(center);
    for (const auto& name : otherNames(8)) other.listen(name);
  }
  std::shared_ptr<QVNotificationCenter> center = QVNotificationCenter::defaultCenter();
  QVEventListener other;
};

void BM_QVCoreListenerPerPost(benchmark::State& state) {
  const bool ownCenter = state.range(0) != 0;
  auto& setup = setupFor<PerPostSetup>(static_cast<int>(ownCenter));
  QVEventSender sender;
  if (ownCenter) sender.setNotificationCenter(setup.center);
  const std::string name = kName + std::to_string(state.thread_index());
  sender.send(kEvent);
  Counting counting(state);
  for (auto _ : state) {
    Receiver receiver(ownCenter ? setup.center : nullptr, name);
    sender.send(QVNotification{name, nullptr, std::nullopt});
  }
}

// The same with the bus's own observer instead of a listener.
void BM_QVCoreObservationPerPost(benchmark::State& state) {
  auto& setup = setupFor<PerPostSetup>(0);
  const std::string name = kName + std::to_string(state.thread_index());
  setup.center->post(kEvent);
  Counting counting(state);
  for (auto _ : state) {
    QVObservation observation(handle);
    setup.center->addObserver(observation, name);
    setup.center->post(QVNotification{name, nullptr, std::nullopt});
  }
}

struct PerPostFloor : Floor {
  explicit PerPostFloor(int) : Floor(0, 8) {}
};

void BM_FloorListenerPerPost(benchmark::State& state) {
  auto& floor = setupFor<PerPostFloor>(0);
  const std::string name = kName + std::to_string(state.thread_index());
  Counting counting(state);
  for (auto _ : state) {
    const std::uint64_t token = floor.add(name, handle);
    floor.post(QVNotification{name, nullptr, std::nullopt});
    floor.remove(name, token);
  }
}
BENCHMARK(BM_QVCoreListenerPerPost)->ArgNames({"ownCenter"})->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_QVCoreObservationPerPost)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_FloorListenerPerPost)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

void* operator new(std::size_t size) {
  ++tAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
