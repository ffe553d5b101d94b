// Cost of a save and a read on the SQLite settings store, beside the same calls on the in-memory
// store and the cost of one atomic whole-file write. A save is durable when it returns, so it
// pays for an fsync of the write-ahead log; what the store adds around that (locks, the checks
// that its file is still the one at the path) should stay small beside the fsync. A read pays
// for no fsync and shows the store's own overhead directly.
//
// The files live in a fresh directory under /tmp (or $TMPDIR) that is removed afterwards.
#include <qvcore/platform/linux/QVLinuxFileSystem.h>
#include <qvcore/platform/linux/QVSQLiteSettingsStore.h>
#include <qvcore/testing/QVMemorySettingsStore.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

class TempDirectory {
 public:
  TempDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvcore-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const QVValue kIdentifier("0B6F4DFC-2A0B-4F3E-9A5D-5C0E7C1B2A3D");

QVValue configurationText() {
  QVValue configuration = QVValue::object();
  for (int i = 0; i < 60; ++i) configuration["vendor" + std::to_string(i)] = {{"id", i}, {"purposes", {1, 2, 3}}};
  return QVValue(configuration.dump());
}

void BM_SQLiteSettings_save(benchmark::State& state) {
  TempDirectory directory;
  QVSQLiteSettingsStore store(QVSQLiteSettingsStore::pathInLibrary(directory.path()));
  // Two values in turn: a save of the value already stored writes no page and syncs nothing.
  const QVValue base = state.range(0) == 0 ? kIdentifier : configurationText();
  const QVValue values[2] = {base, QVValue(base.get<std::string>() + " ")};
  store.setValue("warm up", base);
  std::size_t i = 0;
  for (auto _ : state) {
    if (!store.setValue("#QV_SDK_ID#", values[i++ & 1])) state.SkipWithError("save failed");
  }
  state.SetLabel(state.range(0) == 0 ? "36-byte text" : "4 KB configuration");
}
BENCHMARK(BM_SQLiteSettings_save)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SQLiteSettings_read(benchmark::State& state) {
  TempDirectory directory;
  QVSQLiteSettingsStore store(QVSQLiteSettingsStore::pathInLibrary(directory.path()));
  const QVValue value = state.range(0) == 0 ? kIdentifier : configurationText();
  for (int i = 0; i < 100; ++i) store.setValue("key" + std::to_string(i), value);
  int i = 0;
  for (auto _ : state) {
    auto read = store.value("key" + std::to_string(i++ % 100));
    benchmark::DoNotOptimize(read);
  }
  state.SetLabel(state.range(0) == 0 ? "36-byte text" : "4 KB configuration");
}
BENCHMARK(BM_SQLiteSettings_read)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteSettings_read)->Arg(0)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SQLiteSettings_readMissing(benchmark::State& state) {
  TempDirectory directory;
  QVSQLiteSettingsStore store(QVSQLiteSettingsStore::pathInLibrary(directory.path()));
  store.setValue("present", kIdentifier);
  for (auto _ : state) {
    auto read = store.value("absent");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_SQLiteSettings_readMissing)->Unit(benchmark::kMicrosecond);

// Opening a store object on a file that is already open in this process.
void BM_SQLiteSettings_secondStoreFirstRead(benchmark::State& state) {
  TempDirectory directory;
  std::string path = QVSQLiteSettingsStore::pathInLibrary(directory.path());
  QVSQLiteSettingsStore first(path);
  first.setValue("present", kIdentifier);
  for (auto _ : state) {
    QVSQLiteSettingsStore second(path);
    auto read = second.value("present");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_SQLiteSettings_secondStoreFirstRead)->Unit(benchmark::kMicrosecond);

void BM_MemorySettings_save(benchmark::State& state) {
  QVMemorySettingsStore store;
  for (auto _ : state) store.setValue("#QV_SDK_ID#", kIdentifier);
}
BENCHMARK(BM_MemorySettings_save);

void BM_MemorySettings_read(benchmark::State& state) {
  QVMemorySettingsStore store;
  store.setValue("#QV_SDK_ID#", kIdentifier);
  for (auto _ : state) {
    auto read = store.value("#QV_SDK_ID#");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_MemorySettings_read);

// One atomic whole-file write of 4 KB (temporary file, fsync, rename, fsync of the folder), in a
// folder that holds a few other files as the private storage directory does.
void BM_AtomicFileWrite(benchmark::State& state) {
  TempDirectory directory;
  QVLinuxFileSystem files;
  for (int i = 0; i < 8; ++i) files.writeFileAtomically(directory.path() + "/other" + std::to_string(i), "x");
  const std::string content(4096, 'h');
  for (auto _ : state) {
    if (!files.writeFileAtomically(directory.path() + "/offlineHits", content)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_AtomicFileWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
