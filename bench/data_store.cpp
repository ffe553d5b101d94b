// Cost of the dynamic store's lock: reads and writes on a store of 50 variables, on one thread and
// on four at once, beside the same lookup in an unordered_map that takes no lock. The lock is
// acceptable when a single-threaded read costs no more than twice the unlocked lookup.
#include <qvcore/data/QVDynamicStore.h>

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kVariables = 50;

std::vector<std::optional<std::string>> variableNames() {
  std::vector<std::optional<std::string>> names;
  for (int i = 0; i < kVariables; ++i) names.emplace_back("#QV_VARIABLE_" + std::to_string(i) + "#");
  return names;
}

QVValue valueFor(int i) { return QVValue("value-" + std::to_string(i)); }

QVDynamicStore& sharedStore() {
  static QVDynamicStore* store = [] {
    auto* s = new QVDynamicStore;
    auto names = variableNames();
    for (int i = 0; i < kVariables; ++i) s->addData_withValue(names[i], valueFor(i));
    return s;
  }();
  return *store;
}

void BM_DynamicStore_getData(benchmark::State& state) {
  QVDynamicStore& store = sharedStore();
  const auto names = variableNames();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    std::optional<QVValue> value = store.getData(names[i++ % kVariables]);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DynamicStore_getData);
BENCHMARK(BM_DynamicStore_getData)->Threads(4)->UseRealTime();

void BM_DynamicStore_addData_withValue(benchmark::State& state) {
  QVDynamicStore& store = sharedStore();
  const auto names = variableNames();
  std::vector<std::optional<QVValue>> values;
  for (int i = 0; i < kVariables; ++i) values.emplace_back(valueFor(i));
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    std::size_t n = i++ % kVariables;
    store.addData_withValue(names[n], values[n]);
  }
}
BENCHMARK(BM_DynamicStore_addData_withValue);
BENCHMARK(BM_DynamicStore_addData_withValue)->Threads(4)->UseRealTime();

// The reference: the same lookup and the same copy of the value out, without a lock.
void BM_UnorderedMap_lookupWithoutLock(benchmark::State& state) {
  std::unordered_map<std::string, QVValue> map;
  const auto names = variableNames();
  for (int i = 0; i < kVariables; ++i) map.emplace(*names[i], valueFor(i));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::optional<std::string>& key = names[i++ % kVariables];
    std::optional<QVValue> value;
    if (auto it = map.find(*key); it != map.end()) value = it->second;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_UnorderedMap_lookupWithoutLock);

}  // namespace

BENCHMARK_MAIN();
