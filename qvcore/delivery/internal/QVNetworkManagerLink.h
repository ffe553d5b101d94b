#pragma once
// Internal: how an operation reaches the network manager that queued it. The manager owns one
// link and clears it when it is destroyed, so an operation still running on a worker after its
// manager went away posts nothing instead of calling a destroyed object. (The shared manager is
// never destroyed; only managers that tests make go away.) The link also counts the manager's
// exchanges, which its operations make on their workers.
#include <cstdint>
#include <mutex>

class QVNetworkManager;

namespace qv::detail {

struct ManagerLink {
  explicit ManagerLink(QVNetworkManager* owner) : manager(owner) {}

  std::mutex mutex;
  QVNetworkManager* manager;    // guarded by mutex; null once the manager is gone
  std::uint32_t exchanges = 0;  // guarded by mutex; the manager's totalRequestSent()
};

}  // namespace qv::detail
