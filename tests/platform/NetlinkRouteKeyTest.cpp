// Which default-route entries the route table keeps apart and which a message adds, confirms,
// replaces or removes: the slot (family, table, metric, type of service) and the next hop
// (interface and gateway, given directly, through RTA_VIA or inside a multipath list).
#include <qvcore/platform/linux/internal/QVNetlinkRouteTable.h>

#include <gtest/gtest.h>

#include <cstring>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using qv::detail::NetlinkRouteTable;

// Netlink messages, attribute by attribute, aligned as the kernel aligns them.
class Bytes {
 public:
  // Pads the whole buffer, not just the new piece, with zeros up to the next multiple of
  // alignedTo. With 16 bytes present, a 5-byte piece gives 21, and (21 + 3) / 4 * 4 = 24.
  void append(const void* data, std::size_t length, std::size_t alignedTo) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + length);
    bytes_.resize((bytes_.size() + alignedTo - 1) / alignedTo * alignedTo, 0);
  }
  // rta_len counts the header and the payload but not the padding. A 6-byte payload gets the
  // length 4 + 6 = 10, while the buffer grows by 12.
  void attribute(std::uint16_t type, const void* data, std::size_t length) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    append(&a, sizeof a, RTA_ALIGNTO);
    append(data, length, RTA_ALIGNTO);
  }
  void u32(std::uint16_t type, std::uint32_t value) { attribute(type, &value, sizeof value); }
  std::vector<std::uint8_t>& data() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The cases fill this by position, so the order of the fields matters: {2, 0x0100000A} is
// interface 2 with a gateway.
struct Hop {
  int ifindex = 0;
  std::uint32_t gateway = 0;  // 0: none
  bool via = false;           // the gateway as RTA_VIA (struct rtvia) instead of RTA_GATEWAY
  bool dead = false;
};

void gatewayOf(Bytes& out, const Hop& hop) {
  if (!hop.gateway) return;
  if (!hop.via) return out.u32(RTA_GATEWAY, hop.gateway);
  // struct rtvia is a two-byte address family followed directly by the address, so 6 bytes for
  // IPv4. Copying with memcpy avoids the flexible array member at its end.
  std::uint8_t via[2 + 4];
  const std::uint16_t family = AF_INET;
  std::memcpy(via, &family, 2);
  std::memcpy(via + 2, &hop.gateway, 4);
  out.attribute(RTA_VIA, via, sizeof via);
}

// Also filled by position: metric, table, family, hops, multipath. With no hops and multipath
// false, the message names no next hop at all, which is how a case asks for a whole slot to be
// deleted.
struct Route {
  std::uint32_t metric = 0;
  std::uint32_t table = RT_TABLE_MAIN;
  std::uint8_t family = AF_INET;
  std::vector<Hop> hops;  // one: RTA_OIF (and a gateway); more: RTA_MULTIPATH
  bool multipath = false;
};

// Builds one complete rtnetlink message: netlink header, rtmsg, then the attributes. The length in
// the header is filled in last, when the size is known.
std::vector<std::uint8_t> message(std::uint16_t type, const Route& r, std::uint16_t flags = 0) {
  Bytes m;
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  m.append(&header, sizeof header, NLMSG_ALIGNTO);
  // rtm_dst_len stays 0 from the value initialisation and no RTA_DST follows, which makes this a
  // default route.
  rtmsg info{};
  info.rtm_family = r.family;
  // The field in rtmsg has only 8 bits, so the table travels in RTA_TABLE. Leaving this one
  // unspecified means that the parser has to read the attribute.
  info.rtm_table = RT_TABLE_UNSPEC;
  info.rtm_type = RTN_UNICAST;
  m.append(&info, sizeof info, NLMSG_ALIGNTO);
  m.u32(RTA_TABLE, r.table);
  m.u32(RTA_PRIORITY, r.metric);
  if (!r.multipath && !r.hops.empty()) {
    m.u32(RTA_OIF, static_cast<std::uint32_t>(r.hops.front().ifindex));
    gatewayOf(m, r.hops.front());
  } else if (r.multipath) {
    Bytes hops;
    for (const Hop& hop : r.hops) {
      Bytes attributes;
      gatewayOf(attributes, hop);
      rtnexthop nh{};
      // The length covers the hop header and its own attributes, and a parser steps by it to the
      // next hop. With RTA_GATEWAY that is 8 + 8 = 16; with RTA_VIA, whose 10 bytes are padded to
      // 12, it is 8 + 12 = 20.
      nh.rtnh_len = static_cast<unsigned short>(RTNH_ALIGN(sizeof nh) + attributes.data().size());
      nh.rtnh_ifindex = hop.ifindex;
      nh.rtnh_flags = hop.dead ? RTNH_F_DEAD : 0;
      hops.append(&nh, sizeof nh, RTNH_ALIGNTO);
      hops.append(attributes.data().data(), attributes.data().size(), RTNH_ALIGNTO);
    }
    m.attribute(RTA_MULTIPATH, hops.data().data(), hops.data().size());
  }
  std::vector<std::uint8_t> bytes = m.data();
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // nlmsg_len is the first field of nlmsghdr, so the total goes over the first four bytes of the
  // buffer.
  std::memcpy(bytes.data(), &length, sizeof length);
  return bytes;
}

// An RTM_NEWLINK message for an interface that is both up and running, built the same way as
// message does it.
std::vector<std::uint8_t> upLink(int index) {
  Bytes m;
  nlmsghdr header{};
  header.nlmsg_type = RTM_NEWLINK;
  m.append(&header, sizeof header, NLMSG_ALIGNTO);
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  info.ifi_flags = IFF_UP | IFF_RUNNING;
  m.append(&info, sizeof info, NLMSG_ALIGNTO);
  const std::string name = "eth" + std::to_string(index);
  // The terminating NUL is part of the attribute: "eth2" takes 5 bytes of payload.
  m.attribute(IFLA_IFNAME, name.c_str(), name.size() + 1);
  std::vector<std::uint8_t> bytes = m.data();
  const auto length = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(bytes.data(), &length, sizeof length);
  return bytes;
}

// One message to apply; a case is a sequence of these, fed to the table in order.
struct Step {
  std::uint16_t type;
  Route route;
  std::uint16_t flags = 0;
};

TEST(NetlinkRouteKey, EntriesAreKeptApartBySlotAndNextHop) {
  // a and b share the interface and differ in the gateway, while a and c share the gateway and
  // differ in the interface. A key built from only one of the two would merge a pair.
  const Hop a{2, 0x0100000A}, b{2, 0x0200000A}, c{3, 0x0100000A};
  Hop aVia = a, bVia = b;
  // These copies differ only in how the gateway is encoded, so they must match the entries made
  // from a and b.
  aVia.via = bVia.via = true;
  Hop deadB = b;
  deadB.dead = true;
  const Route multi{0, RT_TABLE_MAIN, AF_INET, {a, b, c}, true};
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // How many entries the table holds after the last step, counted over all slots.
    std::size_t kept;
    QVNetworkStatus status;
  };
  // For the dead hop, the first message adds a alone, the second adds b, and the deletion removes
  // b although the hop is flagged dead, leaving 1. For the replacement, multi fills metric 0 with
  // three entries and metric 7 gets one; replacing metric 0 with c leaves 1 + 1 = 2.
  const std::vector<Case> cases = {
      {"the same route twice is one entry", {{RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {a}}}, {RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {a}}}}, 1,
       QVReachableViaWiFi},
      {"gateways tell next hops apart", {{RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {a}}}, {RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {b}}}}, 2,
       QVReachableViaWiFi},
      {"a gateway through RTA_VIA is the same key", {{RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {a}}}, {RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {aVia}}}}, 1,
       QVReachableViaWiFi},
      {"deleting one gateway keeps the other",
       {{RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {a}}}, {RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {b}}}, {RTM_DELROUTE, {0, RT_TABLE_MAIN, AF_INET, {bVia}}}}, 1,
       QVReachableViaWiFi},
      {"metric, table and family make slots",
       {{RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {a}}}, {RTM_NEWROUTE, {5, RT_TABLE_MAIN, AF_INET, {a}}}, {RTM_NEWROUTE, {0, 100, AF_INET, {a}}},
        {RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET6, {a}}}},
       4, QVReachableViaWiFi},
      {"a multipath route is one entry per next hop", {{RTM_NEWROUTE, multi}}, 3, QVReachableViaWiFi},
      {"deleting hops of a multipath route removes those alone",
       {{RTM_NEWROUTE, multi}, {RTM_DELROUTE, {0, RT_TABLE_MAIN, AF_INET, {a, c}, true}}}, 1, QVReachableViaWiFi},
      {"a dead hop is not added but is removed",
       {{RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {a, deadB}, true}}, {RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {b}}},
        {RTM_DELROUTE, {0, RT_TABLE_MAIN, AF_INET, {deadB}, true}}},
       1, QVReachableViaWiFi},
      {"replace empties its own slot only",
       {{RTM_NEWROUTE, multi}, {RTM_NEWROUTE, {7, RT_TABLE_MAIN, AF_INET, {b}}}, {RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {c}}, NLM_F_REPLACE}}, 2,
       QVReachableViaWiFi},
      {"a deletion without a next hop empties the slot",
       {{RTM_NEWROUTE, multi}, {RTM_NEWROUTE, {7, RT_TABLE_MAIN, AF_INET, {b}}}, {RTM_DELROUTE, {0, RT_TABLE_MAIN, AF_INET, {}}}}, 1,
       QVReachableViaWiFi},
      {"a deletion in another slot removes nothing", {{RTM_NEWROUTE, {0, RT_TABLE_MAIN, AF_INET, {a}}}, {RTM_DELROUTE, {1, RT_TABLE_MAIN, AF_INET, {a}}}}, 1,
       QVReachableViaWiFi},
      {"everything deleted", {{RTM_NEWROUTE, multi}, {RTM_DELROUTE, multi}}, 0, QVNotReachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh table for each case, so no entry carries over. The predicate answers false to each
    // string it is given, and with that answer a remaining route counts as QVReachableViaWiFi.
    NetlinkRouteTable table{[](const std::string&) { return false; }};
    // Both interfaces that the hops use are brought up before any route arrives. The links stay up
    // throughout, so QVNotReachable in the last case comes from the missing routes alone.
    for (int index : {2, 3}) {
      const auto link = upLink(index);
      table.apply(link.data(), link.size());
    }
    for (const Step& step : c.steps) {
      const auto bytes = message(step.type, step.route, step.flags);
      table.apply(bytes.data(), bytes.size());
    }
    EXPECT_EQ(table.defaultRouteCount(), c.kept);
    EXPECT_EQ(table.status(), c.status);
  }
}

}  // namespace
