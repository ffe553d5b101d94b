#pragma once
// The Linux reachability monitor, over rtnetlink.
//
// Reachable: a unicast default route (IPv4 or IPv6, any routing table) through an interface
// that is up and running (IFF_UP and IFF_RUNNING: a link without carrier does not count; the
// loopback never does). Cellular: that interface is a WWAN device, recognised by DEVTYPE=wwan
// in <sysfsRoot>/class/net/<name>/uevent (tun devices of VPNs and PPP links are not cellular).
// When several default routes are usable, the one with the lowest metric decides, whatever its
// family; on equal metrics a route that is not cellular wins (so with NetworkManager's default
// metrics Ethernet and Wi-Fi win over a modem).
//
// The monitor watches the network namespace of the thread that creates it. The first answer is
// computed at creation, from a dump of the links and routes (bounded: a kernel that does not
// answer within about two seconds leaves the monitor not reachable). startNotifier() joins the
// link and route groups, then dumps again, so that no change between creation and start is
// missed; from then on the kernel's messages are read on the main queue (QVMainQueue::watch),
// the state is recomputed, and kQVReachabilityChangedNotification is posted on the default
// center, from the main queue, with the monitor as object and no user info, each time the
// computed status changes (never for a change of routes or links that leaves it as it was).
// When the kernel drops messages (ENOBUFS) the monitor dumps everything again; while a dump is
// under way, nothing is posted. Without startNotifier() the answer stays the one computed at
// creation.
//
// Threads and lifetime: currentReachabilityStatus() is atomic and safe from any thread;
// startNotifier() and stopNotifier() are safe from any thread; after stopNotifier() returns (or
// the monitor is destroyed, from any thread) no further event is posted. The main queue's
// callback holds the monitor while it runs, so an event's object is alive for the whole post.
// Create monitors with create(): they must be owned by a std::shared_ptr.
//
// Bounds: messages are read into a 64 KiB buffer (a truncated message makes the monitor dump
// again), at most 64 datagrams per main-queue callback, and the table keeps at most 4096
// links and 256 default-route entries. The library itself reads no environment variables.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVReachability.h>

#include <memory>
#include <string>

class QV_EXPORT QVNetlinkReachability : public QVReachability,
                                        public std::enable_shared_from_this<QVNetlinkReachability> {
  struct Key {};

 public:
  struct Options {
    // Where sysfs is mounted; tests point it at a tree of their own.
    std::string sysfsRoot = "/sys";
    // SO_RCVBUF of the netlink socket (the kernel caps it at net.core.rmem_max and doubles it).
    int receiveBufferBytes = 1 << 20;
  };

  static std::shared_ptr<QVNetlinkReachability> create(std::string sysfsRoot = "/sys");
  static std::shared_ptr<QVNetlinkReachability> create(const Options& options);

  QVNetlinkReachability(Key, const Options& options);
  ~QVNetlinkReachability() override;
  QVNetlinkReachability(const QVNetlinkReachability&) = delete;
  QVNetlinkReachability& operator=(const QVNetlinkReachability&) = delete;

  // False when the netlink socket could not be opened or the groups joined.
  bool startNotifier() override;
  void stopNotifier() override;
  QVNetworkStatus currentReachabilityStatus() const override;
  std::string description() const override;

 private:
  struct QV_NO_EXPORT Impl;
  std::unique_ptr<Impl> impl_;
  void onReadable();
};

// The default factory: a netlink monitor for each call.
class QV_EXPORT QVNetlinkReachabilityFactory : public QVReachabilityFactory {
 public:
  explicit QVNetlinkReachabilityFactory(std::string sysfsRoot = "/sys");
  std::shared_ptr<QVReachability> reachabilityForInternetConnection() override;

 private:
  std::string sysfsRoot_;
};
