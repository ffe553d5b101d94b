#pragma once
// Where the core reports a failure that no caller can be told of, such as an exception thrown by
// an observer: one line for the administrator. The core sits below the platform layer and cannot
// write to the system log itself, so the platform layer installs a reporter that does when the
// library is loaded. Without one (a static build that leaves the platform layer out, or after
// setFailureReporter(nullptr)), lines go to standard error.

#include <string_view>

namespace qv::detail {

using FailureReporter = void (*)(std::string_view line) noexcept;

// Installs `reporter` (nullptr: standard error) and returns the one it replaces. Safe from any
// thread; a report under way may still reach the previous reporter.
FailureReporter setFailureReporter(FailureReporter reporter) noexcept;

// Hands `line` (without a newline) to the current reporter. Never throws; safe from any thread
// and at any point of the process's life, static destructors included.
void reportFailure(std::string_view line) noexcept;

}  // namespace qv::detail
