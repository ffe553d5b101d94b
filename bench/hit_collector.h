#pragma once
// What the HTTP benchmarks share: the hit they send, the collector that answers it, the plain
// libcurl sender they are compared with, and their interleaved repetitions with medians.
#include "support/TestHTTPServer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace qvbench {

// A POST body of `bytes` bytes of form data (at least its 27-byte head).
inline std::string hitBody(std::size_t bytes) {
  std::string text = "ID=1&site=123456&page=home&";
  if (text.size() < bytes) text.append(bytes - text.size(), 'x');
  return text;
}

// The POST body of a typical benchmark hit: 400 bytes of form data.
inline const std::string& hitBody() {
  static const std::string body = hitBody(400);
  return body;
}

// QV_BENCH_COLLECTOR_URL when set (for example the nginx of scripts/bench-collector.sh), else the
// tests' embedded server (cpp-httplib, TCP_NODELAY, unlimited keep-alive) answering "ok".
inline const std::string& collectorURL() {
  static const std::string url = [] {
    if (const char* external = std::getenv("QV_BENCH_COLLECTOR_URL"); external && *external) return std::string(external);
    qvtest::TestHTTPServer::Options options;
    options.record = false;
    options.keepAliveTimeoutSeconds = 30;
    auto* server = new qvtest::TestHTTPServer(options);  // never destroyed: connections stay open at exit
    server->onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
    return server->url("/hit");
  }();
  return url;
}

// The limit of a serial synchronous sender: the same POST again and again on one reused handle,
// with what a hit sender needs and nothing else (no proxy, no "Expect", a 5 s time-out).
class PlainCurlPoster {
 public:
  PlainCurlPoster(const std::string& url, const std::string& body) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 5000L);
  }
  ~PlainCurlPoster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(handle_);
  }
  PlainCurlPoster(const PlainCurlPoster&) = delete;
  PlainCurlPoster& operator=(const PlainCurlPoster&) = delete;

  bool post() { return curl_easy_perform(handle_) == CURLE_OK; }

 private:
  static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// The median of the values kept under `name`, 0 when there are none.
inline double median(const std::map<std::string, std::vector<double>>& table, const std::string& name) {
  auto it = table.find(name);
  if (it == table.end() || it->second.empty()) return 0;
  std::vector<double> values = it->second;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs the registered benchmarks through `reporter`, then prints its summary(). Without
// arguments, `repetitions` runs of each, interleaved at random, so that a slow moment of a shared
// machine does not fall on one side of a comparison only. Returns the program's exit status.
template <typename SummaryReporter>
int runInterleaved(int argc, char** argv, int repetitions, SummaryReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  std::string repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (argc == 1) {
    args.push_back(repeat.data());
    args.push_back(interleave.data());
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qvbench
