#pragma once
// File permissions do not hold for root, and CI runs the suites as root. These helpers run one
// piece of a test in a child process as an ordinary user: as root the child gives up root for
// the unprivileged user 65534 ("nobody") first; as any other user it runs as that user.
#include <functional>
#include <string>

namespace qvtest {

// Runs `body` in a child process as described above; true when `body` ran there and returned
// true. The child's gtest expectations do not reach the parent: `body` reports through its
// result (and what it writes to standard error).
bool runUnprivileged(const std::function<bool()>& body);

// Prepares `path` under the temporary tree `root` for runUnprivileged: as root, `path` becomes
// the unprivileged user's own and `root` can be traversed by it; otherwise nothing changes.
void giveToUnprivilegedUser(const std::string& root, const std::string& path);

}  // namespace qvtest
