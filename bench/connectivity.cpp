// Costs of the connectivity services: the netlink monitor's first answer (taken on the host
// thread inside the network manager's init), the route table's handling of one kernel message,
// a scripted change from set to delivery, and the Bluetooth authorization when there is no
// system bus.
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/linux/QVBlueZBluetooth.h>
#include <qvcore/platform/linux/QVNetlinkReachability.h>
#include <qvcore/platform/linux/internal/QVNetlinkRouteTable.h>
#include <qvcore/testing/QVScriptedReachability.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Creation, the first status query and the release of the handle at the end of the loop body all
// fall inside the timed region, since each pass makes its own monitor.
void BM_NetlinkFirstAnswer(benchmark::State& state) {
  for (auto _ : state) {
    auto monitor = QVNetlinkReachability::create();
    benchmark::DoNotOptimize(monitor->currentReachabilityStatus());
  }
}
BENCHMARK(BM_NetlinkFirstAnswer)->Unit(benchmark::kMicrosecond);

// Builds one RTM_NEWROUTE message by hand: header, rtmsg, then two 4-byte attributes. The vector
// starts zeroed, so rtm_dst_len stays 0, which is what makes this IPv4 route a default route.
std::vector<std::uint8_t> defaultRouteMessage(std::uint32_t metric) {
  // 28 bytes for the header and rtmsg plus 2 * 8 for the attributes gives 44, the value that
  // nlmsg_len must also carry.
  std::vector<std::uint8_t> bytes(NLMSG_SPACE(sizeof(rtmsg)) + 2 * RTA_SPACE(sizeof(std::uint32_t)));
  auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
  header->nlmsg_len = static_cast<std::uint32_t>(bytes.size());
  header->nlmsg_type = RTM_NEWROUTE;
  auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
  route->rtm_family = AF_INET;
  route->rtm_type = RTN_UNICAST;
  route->rtm_table = RT_TABLE_MAIN;
  auto* attribute = reinterpret_cast<rtattr*>(bytes.data() + NLMSG_SPACE(sizeof(rtmsg)));
  attribute->rta_type = RTA_OIF;
  // rta_len counts the attribute's own 4-byte header as well as the value: 4 + 4 = 8.
  attribute->rta_len = RTA_LENGTH(sizeof(std::uint32_t));
  std::uint32_t oif = 2;
  std::memcpy(RTA_DATA(attribute), &oif, sizeof oif);
  // Steps from offset 28 to 36; RTA_SPACE includes the alignment padding that the next attribute's
  // start depends on.
  attribute = reinterpret_cast<rtattr*>(reinterpret_cast<std::uint8_t*>(attribute) + RTA_SPACE(sizeof(std::uint32_t)));
  attribute->rta_type = RTA_PRIORITY;
  attribute->rta_len = RTA_LENGTH(sizeof(std::uint32_t));
  std::memcpy(RTA_DATA(attribute), &metric, sizeof metric);
  return bytes;
}

void BM_RouteTableMessageAndStatus(benchmark::State& state) {
  qv::detail::NetlinkRouteTable table([](const std::string&) { return false; });
  auto message = defaultRouteMessage(100);
  for (auto _ : state) {
    // The same bytes are applied on every pass, so after the first one the timing is that of a
    // repeated message.
    table.apply(message.data(), message.size());
    benchmark::DoNotOptimize(table.status());
  }
}
BENCHMARK(BM_RouteTableMessageAndStatus);

void BM_ScriptedChangeDelivered(benchmark::State& state) {
  auto monitor = QVScriptedReachability::create();
  monitor->startNotifier();
  int seen = 0;
  // Declared after seen and so destroyed before it, which keeps the captured reference valid for
  // the handler's lifetime.
  QVObservation observation([&](const QVNotification&) { ++seen; });
  QVNotificationCenter::defaultCenter()->addObserver(observation, std::string(kQVReachabilityChangedNotification));
  bool online = false;
  for (auto _ : state) {
    // Flipping first means pass one sets WiFi, pass two not reachable, and no two consecutive
    // passes set the same status.
    online = !online;
    monitor->setStatus(online ? QVReachableViaWiFi : QVNotReachable);
    // Draining the main queue here keeps the delivery of queued work inside the pass that caused
    // it.
    QVMainQueue::main().dispatchPending();
  }
  // Averaged over iterations: 1 means one notification per change.
  state.counters["events"] = benchmark::Counter(seen, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ScriptedChangeDelivered);

void BM_BluetoothAuthorizationWithoutBus(benchmark::State& state) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qvcore-bench-bus", 1);
  // Constructed after the variable is set, so the bus address already names a socket that does not
  // exist.
  QVBlueZBluetoothService service;
  for (auto _ : state) benchmark::DoNotOptimize(service.authorization());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
BENCHMARK(BM_BluetoothAuthorizationWithoutBus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
