// Cost of a configuration file's set-up and of a leaf read, with shipped and stored copies of
// 200 KB JSON each.
//
// - SetUp/<case>: one set-up of a new file (read the shipped file, read the stored copy, compare
//   by version, store when newer, post the download request). Before each iteration, outside
//   the timing: the stored copy is reset, the previous file is released, and the manager's and
//   the logger's listeners drop the registrations that the previous set-up added, so that every
//   iteration does the same work (without that, each download request would reach the manager
//   once per earlier iteration, and after the first iteration only the equal-texts shortcut
//   would be measured).
//   Cases: shipped newer (3 parses and a durable save of 200 KB), shipped older (3 parses),
//   equal texts (1 parse).
// - getJsonLeafFromPath: read the stored copy and parse it anew, as every read does.
// - ParseOnly: the JSON parse of the 200 KB text alone, for scale.
// Each case runs on the SQLite settings store (a temporary directory; each save is durable) and
// on the in-memory store, to tell the storage's share from the core's. Counters: bytes and
// allocations per iteration (global operator new), and the bytes of the texts handled.
//
// Hits are blocked and the log level is 6, so nothing leaves the process and nothing is printed.
#include <qvcore/configuration/QVConfigurationFile.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/testing/QVMemorySettingsStore.h>
#include <qvcore/util/QVUserDefaults.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

// ---- Allocation counting --------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> gAllocations{0};
std::atomic<std::uint64_t> gAllocatedBytes{0};
}  // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr const char* kName = "BenchConfiguration";
constexpr const char* kVersionPath = "meta/version";

// A privacy-configuration-like document of about 200 KB with the version at meta/version.
std::string document(int version) {
  std::string text = R"({"meta":{"version":)" + std::to_string(version) + R"(,"site":12},"vendors":[)";
  for (int i = 0; text.size() < 200 * 1024; ++i) {
    if (i) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"Vendor number )" + std::to_string(i) +
            R"(","purposes":[1,2,3,7,9],"legitimate":[2,4],"url":"https://vendor)" + std::to_string(i) +
            R"(.example/privacy","enabled":true})";
  }
  text += "]}";
  return text;
}

struct Environment {
  std::string root;
  std::string stored1 = document(1);
  std::string shipped2 = document(2);
  std::string stored3 = document(3);

  Environment() {
    char pattern[] = "/tmp/qvcore-bench-config-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    root = pattern;
    std::filesystem::create_directories(root + "/Library");
    std::filesystem::create_directories(root + "/Bundle");
    QVPlatform::setLibraryDirectory(root + "/Library", root + "/Bundle");
    std::ofstream(root + "/Bundle/" + kName + ".json", std::ios::binary) << shipped2;
    QVDebug::setDebugLevel(6);
    QVDebug::blockHits(true);
    QVConfigurationFile::setConfigurationCDNHost("cdn.bench.invalid");
    QVLogger::sharedInstance();
    QVNetworkManager::sharedInstance();
  }
  ~Environment() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Environment& environment() {
  static Environment* env = new Environment();
  return *env;
}

void useStore(bool sqlite) {
  if (sqlite) {
    QVPlatform::setSettings(nullptr);  // the default: SQLite under the Library directory
  } else {
    QVPlatform::setSettings(std::make_shared<QVMemorySettingsStore>());
  }
}

void setStored(const std::string& text) {
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue(text), std::string(kQVConfigurationFilesPrefix) + kName);
}

// Drops the registrations that set-ups added to the manager's and the logger's listeners (the
// logger's own list goes with them; the benchmark prints nothing anyway).
void dropSetUpRegistrations() {
  if (auto listener = QVNetworkManager::sharedInstance()->listenerDelegate()) listener->stopListening();
  if (auto listener = QVLogger::sharedInstance()->listenerDelegate()) listener->stopListening();
}

void reportAllocations(benchmark::State& state, std::uint64_t allocations, std::uint64_t bytes) {
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["allocMB/iter"] =
      benchmark::Counter(static_cast<double>(bytes) / (1024.0 * 1024.0), benchmark::Counter::kAvgIterations);
}

enum class Case { ShippedNewer = 0, ShippedOlder = 1, EqualTexts = 2 };

void BM_SetUp(benchmark::State& state) {
  Environment& env = environment();
  const bool sqlite = state.range(0) != 0;
  const auto which = static_cast<Case>(state.range(1));
  useStore(sqlite);
  const std::string& storedText =
      which == Case::ShippedNewer ? env.stored1 : which == Case::ShippedOlder ? env.stored3 : env.shipped2;
  const int expectedVersion = which == Case::ShippedNewer ? 2 : which == Case::ShippedOlder ? 3 : 2;

  std::shared_ptr<QVConfigurationFile> file;
  std::uint64_t allocations = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    file.reset();
    dropSetUpRegistrations();
    setStored(storedText);
    const std::uint64_t a0 = gAllocations.load(), b0 = gAllocatedBytes.load();
    state.ResumeTiming();

    file = std::make_shared<QVConfigurationFile>();
    file->setSiteID_fileID_fileName_andVersionPath(12, 3, kName, kVersionPath);

    state.PauseTiming();
    allocations += gAllocations.load() - a0;
    bytes += gAllocatedBytes.load() - b0;
    if (file->version() != expectedVersion) {
      state.SkipWithError("unexpected version after the set-up");
      break;
    }
    state.ResumeTiming();
  }
  file.reset();
  dropSetUpRegistrations();
  reportAllocations(state, allocations, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(storedText.size() + env.shipped2.size()));
  state.SetLabel(std::string(sqlite ? "sqlite" : "memory") +
                 (which == Case::ShippedNewer   ? ", shipped newer"
                  : which == Case::ShippedOlder ? ", shipped older"
                                                : ", equal texts"));
}
BENCHMARK(BM_SetUp)
    ->ArgsProduct({{1, 0}, {0, 1, 2}})
    ->ArgNames({"sqlite", "case"})
    ->Unit(benchmark::kMicrosecond);

void BM_getJsonLeafFromPath(benchmark::State& state) {
  Environment& env = environment();
  const bool sqlite = state.range(0) != 0;
  useStore(sqlite);
  setStored(env.shipped2);
  auto file = std::make_shared<QVConfigurationFile>();
  file->setSiteID_fileID_fileName_andVersionPath(12, 3, kName, kVersionPath);
  dropSetUpRegistrations();

  const std::uint64_t a0 = gAllocations.load(), b0 = gAllocatedBytes.load();
  for (auto _ : state) {
    QVValue leaf = file->getJsonLeafFromPath(std::string(kVersionPath));
    benchmark::DoNotOptimize(leaf);
  }
  reportAllocations(state, gAllocations.load() - a0, gAllocatedBytes.load() - b0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(env.shipped2.size()));
  state.SetLabel(sqlite ? "sqlite" : "memory");
}
BENCHMARK(BM_getJsonLeafFromPath)->Arg(1)->Arg(0)->ArgName("sqlite")->Unit(benchmark::kMicrosecond);

void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = environment().shipped2;
  for (auto _ : state) {
    QVValue parsed = QVValue::parse(text, nullptr, false);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
