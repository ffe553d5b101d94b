#pragma once
// How a queue's worker reports a failure it caught (an exception out of an operation's main()
// or out of a count observer). The queue lives below the platform layer, so it cannot reach the
// system log itself: the platform installs a reporter when the library loads. Until one is
// installed (or after nullptr is installed) the message goes to standard error.
#include <string_view>

namespace qv::detail {

using OperationQueueReporter = void (*)(std::string_view message) noexcept;

// Installs `reporter` for every queue; safe from any thread.
void setOperationQueueReporter(OperationQueueReporter reporter) noexcept;
// Hands `message` to the installed reporter. Never throws.
void reportOperationQueueFailure(std::string_view message) noexcept;

}  // namespace qv::detail
