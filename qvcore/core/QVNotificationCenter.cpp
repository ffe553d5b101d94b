#include <qvcore/core/QVNotificationCenter.h>

#include <qvcore/core/internal/QVDefaultCenter.h>
#include <qvcore/core/internal/QVFailureReport.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// How the bus works, and why it is safe.
//
// Locks. There are two kinds: Bus::mutex, one for the process, and one mutex in the record of
// each thread that posts (ThreadCalls::mutex, a ThreadLock: see there why not std::mutex). The
// bus's shared state (the centers' maps and their lists, every registration's `removed`, every
// observer's `closed` and `registrations`, the lists kept for posts under way) is changed only
// while holding Bus::mutex and every thread's mutex (a WriteLock), so it may be read holding
// either Bus::mutex or one's own thread's mutex. A thread's record (its posts under way, what
// each is calling, the closes waiting for it) is changed only under that thread's mutex. The
// rest (the list of threads, the waiting closes, the condition variable) is under Bus::mutex.
// Order: Bus::mutex, then threads' mutexes; a post holds its own thread's mutex only, and never
// while taking another. No lock is held while user code runs (a callback, or a callback's
// destructor). So a post, which takes only its own thread's mutex, does not contend with posts
// on other threads.
//
// Receivers. A center maps a name to an immutable list of registrations, in registration order.
// A change never edits a list: it builds a new one and swaps it in (copy-on-write). A post names
// the list it found in its Delivery and walks that, so a registration made during the post is
// not in it. A list swapped out while a delivery names it is kept in Bus::retired, and freed by
// the first later change that finds no delivery naming it. A removal marks the registration
// `removed` before it drops it from the list, and a post skips removed ones. Invariant: a
// registration is in its bucket's current list and in its observer's `registrations` exactly
// while it is not removed. A bucket whose last registration goes keeps its name with a null
// list for a while (see bucketEmptied), so a name that comes back costs no allocation.
//
// Calls under way. A post sets its delivery's `calling` to the observer it is about to call in
// the same critical section of its thread's mutex in which it reads `removed`, and clears it once
// the call has returned. Invariant: a thread runs observer O's callback exactly while one of its
// deliveries names O. A close marks O's registrations removed and O closed under a WriteLock, so
// each post's critical section comes before it (the close sees the call) or after it (the post
// reads `removed` and skips O): once the close's WriteLock is released, no call of O starts.
//
// Closing waits for the other threads' calls. Under that WriteLock the close also collects the
// threads whose deliveries name the observer, leaving out its own thread (a callback may close
// itself and runs on to its end). Then, holding Bus::mutex only, it counts itself in each one's
// `waiters` and waits on Bus::callEnded until none of them names the observer any more. A post
// that clears `calling` reads `waiters` in the same critical section; when it is not zero it
// takes Bus::mutex and notifies, so the wake-up cannot fall between the close's test and its
// wait. The call ended under its thread's mutex, which the close's test then took, so whatever
// the call wrote is visible to the closer.
//
// Wait cycles. A waiting close records a Waiter (its thread, the observer, the threads it waits
// for) in Bus::waiters. Thread T waits for thread U while U's delivery names the observer T
// closes and U is in T's set. Before it waits, a close leaves out every thread from which such a
// chain of waits leads back to its own thread: waiting for it would never end. Waits are only
// added by this check, under Bus::mutex, so they never form a cycle and every wait ends. A thread
// on such a chain is blocked until the closer moves on, so the call left out is still under way
// when the close returns, which is the one exception the header names. A close from outside any
// callback calls nothing, so no chain reaches its thread and it leaves nobody out.
//
// The callback's end. The callback is moved out and destroyed, once, on no lock, as soon as the
// observer is closed and no delivery names it: by the close when no call runs, otherwise by the
// post whose call of it ends last (a post reads `closed` when it clears `calling`). An observer's
// core lives as long as its QVObservation or any registration in a list a delivery names, so a
// post may call an observer that is closed and destroyed meanwhile on its own thread.
//
// Centers. A center's teardown marks its registrations removed and drops them from their
// observers; posts under way on it then skip every receiver they have not called yet. A post
// touches the center itself only at its start, so a center may go at any time, also from inside
// one of its own deliveries.
//
// Threads. A thread's record is made at its first post and goes, under Bus::mutex, when the
// thread ends; a post made after that (from a later thread-local or a static destructor) links a
// record on its own stack for its duration. Records are told apart by a serial number, never
// reused (a std::thread::id is).
//
// fork(). The handlers hold Bus::mutex and every thread's mutex across fork(), so the child
// copies a consistent state. In the child only the forking thread exists: its record stays, the
// others' records are dropped (their calls will never end), and the condition variable, on which
// the parent's other threads may have been waiting, is replaced by a fresh one. The bus then
// works in the child as in any process; closes there never wait for the parent's other threads.

namespace qv::detail {

struct ObserverCore;
class CenterImpl;

namespace {

struct Registration;
using Receivers = std::vector<std::shared_ptr<Registration>>;
using List = std::shared_ptr<const Receivers>;

// Looks a name up by string_view, without building a string. Not noexcept on purpose: libstdc++
// then keeps each name's hash in its node, as it does for std::hash<std::string>, so a lookup
// that walks a bucket never hashes the names stored in it again.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using Buckets = std::unordered_map<std::string, List, NameHash, std::equal_to<>>;
using Bucket = Buckets::value_type;  // stays in place until erased

struct Registration {
  Registration(std::shared_ptr<ObserverCore> c, CenterImpl* owner) : core(std::move(c)), center(owner) {}
  const std::shared_ptr<ObserverCore> core;
  CenterImpl* const center;
  Bucket* bucket = nullptr;  // shared state
  bool removed = false;      // shared state
};

// A post under way, on the posting thread's stack; under that thread's mutex.
struct Delivery {
  const Receivers* list = nullptr;        // what this post walks
  const ObserverCore* calling = nullptr;  // the observer being called now
  Delivery* outer = nullptr;              // the post this one is nested in
};

// A thread's own lock. Its posts take it at every call, and other threads only for a change or a
// close, so it is almost never contended. It costs one exchange to take and one store to give
// back, where std::mutex costs two atomic read-modify-writes and two calls: against the floor of
// bench/event_bus.cpp, std::mutex takes a post with one receiver from 0.95x to 1.28x of it and
// one with ten from 1.2x to 1.5x. It is the textbook mutex: the exchange that finds it free
// takes it (only one can), the release store that frees it happens before the acquire exchange
// of the next taker, so each critical section sees everything the one before it wrote. A taker
// that finds it held sleeps in wait() until the value changes; notify_all() wakes it, and wait()
// tests the value again before it sleeps, so no wake-up is lost.
class ThreadLock {
 public:
  void lock() noexcept {
    if (locked_.exchange(1, std::memory_order_acquire) != 0) [[unlikely]] waitAndLock();
  }
  void unlock() noexcept {
    locked_.store(0, std::memory_order_release);
    locked_.notify_all();
  }

 private:
  // Out of line, so that the free case above is inlined into every post.
  [[gnu::noinline]] void waitAndLock() noexcept {
    do {
      locked_.wait(1);
    } while (locked_.exchange(1, std::memory_order_acquire) != 0);
  }

  std::atomic<int> locked_{0};
};

// What one thread has under way.
struct ThreadCalls {
  std::uint64_t serial = 0;  // set under Bus::mutex
  ThreadLock mutex;
  // Under `mutex`.
  Delivery* innermost = nullptr;
  int waiters = 0;  // closes waiting for one of this thread's calls
  // Under Bus::mutex.
  ThreadCalls* prev = nullptr;
  ThreadCalls* next = nullptr;

  // Under `mutex`.
  bool runsLocked(const ObserverCore* core) const {
    for (const Delivery* d = innermost; d; d = d->outer)
      if (d->calling == core) return true;
    return false;
  }
  bool walksLocked(const Receivers* list) const {
    for (const Delivery* d = innermost; d; d = d->outer)
      if (d->list == list) return true;
    return false;
  }
};

// A close waiting for calls on other threads, on the closing thread's stack.
struct Waiter {
  std::uint64_t thread;  // 0 for a thread that has posted nothing: nobody can wait for it
  const ObserverCore* closing;
  std::vector<std::uint64_t> waitsFor;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

template <typename T>
struct Chain {
  T* head = nullptr;
  void push(T& item) {
    item.prev = nullptr;
    item.next = head;
    if (head) head->prev = &item;
    head = &item;
  }
  void erase(T& item) {
    (item.prev ? item.prev->next : head) = item.next;
    if (item.next) item.next->prev = item.prev;
  }
};

struct Bus {
  std::mutex mutex;
  Chain<ThreadCalls> threads;
  std::uint64_t lastSerial = 0;
  Chain<Waiter> waiters;
  // Made by the first close that waits; never destroyed (a fresh one in the child of fork).
  std::condition_variable* callEnded = nullptr;
  std::vector<List> retired;  // shared state: swapped-out lists that a delivery may still name
};
// Made on first use and never destroyed, so posts and closes from static and thread-local
// destructors find it intact.
Bus& bus() {
  static Bus* const instance = new Bus();
  return *instance;
}

using Lock = std::unique_lock<std::mutex>;

// With Bus::mutex held: every thread's mutex too, for a change of the shared state.
class ThreadLocks {
 public:
  ThreadLocks() {
    for (ThreadCalls* t = bus().threads.head; t; t = t->next) t->mutex.lock();
  }
  ~ThreadLocks() {
    for (ThreadCalls* t = bus().threads.head; t; t = t->next) t->mutex.unlock();
  }
  ThreadLocks(const ThreadLocks&) = delete;
  ThreadLocks& operator=(const ThreadLocks&) = delete;
};

// A WriteLock: Bus::mutex, then every thread's.
struct WriteLock {
  Lock global{bus().mutex};
  ThreadLocks threads;
};

// This thread's record. Trivially destructible, so readable in any destructor; in the static TLS
// block, so a post reads it without a call.
#define QV_FAST_TLS __attribute__((tls_model("initial-exec")))
QV_FAST_TLS thread_local ThreadCalls* tCalls = nullptr;
QV_FAST_TLS thread_local bool tCallsGone = false;  // the record below went with the thread

std::uint64_t mySerial() { return tCalls ? tCalls->serial : 0; }

// Under Bus::mutex.
ThreadCalls* threadCallsOf(std::uint64_t serial) {
  for (ThreadCalls* t = bus().threads.head; t; t = t->next)
    if (t->serial == serial) return t;
  return nullptr;
}

// Under Bus::mutex, without the threads' mutexes: whether thread `serial` runs `core` now.
bool runs(std::uint64_t serial, const ObserverCore* core) {
  ThreadCalls* t = threadCallsOf(serial);
  if (!t) return false;
  std::lock_guard lock(t->mutex);
  return t->runsLocked(core);
}

// Lists a change drops, freed once it has unlocked. Most changes drop one list: it costs no
// allocation.
class Garbage {
 public:
  void add(List list) {
    if (!first_) {
      first_ = std::move(list);
    } else {
      more_.push_back(std::move(list));
    }
  }

 private:
  List first_;
  std::vector<List> more_;
};

// Under a WriteLock: whether a post under way on any thread walks `list`.
bool walkedByAPost(const List& list) {
  for (ThreadCalls* t = bus().threads.head; t; t = t->next)
    if (t->walksLocked(list.get())) return true;
  return false;
}

// Under a WriteLock: `list` leaves its bucket; it is kept while a delivery names it.
void retire(List list, Garbage& garbage) {
  if (walkedByAPost(list)) {
    bus().retired.push_back(std::move(list));
  } else {
    garbage.add(std::move(list));
  }
}

// Under a WriteLock: the kept lists that no delivery names any more go to `garbage`.
void sweepRetired(Garbage& garbage) {
  std::erase_if(bus().retired, [&](List& list) {
    if (walkedByAPost(list)) return false;
    garbage.add(std::move(list));
    return true;
  });
}

void beforeFork() {
  bus().mutex.lock();
  for (ThreadCalls* t = bus().threads.head; t; t = t->next) t->mutex.lock();
}

void afterForkInParent() {
  for (ThreadCalls* t = bus().threads.head; t; t = t->next) t->mutex.unlock();
  bus().mutex.unlock();
}

void afterForkInChild() {
  Chain<ThreadCalls> threads;
  for (ThreadCalls *t = bus().threads.head, *next; t; t = next) {
    next = t->next;
    if (t != tCalls) continue;  // left locked and unused: its thread does not exist here
    t->mutex.unlock();
    threads.push(*t);
  }
  bus().threads = threads;
  // Only the forking thread runs here, and it is not inside a close.
  bus().waiters = Chain<Waiter>{};
  bus().callEnded = nullptr;  // the old one is left as it is: its waiters do not exist here
  bus().mutex.unlock();
}

void registerForkHandlers() {
  static const bool registered = [] {
    pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);
    return true;
  }();
  (void)registered;
}

struct ThreadCallsOwner {
  ~ThreadCallsOwner() {
    {
      Lock lock(bus().mutex);
      bus().threads.erase(*tCalls);
    }
    delete tCalls;
    tCalls = nullptr;
    tCallsGone = true;
  }
};

// This thread's record for a post; `temporary` when the thread's own has gone.
ThreadCalls& threadCalls(std::optional<ThreadCalls>& temporary) {
  if (tCalls) [[likely]] return *tCalls;
  ThreadCalls* calls;
  if (!tCallsGone) {
    calls = new ThreadCalls();
    [[maybe_unused]] thread_local ThreadCallsOwner owner;
  } else {
    calls = &temporary.emplace();
  }
  Lock lock(bus().mutex);
  calls->serial = ++bus().lastSerial;
  bus().threads.push(*calls);
  tCalls = calls;
  return *calls;
}

// Under Bus::mutex: whether a chain of waits leads from `from` to `target`: `from` waits for a
// thread that runs what it closes, which waits for another, ... up to `target`.
bool waitsLeadTo(std::uint64_t from, std::uint64_t target) {
  std::vector<std::uint64_t> pending{from};
  std::vector<std::uint64_t> seen;
  while (!pending.empty()) {
    const std::uint64_t thread = pending.back();
    pending.pop_back();
    if (thread == target) return true;
    if (std::find(seen.begin(), seen.end(), thread) != seen.end()) continue;
    seen.push_back(thread);
    for (const Waiter* w = bus().waiters.head; w; w = w->next) {
      if (w->thread != thread) continue;
      for (std::uint64_t next : w->waitsFor)
        if (runs(next, w->closing)) pending.push_back(next);
    }
  }
  return false;
}

// Inside a catch block: writes which observer failed, and with what when the exception says.
void reportObserverFailure(const std::string& name) noexcept {
  try {
    std::string line = "QVCore notification center: an observer of \"" + name + "\" ended with an exception";
    try {
      throw;
    } catch (const std::exception& e) {
      line += ": ";
      line += e.what();
    } catch (...) {
    }
    reportFailure(line);
  } catch (...) {
  }
}

}  // namespace

struct ObserverCore {
  explicit ObserverCore(QVObservation::Callback cb) : callback(std::move(cb)) { registerForkHandlers(); }
  ObserverCore(QVObservation::Trampoline fn, void* ctx) : trampoline(fn), context(ctx) { registerForkHandlers(); }

  // Set at construction; the callback is moved out (under Bus::mutex) once no call can use it.
  QVObservation::Callback callback;
  QVObservation::Trampoline trampoline = nullptr;  // when set, called with `context` instead
  void* context = nullptr;
  bool closed = false;                       // shared state
  std::vector<Registration*> registrations;  // shared state: those not removed, on every center

  void invoke(const QVNotification& notification) noexcept {
    try {
      if (trampoline) {
        trampoline(context, notification);
      } else if (callback) {
        callback(notification);
      }
    } catch (...) {
      // An observer's failure must not keep the event from the others, nor reach the poster.
      reportObserverFailure(notification.name);
    }
  }

  // Under Bus::mutex, without the threads' mutexes: the callback, to be destroyed by the caller
  // after unlocking, once the observer is closed and no thread calls it; otherwise empty.
  QVObservation::Callback takeCallbackIfDone() {
    if (!closed) return nullptr;
    for (ThreadCalls* t = bus().threads.head; t; t = t->next) {
      std::lock_guard own(t->mutex);
      if (t->runsLocked(this)) return nullptr;
    }
    return std::exchange(callback, nullptr);
  }

  // Under a WriteLock: removes this observer's registrations on `only` (every center when null).
  // The lists they leave go to `garbage` (or are kept for the posts that walk them).
  void unregister(const CenterImpl* only, Garbage& garbage);
};

class CenterImpl {
 public:
  CenterImpl() { registerForkHandlers(); }
  void post(const QVNotification& notification);
  void add(const std::shared_ptr<ObserverCore>& core, std::string_view name);
  void remove(ObserverCore& core);
  std::size_t count(std::string_view name) const;
  void tearDown();

  // Under a WriteLock: a bucket lost its last registration (its list is null now). Emptied
  // buckets stay, so that a name that comes back (a screen's listener made again) costs no
  // allocation, until they outnumber both the others and a small allowance; then they all go at
  // once, which keeps the cost per removal constant on average.
  void bucketEmptied() {
    constexpr std::size_t kSpareBuckets = 64;
    ++emptyBuckets;
    if (emptyBuckets <= std::max(kSpareBuckets, buckets.size() - emptyBuckets)) return;
    std::erase_if(buckets, [](const Bucket& bucket) { return !bucket.second; });
    emptyBuckets = 0;
  }

  // Shared state. A name maps to its current list, or to null when none is registered.
  Buckets buckets;
  std::size_t emptyBuckets = 0;
};

void ObserverCore::unregister(const CenterImpl* only, Garbage& garbage) {
  for (Registration* r : registrations) {
    if (r->removed || (only && r->center != only)) continue;
    // Every registration of this observer in the bucket goes with the first one met.
    const Receivers& entries = *r->bucket->second;
    const auto others =
        std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e->core.get() != this; });
    List shrunk;
    if (others > 0) {
      auto kept = std::make_shared<Receivers>();
      kept->reserve(static_cast<std::size_t>(others));
      for (const auto& entry : entries)
        if (entry->core.get() != this) kept->push_back(entry);
      shrunk = std::move(kept);
    }
    for (const auto& entry : entries)
      if (entry->core.get() == this) entry->removed = true;
    retire(std::exchange(r->bucket->second, std::move(shrunk)), garbage);
    if (!r->bucket->second) r->center->bucketEmptied();
  }
  std::erase_if(registrations, [](const Registration* r) { return r->removed; });
  sweepRetired(garbage);
}

void CenterImpl::post(const QVNotification& notification) {
  std::optional<ThreadCalls> temporary;
  ThreadCalls& calls = threadCalls(temporary);
  Delivery delivery;
  std::unique_lock<ThreadLock> own(calls.mutex);
  auto it = buckets.find(std::string_view(notification.name));
  if (it != buckets.end() && it->second) {
    delivery.list = it->second.get();
    delivery.outer = calls.innermost;
    calls.innermost = &delivery;
    for (const auto& registration : *delivery.list) {
      if (registration->removed) continue;
      ObserverCore& core = *registration->core;
      delivery.calling = &core;
      own.unlock();
      core.invoke(notification);
      own.lock();
      delivery.calling = nullptr;
      const bool wake = calls.waiters > 0;
      if (wake || core.closed) {
        own.unlock();
        QVObservation::Callback done;  // its destructors may use the bus: destroyed on no lock
        {
          Lock lock(bus().mutex);
          if (wake) bus().callEnded->notify_all();
          done = core.takeCallbackIfDone();
        }
        done = nullptr;
        own.lock();
      }
    }
    calls.innermost = delivery.outer;
  }
  own.unlock();
  if (temporary && !calls.innermost) {
    Lock lock(bus().mutex);
    bus().threads.erase(calls);
    tCalls = nullptr;
  }
}

void CenterImpl::add(const std::shared_ptr<ObserverCore>& core, std::string_view name) {
  auto registration = std::make_shared<Registration>(core, this);
  Garbage garbage;  // freed after unlocking
  WriteLock lock;
  if (core->closed) return;
  auto it = buckets.find(name);
  if (it == buckets.end()) {
    it = buckets.emplace(std::string(name), nullptr).first;
  } else if (!it->second) {
    --emptyBuckets;
  }
  auto grown = std::make_shared<Receivers>();
  grown->reserve((it->second ? it->second->size() : 0) + 1);
  if (it->second) grown->assign(it->second->begin(), it->second->end());
  core->registrations.reserve(core->registrations.size() + 1);
  bus().retired.reserve(bus().retired.size() + 1);
  // Nothing from here to the swap throws, so the registration is in place in full or not at all.
  registration->bucket = &*it;
  core->registrations.push_back(registration.get());
  grown->push_back(std::move(registration));
  List swapped = std::exchange(it->second, std::move(grown));
  if (swapped) retire(std::move(swapped), garbage);
  sweepRetired(garbage);
}

void CenterImpl::remove(ObserverCore& core) {
  Garbage garbage;
  WriteLock lock;
  core.unregister(this, garbage);
}

std::size_t CenterImpl::count(std::string_view name) const {
  Lock lock(bus().mutex);
  auto it = buckets.find(name);
  return it == buckets.end() || !it->second ? 0 : it->second->size();
}

void CenterImpl::tearDown() {
  Garbage garbage;
  Buckets gone;  // freed after unlocking
  WriteLock lock;
  std::vector<ObserverCore*> cores;
  for (auto& [name, list] : buckets) {
    if (!list) continue;
    for (const auto& r : *list) {
      r->removed = true;
      cores.push_back(r->core.get());
    }
    retire(std::move(list), garbage);
  }
  std::sort(cores.begin(), cores.end());
  cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
  for (ObserverCore* core : cores) std::erase_if(core->registrations, [](const Registration* r) { return r->removed; });
  buckets.swap(gone);
  sweepRetired(garbage);
}

namespace {

// Ends an observer; see the header for what the caller may rely on, and the top of this file for
// why it holds.
void closeCore(ObserverCore& core) {
  const std::uint64_t me = mySerial();
  Garbage garbage;
  QVObservation::Callback done;  // destroyed after unlocking, before `garbage`
  Lock lock(bus().mutex);
  std::vector<std::uint64_t> running;
  bool runsHere = false;
  {
    ThreadLocks threads;
    if (!core.closed) {  // a later close has nothing left to remove: it only waits
      core.unregister(nullptr, garbage);
      core.closed = true;
    }
    // From here on no call of `core` starts; the calls under way are these threads'.
    for (ThreadCalls* t = bus().threads.head; t; t = t->next) {
      if (!t->runsLocked(&core)) continue;
      if (t->serial == me) {
        runsHere = true;  // a thread's own calls run on
      } else {
        running.push_back(t->serial);
      }
    }
  }
  if (running.empty()) {
    // Nobody else calls it; when this thread does not either, the callback can go now.
    if (!runsHere) done = std::exchange(core.callback, nullptr);
    return;
  }
  Waiter waiter{me, &core, {}};
  for (std::uint64_t thread : running)
    if (!waitsLeadTo(thread, me)) waiter.waitsFor.push_back(thread);  // else it waits for this one: a cycle
  if (!waiter.waitsFor.empty()) {
    auto count = [&](int step) {
      for (std::uint64_t thread : waiter.waitsFor) {
        if (ThreadCalls* t = threadCallsOf(thread)) {
          std::lock_guard own(t->mutex);
          t->waiters += step;
        }
      }
    };
    if (!bus().callEnded) bus().callEnded = new std::condition_variable();
    bus().waiters.push(waiter);
    count(+1);
    bus().callEnded->wait(lock, [&] {
      return std::none_of(waiter.waitsFor.begin(), waiter.waitsFor.end(),
                          [&](std::uint64_t thread) { return runs(thread, &core); });
    });
    count(-1);
    bus().waiters.erase(waiter);
  }
  done = core.takeCallbackIfDone();
}

}  // namespace

}  // namespace qv::detail

using qv::detail::CenterImpl;
using qv::detail::ObserverCore;

QVObservation::QVObservation(Callback callback) : core_(std::make_shared<ObserverCore>(std::move(callback))) {}

QVObservation::QVObservation(Trampoline trampoline, void* context)
    : core_(std::make_shared<ObserverCore>(trampoline, context)) {}

QVObservation::~QVObservation() { close(); }

void QVObservation::close() { qv::detail::closeCore(*core_); }

bool QVObservation::isClosed() const {
  std::lock_guard lock(qv::detail::bus().mutex);
  return core_->closed;
}

QVNotificationCenter::QVNotificationCenter() : impl_(std::make_shared<CenterImpl>()) {}

QVNotificationCenter::~QVNotificationCenter() { impl_->tearDown(); }

namespace {
// Never destroyed, so no static destruction order can bite a late post.
std::shared_ptr<QVNotificationCenter>& defaultCenterReference() {
  static auto* center = new std::shared_ptr<QVNotificationCenter>(QVNotificationCenter::create());
  return *center;
}
}  // namespace

QVNotificationCenter& qv::detail::defaultCenterInstance() {
  static QVNotificationCenter* const center = defaultCenterReference().get();
  return *center;
}

std::shared_ptr<QVNotificationCenter> QVNotificationCenter::defaultCenter() { return defaultCenterReference(); }

std::shared_ptr<QVNotificationCenter> QVNotificationCenter::create() {
  return std::shared_ptr<QVNotificationCenter>(new QVNotificationCenter());
}

void QVNotificationCenter::post(const QVNotification& notification) const { impl_->post(notification); }

void QVNotificationCenter::addObserver(QVObservation& observer, std::string_view name) {
  impl_->add(observer.core_, name);
}

void QVNotificationCenter::removeObserver(QVObservation& observer) { impl_->remove(*observer.core_); }

std::size_t QVNotificationCenter::observerCount(std::string_view name) const { return impl_->count(name); }
