// Hit delivery end to end and its parts:
//
// - Throughput: 20,000 hits of 400 bytes (5,000 of 64 KB) posted as "QVNotification: HTTP
//   Request" events, timed until every one is answered ("QVNotification: HTTP Response") or
//   reported ("HTTP Request Error"), beside a plain libcurl loop that sends the same POSTs one
//   after another on one reused handle (the limit of a serial synchronous sender), against the
//   same collector, in the same run. The queue limit is raised for the run so that no hit is
//   cancelled to make room. Every throughput case runs at both body sizes ("body:400",
//   "body:65536").
// - The platform's client alone on a thread, as the worker uses it: what of the worker's
//   overhead is the client's.
// - The library's own cost per hit: the same 20,000 hits through a client that answers at once
//   without a network (intake, queue, operation, its two events with their receivers).
// - Memory: 2,000 hits of 400 bytes waiting on a held queue, beyond the bodies themselves; and
//   20,000 and 100,000 posts on a held queue limited to 2,000 (the operations that the limit
//   cancels are freed at once: the heap stays at its 2,000-post size).
// - The offline file with 2,000 hits of 400 bytes: saveAllHits and restoreStockedHit, libplist's
//   own plist_to_bin / plist_from_bin on the same archive, and what the fsync of the atomic
//   write costs.
//
// - Background mode (the count observed, every change durable when its post returns): with 2,000
//   hits waiting on a full held queue, one post (its hit added, one cancelled to make room: one
//   append and one fdatasync of the journal) beside one bare write + fdatasync of a record of the
//   same size in the same directory; 2,000 posts into an empty held queue from one thread and
//   from four, beside 2,000 bare appends; and today's whole-file save of 2,000 hits beside them.
// - The start-up restore of 2,000 waiting hits from a file and a journal of 2,000 changes (1,000
//   hits ended, 1,000 added), beside the restore of the same 2,000 hits from the file alone.
//
// The per-hit "postData:" line (level 4) is silenced for the run. The collector is the tests'
// embedded one (cpp-httplib, TCP_NODELAY, unlimited keep-alive) unless QV_BENCH_COLLECTOR_URL
// names another, for example the nginx of scripts/bench-collector.sh. The embedded one answers a
// form body over 8 KiB (a hit carries no content type, so libcurl names it a form) with 413
// before reading it: its 64 KB figures are not those of a delivery; nginx's are.
//   QV_BENCH_COLLECTOR_URL=$(scripts/bench-collector.sh start) build/default/bench/qvcore_bench_delivery
#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVLinuxFileSystem.h>
#include <qvcore/testing/QVScriptedReachability.h>

#include "hit_collector.h"
#include "support/FakeBluetooth.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <plist/plist.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kHits = 20000;
// The body sizes of the throughput cases: a typical hit, and one as large as a batch of them.
constexpr long kSmallBody = 400;
constexpr long kLargeBody = 64 * 1024;
constexpr int kHeldHits = 2000;
constexpr int kOfflinePosts = 100000;

const std::string& kBody = qvbench::hitBody();

// The hits of one throughput run: fewer of the large ones, so that a poster that runs ahead of
// the worker holds a few hundred megabytes of records at most.
long hitsFor(long bodyBytes) { return bodyBytes > 4096 ? 5000 : kHits; }

// The body of the throughput case `state` (its argument: the body's size in bytes).
const std::string& bodyOf(const benchmark::State& state) {
  static const std::string small = qvbench::hitBody(kSmallBody);
  static const std::string large = qvbench::hitBody(kLargeBody);
  return state.range(0) > 4096 ? large : small;
}

void bodySizes(benchmark::internal::Benchmark* b) { b->ArgName("body")->Arg(kSmallBody)->Arg(kLargeBody); }
using qvbench::collectorURL;
using qvbench::median;

// A client that answers every request with 200 "ok" at once, without a network. A request
// handed over comes back as `sent` without a copy, as with the libcurl client.
class InstantClient : public QVHTTPClient {
  class Session : public QVHTTPSession {
   public:
    QVHTTPExchange send(const QVHTTPRequest& request) override { return send(QVHTTPRequest(request)); }
    QVHTTPExchange send(QVHTTPRequest&& request) override {
      QVHTTPExchange exchange;
      exchange.response = QVHTTPResponse{request.url, 200, {}};
      exchange.sent = std::move(request);
      exchange.body = "ok";
      return exchange;
    }
  };

 public:
  std::unique_ptr<QVHTTPSession> makeSession() override { return std::make_unique<Session>(); }
};

// The process's network manager, on a scratch Library directory, online, with no consent module.
QVNetworkManager* manager() {
  static QVNetworkManager* instance = [] {
    char pattern[] = "/tmp/qvcore-bench-delivery-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    QVPlatform::setLibraryDirectory(std::string(root ? root : "/tmp") + "/Library");
    QVPlatform::setReachabilityFactory(std::make_shared<QVScriptedReachabilityFactory>(QVReachableViaWiFi));
    QVPlatform::setBluetooth(std::make_shared<qvtest::FakeBluetooth>(QVBluetoothAuthorizationDenied));
    QVDebug::setDebugLevel(5);  // silences the per-hit "postData:" line (level 4)
    QVLogger::sharedInstance();
    QVNetworkManager* m = QVNetworkManager::sharedInstance();
    m->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, 1000000);
    return m;
  }();
  return instance;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Counts answers and reports, and lets the poster wait for a number of them.
class Outcomes {
 public:
  Outcomes()
      : observation_([](void* self, const QVNotification& n) { static_cast<Outcomes*>(self)->seen(n); }, this) {
    auto center = QVNotificationCenter::defaultCenter();
    center->addObserver(observation_, std::string(kQVNotification_HTTPResponse));
    center->addObserver(observation_, std::string(kQVNotification_HTTPRequestError));
  }
  // `expected`: how many outcomes the run waits for; the worker's CPU clock is read at the first
  // and at that last one only (a thread's CPU clock is a system call, which per hit would be the
  // benchmark's own cost).
  void reset(long expected) {
    std::lock_guard lock(mutex_);
    expected_ = expected;
    done_ = 0;
    errors_ = 0;
    firstCpu_ = lastCpu_ = 0;
  }
  // CPU time of the thread that received the outcomes (the queue's worker) between the first and
  // the last of them.
  double workerCpuSeconds() {
    std::lock_guard lock(mutex_);
    return lastCpu_ - firstCpu_;
  }
  void waitFor(long n) {
    std::unique_lock lock(mutex_);
    target_ = n;
    changed_.wait(lock, [&] { return done_ >= n; });
    target_ = 0;
  }
  long done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  long errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  void seen(const QVNotification& n) {
    std::lock_guard lock(mutex_);
    ++done_;
    if (done_ == 1) firstCpu_ = threadCpuSeconds();
    if (done_ == expected_) lastCpu_ = threadCpuSeconds();
    if (n.name == kQVNotification_HTTPRequestError) ++errors_;
    // Woken once, at the end: a wake-up per hit would be the benchmark's own cost.
    if (target_ > 0 && done_ >= target_) changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  long expected_ = 0;
  long done_ = 0;
  long errors_ = 0;
  long target_ = 0;
  double firstCpu_ = 0, lastCpu_ = 0;
  QVObservation observation_;
};

Outcomes& outcomes() {
  static Outcomes* instance = new Outcomes();
  return *instance;
}

QVNotification hitEvent(const std::string& url, const std::string& body = kBody) {
  return QVNotification{std::string(kQVNotification_HTTPRequest), nullptr, QVValue{{"url", url}, {"POSTData", body}}};
}

// ---- Throughput ---------------------------------------------------------------------------------

void BM_PlainCurlLoop(benchmark::State& state) {
  const std::string& url = collectorURL();
  const long hits = hitsFor(state.range(0));
  qvbench::PlainCurlPoster poster(url, bodyOf(state));
  long failures = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    for (long i = 0; i < hits; ++i)
      if (!poster.post()) ++failures;
    cpu += threadCpuSeconds() - start;
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["cpu_us_per_request"] = cpu / static_cast<double>(state.iterations() * hits) * 1e6;
  state.SetItemsProcessed(state.iterations() * hits);
}
BENCHMARK(BM_PlainCurlLoop)->Apply(bodySizes)->UseRealTime()->Iterations(1);
// The platform's client alone, sending the same POSTs from a thread of its own as a queue worker
// does (its session kept by QVHTTPClient::sendOnCurrentThread): what of the worker's overhead is
// the client's.
void BM_ClientOnAThread(benchmark::State& state) {
  QVPlatform::setHTTPClient(nullptr);
  const long hits = hitsFor(state.range(0));
  QVHTTPRequest request;
  request.url = collectorURL();
  request.method = "POST";
  request.body = bodyOf(state);
  long failures = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::thread sender([&] {
      const double start = threadCpuSeconds();
      for (long i = 0; i < hits; ++i)
        if (QVHTTPClient::sendOnCurrentThread(request).error) ++failures;
      cpu += threadCpuSeconds() - start;
    });
    sender.join();
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["cpu_us_per_request"] = cpu / static_cast<double>(state.iterations() * hits) * 1e6;
  state.SetItemsProcessed(state.iterations() * hits);
}
BENCHMARK(BM_ClientOnAThread)->Apply(bodySizes)->UseRealTime()->Iterations(1);


// The hits of the case, posted from this thread as fast as it can, each answered by the collector
// through the operation queue's worker; timed until the last outcome event.
void runHits(benchmark::State& state, const std::string& url) {
  QVNetworkManager* m = manager();
  const long hits = hitsFor(state.range(0));
  const QVNotification event = hitEvent(url, bodyOf(state));
  auto center = QVNotificationCenter::defaultCenter();
  long failures = 0;
  double cpu = 0;
  for (auto _ : state) {
    outcomes().reset(hits);
    for (long i = 0; i < hits; ++i) center->post(event);
    outcomes().waitFor(hits);
    failures += outcomes().errors();
    cpu += outcomes().workerCpuSeconds();
  }
  state.counters["cpu_us_per_request"] = cpu / static_cast<double>(state.iterations() * (hits - 1)) * 1e6;
  m->operationQueue()->waitUntilAllOperationsAreFinished();
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations() * hits);
}

void BM_ManagerHits(benchmark::State& state) {
  manager();
  QVPlatform::setHTTPClient(nullptr);  // the default libcurl client
  runHits(state, collectorURL());
}
BENCHMARK(BM_ManagerHits)->Apply(bodySizes)->UseRealTime()->Iterations(1);

void BM_ManagerHitsInstantClient(benchmark::State& state) {
  manager();
  QVPlatform::setHTTPClient(std::make_shared<InstantClient>());
  runHits(state, "http://collector.invalid/hit");
  QVPlatform::setHTTPClient(nullptr);
}
BENCHMARK(BM_ManagerHitsInstantClient)->Apply(bodySizes)->UseRealTime()->Iterations(1);

// The two halves of the library's cost, apart: intake (the posting thread's share, into a held
// queue) and the worker's share (the queued hits sent through a client that answers at once).
void BM_IntakeOnly(benchmark::State& state) {
  const long hits = hitsFor(state.range(0));
  const QVNotification event = hitEvent("http://collector.invalid/hit", bodyOf(state));
  auto center = QVNotificationCenter::defaultCenter();
  QVNetworkManager* m = manager();
  QVPlatform::setHTTPClient(std::make_shared<InstantClient>());
  for (auto _ : state) {
    state.PauseTiming();
    m->operationQueue()->setSuspended(true);
    state.ResumeTiming();
    for (long i = 0; i < hits; ++i) center->post(event);
    state.PauseTiming();
    outcomes().reset(hits);
    m->operationQueue()->setSuspended(false);
    outcomes().waitFor(hits);
    state.ResumeTiming();
  }
  QVPlatform::setHTTPClient(nullptr);
  state.SetItemsProcessed(state.iterations() * hits);
}
BENCHMARK(BM_IntakeOnly)->Apply(bodySizes)->UseRealTime()->Iterations(1);

void BM_WorkerOnly(benchmark::State& state) {
  const long hits = hitsFor(state.range(0));
  const QVNotification event = hitEvent("http://collector.invalid/hit", bodyOf(state));
  auto center = QVNotificationCenter::defaultCenter();
  QVNetworkManager* m = manager();
  QVPlatform::setHTTPClient(std::make_shared<InstantClient>());
  for (auto _ : state) {
    state.PauseTiming();
    m->operationQueue()->setSuspended(true);
    for (long i = 0; i < hits; ++i) center->post(event);
    outcomes().reset(hits);
    state.ResumeTiming();
    m->operationQueue()->setSuspended(false);
    outcomes().waitFor(hits);
  }
  m->operationQueue()->waitUntilAllOperationsAreFinished();
  QVPlatform::setHTTPClient(nullptr);
  state.SetItemsProcessed(state.iterations() * hits);
}
BENCHMARK(BM_WorkerOnly)->Apply(bodySizes)->UseRealTime()->Iterations(1);

// Cancels every waiting hit and lets the worker finish with them, leaving the queue released.
void emptyQueue(QVNetworkManager* m) {
  m->operationQueue()->cancelAllOperations();
  m->operationQueue()->setSuspended(false);
  m->operationQueue()->waitUntilAllOperationsAreFinished();
}

// The same, and the queue held again for the next round's hits.
void emptyHeldQueue(QVNetworkManager* m) {
  emptyQueue(m);
  m->operationQueue()->setSuspended(true);
}

// ---- Memory -------------------------------------------------------------------------------------

std::size_t heapInUse() { return mallinfo2().uordblks; }

std::size_t residentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Holds the operation queue, runs `body`, then lets whatever is left go and waits for it.
template <typename Body>
void withHeldQueue(Body body) {
  QVNetworkManager* m = manager();
  QVPlatform::setHTTPClient(std::make_shared<InstantClient>());
  m->operationQueue()->setSuspended(true);
  body(m);
  emptyQueue(m);
  QVPlatform::setHTTPClient(nullptr);
}

void BM_HeldHitsMemory(benchmark::State& state) {
  const QVNotification event = hitEvent("http://collector.invalid/hit");
  auto center = QVNotificationCenter::defaultCenter();
  for (auto _ : state) {
    withHeldQueue([&](QVNetworkManager*) {
      malloc_trim(0);
      const std::size_t heapBefore = heapInUse(), rssBefore = residentBytes();
      for (int i = 0; i < kHeldHits; ++i) center->post(event);
      const std::size_t heapAfter = heapInUse(), rssAfter = residentBytes();
      const double bodies = static_cast<double>(kHeldHits) * static_cast<double>(kBody.size());
      state.counters["heap_beyond_bodies_KiB"] = (static_cast<double>(heapAfter - heapBefore) - bodies) / 1024.0;
      state.counters["rss_beyond_bodies_KiB"] =
          (static_cast<double>(rssAfter > rssBefore ? rssAfter - rssBefore : 0) - bodies) / 1024.0;
      state.counters["heap_per_hit_B"] = static_cast<double>(heapAfter - heapBefore) / kHeldHits;
    });
  }
}
BENCHMARK(BM_HeldHitsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HeldQueueBeyondItsLimit(benchmark::State& state) {
  const QVNotification event = hitEvent("http://collector.invalid/hit");
  auto center = QVNotificationCenter::defaultCenter();
  for (auto _ : state) {
    withHeldQueue([&](QVNetworkManager* m) {
      m->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, kHeldHits);
      malloc_trim(0);
      const std::size_t before = heapInUse();
      for (int i = 0; i < kHeldHits; ++i) center->post(event);
      const std::size_t atLimit = heapInUse();
      for (int i = kHeldHits; i < kHits; ++i) center->post(event);
      const std::size_t after = heapInUse();
      for (int i = kHits; i < kOfflinePosts; ++i) center->post(event);
      const std::size_t afterOffline = heapInUse();
      auto kib = [&](std::size_t at) { return (static_cast<double>(at) - static_cast<double>(before)) / 1024.0; };
      state.counters["heap_at_2000_KiB"] = kib(atLimit);
      state.counters["heap_at_20000_KiB"] = kib(after);
      state.counters["heap_at_100000_KiB"] = kib(afterOffline);
      state.counters["per_cancelled_op_B"] = (static_cast<double>(afterOffline) - static_cast<double>(atLimit)) /
                                             static_cast<double>(kOfflinePosts - kHeldHits);
      m->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, 1000000);
      m->setNextRequestIDToCancel(0);
    });
  }
}
BENCHMARK(BM_HeldQueueBeyondItsLimit)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Offline file -------------------------------------------------------------------------------

std::string offlinePath() { return QVLogger::sharedInstance()->getPrivatePathToFile(kQVFileOfflineHits); }

void BM_SaveAllHits(benchmark::State& state) {
  const QVNotification event = hitEvent("http://collector.invalid/hit");
  withHeldQueue([&](QVNetworkManager* m) {
    for (int i = 0; i < kHeldHits; ++i) QVNotificationCenter::defaultCenter()->post(event);
    for (auto _ : state) m->saveAllHits();
  });
  state.SetItemsProcessed(state.iterations() * kHeldHits);
}
BENCHMARK(BM_SaveAllHits)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// The bytes of an offline file of 2,000 hits as saveAllHits writes them.
const std::string& offlineBytes() {
  static const std::string bytes = [] {
    std::string saved;
    const QVNotification event = hitEvent("http://collector.invalid/hit");
    withHeldQueue([&](QVNetworkManager* m) {
      for (int i = 0; i < kHeldHits; ++i) QVNotificationCenter::defaultCenter()->post(event);
      m->saveAllHits();
      saved = QVLinuxFileSystem().readFile(offlinePath()).value_or("");
    });
    return saved;
  }();
  return bytes;
}

void BM_RestoreStockedHit(benchmark::State& state) {
  const std::string& bytes = offlineBytes();
  QVLinuxFileSystem files;
  long restored = 0;
  withHeldQueue([&](QVNetworkManager* m) {
    for (auto _ : state) {
      state.PauseTiming();
      emptyHeldQueue(m);
      files.writeFileAtomically(offlinePath(), bytes);
      state.ResumeTiming();
      m->restoreStockedHit();
      restored = static_cast<long>(m->operationQueue()->operationCount());
    }
  });
  state.counters["restored"] = static_cast<double>(restored);
  state.SetItemsProcessed(state.iterations() * kHeldHits);
}
BENCHMARK(BM_RestoreStockedHit)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// restoreStockedHit's decoding alone (the rest is queueing the 2,000 records again).
void BM_DecodeOfflineFile(benchmark::State& state) {
  const std::string& bytes = offlineBytes();
  for (auto _ : state) {
    auto restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(bytes, kQVFileOfflineHits);
    benchmark::DoNotOptimize(restored);
  }
}
BENCHMARK(BM_DecodeOfflineFile)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_PlistFromBin(benchmark::State& state) {
  const std::string& bytes = offlineBytes();
  for (auto _ : state) {
    plist_t root = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    benchmark::DoNotOptimize(root);
    plist_free(root);
  }
}
BENCHMARK(BM_PlistFromBin)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

void BM_PlistToBin(benchmark::State& state) {
  const std::string& bytes = offlineBytes();
  plist_t root = nullptr;
  plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  for (auto _ : state) {
    char* out = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &out, &length);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  plist_free(root);
}
BENCHMARK(BM_PlistToBin)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// The atomic write of the file's bytes (temporary file, fsync, rename, fsync of the directory)
// beside a plain write of the same bytes without any fsync.
void BM_WriteAtomically(benchmark::State& state) {
  const std::string& bytes = offlineBytes();
  QVLinuxFileSystem files;
  const std::string path = offlinePath() + ".bench";
  for (auto _ : state) files.writeFileAtomically(path, bytes);
  files.removeFile(path);
}
BENCHMARK(BM_WriteAtomically)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

void BM_WriteWithoutFsync(benchmark::State& state) {
  const std::string& bytes = offlineBytes();
  const std::string path = offlinePath() + ".plain";
  for (auto _ : state) std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  QVLinuxFileSystem().removeFile(path);
}
BENCHMARK(BM_WriteWithoutFsync)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// ---- Background mode ----------------------------------------------------------------------------

std::string privateDirectory() { return offlinePath().substr(0, offlinePath().find_last_of('/')); }

// The size of one journal record of a hit: its keyed archive and the 9 bytes of framing.
std::size_t journalRecordSize() {
  QVValue record{{"url", "http://collector.invalid/hit"}, {"POSTData", kBody}, {"RequestType", "QVNotification: HTTP Response"},
                 {"ID", 123456}};
  return QVKeyedArchiver::archivedDataWithArray_forKey({record}, kQVFileOfflineHits).data.value_or("").size() + 9;
}

// Runs `body` with background mode on the manager's held queue, then ends it (a re-initialisation
// stops the observation) so that the other cases run as before.
template <typename Body>
void inBackgroundMode(Body body) {
  QVNetworkManager* m = manager();
  QVPlatform::setHTTPClient(std::make_shared<InstantClient>());
  m->operationQueue()->setSuspended(true);
  m->enableRunningInBackground();
  body(m);
  emptyQueue(m);
  m->reinit();
  m->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, 1000000);
  QVPlatform::setHTTPClient(nullptr);
}

// One bare append of a record of the journal's size and its fdatasync, in the same directory.
void BM_BareAppendSync(benchmark::State& state) {
  manager();
  const std::string path = privateDirectory() + "/.bench-append";
  const std::string record(journalRecordSize(), 'r');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  for (auto _ : state) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) state.SkipWithError("write");
    ::fdatasync(fd);
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.counters["record_B"] = static_cast<double>(record.size());
}
BENCHMARK(BM_BareAppendSync)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

// A post in background mode with 2,000 hits waiting on a full held queue (limit 2,000).
void BM_BackgroundPostWith2000Waiting(benchmark::State& state) {
  const QVNotification event = hitEvent("http://collector.invalid/hit");
  auto center = QVNotificationCenter::defaultCenter();
  inBackgroundMode([&](QVNetworkManager* m) {
    m->changeOfflineConfigurationsForMaxLifetime_andMaxOperationsInQueue(200000, kHeldHits);
    for (int i = 0; i < kHeldHits; ++i) center->post(event);
    for (auto _ : state) center->post(event);
  });
}
BENCHMARK(BM_BackgroundPostWith2000Waiting)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

// Today's way of making a change durable, for comparison: the whole file of 2,000 hits written.
void BM_WholeFileSaveOf2000(benchmark::State& state) {
  const QVNotification event = hitEvent("http://collector.invalid/hit");
  withHeldQueue([&](QVNetworkManager* m) {
    for (int i = 0; i < kHeldHits; ++i) QVNotificationCenter::defaultCenter()->post(event);
    for (auto _ : state) m->saveAllHits();
  });
}
BENCHMARK(BM_WholeFileSaveOf2000)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// 2,000 bare appends with their fdatasync, one after another.
void BM_BareAppends2000(benchmark::State& state) {
  manager();
  const std::string path = privateDirectory() + "/.bench-appends";
  const std::string record(journalRecordSize(), 'r');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    for (int i = 0; i < kHeldHits; ++i) {
      if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) state.SkipWithError("write");
      ::fdatasync(fd);
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * kHeldHits);
}
BENCHMARK(BM_BareAppends2000)->Iterations(1)->UseRealTime();

// What this disk gives a group commit with no work of its own: 2,000 bare appends from `threads`
// threads, each returning once its record is synced, sharing syncs as the journal does.
void BM_BareGroupCommit2000(benchmark::State& state) {
  manager();
  const int threads = static_cast<int>(state.range(0));
  const std::string path = privateDirectory() + "/.bench-group";
  const std::string record(journalRecordSize(), 'r');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    std::mutex mutex;
    std::condition_variable synced;
    std::string pending;
    long appended = 0, durable = 0;
    bool syncing = false;
    auto append = [&] {
      std::unique_lock lock(mutex);
      pending += record;
      const long mine = ++appended;
      while (durable < mine) {
        if (syncing) {
          synced.wait(lock);
          continue;
        }
        syncing = true;
        std::string bytes;
        bytes.swap(pending);
        const long covers = appended;
        lock.unlock();
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
        ::fdatasync(fd);
        lock.lock();
        syncing = false;
        durable = covers;
        synced.notify_all();
      }
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < kHeldHits / threads; ++i) append();
      });
    for (auto& w : writers) w.join();
    ::close(fd);
  }
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * kHeldHits);
}
BENCHMARK(BM_BareGroupCommit2000)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime();

// 2,000 posts into an empty held queue in background mode, from `threads` threads at once.
void BM_BackgroundOfflinePosts2000(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const QVNotification event = hitEvent("http://collector.invalid/hit");
  auto center = QVNotificationCenter::defaultCenter();
  inBackgroundMode([&](QVNetworkManager* m) {
    for (auto _ : state) {
      std::vector<std::thread> posters;
      for (int t = 0; t < threads; ++t)
        posters.emplace_back([&] {
          for (int i = 0; i < kHeldHits / threads; ++i) center->post(event);
        });
      for (auto& p : posters) p.join();
      state.PauseTiming();
      m->operationQueue()->cancelAllOperations();
      state.ResumeTiming();
    }
  });
  state.SetItemsProcessed(state.iterations() * kHeldHits);
}
BENCHMARK(BM_BackgroundOfflinePosts2000)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime();

// The files a background-mode process leaves with 2,000 hits waiting and a journal of 2,000
// changes after the file: made once by a child process, kept as bytes.
struct JournalFixture {
  std::vector<std::pair<std::string, std::string>> files;  // (name in the private directory, bytes)
};
const JournalFixture& journalFixture() {
  static const JournalFixture fixture = [] {
    JournalFixture made;
    const std::string directory = privateDirectory();
    const QVNotification event = hitEvent("http://collector.invalid/hit");
    inBackgroundMode([&](QVNetworkManager* m) {
      emptyHeldQueue(m);
      for (int i = 0; i < kHeldHits; ++i) QVNotificationCenter::defaultCenter()->post(event);
      m->saveAllHits();  // the file of 2,000, and a journal that begins after it
      for (int i = 0; i < kHeldHits / 2; ++i) {
        m->operationQueue()->cancelOperation(m->operationQueue()->operations().front());
        QVNotificationCenter::defaultCenter()->post(event);
      }
      QVLinuxFileSystem files;
      for (int slot = 0; slot < 8; ++slot) {
        const std::string name = ".offlineHits.journal-" + std::to_string(slot);
        if (auto bytes = files.readFile(directory + "/" + name)) made.files.emplace_back(name, *bytes);
      }
      if (auto bytes = files.readFile(offlinePath())) made.files.emplace_back(std::string(kQVFileOfflineHits), *bytes);
    });
    // What the end of background mode left behind goes: each run puts the fixture back.
    QVLinuxFileSystem files;
    for (int slot = 0; slot < 8; ++slot) files.removeFile(directory + "/.offlineHits.journal-" + std::to_string(slot));
    return made;
  }();
  return fixture;
}

void BM_RestoreWithJournal(benchmark::State& state) {
  const JournalFixture& fixture = journalFixture();
  const std::string directory = privateDirectory();
  QVLinuxFileSystem files;
  long restored = 0;
  withHeldQueue([&](QVNetworkManager* m) {
    for (auto _ : state) {
      state.PauseTiming();
      emptyHeldQueue(m);
      for (int slot = 0; slot < 8; ++slot) files.removeFile(directory + "/.offlineHits.journal-" + std::to_string(slot));
      for (const auto& [name, bytes] : fixture.files) files.writeFileAtomically(directory + "/" + name, bytes);
      state.ResumeTiming();
      m->restoreStockedHit();

      restored = static_cast<long>(m->operationQueue()->operationCount());
    }
  });
  state.counters["restored"] = static_cast<double>(restored);
  state.counters["journal_files"] = static_cast<double>(fixture.files.size()) - 1;
}
BENCHMARK(BM_RestoreWithJournal)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// ---- Summary ------------------------------------------------------------------------------------

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // "BM_ManagerHits/body:400": one series per body size.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) rates_[name].push_back(it->second);
      if (run.iterations > 0) ms_[name].push_back(run.GetAdjustedRealTime());
      if (auto it = run.counters.find("cpu_us_per_request"); it != run.counters.end()) cpu_[name].push_back(it->second);
    }
  }
  void summary() const {
    std::printf("\ncollector: %s\n", collectorURL().c_str());
    for (long bytes : {kSmallBody, kLargeBody}) throughput(bytes);
    const double save = median(ms_, "BM_SaveAllHits"), restore = median(ms_, "BM_RestoreStockedHit");
    const double toBin = median(ms_, "BM_PlistToBin"), fromBin = median(ms_, "BM_PlistFromBin");
    const double atomic = median(ms_, "BM_WriteAtomically"), plain = median(ms_, "BM_WriteWithoutFsync");
    if (save > 0 && toBin > 0)
      std::printf("saveAllHits of 2,000 hits: %.2f ms (%.2fx plist_to_bin's %.2f ms; the atomic write alone %.2f ms)\n",
                  save, save / toBin, toBin, atomic);
    if (restore > 0 && fromBin > 0)
      std::printf("restoreStockedHit of 2,000 hits: %.2f ms (%.2fx plist_from_bin's %.2f ms; decoding alone %.2f ms, "
                  "%.2fx)\n",
                  restore, restore / fromBin, fromBin, median(ms_, "BM_DecodeOfflineFile"),
                  median(ms_, "BM_DecodeOfflineFile") / fromBin);
    if (atomic > 0 && plain > 0)
      std::printf("fsync's share of the atomic write: %.2f ms (%.2f ms with it, %.2f ms without)\n", atomic - plain,
                  atomic, plain);
    std::printf("offline file of 2,000 hits: %zu bytes\n", offlineBytes().size());
    const double bare = median(ms_, "BM_BareAppendSync"), post = median(ms_, "BM_BackgroundPostWith2000Waiting");
    if (bare > 0 && post > 0)
      std::printf("background-mode post with 2,000 waiting: %.1f us, %.2fx a bare write + fdatasync (%.1f us); "
                  "whole-file save %.2f ms\n",
                  post, post / bare, bare, median(ms_, "BM_WholeFileSaveOf2000"));
    const double one = median(rates_, "BM_BackgroundOfflinePosts2000"), appends = median(rates_, "BM_BareAppends2000");
    if (one > 0 && appends > 0) std::printf("2,000 offline posts, one thread: %.0f/s, bare appends %.0f/s (%.2fx the time)\n", one, appends, appends / one);
    const double withJournal = median(ms_, "BM_RestoreWithJournal");
    if (withJournal > 0 && restore > 0)
      std::printf("restore of 2,000 with a journal of 2,000 changes: %.2f ms, %.2fx the file alone\n", withJournal,
                  withJournal / restore);
  }

 private:
  void throughput(long bytes) const {
    const std::string args = "/body:" + std::to_string(bytes);
    auto of = [&](const std::map<std::string, std::vector<double>>& table, const char* name) {
      return median(table, name + args);
    };
    const double loop = of(rates_, "BM_PlainCurlLoop");
    const double hits = of(rates_, "BM_ManagerHits");
    const double instant = of(rates_, "BM_ManagerHitsInstantClient");
    std::printf("\nbodies of %ld bytes:\n", bytes);
    if (loop > 0 && hits > 0) {
      std::printf("plain libcurl loop: %.0f requests/s\n", loop);
      std::printf("hits through the network manager: %.0f hits/s, %.3f of the loop\n", hits, hits / loop);
      std::printf("worker's overhead per hit: %.2f us (1/rate(manager) - 1/rate(loop))\n",
                  (1.0 / hits - 1.0 / loop) * 1e6);
      const double loopCpu = of(cpu_, "BM_PlainCurlLoop"), workerCpu = of(cpu_, "BM_ManagerHits");
      std::printf("sending thread's CPU per request: loop %.2f us, worker %.2f us (+%.2f us)\n", loopCpu, workerCpu,
                  workerCpu - loopCpu);
    }
    if (const double client = of(rates_, "BM_ClientOnAThread"); client > 0 && loop > 0)
      std::printf("the platform's client alone on a thread: %.0f requests/s, %.3f of the loop, CPU %.2f us per request\n",
                  client, client / loop, of(cpu_, "BM_ClientOnAThread"));
    if (instant > 0)
      std::printf("the library's own cost per hit (client answering at once): %.2f us (%.0f hits/s)\n",
                  1e6 / instant, instant);
    if (const double intake = of(rates_, "BM_IntakeOnly"), worker = of(rates_, "BM_WorkerOnly");
        intake > 0 && worker > 0)
      std::printf("  of which intake (posting thread) %.2f us, worker %.2f us\n", 1e6 / intake, 1e6 / worker);
  }

  std::map<std::string, std::vector<double>> rates_;
  std::map<std::string, std::vector<double>> ms_;
  std::map<std::string, std::vector<double>> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  return qvbench::runInterleaved(argc, argv, 5, reporter);
}
