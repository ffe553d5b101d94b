// Requests per second of a QVCurlHTTPClient session beside a plain libcurl loop on one reused
// handle (the limit of a serial synchronous sender), same requests (POST, 400-byte body), same
// collector, same run. The summary after the table gives the session's overhead per request:
// 1/rate(session) - 1/rate(plain loop).
//
// The collector is the tests' embedded one (cpp-httplib with TCP_NODELAY and unlimited
// keep-alive) unless QV_BENCH_COLLECTOR_URL names another, for example the nginx that
// scripts/bench-collector.sh starts:
//   scripts/bench-collector.sh start   # prints the URL
//   QV_BENCH_COLLECTOR_URL=http://127.0.0.1:8089/hit build/default/bench/qvcore_bench_http_client
#include <qvcore/platform/QVCurlHTTPClient.h>
#include <qvcore/platform/QVPlatform.h>

#include "support/TestHTTPServer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kBody = [] {
  std::string body = "ID=1&site=123456&page=home&";
  while (body.size() < 400) body += "x";
  return body;
}();

const std::string& collectorURL() {
  static const std::string url = [] {
    if (const char* external = std::getenv("QV_BENCH_COLLECTOR_URL"); external && *external) return std::string(external);
    qvtest::TestHTTPServer::Options options;
    options.record = false;
    options.keepAliveTimeoutSeconds = 30;
    // Never destroyed: the benchmark ends with connections still open.
    auto* server = new qvtest::TestHTTPServer(options);
    server->onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
    return server->url("/hit");
  }();
  return url;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_PlainCurlLoop(benchmark::State& state) {
  const std::string& url = collectorURL();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* handle = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBody.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, kBody.data());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 5000L);
  long failures = 0;
  for (auto _ : state) {
    if (curl_easy_perform(handle) != CURLE_OK) ++failures;
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
}
BENCHMARK(BM_PlainCurlLoop)->UseRealTime()->MinTime(0.5);

// Sends the benchmark's POST once per iteration through `send`, counting what did not come back
// as a 200.
template <typename Send>
void postEachIteration(benchmark::State& state, Send send) {
  QVHTTPRequest request;
  request.url = collectorURL();
  request.method = "POST";
  request.body = kBody;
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
BENCHMARK(BM_QVCurlSession)->UseRealTime()->MinTime(0.5);

// The same through the calling thread's session of the platform's client, as a queue worker
// sends: adds the platform lookup and the client check per request.
void BM_SendOnCurrentThread(benchmark::State& state) {
  postEachIteration(state, [](const QVHTTPRequest& request) { return QVHTTPClient::sendOnCurrentThread(request); });
}
BENCHMARK(BM_SendOnCurrentThread)->UseRealTime()->MinTime(0.5);

// Keeps every repetition's rate of each benchmark, for the summary (medians).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name].push_back(it->second);
      // The sending thread's own CPU time per request: steadier than rates on a busy machine.
      if (run.iterations > 0)
        cpu_[run.run_name.function_name].push_back(run.cpu_accumulated_time / static_cast<double>(run.iterations) * 1e6);
    }
  }
  void summary() const {
    const double loop = median("BM_PlainCurlLoop");
    const double session = median("BM_QVCurlSession");
    if (loop <= 0 || session <= 0) return;
    std::printf("\ncollector: %s\n", collectorURL().c_str());
    std::printf("plain libcurl loop: %.0f requests/s (median of %zu)\n", loop, rates_.at("BM_PlainCurlLoop").size());
    std::printf("QVCurlHTTPClient session: %.0f requests/s (median of %zu), %.3f of the loop\n", session,
                rates_.at("BM_QVCurlSession").size(), session / loop);
    std::printf("overhead per request: %.2f us\n", (1.0 / session - 1.0 / loop) * 1e6);
    std::printf("sending thread's CPU per request: loop %.2f us, session %.2f us (+%.2f us)\n",
                median(cpu_, "BM_PlainCurlLoop"), median(cpu_, "BM_QVCurlSession"),
                median(cpu_, "BM_QVCurlSession") - median(cpu_, "BM_PlainCurlLoop"));
    if (const double current = median("BM_SendOnCurrentThread"); current > 0)
      std::printf("sendOnCurrentThread: %.0f requests/s, %.3f of the loop, overhead %.2f us\n", current,
                  current / loop, (1.0 / current - 1.0 / loop) * 1e6);
  }

 private:
  double median(const std::string& name) const { return median(rates_, name); }
  static double median(const std::map<std::string, std::vector<double>>& table, const std::string& name) {
    auto it = table.find(name);
    if (it == table.end() || it->second.empty()) return 0;
    std::vector<double> values = it->second;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> rates_;
  std::map<std::string, std::vector<double>> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise: several short runs of each, interleaved at random, so that a slow
  // moment of a shared machine does not fall on one side only.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=8";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (argc == 1) {
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
