// The netlink monitor's table of links and default routes, fed hand-built messages: which
// routes count, the preference between routes, the bounds, and hostile input.
#include <qvcore/platform/linux/internal/QVNetlinkRouteTable.h>

#include <gtest/gtest.h>

#include <cstring>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using qv::detail::NetlinkRouteTable;

constexpr unsigned kUp = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

// Builds one netlink message: header, fixed part, attributes.
class Message {
 public:
  // The length field stays zero here, because it is known only once the attributes are in. bytes()
  // fills it.
  Message(std::uint16_t type, std::uint16_t flags = 0) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    append(&header, sizeof header);
  }
  template <typename T>
  Message& body(const T& fixed) {
    append(&fixed, sizeof fixed);
    return *this;
  }
  Message& attribute(std::uint16_t type, const void* data, std::size_t length) {
    rtattr a{};
    a.rta_type = type;
    // rta_len counts the 4-byte header and the payload but not the padding. The name eth0 is 5
    // bytes with its terminator, so rta_len is 9 while the attribute takes up 12 bytes.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    append(&a, sizeof a);
    append(data, length);
    return *this;
  }
  Message& u32(std::uint16_t type, std::uint32_t value) { return attribute(type, &value, sizeof value); }
  Message& text(std::uint16_t type, const std::string& value) { return attribute(type, value.c_str(), value.size() + 1); }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out = bytes_;
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    // nlmsg_len is the first field of nlmsghdr, hence the write to the start. It goes into a copy,
    // so the builder itself keeps a zero length and can still be extended.
    std::memcpy(out.data(), &length, sizeof length);
    return out;
  }

 private:
  void append(const void* data, std::size_t length) {
    auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + length);
    // Zero padding after each piece puts the next one on a 4-byte boundary, where netlink parsers
    // look for it.
    bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
  }
  std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> link(std::uint16_t type, int index, unsigned flags, const std::string& name = "",
                               std::uint8_t family = AF_UNSPEC) {
  ifinfomsg info{};
  info.ifi_family = family;
  info.ifi_index = index;
  info.ifi_flags = flags;
  Message m(type);
  m.body(info);
  // Left out for an empty name, as in a message that reports only new flags for a link the table
  // already knows.
  if (!name.empty()) m.text(IFLA_IFNAME, name);
  return m.bytes();
}

// The defaults describe an IPv4 unicast route to a /0 destination with no interface. Added like
// that it does not count; sent as a deletion it clears a whole slot.
struct RouteSpec {
  std::uint8_t family = AF_INET;
  std::uint8_t dstLen = 0;
  std::uint8_t type = RTN_UNICAST;
  std::uint32_t flags = 0;
  int oif = 0;  // 0: none
  std::uint32_t metric = 0;
  bool hasMetric = false;
  std::uint32_t gateway = 0;
  std::vector<int> nexthops;  // RTA_MULTIPATH when not empty
  std::vector<std::uint8_t> nexthopFlags;
};

std::vector<std::uint8_t> route(std::uint16_t type, const RouteSpec& s, std::uint16_t messageFlags = 0) {
  rtmsg info{};
  info.rtm_family = s.family;
  info.rtm_dst_len = s.dstLen;
  info.rtm_table = RT_TABLE_MAIN;
  info.rtm_type = s.type;
  info.rtm_flags = s.flags;
  Message m(type, messageFlags);
  m.body(info);
  m.u32(RTA_TABLE, RT_TABLE_MAIN);
  if (s.hasMetric) m.u32(RTA_PRIORITY, s.metric);
  if (s.oif) m.u32(RTA_OIF, static_cast<std::uint32_t>(s.oif));
  if (s.gateway) m.u32(RTA_GATEWAY, s.gateway);
  if (!s.nexthops.empty()) {
    std::vector<std::uint8_t> hops;
    for (std::size_t i = 0; i < s.nexthops.size(); ++i) {
      rtnexthop hop{};
      // The length covers just the 8-byte structure, since these hops carry no attributes of their
      // own. They follow one another without padding, so two hops make a payload of 16 bytes.
      hop.rtnh_len = sizeof hop;
      hop.rtnh_ifindex = s.nexthops[i];
      // Flags are matched to hops by position, and hops past the end of nexthopFlags get 0.
      hop.rtnh_flags = i < s.nexthopFlags.size() ? s.nexthopFlags[i] : 0;
      auto* p = reinterpret_cast<const std::uint8_t*>(&hop);
      hops.insert(hops.end(), p, p + sizeof hop);
    }
    m.attribute(RTA_MULTIPATH, hops.data(), hops.size());
  }
  return m.bytes();
}

RouteSpec defaultVia(int oif, std::uint32_t metric = 0) {
  RouteSpec s;
  s.oif = oif;
  s.metric = metric;
  // Metric 0 leaves RTA_PRIORITY out of the message altogether instead of sending a zero.
  s.hasMetric = metric != 0;
  return s;
}

class ReachabilityRouteTableTest : public ::testing::Test {
 protected:
  // Records each name asked about and calls it cellular if it is in wwan_. Both members are
  // declared after table_, so the probe must not be called while table_ is being constructed.
  NetlinkRouteTable table_{[this](const std::string& name) {
    probed_.push_back(name);
    return wwan_.count(name) > 0;
  }};
  std::set<std::string> wwan_{"wwan0"};
  std::vector<std::string> probed_;

  // Drops the result of apply(). Tests that check routesMayHaveVanished call apply() directly.
  void feed(const std::vector<std::uint8_t>& message) { table_.apply(message.data(), message.size()); }
};

TEST_F(ReachabilityRouteTableTest, WhichDefaultRoutesCount) {
  struct Case {
    const char* what;
    unsigned linkFlags;
    RouteSpec route;
    QVNetworkStatus expected;
  };
  RouteSpec v6 = defaultVia(2, 1024);
  v6.family = AF_INET6;
  RouteSpec unreachable = defaultVia(2);
  unreachable.type = RTN_UNREACHABLE;
  RouteSpec blackhole = defaultVia(2);
  blackhole.type = RTN_BLACKHOLE;
  RouteSpec notDefault = defaultVia(2);
  notDefault.dstLen = 24;
  RouteSpec cloned = defaultVia(2);
  cloned.flags = RTM_F_CLONED;
  RouteSpec otherFamily = defaultVia(2);
  otherFamily.family = AF_MPLS;
  RouteSpec noInterface;
  const std::vector<Case> cases = {
      {"IPv4 default via an up and running link", kUp, defaultVia(2), QVReachableViaWiFi},
      {"IPv6 default", kUp, v6, QVReachableViaWiFi},
      {"link up without carrier", IFF_UP, defaultVia(2), QVNotReachable},
      {"link running but down", IFF_RUNNING, defaultVia(2), QVNotReachable},
      {"loopback", kUp | IFF_LOOPBACK, defaultVia(2), QVNotReachable},
      {"unreachable default", kUp, unreachable, QVNotReachable},
      {"blackhole default", kUp, blackhole, QVNotReachable},
      {"not a default route", kUp, notDefault, QVNotReachable},
      {"cloned (cache) entry", kUp, cloned, QVNotReachable},
      {"another family", kUp, otherFamily, QVNotReachable},
      {"no interface", kUp, noInterface, QVNotReachable},
      {"through a link never seen", kUp, defaultVia(9), QVNotReachable},
  };
  for (const auto& c : cases) {
    // A new table for each row keeps earlier routes out of the answer. The probe says no to every
    // name, so a route that counts reads as Wi-Fi.
    NetlinkRouteTable table{[](const std::string&) { return false; }};
    auto l = link(RTM_NEWLINK, 2, c.linkFlags, "eth0");
    auto r = route(RTM_NEWROUTE, c.route);
    table.apply(l.data(), l.size());
    table.apply(r.data(), r.size());
    EXPECT_EQ(table.status(), c.expected) << c.what;
  }
}

TEST_F(ReachabilityRouteTableTest, LowestMetricWinsAndOnATieTheRouteThatIsNotCellular) {
  feed(link(RTM_NEWLINK, 2, kUp, "eth0"));
  feed(link(RTM_NEWLINK, 3, kUp, "wwan0"));
  EXPECT_EQ(probed_, (std::vector<std::string>{"eth0", "wwan0"}));
  feed(route(RTM_NEWROUTE, defaultVia(3, 700)));
  EXPECT_EQ(table_.status(), QVReachableViaWWAN);
  feed(route(RTM_NEWROUTE, defaultVia(2, 700)));
  EXPECT_EQ(table_.status(), QVReachableViaWiFi) << "tie";
  feed(route(RTM_DELROUTE, defaultVia(2, 700)));
  feed(route(RTM_NEWROUTE, defaultVia(2, 701)));
  // 700 beats 701: the preference for the route that is not cellular decides ties only.
  EXPECT_EQ(table_.status(), QVReachableViaWWAN);
  // The cellular link loses its carrier: the other route takes over.
  feed(link(RTM_NEWLINK, 3, IFF_UP));
  // The last message for link 3 lacks IFF_RUNNING, so its route at 700 no longer counts and the
  // one at 701 through eth0 is left.
  EXPECT_EQ(table_.status(), QVReachableViaWiFi);
}

TEST_F(ReachabilityRouteTableTest, MultipathReplaceAndDeleteWithoutInterface) {
  feed(link(RTM_NEWLINK, 2, kUp, "eth0"));
  feed(link(RTM_NEWLINK, 3, kUp, "wwan0"));
  RouteSpec multipath;
  multipath.nexthops = {3, 2};
  // Link 3 gets flags 0 and link 2 gets RTNH_F_DEAD, so only the path through wwan0 remains.
  multipath.nexthopFlags = {0, RTNH_F_DEAD};
  feed(route(RTM_NEWROUTE, multipath));
  EXPECT_EQ(table_.defaultRouteCount(), 1u) << "a dead next hop is not kept";
  EXPECT_EQ(table_.status(), QVReachableViaWWAN);
  // NLM_F_REPLACE: the route in that slot now goes through eth0 only.
  feed(route(RTM_NEWROUTE, defaultVia(2), NLM_F_REPLACE));
  // Family, destination and the missing metric are the same, so both routes share a slot. Treated
  // as a plain addition, the eth0 route would have made the count 2.
  EXPECT_EQ(table_.defaultRouteCount(), 1u);
  EXPECT_EQ(table_.status(), QVReachableViaWiFi);
  // A deletion that names no interface removes the whole slot.
  feed(route(RTM_DELROUTE, RouteSpec{}));
  EXPECT_EQ(table_.defaultRouteCount(), 0u);
  EXPECT_EQ(table_.status(), QVNotReachable);
}

TEST_F(ReachabilityRouteTableTest, LinkChangesRenameDownAndRemoval) {
  feed(link(RTM_NEWLINK, 2, kUp, "eth0"));
  feed(route(RTM_NEWROUTE, defaultVia(2)));
  EXPECT_EQ(table_.status(), QVReachableViaWiFi);
  // Renamed to a WWAN name: probed again.
  feed(link(RTM_NEWLINK, 2, kUp, "wwan0"));
  // No route message came in between, so the status has to follow the link's new name alone.
  EXPECT_EQ(table_.status(), QVReachableViaWWAN);
  // A bridge-port message does not remove the link.
  feed(link(RTM_DELLINK, 2, 0, "wwan0", AF_BRIDGE));
  EXPECT_EQ(table_.linkCount(), 1u);
  // Going down asks for the routes to be dumped again.
  auto down = link(RTM_NEWLINK, 2, 0);
  // The kernel can drop IPv4 routes of a downed link without announcing it, so the result has to
  // tell the caller that the table may be out of date.
  EXPECT_TRUE(table_.apply(down.data(), down.size()).routesMayHaveVanished);
  auto del = link(RTM_DELLINK, 2, 0);
  EXPECT_TRUE(table_.apply(del.data(), del.size()).routesMayHaveVanished);
  EXPECT_EQ(table_.linkCount(), 0u);
  EXPECT_EQ(table_.defaultRouteCount(), 0u) << "routes through a removed link go with it";
}

TEST_F(ReachabilityRouteTableTest, ADumpSweepsWhatItDidNotConfirm) {
  feed(link(RTM_NEWLINK, 2, kUp, "eth0"));
  feed(link(RTM_NEWLINK, 3, kUp, "eth1"));
  feed(route(RTM_NEWROUTE, defaultVia(2)));
  feed(route(RTM_NEWROUTE, defaultVia(3, 10)));
  table_.beginRouteDump();
  // Of the two routes only the one through link 3 is repeated inside the dump, so endRouteDump()
  // removes the one through link 2.
  feed(route(RTM_NEWROUTE, defaultVia(3, 10)));
  table_.endRouteDump();
  EXPECT_EQ(table_.defaultRouteCount(), 1u);
  table_.beginLinkDump();
  feed(link(RTM_NEWLINK, 2, kUp, "eth0"));
  // Link 3 was not repeated, so it goes and takes the last route with it, although no route dump
  // ran.
  table_.endLinkDump();
  EXPECT_EQ(table_.linkCount(), 1u);
  EXPECT_EQ(table_.defaultRouteCount(), 0u) << "its link was not confirmed";
}

TEST_F(ReachabilityRouteTableTest, WhatIsKeptIsBounded) {
  for (int i = 1; i <= 5000; ++i) feed(link(RTM_NEWLINK, i, kUp, "x" + std::to_string(i)));
  EXPECT_EQ(table_.linkCount(), NetlinkRouteTable::kMaxLinks);
  // Different metrics make different routes, so these messages fill the table instead of updating
  // one entry.
  for (std::uint32_t metric = 0; metric < 1000; ++metric) feed(route(RTM_NEWROUTE, defaultVia(1, metric)));
  EXPECT_EQ(table_.defaultRouteCount(), NetlinkRouteTable::kMaxDefaultRoutes);
  RouteSpec wide;
  // A single message with 100 next hops: the limit has to hold for the hops within a message, not
  // just from one message to the next.
  for (int i = 0; i < 100; ++i) wide.nexthops.push_back(i + 1);
  feed(route(RTM_NEWROUTE, wide));
  EXPECT_LE(table_.defaultRouteCount(), NetlinkRouteTable::kMaxDefaultRoutes);
  EXPECT_EQ(table_.status(), QVReachableViaWiFi);
}

TEST_F(ReachabilityRouteTableTest, InterfaceNamesThatAreNotValidAreNeverProbed) {
  // A name becomes part of a sysfs path, so one that could lead elsewhere must be refused before
  // the probe. The last is 16 characters long, one more than IFNAMSIZ leaves beside the
  // terminator.
  for (std::string name : {"../../etc", "a/b", ".", "..", "with space", "sixteen-chars-xx"})
    feed(link(RTM_NEWLINK, 5, kUp, name));
  EXPECT_TRUE(probed_.empty());
  EXPECT_FALSE(qv::detail::isWwanInterface("/", "../etc/passwd"));
  EXPECT_FALSE(qv::detail::isWwanInterface("/nonexistent", "eth0"));
}

TEST_F(ReachabilityRouteTableTest, HostileInputNeverCrashesNorGrowsTheTable) {
  // The fixed seed repeats the same rounds on each run, so a failure can be reproduced.
  std::mt19937 random(20260101);
  std::vector<std::vector<std::uint8_t>> valid = {
      link(RTM_NEWLINK, 2, kUp, "eth0"), link(RTM_DELLINK, 2, 0), route(RTM_NEWROUTE, defaultVia(2, 5)),
      route(RTM_DELROUTE, defaultVia(2, 5)), route(RTM_NEWROUTE, [] {
        RouteSpec s;
        s.nexthops = {2, 3, 4};
        return s;
      }())};
  std::vector<std::uint8_t> buffer(2048 + 1);
  for (int round = 0; round < 20000; ++round) {
    std::size_t length;
    if (round % 2 == 0) {
      // Random bytes, with a plausible header now and then.
      length = random() % 600;
      for (std::size_t i = 0; i < length; ++i) buffer[i + 1] = static_cast<std::uint8_t>(random());
      if (length >= sizeof(nlmsghdr) && random() % 2) {
        // The claimed length runs from 0 to length + 63, so it can be smaller than a header or
        // reach past the bytes given.
        std::uint32_t claimed = static_cast<std::uint32_t>(random() % (length + 64));
        // RTM_NEWLINK is 16, so the types run from 16 to 43 and take in the route messages at 24
        // and 25.
        std::uint16_t type = static_cast<std::uint16_t>(RTM_NEWLINK + random() % 28);
        std::memcpy(&buffer[1], &claimed, sizeof claimed);
        std::memcpy(&buffer[1 + 4], &type, sizeof type);
      }
    } else {
      // A valid message, truncated and with a few bytes flipped.
      const auto& source = valid[random() % valid.size()];
      length = random() % (source.size() + 1);
      std::memcpy(&buffer[1], source.data(), length);
      // Flips up to three single bits. The test of length keeps the modulo from dividing by zero
      // when the message was cut to nothing.
      for (int flips = random() % 4; flips > 0 && length > 0; --flips) buffer[1 + random() % length] ^= 1u << (random() % 8);
    }
    // Odd offset: the table must not depend on the buffer's alignment.
    table_.applyDatagram(buffer.data() + 1, length);
    table_.apply(buffer.data() + 1, length);
    // The table is not reset between rounds, so the limits are checked against everything fed so
    // far.
    ASSERT_LE(table_.linkCount(), NetlinkRouteTable::kMaxLinks);
    ASSERT_LE(table_.defaultRouteCount(), NetlinkRouteTable::kMaxDefaultRoutes);
  }
  (void)table_.status();
  // A null pointer with a length of 100 must be turned away before a byte is read.
  table_.apply(nullptr, 100);
  table_.applyDatagram(nullptr, 100);
}

}  // namespace
