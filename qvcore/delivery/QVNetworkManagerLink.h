#pragma once
// Internal: how an operation reaches the network manager that queued it. The manager owns one
// link and clears it when it is destroyed, so an operation still running on a worker after its
// manager went away posts nothing instead of calling a destroyed object. (The shared manager is
// never destroyed; only managers that tests make go away.)
#include <qvcore/core/QVEventSender.h>

#include <memory>
#include <mutex>

class QVNetworkManager;

namespace qv::detail {

struct ManagerLink {
  explicit ManagerLink(QVNetworkManager* owner) : manager(owner) {}

  std::mutex mutex;
  QVNetworkManager* manager;  // guarded by mutex; null once the manager is gone
};

}  // namespace qv::detail
