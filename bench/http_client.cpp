// Requests per second of a QVCurlHTTPClient session beside a plain libcurl loop on one reused
// handle (the limit of a serial synchronous sender), same requests (POST, bodies of 400 bytes and
// of 64 KB: "body:400", "body:65536"), same collector, same run. The summary after the table gives the session's overhead per request:
// 1/rate(session) - 1/rate(plain loop).
//
// The collector is the tests' embedded one (cpp-httplib with TCP_NODELAY and unlimited
// keep-alive) unless QV_BENCH_COLLECTOR_URL names another, for example the nginx that
// scripts/bench-collector.sh starts:
//   scripts/bench-collector.sh start   # prints the URL
//   QV_BENCH_COLLECTOR_URL=http://127.0.0.1:8089/hit build/default/bench/qvcore_bench_http_client
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVCurlHTTPClient.h>

#include "hit_collector.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvbench::collectorURL;

constexpr long kSmallBody = 400;
constexpr long kLargeBody = 64 * 1024;

// The body of the case `state` (its argument: the body's size in bytes).
const std::string& bodyOf(const benchmark::State& state) {
  static const std::string small = qvbench::hitBody(kSmallBody);
  static const std::string large = qvbench::hitBody(kLargeBody);
  return state.range(0) > 4096 ? large : small;
}

void bodySizes(benchmark::internal::Benchmark* b) { b->ArgName("body")->Arg(kSmallBody)->Arg(kLargeBody); }

void BM_PlainCurlLoop(benchmark::State& state) {
  const std::string& url = collectorURL();
  qvbench::PlainCurlPoster poster(url, bodyOf(state));
  long failures = 0;
  for (auto _ : state) {
    if (!poster.post()) ++failures;
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainCurlLoop)->Apply(bodySizes)->UseRealTime()->MinTime(0.5);

// Sends the benchmark's POST once per iteration through `send`, counting what did not come back
// as a 200.
template <typename Send>
void postEachIteration(benchmark::State& state, Send send) {
  QVHTTPRequest request;
  request.url = collectorURL();
  request.method = "POST";
  request.body = bodyOf(state);
  long failures = 0;
  for (auto _ : state) {
    QVHTTPExchange exchange = send(request);
    if (exchange.error || !exchange.response || exchange.response->statusCode != 200) ++failures;
    benchmark::DoNotOptimize(exchange);
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
}

void BM_QVCurlSession(benchmark::State& state) {
  QVCurlHTTPClient client;
  auto session = client.makeSession();
  postEachIteration(state, [&](const QVHTTPRequest& request) { return session->send(request); });
}
BENCHMARK(BM_QVCurlSession)->Apply(bodySizes)->UseRealTime()->MinTime(0.5);

// The same through the calling thread's session of the platform's client, as a queue worker
// sends: adds the platform lookup and the client check per request.
void BM_SendOnCurrentThread(benchmark::State& state) {
  postEachIteration(state, [](const QVHTTPRequest& request) { return QVHTTPClient::sendOnCurrentThread(request); });
}
BENCHMARK(BM_SendOnCurrentThread)->Apply(bodySizes)->UseRealTime()->MinTime(0.5);

// Keeps every repetition's rate of each benchmark, for the summary (medians).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // "BM_QVCurlSession/body:400": one series per body size.
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[name].push_back(it->second);
      // The sending thread's own CPU time per request: steadier than rates on a busy machine.
      if (run.iterations > 0) cpu_[name].push_back(run.cpu_accumulated_time / static_cast<double>(run.iterations) * 1e6);
    }
  }
  void summary() const {
    std::printf("\ncollector: %s\n", collectorURL().c_str());
    for (long bytes : {kSmallBody, kLargeBody}) summary(bytes);
  }

 private:
  void summary(long bytes) const {
    const std::string args = "/body:" + std::to_string(bytes);
    const double loop = median("BM_PlainCurlLoop" + args);
    const double session = median("BM_QVCurlSession" + args);
    if (loop <= 0 || session <= 0) return;
    std::printf("\nbodies of %ld bytes:\n", bytes);
    std::printf("plain libcurl loop: %.0f requests/s (median of %zu)\n", loop,
                rates_.at("BM_PlainCurlLoop" + args).size());
    std::printf("QVCurlHTTPClient session: %.0f requests/s (median of %zu), %.3f of the loop\n", session,
                rates_.at("BM_QVCurlSession" + args).size(), session / loop);
    std::printf("overhead per request: %.2f us\n", (1.0 / session - 1.0 / loop) * 1e6);
    const double loopCpu = qvbench::median(cpu_, "BM_PlainCurlLoop" + args);
    const double sessionCpu = qvbench::median(cpu_, "BM_QVCurlSession" + args);
    std::printf("sending thread's CPU per request: loop %.2f us, session %.2f us (+%.2f us)\n", loopCpu, sessionCpu,
                sessionCpu - loopCpu);
    if (const double current = median("BM_SendOnCurrentThread" + args); current > 0)
      std::printf("sendOnCurrentThread: %.0f requests/s, %.3f of the loop, overhead %.2f us\n", current,
                  current / loop, (1.0 / current - 1.0 / loop) * 1e6);
  }

  double median(const std::string& name) const { return qvbench::median(rates_, name); }
  std::map<std::string, std::vector<double>> rates_;
  std::map<std::string, std::vector<double>> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  SummaryReporter reporter;
  return qvbench::runInterleaved(argc, argv, 8, reporter);
}
