#include <qvcore/platform/linux/QVNetlinkReachability.h>

#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/internal/QVReachabilityNotifier.h>
#include <qvcore/platform/linux/internal/QVNetlinkRouteTable.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kReceiveBufferBytes = 64 * 1024;
constexpr int kMaxDatagramsPerCallback = 64;
// Datagrams read, at most, to empty the socket before a dump is requested.
constexpr int kMaxDrainDatagrams = 1024;
// Dumps started, at most, in one go (an interrupted or refused dump is asked again).
constexpr int kMaxDumpStarts = 3;
constexpr auto kFirstAnswerTimeout = std::chrono::seconds(2);
constexpr unsigned kGroups[] = {RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE};

void report(const std::string& line) {
  try {
    if (auto log = QVPlatform::systemLog()) log->write(line);
  } catch (...) {
  }
}

}  // namespace

struct QVNetlinkReachability::Impl {
  explicit Impl(const Options& o)
      : options(o), table([root = o.sysfsRoot](const std::string& name) { return qv::detail::isWwanInterface(root, name); }) {}

  enum class Phase { Idle, Links, Routes };
  enum class Read { Data, WouldBlock, Overrun, Failed };

  const Options options;
  int fd = -1;
  std::atomic<QVNetworkStatus> status{QVNotReachable};
  qv::detail::ReachabilityNotifier notifier;

  // Everything below is guarded by `mutex` (the main queue's callback, start and stop may run
  // on different threads).
  std::mutex mutex;
  qv::detail::NetlinkRouteTable table;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReceiveBufferBytes);
  QVMainQueue::WatchId watchId = 0;
  bool subscribed = false;
  Phase phase = Phase::Idle;
  std::uint32_t lastSeq = 0;
  std::uint32_t dumpSeq = 0;
  bool dumpInterrupted = false;
  int interruptedDumps = 0;
  bool fullResyncWanted = false;
  bool routeResyncWanted = false;
  bool readFailureReported = false;

  bool open();
  bool sendDump(std::uint16_t type);
  Read readOne(std::size_t& length);
  void handleDatagram(std::size_t length);
  void finishPhase();
  void startDump(bool full);
  void startWantedDumps();
  // Reads and applies up to `maxDatagrams` datagrams, then starts the dumps that are wanted.
  // False when the socket failed for good.
  bool pump(int maxDatagrams);
  bool idle() const { return phase == Phase::Idle && !fullResyncWanted && !routeResyncWanted; }
  bool setMembership(bool join);
};

bool QVNetlinkReachability::Impl::open() {
  fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    report(std::string("QVCore reachability: cannot open a netlink socket: ") + std::strerror(errno));
    return false;
  }
  int size = options.receiveBufferBytes;
  if (size > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    report(std::string("QVCore reachability: cannot bind the netlink socket: ") + std::strerror(errno));
    ::close(fd);
    fd = -1;
    return false;
  }
  return true;
}

bool QVNetlinkReachability::Impl::setMembership(bool join) {
  bool ok = true;
  for (unsigned group : kGroups) {
    if (::setsockopt(fd, SOL_NETLINK, join ? NETLINK_ADD_MEMBERSHIP : NETLINK_DROP_MEMBERSHIP, &group, sizeof group) != 0)
      ok = false;
  }
  return ok;
}

bool QVNetlinkReachability::Impl::sendDump(std::uint16_t type) {
  struct {
    nlmsghdr header;
    union {
      ifinfomsg link;
      rtmsg route;
    } body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(rtmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  if (++lastSeq == 0) lastSeq = 1;  // 0 is what notifications carry
  request.header.nlmsg_seq = lastSeq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t sent = ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (sent >= 0) break;
    if (errno == EINTR) continue;
    report(std::string("QVCore reachability: cannot ask the kernel for its tables: ") + std::strerror(errno));
    return false;
  }
  dumpSeq = lastSeq;
  dumpInterrupted = false;
  return true;
}

QVNetlinkReachability::Impl::Read QVNetlinkReachability::Impl::readOne(std::size_t& length) {
  for (;;) {
    sockaddr_nl from{};
    iovec vector{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::WouldBlock;
      if (errno == ENOBUFS) return Read::Overrun;
      if (!readFailureReported) {
        readFailureReported = true;
        report(std::string("QVCore reachability: cannot read from the netlink socket: ") + std::strerror(errno));
      }
      return Read::Failed;
    }
    // A message longer than the buffer is lost in part: treat it as lost messages.
    if (message.msg_flags & MSG_TRUNC) return Read::Overrun;
    // Only the kernel speaks on this socket; anything else is dropped (and counts as a read, so
    // that a flood cannot hold the main thread).
    const bool fromKernel = message.msg_namelen == sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == 0;
    length = fromKernel ? static_cast<std::size_t>(n) : 0;
    return Read::Data;
  }
}

void QVNetlinkReachability::Impl::handleDatagram(std::size_t length) {
  const std::uint8_t* at = buffer.data();
  while (length >= NLMSG_HDRLEN) {
    nlmsghdr header;
    std::memcpy(&header, at, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length) break;
    const bool ofOurDump = phase != Phase::Idle && header.nlmsg_seq == dumpSeq;
    if (ofOurDump && (header.nlmsg_flags & NLM_F_DUMP_INTR)) dumpInterrupted = true;
    if (header.nlmsg_type == NLMSG_DONE) {
      if (ofOurDump) finishPhase();
    } else if (header.nlmsg_type == NLMSG_ERROR) {
      if (ofOurDump) {
        // The dump was refused (for instance busy with an earlier one): ask again later.
        phase = Phase::Idle;
        fullResyncWanted = true;
      }
    } else {
      // Dump replies and notifications alike describe the tables as they are now.
      auto effect = table.apply(at, header.nlmsg_len);
      if (effect.routesMayHaveVanished) routeResyncWanted = true;
    }
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= length) break;
    at += step;
    length -= step;
  }
}

void QVNetlinkReachability::Impl::finishPhase() {
  if (dumpInterrupted) {
    // The tables changed while they were dumped: the dump may have missed entries, so nothing is
    // swept; dump again a few times, then settle for what the notifications tell.
    phase = Phase::Idle;
    if (++interruptedDumps < kMaxDumpStarts) {
      fullResyncWanted = true;
    } else {
      interruptedDumps = 0;
    }
    return;
  }
  if (phase == Phase::Links) {
    table.endLinkDump();
    table.beginRouteDump();
    phase = sendDump(RTM_GETROUTE) ? Phase::Routes : Phase::Idle;
    return;
  }
  table.endRouteDump();
  interruptedDumps = 0;
  phase = Phase::Idle;
}

void QVNetlinkReachability::Impl::startDump(bool full) {
  // Empty the socket first, so that the dump's first answer has room (a full socket makes the
  // kernel refuse to start it). Whatever is read still counts.
  for (int i = 0; i < kMaxDrainDatagrams; ++i) {
    std::size_t length = 0;
    Read read = readOne(length);
    if (read == Read::Data) {
      handleDatagram(length);
    } else if (read == Read::Overrun) {
      full = true;
    } else {
      break;
    }
  }
  if (full) {
    table.beginLinkDump();
    phase = sendDump(RTM_GETLINK) ? Phase::Links : Phase::Idle;
  } else {
    table.beginRouteDump();
    phase = sendDump(RTM_GETROUTE) ? Phase::Routes : Phase::Idle;
  }
}

void QVNetlinkReachability::Impl::startWantedDumps() {
  for (int i = 0; i < kMaxDumpStarts && phase == Phase::Idle && (fullResyncWanted || routeResyncWanted); ++i) {
    const bool full = fullResyncWanted;
    fullResyncWanted = false;
    routeResyncWanted = false;
    startDump(full);
  }
}

bool QVNetlinkReachability::Impl::pump(int maxDatagrams) {
  for (int i = 0; i < maxDatagrams; ++i) {
    std::size_t length = 0;
    Read read = readOne(length);
    if (read == Read::Data) {
      handleDatagram(length);
    } else if (read == Read::Overrun) {
      fullResyncWanted = true;
    } else if (read == Read::Failed) {
      return false;
    } else {
      break;
    }
  }
  startWantedDumps();
  return true;
}

std::shared_ptr<QVNetlinkReachability> QVNetlinkReachability::create(std::string sysfsRoot) {
  Options options;
  options.sysfsRoot = std::move(sysfsRoot);
  return create(options);
}

std::shared_ptr<QVNetlinkReachability> QVNetlinkReachability::create(const Options& options) {
  return std::make_shared<QVNetlinkReachability>(Key{}, options);
}

QVNetlinkReachability::QVNetlinkReachability(Key, const Options& options) : impl_(std::make_unique<Impl>(options)) {
  Impl& d = *impl_;
  if (!d.open()) return;
  // The first answer, computed here on the creating thread: links first, then routes.
  std::lock_guard lock(d.mutex);
  d.fullResyncWanted = true;
  d.startWantedDumps();
  const auto deadline = std::chrono::steady_clock::now() + kFirstAnswerTimeout;
  while (!d.idle()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      report("QVCore reachability: the kernel did not list its links and routes in time");
      break;
    }
    pollfd p{d.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    d.pump(kMaxDatagramsPerCallback);
  }
  d.status.store(d.table.status(), std::memory_order_release);
}

QVNetlinkReachability::~QVNetlinkReachability() {
  stopNotifier();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

bool QVNetlinkReachability::startNotifier() {
  Impl& d = *impl_;
  if (d.fd < 0) return false;
  std::lock_guard lock(d.mutex);
  if (d.subscribed) return true;
  // Join the groups before dumping, so that nothing between the dump and the first
  // notification is missed.
  if (!d.setMembership(true)) {
    report(std::string("QVCore reachability: cannot join the link and route groups: ") + std::strerror(errno));
    d.setMembership(false);
    return false;
  }
  std::weak_ptr<QVNetlinkReachability> weak = weak_from_this();
  QVMainQueue::WatchId id = QVMainQueue::main().watch(d.fd, EPOLLIN, [weak](std::uint32_t) {
    // The monitor is held while its callback runs, so the event's object outlives the post.
    if (auto self = weak.lock()) self->onReadable();
  });
  if (id == 0) {
    d.setMembership(false);
    return false;
  }
  d.watchId = id;
  d.subscribed = true;
  d.notifier.start();
  d.fullResyncWanted = true;
  d.startWantedDumps();
  return true;
}

void QVNetlinkReachability::stopNotifier() {
  Impl& d = *impl_;
  QVMainQueue::WatchId id = 0;
  {
    std::lock_guard lock(d.mutex);
    if (d.subscribed) {
      d.setMembership(false);
      d.subscribed = false;
      id = std::exchange(d.watchId, 0);
    }
  }
  if (id != 0) QVMainQueue::main().unwatch(id);
  // The barrier: a change being posted on the main thread right now finishes before this returns.
  d.notifier.stop();
}

void QVNetlinkReachability::onReadable() {
  Impl& d = *impl_;
  const std::uint64_t generation = d.notifier.activeGeneration();
  if (generation == 0) return;
  bool changed = false;
  QVMainQueue::WatchId failedWatch = 0;
  {
    std::lock_guard lock(d.mutex);
    if (!d.subscribed || d.watchId == 0) return;
    if (!d.pump(kMaxDatagramsPerCallback)) {
      // A socket that fails for good would keep the descriptor ready and the main thread busy:
      // stop following the kernel; the status stays as it was last known.
      d.setMembership(false);
      d.subscribed = false;
      failedWatch = std::exchange(d.watchId, 0);
    }
    // While a dump is under way the table is half old, half new: say nothing until it is done.
    if (d.phase == Impl::Phase::Idle) {
      const QVNetworkStatus now = d.table.status();
      changed = d.status.exchange(now, std::memory_order_acq_rel) != now;
    }
  }
  if (failedWatch != 0) QVMainQueue::main().unwatch(failedWatch);
  if (changed) d.notifier.post(*this, generation);
}

QVNetworkStatus QVNetlinkReachability::currentReachabilityStatus() const {
  return impl_->status.load(std::memory_order_acquire);
}

std::string QVNetlinkReachability::description() const {
  return QVObject::description() + " " + qv::detail::networkStatusName(currentReachabilityStatus());
}

QVNetlinkReachabilityFactory::QVNetlinkReachabilityFactory(std::string sysfsRoot) : sysfsRoot_(std::move(sysfsRoot)) {}

std::shared_ptr<QVReachability> QVNetlinkReachabilityFactory::reachabilityForInternetConnection() {
  return QVNetlinkReachability::create(sysfsRoot_);
}
