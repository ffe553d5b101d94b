// Cost of the offline hits file: 2,000 request records with 400-byte bodies saved to a keyed
// archive (records -> bytes) and restored from it (bytes -> records), each beside libplist's own
// binary writer and reader on the same archive in the same run. Targets: restore within 20 ms,
// save within 40 ms, and each at most 1.5 times libplist's own plist_from_bin / plist_to_bin
// (the counter "vs_libplist"; "ms" is ours, "libplist_ms" libplist's, per iteration).
//
// This is also why the archive has its own binary property-list reader and writer: libplist's
// writer alone took longer than the save target on these records (its time grows faster than
// the number of objects), and its reader alone left less than half of the restore ratio for
// checking the file and building the values. "Plain:1" runs records of four entries only.
#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace {

constexpr int kHits = 2000;
constexpr std::size_t kBodySize = 400;

// Request records as the network manager keeps them: texts, numbers, booleans and a nested
// dictionary and array, each with its own URL and body. Plain records hold the four entries
// every hit has.
QVValue offlineHits(bool plain = false) {
  QVValue hits = QVValue::array();
  for (int i = 0; i < kHits; ++i) {
    std::string body = "s=412345&idclient=6F9619FF-8B86-D011-B42D-00C04FC964FF&hit=" + std::to_string(i) + "&p=";
    while (body.size() < kBodySize) body += "page::chapter" + std::to_string(body.size()) + "&";
    body.resize(kBodySize);
    if (plain) {
      hits.push_back({{"url", "https://logs1412.example.net/hit.xiti?s=412345&idclient=" + std::to_string(i)},
                      {"POSTData", body},
                      {"RequestType", "QVNotification: HTTP Response"},
                      {"ID", i}});
      continue;
    }
    hits.push_back({{"url", "https://logs1412.example.net/hit.xiti?s=412345&idclient=" + std::to_string(i)},
                    {"POSTData", body},
                    {"RequestType", "QVNotification: HTTP Response"},
                    {"ID", i},
                    {"HTTPMethod", "POST"},
                    {"retry", i % 3 == 0},
                    {"weight", 0.25 * i},
                    {"headers", {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Hit", std::to_string(i)}}},
                    {"tags", QVValue::array({"offline", i % 2 == 0 ? "even" : "odd"})}});
  }
  return hits;
}

// What the network manager does to save and restore its waiting hits.
std::string archiveOf(const QVValue& hits) {
  return QVKeyedArchiver::archivedDataWithArray_forKey(hits.get_ref<const QVValue::array_t&>(), "offlineHits")
      .data.value_or(std::string());
}

std::optional<QVValue> restore(const std::string& archive) {
  return QVKeyedUnarchiver::unarchivedArrayFromData_forKey(archive, "offlineHits").array;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(benchmark::State& state, double ours, double libplist) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ms"] = 1e3 * ours / n;
  state.counters["libplist_ms"] = 1e3 * libplist / n;
  state.counters["vs_libplist"] = ours / libplist;
}

void BM_SaveOfflineHits(benchmark::State& state) {
  const QVValue hits = offlineHits(state.range(0) == 1);
  // libplist writes the same archive, from its own tree of it.
  plist_t tree = nullptr;
  const std::string reference = archiveOf(hits);
  plist_from_bin(reference.data(), static_cast<std::uint32_t>(reference.size()), &tree);
  double ours = 0, libplist = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string archive = archiveOf(hits);
    auto t1 = Clock::now();
    if (archive.empty()) state.SkipWithError("the records were not archived");
    char* raw = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(tree, &raw, &length);
    auto t2 = Clock::now();
    plist_to_bin_free(raw);
    bytes = archive.size();
    ours += seconds(t1 - t0);
    libplist += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  plist_free(tree);
  report(state, ours, libplist);
  state.counters["archive_kB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_SaveOfflineHits)->ArgName("Plain")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RestoreOfflineHits(benchmark::State& state) {
  const std::string archive = archiveOf(offlineHits(state.range(0) == 1));
  double ours = 0, libplist = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::optional<QVValue> hits = restore(archive);
    auto t1 = Clock::now();
    plist_t tree = nullptr;
    plist_from_bin(archive.data(), static_cast<std::uint32_t>(archive.size()), &tree);
    auto t2 = Clock::now();
    plist_free(tree);
    if (!hits || hits->size() != kHits) state.SkipWithError("the records did not come back");
    ours += seconds(t1 - t0);
    libplist += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  report(state, ours, libplist);
}
BENCHMARK(BM_RestoreOfflineHits)->ArgName("Plain")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
