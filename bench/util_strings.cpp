// Cost of the per-call work in the string helpers: percent-encoding a browser user agent, the
// two digests, a pattern compiled at every call, and a number formatter created at every call.
#include <qvcore/core/QVConstants.h>
#include <qvcore/util/QVUtils.h>
#include <qvcore/util/Quillmark.h>

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace {

// Times one string helper per benchmark function, each registered with Google Benchmark during
// static initialisation and run by the main at the end. Inputs are built outside the timed loops,
// so only the helper call and the disposal of its result are measured.
const std::optional<std::string> kUserAgent =
    std::string("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15");

void BM_URLEncodeUserAgent(benchmark::State& state) {
  // DoNotOptimize makes the result count as used, so the compiler cannot drop the call as dead
  // work.
  for (auto _ : state) benchmark::DoNotOptimize(Quillmark::QVURLEncodedString(kUserAgent));
}
BENCHMARK(BM_URLEncodeUserAgent);

void BM_MD5(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Quillmark::MD5String(kUserAgent));
}
BENCHMARK(BM_MD5);

void BM_SHA256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Quillmark::sha256Stirng(kUserAgent));
}
BENCHMARK(BM_SHA256);

void BM_MatchUUID(benchmark::State& state) {
  const std::optional<std::string> text = std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  for (auto _ : state) benchmark::DoNotOptimize(QVUtils::matchUUIDRegexp(text));
}
BENCHMARK(BM_MatchUUID);

void BM_NumberFromString(benchmark::State& state) {
  const std::optional<std::string> text = std::string("-1234.5");
  for (auto _ : state) benchmark::DoNotOptimize(QVUtils::nsNumberFromString(text));
}
BENCHMARK(BM_NumberFromString);

void BM_SetFloatFromString(benchmark::State& state) {
  const std::optional<std::string> text = std::string("12.50");
  // Shared by all passes: the key is the same each time, so the dictionary does not grow with the
  // iteration count.
  QVDictionary dict = QVDictionary::object();
  for (auto _ : state) QVUtils::setFloatFromString_forKey_onDict(text, "price", &dict);
  // The output lands in the dictionary, so that is what must count as used; once, after timing, is
  // enough.
  benchmark::DoNotOptimize(dict);
}
BENCHMARK(BM_SetFloatFromString);

}  // namespace

// Supplies main, which also reads flags such as --benchmark_filter=BM_MD5.
BENCHMARK_MAIN();
