#include <qvcore/core/QVNotificationCenter.h>

#include <qvcore/core/QVFailureReport.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// How it works, and why it is safe.
//
// State. Every center keeps a plain map from name to bucket; a bucket lists the observers
// registered for that name as (sequence number, observer) in registration order. One
// process-wide mutex, gMutex, serialises every change of every center (registration, removal,
// close, center teardown), so a change touches only its own bucket.
//
// Reading without the mutex. Posters read the maps without taking gMutex, in short "read
// sections" that contain no user code and never block. Every thread that posts has a Record with
// a `reading` flag. A read section stores reading = 1, then loads the global gWriter flag; if it
// is set, the section clears `reading` and takes gMutex instead (the slow path). A writer, holding
// gMutex, stores gWriter = 1, then waits until every record's `reading` is 0, changes the map and
// clears gWriter (WriteSection). All four accesses are sequentially consistent, so either the
// reader sees gWriter set or the writer sees the reader's flag and waits for it (Dekker): a read
// section never overlaps a change. Clearing `reading` is a release and the writer's load an
// acquire, so what the reader did inside its section happens before the change; clearing gWriter
// is a release and the reader's load an acquire, so the change happens before the next section.
// A record created while a writer scans is covered too: it is published with a sequentially
// consistent exchange that the writer's (equally ordered) load of the list either sees or
// precedes, and in the second case the new reader sees gWriter set.
//
// Delivery. A post takes one receiver at a time. Inside a read section it picks the next entry
// of the bucket (by index, re-found by sequence number when the center's version moved), stores
// the observer in this thread's running slot for the current nesting depth, leaves the section,
// calls the observer, then clears the slot with a release store. Entries registered after the
// post began (sequence number at or above the limit it read first) are not delivered.
//
// No call after close. A close removes the observer from every bucket inside a write section and
// marks it closed. A read section that began after that write section cannot find the observer,
// so no call starts afterwards. A section that picked it before has stored it in its running
// slot before leaving the section, and the write section waited for that; so when the closer then
// reads the running slots (under gMutex) it sees every thread that may call the observer, and
// waits (without the mutex) until their slots no longer name it. A slot never names the
// observer again once cleared. The slot is cleared with a release store and read with acquire
// loads, so everything the call did happens before the close returns.
//
// No deadlock. Waits for calls form a graph: thread T waits for thread U while U's slot names
// the observer T is closing. A thread that runs no callback has no slot set, so nobody waits for
// it: a close from outside any callback is never on a cycle and waits for every call. A close from
// inside a callback, before it waits, records under gMutex what it waits for and for whom
// (Record::waitingFor, waitSet) and leaves out every thread from which a path of such waits
// leads back to itself. Edges are only added under gMutex by the thread they leave, never to a
// thread that can reach it, so the graph stays acyclic and every wait ends. A thread on such a
// path cannot move on until the closer does (it is blocked in a close nested inside the call the
// next thread waits for), so the call left out stays in progress until the closer has returned.
// gMutex is never held while waiting for a call or while user code runs, and read sections never
// wait, so no other wait can join a cycle.
//
// No use after free. An observer's core (callback, trampoline, registrations) is shared by its
// QVObservation and, while a call may still be running, the graveyard. After a close, if no slot
// of any thread (its own included) names the observer, its callback is moved out under gMutex
// and destroyed after unlocking; otherwise the core goes to the graveyard. A thread that returns
// from a call of a closed observer (it reads `closed` while its slot still keeps the core alive)
// sweeps the graveyard: under gMutex it moves out every core that no slot names any more and
// destroys the callbacks after unlocking, one at a time, from a list of its own, so destructors
// that post, register or close change nothing that is being walked. The thread whose call ends
// last always sees `closed`: either it is the closing thread itself, or it was left out of a
// cycle, and then its call ended only after the closer's slot was cleared with a release that
// its wait acquired. Writers sweep as well. A center works the same way: its teardown empties
// it in a write section, and its memory goes to the graveyard while a post on it is under way.
//
// Threads and processes. Records are never freed: a thread's record goes back to a free list when
// the thread ends (a thread_local releaser), and a thread that posts after that (from a later
// thread-local or a static destructor) takes a record for the duration of the post. After fork()
// the child resets every record but the forking thread's, whose threads do not exist there.
// Everything is ordered through atomics, and ThreadSanitizer checks this very protocol.

namespace qv::detail {

class CenterImpl;
struct ObserverCore;

namespace {

struct Entry {
  std::uint64_t sequence;
  ObserverCore* core;
};

struct Bucket {
  std::vector<Entry> entries;  // in registration (sequence) order
};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

using Buckets = std::unordered_map<std::string, Bucket, NameHash, NameEqual>;
using BucketNode = Buckets::value_type;  // stable in memory until erased

// --- Threads ----------------------------------------------------------------------------------

constexpr std::size_t kSlotsPerChunk = 16;

// What a thread is calling at one nesting depth of its posts.
struct RunningSlot {
  std::atomic<CenterImpl*> center{nullptr};  // set for the whole post
  std::atomic<ObserverCore*> core{nullptr};  // set from the pick of a receiver to its return
};

struct SlotChunk {
  RunningSlot slots[kSlotsPerChunk];
  std::atomic<SlotChunk*> next{nullptr};  // grown by the owning thread only, never freed
};

struct alignas(64) Record {
  std::atomic<int> reading{0};
  std::atomic<bool> inUse{true};
  Record* next = nullptr;  // in gRecords; set before the record is published, never changed
  int depth = 0;           // nesting of this thread's posts; the owning thread only
  SlotChunk first;
  // Under gMutex: the observer this thread is waiting for in a close made inside a callback, and
  // the threads it waits for.
  ObserverCore* waitingFor = nullptr;
  std::vector<Record*> waitSet;

  RunningSlot& slot(int level) {
    SlotChunk* chunk = &first;
    auto index = static_cast<std::size_t>(level);
    while (index >= kSlotsPerChunk) {
      SlotChunk* next = chunk->next.load(std::memory_order_acquire);
      if (!next) {
        next = new SlotChunk();
        chunk->next.store(next, std::memory_order_release);
      }
      chunk = next;
      index -= kSlotsPerChunk;
    }
    return chunk->slots[index];
  }

  template <typename Match>
  bool anySlot(Match match) const {
    for (const SlotChunk* chunk = &first; chunk; chunk = chunk->next.load(std::memory_order_acquire))
      for (const RunningSlot& s : chunk->slots)
        if (match(s)) return true;
    return false;
  }

  bool runs(const ObserverCore* core) const {
    return anySlot([&](const RunningSlot& s) { return s.core.load(std::memory_order_acquire) == core; });
  }
  bool postsOn(const CenterImpl* center) const {
    return anySlot([&](const RunningSlot& s) { return s.center.load(std::memory_order_acquire) == center; });
  }
};

// Never destroyed, so late posts and closes at exit find them intact.
constinit std::mutex gMutex;
constinit std::atomic<int> gWriter{0};
constinit std::atomic<Record*> gRecords{nullptr};

thread_local Record* tRecord = nullptr;   // trivially destructible: readable in any destructor
thread_local bool tReleased = false;      // the releaser below has run
thread_local bool tTemporary = false;     // tRecord was taken for one post after that

void registerForkHandlers();

Record* acquireRecord() {
  registerForkHandlers();
  for (Record* r = gRecords.load(std::memory_order_seq_cst); r; r = r->next) {
    bool expected = false;
    if (!r->inUse.load(std::memory_order_relaxed) &&
        r->inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      return r;
    }
  }
  auto* record = new Record();
  Record* head = gRecords.load(std::memory_order_relaxed);
  do {
    record->next = head;
  } while (!gRecords.compare_exchange_weak(head, record, std::memory_order_seq_cst, std::memory_order_relaxed));
  return record;
}

// A record goes back only between posts: no section, no slot set, no wait recorded.
void releaseRecord(Record* record) { record->inUse.store(false, std::memory_order_release); }

struct RecordReleaser {
  ~RecordReleaser() {
    if (tRecord) releaseRecord(tRecord);
    tRecord = nullptr;
    tReleased = true;
  }
};

Record& recordForPost() {
  if (Record* r = tRecord) return *r;
  tRecord = acquireRecord();
  if (!tReleased) {
    [[maybe_unused]] thread_local RecordReleaser releaser;
  } else {
    tTemporary = true;  // after this thread's releaser: keep it for this post only
  }
  return *tRecord;
}

template <typename F>
void forEachRecord(F f) {
  for (Record* r = gRecords.load(std::memory_order_seq_cst); r; r = r->next) f(*r);
}

// --- Read and write sections ------------------------------------------------------------------

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class Backoff {
 public:
  void pause() {
    if (++spins_ < 16) {
      cpuRelax();
      return;
    }
    if (spins_ < 64) {
      std::this_thread::yield();
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(sleep_));
    sleep_ = std::min(sleep_ * 2, 1000);
  }

 private:
  int spins_ = 0;
  int sleep_ = 10;
};

// Enters a read section: false on the fast path, true when it holds gMutex instead.
bool enterRead(Record& r) {
  r.reading.store(1, std::memory_order_seq_cst);
  if (gWriter.load(std::memory_order_seq_cst) == 0) return false;
  r.reading.store(0, std::memory_order_release);
  gMutex.lock();
  return true;
}

void leaveRead(Record& r, bool locked) {
  if (locked) {
    gMutex.unlock();
  } else {
    r.reading.store(0, std::memory_order_release);
  }
}

// Held with gMutex around every change of a map: no read section runs meanwhile.
class WriteSection {
 public:
  WriteSection() {
    gWriter.store(1, std::memory_order_seq_cst);
    forEachRecord([](Record& r) {
      Backoff backoff;
      while (r.reading.load(std::memory_order_seq_cst) != 0) backoff.pause();
    });
  }
  ~WriteSection() { gWriter.store(0, std::memory_order_seq_cst); }
  WriteSection(const WriteSection&) = delete;
  WriteSection& operator=(const WriteSection&) = delete;
};

std::unique_lock<std::mutex> lockBus() {
  registerForkHandlers();
  return std::unique_lock<std::mutex>(gMutex);
}

// --- fork -------------------------------------------------------------------------------------

void beforeFork() { gMutex.lock(); }
void afterForkInParent() { gMutex.unlock(); }
void afterForkInChild() {
  // Only the forking thread exists here; the others' sections, calls and waits are gone.
  forEachRecord([](Record& r) {
    if (&r == tRecord) return;
    for (SlotChunk* chunk = &r.first; chunk; chunk = chunk->next.load(std::memory_order_relaxed)) {
      for (RunningSlot& s : chunk->slots) {
        s.center.store(nullptr, std::memory_order_relaxed);
        s.core.store(nullptr, std::memory_order_relaxed);
      }
    }
    r.waitingFor = nullptr;
    r.waitSet.clear();
    r.depth = 0;
    r.reading.store(0, std::memory_order_relaxed);
    r.inUse.store(false, std::memory_order_relaxed);
  });
  gMutex.unlock();
}

void registerForkHandlers() {
  static const bool registered = [] {
    pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);
    return true;
  }();
  (void)registered;
}

}  // namespace

// --- Observers and centers --------------------------------------------------------------------

struct ObserverCore {
  explicit ObserverCore(QVObservation::Callback cb) : callback(std::move(cb)) {}
  ObserverCore(QVObservation::Trampoline fn, void* ctx) : trampoline(fn), context(ctx) {}

  QVObservation::Callback callback;
  QVObservation::Trampoline trampoline = nullptr;  // when set, called with `context` instead
  void* context = nullptr;
  std::atomic<bool> closed{false};

  // Under gMutex.
  struct Registration {
    CenterImpl* center;
    BucketNode* node;
  };
  std::vector<Registration> registrations;  // one per registration, duplicates included
  bool released = false;                     // the callback has been moved out for destruction
  bool buried = false;                       // in the graveyard
};

class CenterImpl {
 public:
  void post(const QVNotification& notification);
  void add(const std::shared_ptr<ObserverCore>& core, std::string_view name);
  void remove(ObserverCore& core);
  std::size_t count(std::string_view name) const;
  static void retire(std::shared_ptr<CenterImpl> center);

  // Removes the observer's registrations on `only` (all centers when null). Under gMutex, inside
  // a write section.
  static void unregister(ObserverCore& core, const CenterImpl* only);

 private:
  Bucket* find(std::string_view name) {
    auto it = buckets_.find(name);
    return it == buckets_.end() ? nullptr : &it->second;
  }

  // Read in read sections, changed in write sections.
  Buckets buckets_;
  std::uint64_t version_ = 0;       // moves with every change
  std::uint64_t nextSequence_ = 1;  // of the next registration
  std::atomic<bool> dead_{false};   // torn down; read by posts that are still under way
};

namespace {

// What a sweep or a close moved out of the bus, destroyed after gMutex is released: callbacks
// first, one at a time, then the cores and centers that only the graveyard still held.
class Released {
 public:
  Released() = default;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    { QVObservation::Callback last = std::move(first_); }
    while (!callbacks_.empty()) {
      QVObservation::Callback callback = std::move(callbacks_.back());
      callbacks_.pop_back();
    }
    while (!cores_.empty()) {
      std::shared_ptr<ObserverCore> core = std::move(cores_.back());
      cores_.pop_back();
    }
    while (!centers_.empty()) {
      std::shared_ptr<CenterImpl> center = std::move(centers_.back());
      centers_.pop_back();
    }
  }

  // Under gMutex, once no call of `core` runs anywhere.
  void callbackOf(ObserverCore& core) {
    if (core.released) return;
    core.released = true;
    if (!core.callback) return;
    if (!first_) {
      first_ = std::move(core.callback);
    } else {
      callbacks_.push_back(std::move(core.callback));
    }
    core.callback = nullptr;
  }
  void core(std::shared_ptr<ObserverCore> core) { cores_.push_back(std::move(core)); }
  void center(std::shared_ptr<CenterImpl> center) { centers_.push_back(std::move(center)); }

 private:
  QVObservation::Callback first_;  // the common case of one, without a vector
  std::vector<QVObservation::Callback> callbacks_;
  std::vector<std::shared_ptr<ObserverCore>> cores_;
  std::vector<std::shared_ptr<CenterImpl>> centers_;
};

// Cores and centers that a call or a post under way may still use. Under gMutex; never destroyed.
struct Graveyard {
  std::vector<std::shared_ptr<ObserverCore>> cores;
  std::vector<std::shared_ptr<CenterImpl>> centers;
};

Graveyard& graveyard() {
  static auto* instance = new Graveyard();
  return *instance;
}

bool anyThreadRuns(const ObserverCore* core) {
  bool found = false;
  forEachRecord([&](Record& r) { found = found || r.runs(core); });
  return found;
}

bool anyThreadPostsOn(const CenterImpl* center) {
  bool found = false;
  forEachRecord([&](Record& r) { found = found || r.postsOn(center); });
  return found;
}

// Under gMutex: moves out what no call or post uses any more.
void sweep(Released& released) {
  Graveyard& g = graveyard();
  for (std::size_t i = 0; i < g.cores.size();) {
    if (anyThreadRuns(g.cores[i].get())) {
      ++i;
      continue;
    }
    g.cores[i]->buried = false;
    released.callbackOf(*g.cores[i]);
    released.core(std::move(g.cores[i]));
    g.cores[i] = std::move(g.cores.back());
    g.cores.pop_back();
  }
  for (std::size_t i = 0; i < g.centers.size();) {
    if (anyThreadPostsOn(g.centers[i].get())) {
      ++i;
      continue;
    }
    released.center(std::move(g.centers[i]));
    g.centers[i] = std::move(g.centers.back());
    g.centers.pop_back();
  }
}

void sweepNow() {
  Released released;
  std::lock_guard lock(gMutex);
  sweep(released);
}

// Under gMutex: the callback goes now if no call of it runs anywhere, else with the last call.
void releaseOrBury(const std::shared_ptr<ObserverCore>& core, Released& released) {
  if (!anyThreadRuns(core.get())) {
    released.callbackOf(*core);
    return;
  }
  if (!core->buried) {
    core->buried = true;
    graveyard().cores.push_back(core);
  }
}

// Under gMutex: whether a chain of waits leads from `from` to `target` (`from` waits for an
// observer that some thread runs, which waits for one that another runs, ... up to `target`).
bool waitsLeadTo(Record* from, const Record* target) {
  std::vector<Record*> pending{from};
  std::vector<Record*> seen;
  while (!pending.empty()) {
    Record* r = pending.back();
    pending.pop_back();
    if (r == target) return true;
    if (!r->waitingFor || std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
    seen.push_back(r);
    for (Record* next : r->waitSet)
      if (next->runs(r->waitingFor)) pending.push_back(next);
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

void invoke(ObserverCore& core, const QVNotification& notification) noexcept {
  try {
    if (core.trampoline) {
      core.trampoline(core.context, notification);
    } else if (core.callback) {
      core.callback(notification);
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

}  // namespace

void CenterImpl::post(const QVNotification& notification) {
  Record& record = recordForPost();
  const int depth = record.depth;
  RunningSlot& slot = record.slot(depth);
  record.depth = depth + 1;

  bool locked = enterRead(record);
  if (Bucket* bucket = find(notification.name)) {
    slot.center.store(this, std::memory_order_relaxed);  // published by leaving the section
    const std::uint64_t limit = nextSequence_;
    std::uint64_t version = version_;
    std::uint64_t lastSequence = 0;
    std::size_t index = 0;
    for (;;) {
      if (version != version_) {
        // The map changed while the last receiver ran: find the place again.
        version = version_;
        bucket = find(notification.name);
        if (!bucket) break;
        auto next = std::upper_bound(bucket->entries.begin(), bucket->entries.end(), lastSequence,
                                     [](std::uint64_t s, const Entry& e) { return s < e.sequence; });
        index = static_cast<std::size_t>(next - bucket->entries.begin());
      }
      if (index >= bucket->entries.size()) break;
      const Entry entry = bucket->entries[index];
      if (entry.sequence >= limit) break;
      lastSequence = entry.sequence;
      ++index;
      slot.core.store(entry.core, std::memory_order_relaxed);  // published by leaving the section
      leaveRead(record, locked);

      invoke(*entry.core, notification);
      // The slot still keeps the core alive here.
      const bool closed = entry.core->closed.load(std::memory_order_acquire);
      slot.core.store(nullptr, std::memory_order_release);
      if (closed) sweepNow();

      locked = enterRead(record);
    }
    leaveRead(record, locked);
    const bool dead = dead_.load(std::memory_order_acquire);
    slot.center.store(nullptr, std::memory_order_release);
    if (dead) sweepNow();
  } else {
    leaveRead(record, locked);
  }

  record.depth = depth;
  if (depth == 0 && tTemporary) {
    tTemporary = false;
    tRecord = nullptr;
    releaseRecord(&record);
  }
}

void CenterImpl::add(const std::shared_ptr<ObserverCore>& core, std::string_view name) {
  Released released;
  auto lock = lockBus();
  if (core->closed.load(std::memory_order_relaxed) || dead_.load(std::memory_order_relaxed)) return;
  // Room first, so that nothing below can fail after the bucket names the observer.
  core->registrations.reserve(core->registrations.size() + 1);
  BucketNode* node;
  {
    WriteSection section;
    auto it = buckets_.find(name);
    if (it == buckets_.end()) it = buckets_.emplace(std::string(name), Bucket{}).first;
    it->second.entries.push_back(Entry{nextSequence_++, core.get()});
    ++version_;
    node = &*it;
  }
  core->registrations.push_back(ObserverCore::Registration{this, node});
  sweep(released);
}

void CenterImpl::unregister(ObserverCore& core, const CenterImpl* only) {
  auto& registrations = core.registrations;
  auto matches = [&](const ObserverCore::Registration& r) { return !only || r.center == only; };
  auto mine = only ? std::partition(registrations.begin(), registrations.end(),
                                    [&](const ObserverCore::Registration& r) { return !matches(r); })
                   : registrations.begin();
  // Each bucket once, though the observer may be registered in it several times.
  std::sort(mine, registrations.end(), [](const auto& a, const auto& b) { return a.node < b.node; });
  for (auto r = mine; r != registrations.end(); ++r) {
    if (r != mine && std::prev(r)->node == r->node) continue;
    CenterImpl& center = *r->center;
    auto& entries = r->node->second.entries;
    std::erase_if(entries, [&](const Entry& e) { return e.core == &core; });
    ++center.version_;
    if (entries.empty()) center.buckets_.erase(center.buckets_.find(std::string_view(r->node->first)));
  }
  registrations.erase(mine, registrations.end());
}

void CenterImpl::remove(ObserverCore& core) {
  Released released;
  auto lock = lockBus();
  const bool registeredHere = std::any_of(core.registrations.begin(), core.registrations.end(),
                                          [&](const ObserverCore::Registration& r) { return r.center == this; });
  if (registeredHere) {
    WriteSection section;
    unregister(core, this);
  }
  sweep(released);
}

std::size_t CenterImpl::count(std::string_view name) const {
  std::lock_guard lock(gMutex);
  auto it = buckets_.find(name);
  return it == buckets_.end() ? 0 : it->second.entries.size();
}

void CenterImpl::retire(std::shared_ptr<CenterImpl> center) {
  Released released;
  auto lock = lockBus();
  std::vector<ObserverCore*> cores;
  std::size_t entries = 0;
  for (auto& [name, bucket] : center->buckets_) entries += bucket.entries.size();
  cores.reserve(entries);
  {
    WriteSection section;
    for (auto& [name, bucket] : center->buckets_)
      for (const Entry& e : bucket.entries) cores.push_back(e.core);
    center->buckets_.clear();
    ++center->version_;
    center->dead_.store(true, std::memory_order_release);
  }
  std::sort(cores.begin(), cores.end());
  cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
  for (ObserverCore* core : cores)
    std::erase_if(core->registrations, [&](const ObserverCore::Registration& r) { return r.center == center.get(); });
  if (anyThreadPostsOn(center.get())) {
    graveyard().centers.push_back(std::move(center));
  } else {
    released.center(std::move(center));
  }
  sweep(released);
}

namespace {

// Ends an observer; see the header for what the caller may rely on, and the top of this file for
// why it holds.
void closeCore(const std::shared_ptr<ObserverCore>& core) {
  Record* const me = tRecord;
  const bool insideCallback = me && me->depth > 0;
  std::vector<Record*> waitFor;
  Released released;  // destroyed last, after every lock below is gone
  {
    auto lock = lockBus();
    if (!core->registrations.empty()) {
      WriteSection section;
      CenterImpl::unregister(*core, nullptr);
    }
    core->closed.store(true, std::memory_order_release);
    forEachRecord([&](Record& r) {
      if (&r == me || !r.runs(core.get())) return;
      if (insideCallback && waitsLeadTo(&r, me)) return;  // r waits for us: waiting would never end
      waitFor.push_back(&r);
    });
    if (waitFor.empty()) {
      releaseOrBury(core, released);
      sweep(released);
      return;
    }
    if (insideCallback) {
      me->waitingFor = core.get();
      me->waitSet = waitFor;
    }
  }

  for (Record* r : waitFor) {
    Backoff backoff;
    while (r->runs(core.get())) backoff.pause();
  }

  std::lock_guard lock(gMutex);
  if (insideCallback) {
    me->waitingFor = nullptr;
    me->waitSet.clear();
  }
  releaseOrBury(core, released);
  sweep(released);
}

}  // namespace

}  // namespace qv::detail

using qv::detail::CenterImpl;
using qv::detail::ObserverCore;

QVObservation::QVObservation(Callback callback) : core_(std::make_shared<ObserverCore>(std::move(callback))) {}

QVObservation::QVObservation(Trampoline trampoline, void* context)
    : core_(std::make_shared<ObserverCore>(trampoline, context)) {}

QVObservation::~QVObservation() { close(); }

void QVObservation::close() { qv::detail::closeCore(core_); }

bool QVObservation::isClosed() const { return core_->closed.load(std::memory_order_acquire); }

QVNotificationCenter::QVNotificationCenter() : impl_(std::make_shared<CenterImpl>()) {}

QVNotificationCenter::~QVNotificationCenter() { CenterImpl::retire(std::move(impl_)); }

std::shared_ptr<QVNotificationCenter> QVNotificationCenter::defaultCenter() {
  // Never destroyed, so no static destruction order can bite a late post.
  static auto* center = new std::shared_ptr<QVNotificationCenter>(create());
  return *center;
}

std::shared_ptr<QVNotificationCenter> QVNotificationCenter::create() {
  return std::shared_ptr<QVNotificationCenter>(new QVNotificationCenter());
}

void QVNotificationCenter::post(const QVNotification& notification) const { impl_->post(notification); }

void QVNotificationCenter::addObserver(QVObservation& observer, std::string_view name) {
  impl_->add(observer.core_, name);
}

void QVNotificationCenter::removeObserver(QVObservation& observer) { impl_->remove(*observer.core_); }

std::size_t QVNotificationCenter::observerCount(std::string_view name) const { return impl_->count(name); }
