#include <qvcore/core/QVNotificationCenter.h>

#include <qvcore/core/QVFailureReport.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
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
// is set, the section clears `reading`, waits a little for gWriter to clear and tries again, and
// after a while takes gMutex instead (the slow path). A writer, holding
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
// Buckets. A change allocates only when a name is new; a bucket that loses its last entry stays
// for a name that comes back, until empty buckets outnumber the others (then they all go).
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
// its wait acquired. Closes and center teardowns sweep as well. A center works the same way: its
// teardown empties it in a write section, and its memory goes to the graveyard while a post on it
// is under way (the post ends after its current call, and frees it when it sees the center gone).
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

// A name with its hash, computed once per operation: the map never hashes a text itself.
struct Name {
  std::string text;
  std::size_t hash;
};

struct NameRef {
  std::string_view text;
  std::size_t hash;
};

NameRef nameRef(std::string_view text) { return NameRef{text, std::hash<std::string_view>{}(text)}; }

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(const Name& n) const noexcept { return n.hash; }
  std::size_t operator()(const NameRef& n) const noexcept { return n.hash; }
};

struct NameEqual {
  using is_transparent = void;
  static std::string_view text(const Name& n) noexcept { return n.text; }
  static std::string_view text(const NameRef& n) noexcept { return n.text; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    if (a.hash != b.hash) return false;
    const std::string_view x = text(a);
    const std::string_view y = text(b);
    return x.data() == y.data() ? x.size() == y.size() : x == y;  // a key looked up by itself
  }
};

using Buckets = std::unordered_map<Name, Bucket, NameHash, NameEqual>;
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
  // Nesting of this thread's posts, written by the owning thread only: the slots at and above it
  // are empty, so scans stop there. Raised before a slot is set (a reader that can see the slot
  // sees the depth), lowered with a release after the slot is cleared.
  std::atomic<int> depth{0};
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
    const int levels = depth.load(std::memory_order_acquire);
    const SlotChunk* chunk = &first;
    for (int level = 0; level < levels && chunk; ++level) {
      const auto index = static_cast<std::size_t>(level) % kSlotsPerChunk;
      if (level > 0 && index == 0) {
        chunk = chunk->next.load(std::memory_order_acquire);
        if (!chunk) break;
      }
      if (match(chunk->slots[index])) return true;
    }
    return false;
  }

  bool runs(const ObserverCore* core) const {
    return anySlot([&](const RunningSlot& s) { return s.core.load(std::memory_order_acquire) == core; });
  }
  bool postsOn(const CenterImpl* center) const {
    return anySlot([&](const RunningSlot& s) { return s.center.load(std::memory_order_acquire) == center; });
  }
};

// The writers' lock. Its critical sections are short, so a contended locker spins a little
// before it sleeps (glibc's adaptive mutex).
class BusMutex {
 public:
  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// Never destroyed, so late posts and closes at exit find them intact.
constinit BusMutex gMutex;
constinit std::atomic<int> gWriter{0};
constinit std::atomic<Record*> gRecords{nullptr};

// Trivially destructible, so readable in any destructor. In the static TLS block (initial-exec):
// a post reads tRecord once, without a call to the TLS resolver.
#define QV_FAST_TLS __attribute__((tls_model("initial-exec")))
QV_FAST_TLS thread_local Record* tRecord = nullptr;
QV_FAST_TLS thread_local bool tReleased = false;   // the releaser below has run
QV_FAST_TLS thread_local bool tTemporary = false;  // tRecord was taken for one post after that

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

// A writer's section is short, so a reader that meets one waits a little for it to end before
// it queues for the lock.
[[gnu::noinline]] bool enterReadAfterWriter(Record& r) {
  constexpr int kSpins = 256;
  for (int spins = 0; spins < kSpins;) {
    r.reading.store(0, std::memory_order_release);
    do {
      cpuRelax();
      ++spins;
    } while (gWriter.load(std::memory_order_relaxed) != 0 && spins < kSpins);
    r.reading.store(1, std::memory_order_seq_cst);
    if (gWriter.load(std::memory_order_seq_cst) == 0) return false;
  }
  r.reading.store(0, std::memory_order_release);
  gMutex.lock();
  return true;
}

// Enters a read section: false on the fast path, true when it holds gMutex instead.
inline bool enterRead(Record& r) {
  r.reading.store(1, std::memory_order_seq_cst);
  if (gWriter.load(std::memory_order_seq_cst) == 0) [[likely]] return false;
  return enterReadAfterWriter(r);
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
  // A release suffices: the store that the readers' Dekker pairs with is the one above.
  ~WriteSection() { gWriter.store(0, std::memory_order_release); }
  WriteSection(const WriteSection&) = delete;
  WriteSection& operator=(const WriteSection&) = delete;
};

std::unique_lock<BusMutex> lockBus() {
  registerForkHandlers();
  return std::unique_lock<BusMutex>(gMutex);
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
    r.depth.store(0, std::memory_order_relaxed);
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

// A vector of trivially copyable values with room for a few inline: most observers have one or
// a few registrations, which then cost no allocation.
template <typename T, std::size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  InlineVector() = default;
  InlineVector(const InlineVector&) = delete;
  InlineVector& operator=(const InlineVector&) = delete;

  T* begin() { return data(); }
  T* end() { return data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void reserve(std::size_t wanted) {
    if (wanted <= capacity()) return;
    const std::size_t grown = std::max(wanted, 2 * capacity());
    auto bigger = std::make_unique<T[]>(grown);
    std::copy(begin(), end(), bigger.get());
    heap_ = std::move(bigger);
    heapCapacity_ = grown;
  }
  void push_back(const T& value) {
    reserve(size_ + 1);
    data()[size_++] = value;
  }
  void erase(T* first, T* last) {
    std::copy(last, end(), first);
    size_ -= static_cast<std::size_t>(last - first);
  }

 private:
  T* data() { return heap_ ? heap_.get() : inline_; }
  std::size_t capacity() const { return heap_ ? heapCapacity_ : N; }

  T inline_[N];
  std::unique_ptr<T[]> heap_;
  std::size_t heapCapacity_ = 0;
  std::size_t size_ = 0;
};

// --- Observers and centers --------------------------------------------------------------------

struct ObserverCore {
  explicit ObserverCore(QVObservation::Callback cb) : callback(std::move(cb)) {}
  ObserverCore(QVObservation::Trampoline fn, void* ctx) : trampoline(fn), context(ctx) {}

  QVObservation::Callback callback;
  QVObservation::Trampoline trampoline = nullptr;  // when set, called with `context` instead
  void* context = nullptr;
  std::atomic<bool> closed{false};
  // Set (under gMutex) once the callback has been released: closed, and no call runs or can
  // start any more. A close that sees it has nothing left to do or wait for.
  std::atomic<bool> finished{false};

  // Under gMutex.
  struct Registration {
    CenterImpl* center;
    BucketNode* node;
  };
  InlineVector<Registration, 2> registrations;  // one per registration, duplicates included
  bool released = false;  // the callback has been moved out for destruction
  bool buried = false;    // in the graveyard
};

namespace {

// What a change, a sweep or a close moved out of the bus, destroyed after gMutex is released:
// callbacks first, one at a time, then buckets, and the cores and centers that only the graveyard
// still held.
class Released {
 public:
  Released() = default;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    if (!holds_) return;
    { QVObservation::Callback last = std::move(first_); }
    while (!callbacks_.empty()) {
      QVObservation::Callback callback = std::move(callbacks_.back());
      callbacks_.pop_back();
    }
    for (std::size_t i = 0; i < nodeCount_; ++i) Buckets::node_type gone = std::move(nodes_[i]);
    moreNodes_.clear();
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
    core.finished.store(true, std::memory_order_release);
    if (!core.callback) return;
    holds_ = true;
    if (!first_) {
      first_ = std::move(core.callback);
    } else {
      callbacks_.push_back(std::move(core.callback));
    }
    core.callback = nullptr;
  }
  void core(std::shared_ptr<ObserverCore> core) {
    holds_ = true;
    cores_.push_back(std::move(core));
  }
  // A bucket taken out of a map: its memory is freed after unlocking.
  void node(Buckets::node_type node) {
    holds_ = true;
    if (nodeCount_ < std::size(nodes_)) {
      nodes_[nodeCount_++] = std::move(node);
    } else {
      moreNodes_.push_back(std::move(node));
    }
  }
  void center(std::shared_ptr<CenterImpl> center) {
    holds_ = true;
    centers_.push_back(std::move(center));
  }

 private:
  bool holds_ = false;
  QVObservation::Callback first_;  // the common case of one, without a vector
  Buckets::node_type nodes_[2];
  std::size_t nodeCount_ = 0;
  std::vector<Buckets::node_type> moreNodes_;
  std::vector<QVObservation::Callback> callbacks_;
  std::vector<std::shared_ptr<ObserverCore>> cores_;
  std::vector<std::shared_ptr<CenterImpl>> centers_;
};

}  // namespace

class CenterImpl {
 public:
  void post(const QVNotification& notification);
  void add(const std::shared_ptr<ObserverCore>& core, std::string_view name);
  void remove(ObserverCore& core);
  std::size_t count(std::string_view name) const;
  static void retire(std::shared_ptr<CenterImpl> center);

  // Removes the observer's registrations on `only` (all centers when null). Under gMutex, inside
  // a write section; emptied buckets go to `released`.
  static void unregister(ObserverCore& core, const CenterImpl* only, Released& released);

 private:
  Bucket* find(const NameRef& name) {
    auto it = buckets_.find(name);
    return it == buckets_.end() ? nullptr : &it->second;
  }

  // Read in read sections, changed in write sections.
  Buckets buckets_;
  std::uint64_t version_ = 0;       // moves with every change
  std::uint64_t nextSequence_ = 1;  // of the next registration
  std::atomic<bool> dead_{false};   // torn down; read by posts that are still under way
  std::size_t emptyBuckets_ = 0;    // under gMutex: buckets kept without entries

  // Under gMutex, inside a write section: a bucket lost its last entry.
  void bucketEmptied(Released& released);
};

namespace {

// Cores and centers that a call or a post under way may still use. Under gMutex; never destroyed.
struct Graveyard {
  std::vector<std::shared_ptr<ObserverCore>> cores;
  std::vector<std::shared_ptr<CenterImpl>> centers;
};

Graveyard& graveyard() {
  static constinit Graveyard* instance = nullptr;  // under gMutex; made on first use, never freed
  if (!instance) instance = new Graveyard();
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
  if (g.cores.empty() && g.centers.empty()) return;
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

// Under gMutex: keeps the core until the last call of it returns.
void bury(const std::shared_ptr<ObserverCore>& core) {
  if (!core->buried) {
    core->buried = true;
    graveyard().cores.push_back(core);
  }
}

// Under gMutex: the callback goes now if no call of it runs anywhere, else with the last call.
void releaseOrBury(const std::shared_ptr<ObserverCore>& core, Released& released) {
  if (anyThreadRuns(core.get())) {
    bury(core);
  } else {
    released.callbackOf(*core);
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
  const int depth = record.depth.load(std::memory_order_relaxed);
  RunningSlot& slot = record.slot(depth);
  record.depth.store(depth + 1, std::memory_order_relaxed);
  const NameRef name = nameRef(notification.name);

  bool locked = enterRead(record);
  if (Bucket* bucket = find(name)) {
    slot.center.store(this, std::memory_order_relaxed);  // published by leaving the section
    const std::uint64_t limit = nextSequence_;
    std::uint64_t version = version_;
    std::uint64_t lastSequence = 0;
    std::size_t index = 0;
    for (;;) {
      if (version != version_) {
        // The map changed while the last receiver ran: find the place again.
        version = version_;
        bucket = find(name);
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

  // A release: a closer that reads the lower depth skips this level's slot, and must see all
  // that the calls made at it did.
  record.depth.store(depth, std::memory_order_release);
  if (depth == 0 && tTemporary) {
    tTemporary = false;
    tRecord = nullptr;
    releaseRecord(&record);
  }
}

void CenterImpl::add(const std::shared_ptr<ObserverCore>& core, std::string_view text) {
  const NameRef name = nameRef(text);
  auto lock = lockBus();
  if (core->closed.load(std::memory_order_relaxed) || dead_.load(std::memory_order_relaxed)) return;
  // Room first, so that nothing below can fail after the bucket names the observer.
  core->registrations.reserve(core->registrations.size() + 1);
  BucketNode* node;
  {
    WriteSection section;
    auto it = buckets_.find(name);
    if (it == buckets_.end()) {
      it = buckets_.emplace(Name{std::string(text), name.hash}, Bucket{}).first;
    } else if (it->second.entries.empty()) {
      --emptyBuckets_;
    }
    it->second.entries.push_back(Entry{nextSequence_++, core.get()});
    ++version_;
    node = &*it;
  }
  core->registrations.push_back(ObserverCore::Registration{this, node});
}

// An empty bucket stays, so that a name that comes back (a screen's listener made again) costs
// no allocation, until the empty ones outnumber both the others and a small allowance; then they
// all go at once, which keeps the cost per removal constant on average.
void CenterImpl::bucketEmptied(Released& released) {
  constexpr std::size_t kSpareBuckets = 64;
  ++emptyBuckets_;
  if (emptyBuckets_ <= std::max(kSpareBuckets, buckets_.size() - emptyBuckets_)) return;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    auto next = std::next(it);
    if (it->second.entries.empty()) released.node(buckets_.extract(it));
    it = next;
  }
  emptyBuckets_ = 0;
}

void CenterImpl::unregister(ObserverCore& core, const CenterImpl* only, Released& released) {
  auto& registrations = core.registrations;
  auto matches = [&](const ObserverCore::Registration& r) { return !only || r.center == only; };
  auto mine = only ? std::partition(registrations.begin(), registrations.end(),
                                    [&](const ObserverCore::Registration& r) { return !matches(r); })
                   : registrations.begin();
  // Each bucket once, though the observer may be registered in it several times.
  if (registrations.end() - mine > 1)
    std::sort(mine, registrations.end(), [](const auto& a, const auto& b) { return a.node < b.node; });
  for (auto r = mine; r != registrations.end(); ++r) {
    if (r != mine && std::prev(r)->node == r->node) continue;
    CenterImpl& center = *r->center;
    auto& entries = r->node->second.entries;
    std::erase_if(entries, [&](const Entry& e) { return e.core == &core; });
    ++center.version_;
    if (entries.empty()) center.bucketEmptied(released);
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
    unregister(core, this, released);
  }
}

std::size_t CenterImpl::count(std::string_view name) const {
  const NameRef key = nameRef(name);
  std::lock_guard lock(gMutex);
  auto it = buckets_.find(key);
  return it == buckets_.end() ? 0 : it->second.entries.size();
}

void CenterImpl::retire(std::shared_ptr<CenterImpl> center) {
  Released released;
  Buckets gone;  // the center's buckets, freed after unlocking
  auto lock = lockBus();
  std::vector<ObserverCore*> cores;
  std::size_t entries = 0;
  for (auto& [name, bucket] : center->buckets_) entries += bucket.entries.size();
  cores.reserve(entries);
  {
    WriteSection section;
    for (auto& [name, bucket] : center->buckets_)
      for (const Entry& e : bucket.entries) cores.push_back(e.core);
    center->buckets_.swap(gone);
    ++center->version_;
    center->dead_.store(true, std::memory_order_release);
  }
  std::sort(cores.begin(), cores.end());
  cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
  for (ObserverCore* core : cores)
    core->registrations.erase(std::remove_if(core->registrations.begin(), core->registrations.end(),
                                             [&](const ObserverCore::Registration& r) { return r.center == center.get(); }),
                              core->registrations.end());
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
  if (core->finished.load(std::memory_order_acquire)) return;
  Record* const me = tRecord;
  const bool insideCallback = me && me->depth.load(std::memory_order_relaxed) > 0;
  std::vector<Record*> waitFor;
  Released released;  // destroyed last, after every lock below is gone
  {
    auto lock = lockBus();
    if (!core->registrations.empty()) {
      WriteSection section;
      CenterImpl::unregister(*core, nullptr, released);
    }
    core->closed.store(true, std::memory_order_release);
    bool leftRunning = false;  // a call that this close does not wait for (its own, or a cycle's)
    forEachRecord([&](Record& r) {
      if (!r.runs(core.get())) return;
      if (&r == me || (insideCallback && waitsLeadTo(&r, me))) {
        leftRunning = true;  // r is this thread, or waits for it: waiting would never end
        return;
      }
      waitFor.push_back(&r);
    });
    if (waitFor.empty()) {
      if (leftRunning) {
        bury(core);
      } else {
        released.callbackOf(*core);
      }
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
