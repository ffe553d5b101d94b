#include <qvcore/core/internal/QVFailureReport.h>

#include <atomic>
#include <cstdio>

namespace qv::detail {

namespace {

// Constant-initialised, so a report made by any static initialiser or destructor finds it.
constinit std::atomic<FailureReporter> gReporter{nullptr};

void toStandardError(std::string_view line) noexcept {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

FailureReporter setFailureReporter(FailureReporter reporter) noexcept {
  return gReporter.exchange(reporter, std::memory_order_acq_rel);
}

void reportFailure(std::string_view line) noexcept {
  FailureReporter reporter = gReporter.load(std::memory_order_acquire);
  (reporter ? reporter : &toStandardError)(line);
}

}  // namespace qv::detail
