/*
 * Turns raw rtnetlink bytes into two tables, links by interface index and default routes by next
 * hop, and derives the reachability status from them. A message is measured against its buffer,
 * sent to link or route handling by its type, and its attributes are walked under the same length
 * checks. Routes refer to links only by index, so either may arrive first; the two are joined when
 * the status is asked for. A full dump has to be fed between its begin and end calls, because the
 * end call drops every entry that was not reported in between.
 */
#include <qvcore/platform/linux/internal/QVNetlinkRouteTable.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::detail {

namespace {

// Headers are copied out of the buffer rather than cast, so an unaligned or truncated buffer is
// never read through a misaligned pointer.
template <typename T>
bool readStruct(const std::uint8_t* data, std::size_t length, T& out) {
  if (length < sizeof(T)) return false;
  std::memcpy(&out, data, sizeof(T));
  return true;
}

// Calls f(type, payload, payloadLength) for every well-formed attribute in [data, data+length);
// stops at the first attribute whose length does not fit.
template <typename F>
void forEachAttribute(const std::uint8_t* data, std::size_t length, F&& f) {
  while (length >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, data, sizeof attribute);
    // A length below the 4-byte header would make the payload length wrap around, and a length of
    // 0 would keep the walk on the same attribute forever.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length) return;
    const std::size_t header = RTA_LENGTH(0);
    // The mask takes off the nested and byte-order flag bits, which share the type field with the
    // attribute number.
    f(static_cast<unsigned>(attribute.rta_type & NLA_TYPE_MASK), data + header, attribute.rta_len - header);
    const std::size_t step = RTA_ALIGN(attribute.rta_len);
    // The last attribute may come without its padding: with 9 bytes left and rta_len 9 the step is
    // 12, and subtracting that would wrap the unsigned length.
    if (step >= length) return;
    data += step;
    length -= step;
  }
}

// Reads a number in host byte order. A payload that is too short leaves `out` untouched, and bytes
// past the fourth are ignored.
bool readU32(const std::uint8_t* payload, std::size_t length, std::uint32_t& out) {
  if (length < sizeof(std::uint32_t)) return false;
  std::memcpy(&out, payload, sizeof out);
  return true;
}

// The kernel's own rule for interface names (dev_valid_name).
bool validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0')
      return false;
  }
  return true;
}

constexpr unsigned kUsableFlags = IFF_UP | IFF_RUNNING;

}  // namespace

// A slot is the place a route takes whatever its next hops are, so all hops of one multipath route
// share it. Replacements and removals that name no hop work on whole slots.
bool NetlinkRouteTable::Route::sameSlot(const Route& other) const {
  return family == other.family && table == other.table && metric == other.metric && tos == other.tos;
}

// Two hops are the same only when interface and gateway agree too. The lengths are compared before
// the bytes, so a hop without a gateway equals only another without one, and unused bytes of the
// array never count.
bool NetlinkRouteTable::Route::sameKey(const Route& other) const {
  return sameSlot(other) && ifindex == other.ifindex && gatewayLength == other.gatewayLength &&
         std::memcmp(gateway.data(), other.gateway.data(), gatewayLength) == 0;
}

NetlinkRouteTable::NetlinkRouteTable(WwanProbe probe) : probe_(std::move(probe)) {}

NetlinkRouteTable::Effect NetlinkRouteTable::apply(const void* message, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(message);
  nlmsghdr header;
  if (!bytes || !readStruct(bytes, length, header)) return {};
  if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length) return {};
  // From here on the message's own length is the limit, not the buffer's, so attributes cannot run
  // into a message that follows in the same datagram.
  const std::uint8_t* payload = bytes + NLMSG_HDRLEN;
  const std::size_t payloadLength = header.nlmsg_len - NLMSG_HDRLEN;
  switch (header.nlmsg_type) {
    case RTM_NEWLINK: return applyLink(payload, payloadLength, false);
    case RTM_DELLINK: return applyLink(payload, payloadLength, true);
    case RTM_NEWROUTE: return applyRoute(payload, payloadLength, header.nlmsg_flags, false);
    case RTM_DELROUTE: return applyRoute(payload, payloadLength, header.nlmsg_flags, true);
    default: return {};
  }
}

NetlinkRouteTable::Effect NetlinkRouteTable::applyDatagram(const void* data, std::size_t length) {
  Effect merged;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (bytes && length >= NLMSG_HDRLEN) {
    nlmsghdr header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length) break;
    Effect effect = apply(bytes, header.nlmsg_len);
    // One message that reports vanished routes is enough for the whole datagram, and later
    // messages cannot clear it. A malformed header further on ends the loop but keeps what was
    // merged so far.
    merged.routesMayHaveVanished = merged.routesMayHaveVanished || effect.routesMayHaveVanished;
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    // Messages start on 4-byte boundaries: one of 45 bytes moves on by 48. When the padding of the
    // last one is not in the buffer, the step exceeds what is left and the loop has to end before
    // the subtraction.
    if (step >= length) break;
    bytes += step;
    length -= step;
  }
  return merged;
}

NetlinkRouteTable::Effect NetlinkRouteTable::applyLink(const std::uint8_t* payload, std::size_t length, bool removed) {
  ifinfomsg info;
  if (!readStruct(payload, length, info)) return {};
  // Bridge port messages (AF_BRIDGE) share the link group; their RTM_DELLINK means "left the
  // bridge", not "gone". Only the generic link messages describe the link itself.
  if (info.ifi_family != AF_UNSPEC || info.ifi_index <= 0) return {};
  const std::size_t attributesAt = NLMSG_ALIGN(sizeof(ifinfomsg));
  if (length < attributesAt) return {};

  Effect effect;
  if (removed) {
    // Only a link that was in the table raises the effect, but the routes through the index are
    // erased either way, since a route can be known before its link.
    if (links_.erase(info.ifi_index) > 0) effect.routesMayHaveVanished = true;
    const int index = info.ifi_index;
    routes_.erase(std::remove_if(routes_.begin(), routes_.end(), [index](const Route& r) { return r.ifindex == index; }),
                  routes_.end());
    return effect;
  }

  std::string name;
  bool hasName = false;
  forEachAttribute(payload + attributesAt, length - attributesAt,
                   [&](unsigned type, const std::uint8_t* value, std::size_t valueLength) {
                     if (type != IFLA_IFNAME) return;
                     const auto* text = reinterpret_cast<const char*>(value);
                     // The name is bounded by the attribute's length because its terminating NUL
                     // is not guaranteed.
                     std::string_view candidate(text, strnlen(text, valueLength));
                     if (validInterfaceName(candidate)) {
                       name.assign(candidate);
                       hasName = true;
                     }
                   });

  auto found = links_.find(info.ifi_index);
  if (found == links_.end()) {
    if (links_.size() >= kMaxLinks) return {};
    // A new link starts out marked as seen, so one first reported during a dump survives the
    // sweep. Without a valid name it is kept as not cellular, and a later message that brings the
    // name runs the probe.
    Link link;
    link.flags = info.ifi_flags;
    if (hasName) {
      link.name = name;
      link.wwan = probe_ ? probe_(name) : false;
    }
    links_.emplace(info.ifi_index, std::move(link));
    return {};
  }
  Link& link = found->second;
  // Only the change from up to down counts. Losing just IFF_RUNNING raises nothing, because
  // status() reads the stored flags afresh and skips the link while it lacks carrier.
  if ((link.flags & IFF_UP) && !(info.ifi_flags & IFF_UP)) effect.routesMayHaveVanished = true;
  link.flags = info.ifi_flags;
  link.seen = true;
  // The probe's answer is kept with the name, so the frequent messages that change only flags do
  // not run it again. A message without a valid name keeps both.
  if (hasName && name != link.name) {
    link.name = name;
    link.wwan = probe_ ? probe_(name) : false;
  }
  return effect;
}

// The gateway of a next hop: RTA_GATEWAY holds the address, RTA_VIA a struct rtvia (a family,
// then the address). Other attributes are not a gateway.
void NetlinkRouteTable::readGateway(Route& route, unsigned type, const std::uint8_t* value, std::size_t valueLength) {
  if (type == RTA_GATEWAY) {
    // The length is cut to the 16 bytes of the array, enough for an IPv6 address; an IPv4 gateway
    // gives 4.
    route.gatewayLength = static_cast<std::uint8_t>(std::min<std::size_t>(valueLength, route.gateway.size()));
    std::memcpy(route.gateway.data(), value, route.gatewayLength);
  } else if (type == RTA_VIA && valueLength > sizeof(std::uint16_t)) {
    // The two bytes skipped are the address family. A family other than the route's own still
    // shows in the length: an IPv4 route via an IPv6 gateway stores 16 bytes.
    const std::size_t addressLength = valueLength - sizeof(std::uint16_t);
    route.gatewayLength = static_cast<std::uint8_t>(std::min<std::size_t>(addressLength, route.gateway.size()));
    std::memcpy(route.gateway.data(), value + sizeof(std::uint16_t), route.gatewayLength);
  }
}

// The next hops of an RTA_MULTIPATH list, at most kMaxNexthopsPerRoute in all; dead ones only
// for a removal, since a route through them is gone anyway.
void NetlinkRouteTable::readMultipath(const std::uint8_t* value, std::size_t left, bool removed,
                                      std::vector<Route>& nexthops) {
  while (left >= sizeof(rtnexthop) && nexthops.size() < kMaxNexthopsPerRoute) {
    rtnexthop hop;
    std::memcpy(&hop, value, sizeof hop);
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) break;
    if (!(hop.rtnh_flags & RTNH_F_DEAD) || removed) {
      Route route;
      route.ifindex = hop.rtnh_ifindex;
      const std::size_t hopAttributes = RTNH_ALIGN(sizeof(rtnexthop));
      // A hop of 8 bytes is only its header and has no gateway. One of 16 bytes holds the header
      // and an 8-byte attribute, for instance an IPv4 gateway.
      if (hop.rtnh_len > hopAttributes)
        forEachAttribute(value + hopAttributes, hop.rtnh_len - hopAttributes,
                         [&](unsigned t, const std::uint8_t* v, std::size_t l) { readGateway(route, t, v, l); });
      nexthops.push_back(route);
    }
    const std::size_t step = RTNH_ALIGN(hop.rtnh_len);
    if (step >= left) break;
    value += step;
    left -= step;
  }
}

bool NetlinkRouteTable::readRoute(const std::uint8_t* payload, std::size_t length, bool removed, Route& slot,
                                  std::vector<Route>& nexthops) {
  rtmsg info;
  if (!readStruct(payload, length, info)) return false;
  if (info.rtm_family != AF_INET && info.rtm_family != AF_INET6) return false;
  // A destination length of 0 is what makes a route a default route. Cloned entries are copies
  // from the routing cache, not configured routes.
  if (info.rtm_dst_len != 0 || info.rtm_type != RTN_UNICAST || (info.rtm_flags & RTM_F_CLONED)) return false;
  const std::size_t attributesAt = NLMSG_ALIGN(sizeof(rtmsg));
  if (length < attributesAt) return false;

  slot.family = info.rtm_family;
  slot.tos = info.rtm_tos;
  // This header field has only 8 bits. A table number such as 1000 arrives in full in RTA_TABLE,
  // which overrides it below.
  slot.table = info.rtm_table;
  std::uint32_t oif = 0;
  bool hasOif = false;
  Route single;  // the gateway of a route with one next hop
  bool hasMultipath = false;
  forEachAttribute(payload + attributesAt, length - attributesAt,
                   [&](unsigned type, const std::uint8_t* value, std::size_t valueLength) {
                     std::uint32_t number = 0;
                     switch (type) {
                       case RTA_TABLE:
                         if (readU32(value, valueLength, number)) slot.table = number;
                         break;
                       case RTA_PRIORITY:
                         // Without this attribute the metric stays 0, the most preferred value in
                         // status().
                         if (readU32(value, valueLength, number)) slot.metric = number;
                         break;
                       case RTA_OIF:
                         if (readU32(value, valueLength, number)) {
                           oif = number;
                           hasOif = true;
                         }
                         break;
                       case RTA_GATEWAY:
                       case RTA_VIA:
                         readGateway(single, type, value, valueLength);
                         break;
                       case RTA_MULTIPATH:
                         hasMultipath = true;
                         readMultipath(value, valueLength, removed, nexthops);
                         break;
                       default:
                         break;
                     }
                   });

  // The single interface is used only when no multipath list was present. A list whose hops were
  // all skipped as dead therefore leaves `nexthops` empty, and applyRoute() adds nothing for it.
  if (!hasMultipath && hasOif) {
    single.ifindex = static_cast<int>(oif);
    nexthops.push_back(single);
  }
  // The hops are completed after the walk because the table and metric attributes may come after
  // the multipath list.
  for (Route& route : nexthops) {
    route.family = slot.family;
    route.tos = slot.tos;
    route.table = slot.table;
    route.metric = slot.metric;
  }
  return true;
}

NetlinkRouteTable::Effect NetlinkRouteTable::applyRoute(const std::uint8_t* payload, std::size_t length,
                                                        std::uint16_t flags, bool removed) {
  Route slot;
  std::vector<Route> nexthops;
  if (!readRoute(payload, length, removed, slot, nexthops)) return {};
  if (removed) {
    // A removal that names no interface empties the whole slot; one that names hops takes out just
    // those, so the other hops of a multipath route stay.
    if (nexthops.empty()) {
      std::erase_if(routes_, [&](const Route& r) { return r.sameSlot(slot); });
    } else {
      for (const Route& gone : nexthops) std::erase_if(routes_, [&](const Route& r) { return r.sameKey(gone); });
    }
    return {};
  }
  // A route without any interface (for instance one through a nexthop object without the
  // kernel's compatibility information) cannot be judged and is not kept.
  if (nexthops.empty()) return {};
  if (flags & NLM_F_REPLACE) std::erase_if(routes_, [&](const Route& r) { return r.sameSlot(slot); });
  for (const Route& route : nexthops) addRoute(route);
  return {};
}

// Adding a known hop only confirms it, so repeated dumps create no duplicates. The size limit is
// tested after the search, which lets a full table still confirm its entries and keep them through
// endRouteDump().
void NetlinkRouteTable::addRoute(const Route& route) {
  for (Route& existing : routes_) {
    if (existing.sameKey(route)) {
      existing.seen = true;
      return;
    }
  }
  if (routes_.size() >= kMaxDefaultRoutes) return;
  routes_.push_back(route);
  routes_.back().seen = true;
}

void NetlinkRouteTable::beginLinkDump() {
  for (auto& [index, link] : links_) link.seen = false;
}

void NetlinkRouteTable::endLinkDump() {
  for (auto it = links_.begin(); it != links_.end();) {
    if (!it->second.seen) {
      const int index = it->first;
      // Routes go with their link; if they stayed, a later link given the same index would make
      // them count again.
      routes_.erase(std::remove_if(routes_.begin(), routes_.end(), [index](const Route& r) { return r.ifindex == index; }),
                    routes_.end());
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
}

void NetlinkRouteTable::beginRouteDump() {
  for (Route& route : routes_) route.seen = false;
}

void NetlinkRouteTable::endRouteDump() {
  routes_.erase(std::remove_if(routes_.begin(), routes_.end(), [](const Route& r) { return !r.seen; }), routes_.end());
}

// Table and type of service play no part in the choice. A cellular route of metric 50 beats
// another of metric 100; at 100 each the cellular one loses, in whichever order they are stored.
QVNetworkStatus NetlinkRouteTable::status() const {
  const Route* best = nullptr;
  bool bestIsWwan = false;
  for (const Route& route : routes_) {
    auto found = links_.find(route.ifindex);
    // The route stays in the table and starts to count once its link is reported.
    if (found == links_.end()) continue;
    const Link& link = found->second;
    if ((link.flags & kUsableFlags) != kUsableFlags || (link.flags & IFF_LOOPBACK)) continue;
    // Lowest metric first; on a tie the route that is not cellular.
    if (!best || route.metric < best->metric || (route.metric == best->metric && bestIsWwan && !link.wwan)) {
      best = &route;
      bestIsWwan = link.wwan;
    }
  }
  if (!best) return QVNotReachable;
  return bestIsWwan ? QVReachableViaWWAN : QVReachableViaWiFi;
}

bool isWwanInterface(const std::string& sysfsRoot, const std::string& interfaceName) {
  // The name becomes part of a path, where a '/' or ".." would lead to a different file.
  if (!validInterfaceName(interfaceName)) return false;
  const std::string path = sysfsRoot + "/class/net/" + interfaceName + "/uevent";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // A uevent file holds a few short lines; anything past this is not looked at.
  char buffer[4096];
  std::size_t used = 0;
  while (used < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, and the bytes read until then are still
    // searched.
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string_view text(buffer, used);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // When no newline is left, `end` is npos and the line is the whole rest, so a last line
    // without a newline is compared too. The match is exact: "DEVTYPE=wwan0" does not count.
    std::string_view line = text.substr(0, end);
    if (line == "DEVTYPE=wwan") return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace qv::detail
