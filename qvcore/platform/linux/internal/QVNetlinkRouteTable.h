#pragma once
// The part of the netlink reachability monitor that knows nothing of sockets: a table of the
// links and of the unicast default routes that rtnetlink has reported, and the reachability
// status that follows from them. Kept apart so that it can be fed hostile or truncated
// messages in tests.
//
// What it keeps is bounded: at most kMaxLinks links and kMaxDefaultRoutes default-route
// entries (one per next hop); anything beyond is ignored, and a route through a link that is
// not kept does not count as usable. Only routes with an empty destination, of type unicast,
// in IPv4 or IPv6, are kept (an IPv6 "unreachable default" route, which shows "dev lo", is not).
//
// Status: a default route is usable when its link is up and running (IFF_UP and IFF_RUNNING,
// so a link without carrier does not count) and is not the loopback. Among usable routes the
// one with the lowest metric wins, whatever its family; on a tie a route that is not cellular
// wins. The winner's link decides: cellular when it is a WWAN device, otherwise Wi-Fi (any
// route that is not cellular). No usable route: not reachable.
//
// Not thread-safe: the monitor uses it under its own lock.
#include <qvcore/platform/QVReachability.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::detail {

class NetlinkRouteTable {
 public:
  static constexpr std::size_t kMaxLinks = 4096;
  static constexpr std::size_t kMaxDefaultRoutes = 256;
  static constexpr std::size_t kMaxNexthopsPerRoute = 32;

  // Tells whether the link of that name is a cellular (WWAN) device. Called when a link is
  // first seen and when it is renamed; the name is a valid interface name.
  using WwanProbe = std::function<bool(const std::string& interfaceName)>;

  explicit NetlinkRouteTable(WwanProbe probe);

  // What applying a message found out beyond the table itself.
  struct Effect {
    // A link went down or away: the kernel drops (IPv4) routes through it without telling, so
    // the caller should dump the routes again.
    bool routesMayHaveVanished = false;
  };

  // Applies one RTM_NEWLINK / RTM_DELLINK / RTM_NEWROUTE / RTM_DELROUTE message (header
  // included). `length` is the number of bytes available at `message`, which need not be
  // aligned; the message's own length is checked against it, and every attribute against the
  // message. Other types and malformed messages are ignored.
  Effect apply(const void* message, std::size_t length);

  // Applies every message of a datagram (a buffer as one recvmsg() returns it). Stops at the
  // first malformed header. Returns the effects merged.
  Effect applyDatagram(const void* data, std::size_t length);

  // Mark and sweep for dumps: begin*Dump() forgets which entries were seen; entries added or
  // confirmed afterwards are marked; end*Dump() drops the rest.
  void beginLinkDump();
  void endLinkDump();
  void beginRouteDump();
  void endRouteDump();

  QVNetworkStatus status() const;

  std::size_t linkCount() const { return links_.size(); }
  std::size_t defaultRouteCount() const { return routes_.size(); }

 private:
  struct Link {
    std::string name;
    unsigned flags = 0;
    bool wwan = false;
    bool seen = true;
  };
  struct Route {
    std::uint8_t family = 0;
    std::uint8_t tos = 0;
    std::uint32_t table = 0;
    std::uint32_t metric = 0;
    int ifindex = 0;
    std::uint8_t gatewayLength = 0;
    std::array<std::uint8_t, 16> gateway{};
    bool seen = true;
    bool sameKey(const Route& other) const;
    bool sameSlot(const Route& other) const;  // family, table, metric and tos
  };

  Effect applyLink(const std::uint8_t* payload, std::size_t length, bool removed);
  Effect applyRoute(const std::uint8_t* payload, std::size_t length, std::uint16_t flags, bool removed);
  // Reads a route message into its slot (family, table, metric, type of service) and its next
  // hops; false when it is no unicast default route of IPv4 or IPv6.
  static bool readRoute(const std::uint8_t* payload, std::size_t length, bool removed, Route& slot,
                        std::vector<Route>& nexthops);
  static void readMultipath(const std::uint8_t* value, std::size_t length, bool removed, std::vector<Route>& nexthops);
  static void readGateway(Route& route, unsigned type, const std::uint8_t* value, std::size_t valueLength);
  void addRoute(const Route& route);

  WwanProbe probe_;
  std::unordered_map<int, Link> links_;
  std::vector<Route> routes_;
};

// Reads <sysfsRoot>/class/net/<name>/uevent (at most a few KiB) and tells whether it declares
// DEVTYPE=wwan. A name that is not a valid interface name, or a file that cannot be read, is
// not WWAN.
bool isWwanInterface(const std::string& sysfsRoot, const std::string& interfaceName);

}  // namespace qv::detail
