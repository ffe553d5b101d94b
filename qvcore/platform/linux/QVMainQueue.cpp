#include <qvcore/platform/QVMainQueue.h>

#include <qvcore/platform/QVPlatform.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// The epoll data of the wake-up eventfd; watch ids start at 1.
constexpr std::uint64_t kWakeId = 0;
constexpr int kMaxEventsPerWait = 64;

struct Watch {
  Watch(int descriptor, QVMainQueue::FdCallback cb) : fd(descriptor), callback(std::move(cb)) {}
  int fd;  // our duplicate of the host's descriptor, owned by the queue until unwatch()
  const QVMainQueue::FdCallback callback;
  std::atomic<bool> active{true};
};

void report(const std::string& line) {
  try {
    if (auto log = QVPlatform::systemLog()) log->write(line);
  } catch (...) {
    // Nothing more can be done from inside the run loop; the loop must go on.
  }
}

template <typename Call>
void runGuarded(Call&& call, const char* what) {
  try {
    call();
  } catch (const std::exception& e) {
    report(std::string("QVCore main queue: a ") + what + " ended with an exception: " + e.what());
  } catch (...) {
    report(std::string("QVCore main queue: a ") + what + " ended with an exception");
  }
}

void signal(int eventFd) {
  std::uint64_t one = 1;
  while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drain(int eventFd) {
  std::uint64_t count;
  while (::read(eventFd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct QVMainQueue::Impl {
  int epollFd = -1;
  int wakeFd = -1;
  std::atomic<pid_t> mainThread{::getpid()};
  std::atomic<bool> stopRequested{false};
  std::atomic<WatchId> nextWatchId{1};

  std::mutex mutex;
  std::deque<Task> tasks;
  // True while the wake-up eventfd has been (or is about to be) written for queued tasks, so
  // that a burst of async() calls costs one write.
  bool wakeSignalled = false;
  std::unordered_map<WatchId, std::shared_ptr<Watch>> watches;

  int dispatch(bool honourStop);
};

QVMainQueue& QVMainQueue::main() {
  // Never destroyed: tasks may be queued from other threads until the process ends.
  static QVMainQueue* queue = new QVMainQueue();
  return *queue;
}

QVMainQueue::QVMainQueue() : impl_(std::make_unique<Impl>()) {
  impl_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  if (impl_->epollFd < 0 || impl_->wakeFd < 0 ||
      ::epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, impl_->wakeFd, &event) != 0) {
    report(std::string("QVCore main queue: cannot set up the run loop: ") + std::strerror(errno));
  }
}

QVMainQueue::~QVMainQueue() {
  for (auto& [id, watch] : impl_->watches) {
    if (watch->fd >= 0) ::close(watch->fd);
  }
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
  if (impl_->epollFd >= 0) ::close(impl_->epollFd);
}

void QVMainQueue::async(Task task) {
  if (!task) return;
  bool wake;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->tasks.push_back(std::move(task));
    wake = !impl_->wakeSignalled;
    impl_->wakeSignalled = true;
  }
  if (wake) signal(impl_->wakeFd);
}

bool QVMainQueue::isMainThread() const { return ::gettid() == impl_->mainThread.load(std::memory_order_acquire); }

void QVMainQueue::bindToCurrentThread() { impl_->mainThread.store(::gettid(), std::memory_order_release); }

int QVMainQueue::fd() const { return impl_->epollFd; }

int QVMainQueue::Impl::dispatch(bool honourStop) {
  auto stopping = [&] { return honourStop && stopRequested.load(std::memory_order_acquire); };
  int ran = 0;

  epoll_event events[kMaxEventsPerWait];
  int ready = ::epoll_wait(epollFd, events, kMaxEventsPerWait, 0);
  if (ready < 0) ready = 0;
  drain(wakeFd);

  for (int i = 0; i < ready && !stopping(); ++i) {
    WatchId id = events[i].data.u64;
    if (id == kWakeId) continue;
    std::shared_ptr<Watch> watch;
    {
      std::lock_guard lock(mutex);
      auto found = watches.find(id);
      if (found != watches.end()) watch = found->second;
    }
    // An earlier callback of this round may have unwatched it.
    if (!watch || !watch->active.load(std::memory_order_acquire)) continue;
    std::uint32_t bits = events[i].events;
    runGuarded([&] { watch->callback(bits); }, "descriptor callback");
    ++ran;
  }

  // Each round takes what is queued at its start. A task that queues itself again therefore
  // runs once per round, and the round limit keeps such a task from holding the thread.
  for (int round = 0; round < kMaxDispatchRounds && !stopping(); ++round) {
    std::deque<Task> batch;
    {
      std::lock_guard lock(mutex);
      if (tasks.empty()) break;
      batch.swap(tasks);
    }
    while (!batch.empty()) {
      if (stopping()) {
        std::lock_guard lock(mutex);
        tasks.insert(tasks.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        break;
      }
      Task task = std::move(batch.front());
      batch.pop_front();
      runGuarded(task, "task");
      ++ran;
    }
  }

  bool wake = false;
  {
    std::lock_guard lock(mutex);
    // Tasks left over keep fd() readable, so a host loop comes back for them.
    wake = !tasks.empty();
    wakeSignalled = wake;
  }
  if (wake) signal(wakeFd);
  return ran;
}

int QVMainQueue::dispatchPending() { return impl_->dispatch(false); }

int QVMainQueue::dispatchFor(int timeoutMs) {
  epoll_event event;
  ::epoll_wait(impl_->epollFd, &event, 1, timeoutMs < 0 ? -1 : timeoutMs);
  return impl_->dispatch(false);
}

void QVMainQueue::run() {
  while (!impl_->stopRequested.load(std::memory_order_acquire)) {
    epoll_event event;
    int ready = ::epoll_wait(impl_->epollFd, &event, 1, -1);
    if (ready < 0 && errno != EINTR) {
      report(std::string("QVCore main queue: the run loop cannot wait: ") + std::strerror(errno));
      break;
    }
    impl_->dispatch(true);
  }
  impl_->stopRequested.store(false, std::memory_order_release);
}

void QVMainQueue::stop() {
  impl_->stopRequested.store(true, std::memory_order_release);
  signal(impl_->wakeFd);
}

QVMainQueue::WatchId QVMainQueue::watch(int fd, std::uint32_t events, FdCallback callback) {
  if (fd < 0 || !callback) return 0;
  // A duplicate of our own: the host's number may be closed and reused without confusing us,
  // and the same descriptor may be watched more than once.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return 0;
  WatchId id = impl_->nextWatchId.fetch_add(1, std::memory_order_relaxed);
  auto watch = std::make_shared<Watch>(copy, std::move(callback));
  {
    std::lock_guard lock(impl_->mutex);
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (::epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, copy, &event) == 0) {
      impl_->watches.emplace(id, std::move(watch));
      return id;
    }
  }
  ::close(copy);
  return 0;
}

void QVMainQueue::unwatch(WatchId id) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->watches.find(id);
    if (found == impl_->watches.end()) return;
    watch = std::move(found->second);
    impl_->watches.erase(found);
    watch->active.store(false, std::memory_order_release);
    ::epoll_ctl(impl_->epollFd, EPOLL_CTL_DEL, watch->fd, nullptr);
    ::close(watch->fd);
    watch->fd = -1;
  }
  // `watch` (and with it the callback) is released here, outside the lock.
}
