#include <qvcore/core/QVNotificationCenter.h>

#include <qvcore/core/QVFailureReport.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// How the bus works, and why it is safe. Everything below is guarded by one process-wide mutex,
// gBus.mutex; no other lock exists here, no lock is held while user code runs (a callback, or a
// callback's destructor), and no field below is read or written without the mutex.
//
// Receivers. A center maps a name to an immutable list of registrations, in registration order.
// A change never edits a list: it builds a new one and swaps it in (copy-on-write). A post pins
// the list it found (a shared_ptr copy) and walks that, so the walk never sees a change and a
// registration made during the post is not in it. A removal marks the registration `removed`
// before it drops it from the list; the post skips removed registrations, so a removal or close
// reaches posts already under way. Invariant: a registration is in its bucket's current list
// and in its observer's `registrations` exactly while it is not removed.
//
// Calls under way. Every post under way has a Delivery record on the posting thread's stack,
// linked in gBus.deliveries, naming its thread and the observer it is calling (`calling`, null
// between calls). The post sets `calling` before it unlocks to call, and clears it after it has
// locked again. Invariant: a thread runs observer O's callback exactly while one of its
// deliveries names O. A post picks a receiver only if it is not removed, and a close marks every
// registration removed; both under the mutex, so after a close no call of O starts anywhere.
//
// Closing waits for the other threads' calls. A close, under the mutex, removes the observer's
// registrations, marks it closed, and collects the threads whose deliveries name it, leaving out
// its own thread: a callback may close itself and runs on to its end. It waits on gBus.callEnded
// until none of those threads names the observer any more; every post that ends a call notifies
// while any close waits. The waited-for call ended under the mutex, so whatever it wrote is
// visible to the closer when it wakes.
//
// Wait cycles. A waiting close records a Waiter (its thread, the observer, the threads it waits
// for) in gBus.waiters. Thread T waits for thread U while U's delivery names the observer T
// closes and U is in T's set. Before it waits, a close leaves out every thread from which such a
// chain of waits leads back to its own thread: waiting for it would never end. Waits are only
// added by this check, under the mutex, so they never form a cycle and every wait ends. A thread
// on such a chain is blocked until the closer moves on, so the call left out is still under way
// when the close returns, which is the one exception the header names. A close from outside any
// callback calls nothing, so no chain reaches its thread and it leaves nobody out.
//
// The callback's end. The callback is moved out and destroyed, once, on no lock, as soon as the
// observer is closed and no delivery names it: by the close when no call runs, otherwise by the
// post whose call of it ends last. An observer's core lives as long as its QVObservation or any
// registration in a pinned list, so a post may call an observer that is closed and destroyed
// meanwhile on its own thread (a callback that destroys its own observation).
//
// Centers. A center's teardown marks its registrations removed, drops them from their observers,
// and clears `center` in every delivery on it; a post checks its `center` after every call and
// ends when it is null, and touches the center's memory only under the mutex while it is set.
// So a center may go from inside one of its own deliveries, or while another thread posts on it.
//
// fork(). The handlers hold the mutex across fork(), so the child copies a consistent state. In
// the child only the forking thread exists: its deliveries and waiter stay, the others' are
// dropped (their calls will never end), and the condition variable, on which the parent's other
// threads may have been waiting, is replaced by a fresh one. The bus then works in the child as
// in any process; closes there never wait for the parent's other threads.

namespace qv::detail {

struct ObserverCore;
class CenterImpl;

namespace {

struct Registration;
using Receivers = std::vector<std::shared_ptr<Registration>>;
using Snapshot = std::shared_ptr<const Receivers>;

// Looks a name up by string_view, without building a string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
using Buckets = std::unordered_map<std::string, Snapshot, NameHash, std::equal_to<>>;
using Bucket = Buckets::value_type;  // stays in place until erased

struct Registration {
  std::shared_ptr<ObserverCore> core;
  CenterImpl* center;
  Bucket* bucket;
  bool removed = false;
};

// A post under way, on the posting thread's stack.
struct Delivery {
  std::thread::id thread;
  CenterImpl* center;                     // null once the center is torn down
  const ObserverCore* calling = nullptr;  // the observer being called, between unlock and lock
  Delivery* prev = nullptr;
  Delivery* next = nullptr;
};

// A close waiting for calls on other threads, on the closing thread's stack.
struct Waiter {
  std::thread::id thread;
  const ObserverCore* closing;
  std::vector<std::thread::id> waitsFor;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

template <typename T>
struct List {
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
  template <typename F>
  bool any(F f) const {
    for (T* item = head; item; item = item->next)
      if (f(*item)) return true;
    return false;
  }
};

// The calls' critical sections are a few dozen instructions, so a contended locker spins a little
// before it sleeps (glibc's adaptive mutex).
class BusMutex {
 public:
  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// Never destroyed, so posts and closes from static and thread-local destructors find it intact.
struct Bus {
  BusMutex mutex;
  List<Delivery> deliveries;
  List<Waiter> waiters;
  // Made by the first close that waits; never destroyed (a fresh one in the child of fork).
  std::condition_variable_any* callEnded = nullptr;
};
constinit Bus gBus;

using Lock = std::unique_lock<BusMutex>;

void afterForkInChild() {
  const std::thread::id me = std::this_thread::get_id();
  List<Delivery> deliveries;
  for (Delivery *d = gBus.deliveries.head, *next; d; d = next) {
    next = d->next;
    if (d->thread == me) deliveries.push(*d);
  }
  gBus.deliveries = deliveries;
  List<Waiter> waiters;
  for (Waiter *w = gBus.waiters.head, *next; w; w = next) {
    next = w->next;
    if (w->thread == me) waiters.push(*w);
  }
  gBus.waiters = waiters;
  gBus.callEnded = nullptr;  // the old one is left as it is: its waiters do not exist here
  gBus.mutex.unlock();
}

void registerForkHandlers() {
  static const bool registered = [] {
    pthread_atfork([] { gBus.mutex.lock(); }, [] { gBus.mutex.unlock(); }, &afterForkInChild);
    return true;
  }();
  (void)registered;
}

// Under the mutex: whether `thread` runs `core` in one of its deliveries.
bool runs(std::thread::id thread, const ObserverCore* core) {
  return gBus.deliveries.any([&](const Delivery& d) { return d.thread == thread && d.calling == core; });
}

// Under the mutex: whether a chain of waits leads from `from` to `target`: `from` waits for a
// thread that runs what it closes, which waits for another, ... up to `target`.
bool waitsLeadTo(std::thread::id from, std::thread::id target) {
  std::vector<std::thread::id> pending{from};
  std::vector<std::thread::id> seen;
  while (!pending.empty()) {
    const std::thread::id thread = pending.back();
    pending.pop_back();
    if (thread == target) return true;
    if (std::find(seen.begin(), seen.end(), thread) != seen.end()) continue;
    seen.push_back(thread);
    for (const Waiter* w = gBus.waiters.head; w; w = w->next) {
      if (w->thread != thread) continue;
      for (std::thread::id next : w->waitsFor)
        if (runs(next, w->closing)) pending.push_back(next);
    }
  }
  return false;
}

std::string describeFailure(const std::string& name, const char* what) {
  std::string line = "QVCore notification center: an observer of \"" + name + "\" ended with an exception";
  if (what) {
    line += ": ";
    line += what;
  }
  return line;
}

}  // namespace

struct ObserverCore {
  explicit ObserverCore(QVObservation::Callback cb) : callback(std::move(cb)) { registerForkHandlers(); }
  ObserverCore(QVObservation::Trampoline fn, void* ctx) : trampoline(fn), context(ctx) { registerForkHandlers(); }

  // Set at construction; the callback is moved out (under the mutex) once no call can use it.
  QVObservation::Callback callback;
  QVObservation::Trampoline trampoline = nullptr;  // when set, called with `context` instead
  void* context = nullptr;
  // Under the mutex.
  bool closed = false;
  std::vector<Registration*> registrations;  // those not removed, on every center

  void invoke(const QVNotification& notification) noexcept {
    try {
      if (trampoline) {
        trampoline(context, notification);
      } else if (callback) {
        callback(notification);
      }
    } catch (const std::exception& e) {
      // An observer's failure must not keep the event from the others, nor reach the poster.
      try {
        reportFailure(describeFailure(notification.name, e.what()));
      } catch (...) {
      }
    } catch (...) {
      try {
        reportFailure(describeFailure(notification.name, nullptr));
      } catch (...) {
      }
    }
  }

  // Under the mutex: the callback, to be destroyed by the caller after unlocking, once the
  // observer is closed and no thread calls it; otherwise empty.
  QVObservation::Callback takeCallbackIfDone() {
    if (!closed || gBus.deliveries.any([&](const Delivery& d) { return d.calling == this; })) return nullptr;
    return std::exchange(callback, nullptr);
  }

  // Under the mutex: removes this observer's registrations on `only` (every center when null).
  // The lists they leave go to `old`, to be freed after unlocking.
  void unregister(const CenterImpl* only, std::vector<Snapshot>& old);
};

class CenterImpl {
 public:
  CenterImpl() { registerForkHandlers(); }
  void post(const QVNotification& notification);
  void add(const std::shared_ptr<ObserverCore>& core, std::string_view name);
  void remove(ObserverCore& core);
  std::size_t count(std::string_view name) const;
  void tearDown();

  Buckets buckets;  // under the mutex
};

void ObserverCore::unregister(const CenterImpl* only, std::vector<Snapshot>& old) {
  for (Registration* r : registrations) {
    if (r->removed || (only && r->center != only)) continue;
    // Every registration of this observer in the bucket goes with the first one met.
    auto shrunk = std::make_shared<Receivers>();
    for (const auto& entry : *r->bucket->second) {
      if (entry->core.get() == this) {
        entry->removed = true;
      } else {
        shrunk->push_back(entry);
      }
    }
    old.push_back(std::move(r->bucket->second));
    if (shrunk->empty()) {
      // No registration names the bucket any more.
      Buckets& buckets = r->center->buckets;
      buckets.erase(buckets.find(std::string_view(r->bucket->first)));
    } else {
      r->bucket->second = std::move(shrunk);
    }
  }
  std::erase_if(registrations, [](const Registration* r) { return r->removed; });
}

void CenterImpl::post(const QVNotification& notification) {
  Delivery delivery{std::this_thread::get_id(), this};
  Lock lock(gBus.mutex);
  auto it = buckets.find(std::string_view(notification.name));
  if (it == buckets.end()) return;
  const Snapshot receivers = it->second;  // pinned: changes swap in new lists; freed after the last unlock
  gBus.deliveries.push(delivery);
  for (const auto& registration : *receivers) {
    if (registration->removed) continue;
    ObserverCore& core = *registration->core;
    delivery.calling = &core;
    lock.unlock();
    core.invoke(notification);
    lock.lock();
    delivery.calling = nullptr;
    if (gBus.waiters.head) gBus.callEnded->notify_all();
    if (QVObservation::Callback done = core.takeCallbackIfDone()) {
      lock.unlock();
      done = nullptr;  // its destructors may use the bus
      lock.lock();
    }
    if (!delivery.center) break;  // torn down during the call
  }
  gBus.deliveries.erase(delivery);
  lock.unlock();
}

void CenterImpl::add(const std::shared_ptr<ObserverCore>& core, std::string_view name) {
  auto registration = std::make_shared<Registration>(Registration{core, this, nullptr});
  Snapshot old;  // freed after unlocking
  Lock lock(gBus.mutex);
  if (core->closed) return;
  auto it = buckets.find(name);
  if (it == buckets.end()) it = buckets.emplace(std::string(name), nullptr).first;
  auto grown = std::make_shared<Receivers>();
  grown->reserve((it->second ? it->second->size() : 0) + 1);
  if (it->second) grown->assign(it->second->begin(), it->second->end());
  core->registrations.reserve(core->registrations.size() + 1);
  // Nothing below throws.
  registration->bucket = &*it;
  core->registrations.push_back(registration.get());
  grown->push_back(std::move(registration));
  old = std::exchange(it->second, std::move(grown));
}

void CenterImpl::remove(ObserverCore& core) {
  std::vector<Snapshot> old;
  Lock lock(gBus.mutex);
  core.unregister(this, old);
}

std::size_t CenterImpl::count(std::string_view name) const {
  Lock lock(gBus.mutex);
  auto it = buckets.find(name);
  return it == buckets.end() ? 0 : it->second->size();
}

void CenterImpl::tearDown() {
  Buckets gone;  // freed after unlocking
  Lock lock(gBus.mutex);
  for (Delivery* d = gBus.deliveries.head; d; d = d->next)
    if (d->center == this) d->center = nullptr;
  std::vector<ObserverCore*> cores;
  for (const auto& [name, receivers] : buckets) {
    for (const auto& r : *receivers) {
      r->removed = true;
      cores.push_back(r->core.get());
    }
  }
  std::sort(cores.begin(), cores.end());
  cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
  for (ObserverCore* core : cores) std::erase_if(core->registrations, [](const Registration* r) { return r->removed; });
  buckets.swap(gone);
}

namespace {

// Ends an observer; see the header for what the caller may rely on, and the top of this file for
// why it holds.
void closeCore(ObserverCore& core) {
  const std::thread::id me = std::this_thread::get_id();
  std::vector<Snapshot> old;
  QVObservation::Callback done;  // destroyed after unlocking, before `old`
  Lock lock(gBus.mutex);
  core.unregister(nullptr, old);
  core.closed = true;
  Waiter waiter{me, &core, {}};
  for (const Delivery* d = gBus.deliveries.head; d; d = d->next) {
    if (d->calling != &core || d->thread == me) continue;  // a thread's own calls run on
    if (std::find(waiter.waitsFor.begin(), waiter.waitsFor.end(), d->thread) != waiter.waitsFor.end()) continue;
    if (waitsLeadTo(d->thread, me)) continue;  // that thread waits for this one: a cycle
    waiter.waitsFor.push_back(d->thread);
  }
  if (!waiter.waitsFor.empty()) {
    if (!gBus.callEnded) gBus.callEnded = new std::condition_variable_any();
    gBus.waiters.push(waiter);
    gBus.callEnded->wait(lock, [&] {
      return std::none_of(waiter.waitsFor.begin(), waiter.waitsFor.end(),
                          [&](std::thread::id thread) { return runs(thread, &core); });
    });
    gBus.waiters.erase(waiter);
  }
  done = core.takeCallbackIfDone();
  lock.unlock();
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
  qv::detail::Lock lock(qv::detail::gBus.mutex);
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
