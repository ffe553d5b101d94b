#include <qvcore/core/QVNotificationCenter.h>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// How delivery stays fast and safe without holding a lock while observers run:
//
// - Each center publishes its registrations as an immutable table (name -> list of observers),
//   replaced whole on every change (copy on write) and tagged with a version. A posting thread
//   keeps the table it last used per center in a small thread-local cache and re-reads it only
//   when the version moved, so a post touches no shared cache line for writing and allocates
//   nothing.
// - An observer is closed by clearing its `alive` flag. To know that no other thread is inside
//   its callback, every posting thread announces the observer it is about to call in a hazard
//   slot of its own (one slot per nesting level) before it checks `alive`. Closing clears the
//   flag, then waits while any other thread's slot still names the observer. Both sides use
//   sequentially consistent operations, so either the poster sees the cleared flag or the closer
//   sees the slot. A thread's own slots are skipped, so an observer may close itself from inside
//   its callback.
// - Where the kernel offers membarrier(2), the posting side's fence is moved to the closing side:
//   posters publish their slot with a plain store, and the closer runs a process-wide barrier
//   (MEMBARRIER_CMD_PRIVATE_EXPEDITED) before it scans the slots. That keeps the per-receiver
//   cost of a post at a few plain instructions; closing, which is rare, pays a system call.

namespace qv::detail {

struct ObserverCore {
  explicit ObserverCore(QVObservation::Callback cb) : callback(std::move(cb)) {}
  ObserverCore(QVObservation::Trampoline fn, void* ctx) : trampoline(fn), context(ctx) {}
  std::atomic<bool> alive{true};
  QVObservation::Callback callback;
  QVObservation::Trampoline trampoline = nullptr;  // when set, called with `context` instead of `callback`
  void* context = nullptr;
  // Calls made through the slow path (a thread without hazard slots, i.e. after its thread-local
  // state was torn down at thread or process exit).
  std::atomic<int> pins{0};
  std::mutex centersMutex;  // guards centers; held across a registration so close() cannot miss it
  std::vector<std::weak_ptr<CenterImpl>> centers;
};

namespace {

constexpr std::size_t kSlotsPerChunk = 16;

struct HazardChunk {
  std::array<std::atomic<ObserverCore*>, kSlotsPerChunk> slots{};
  std::atomic<HazardChunk*> next{nullptr};
};

// One per thread that has posted; recycled when the thread ends, never freed.
struct HazardRecord {
  HazardChunk first;
  std::atomic<bool> inUse{true};
  HazardRecord* nextRecord = nullptr;

  std::atomic<ObserverCore*>& slot(std::size_t depth) {
    HazardChunk* chunk = &first;
    while (depth >= kSlotsPerChunk) {
      HazardChunk* next = chunk->next.load(std::memory_order_acquire);
      if (!next) {
        next = new HazardChunk();  // only the owning thread grows its own chain
        chunk->next.store(next, std::memory_order_release);
      }
      chunk = next;
      depth -= kSlotsPerChunk;
    }
    return chunk->slots[depth];
  }
};

std::atomic<HazardRecord*> gHazardRecords{nullptr};

HazardRecord* acquireHazardRecord() {
  for (HazardRecord* r = gHazardRecords.load(std::memory_order_acquire); r; r = r->nextRecord) {
    bool expected = false;
    if (!r->inUse.load(std::memory_order_relaxed) &&
        r->inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      return r;
    }
  }
  auto* record = new HazardRecord();
  HazardRecord* head = gHazardRecords.load(std::memory_order_relaxed);
  do {
    record->nextRecord = head;
  } while (!gHazardRecords.compare_exchange_weak(head, record, std::memory_order_release, std::memory_order_relaxed));
  return record;
}

std::atomic<std::uint64_t> gNextCenterId{1};

// Whether posters may publish their hazard slots with plain stores, the closer paying for the
// fence with membarrier(2). Decided once, before the first post, and never changed. Under
// ThreadSanitizer, which does not model membarrier, every side uses sequentially consistent
// operations instead.
bool asymmetricFences() {
#if defined(__SANITIZE_THREAD__)
  return false;
#else
  static const bool available = [] {
    long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return available;
#endif
}

// The closer's half of the asymmetric fence: every thread of the process passes a full barrier.
void heavyBarrier() {
  if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    // Registered but refused (should not happen): the global command is slower but as strong.
    syscall(__NR_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0);
  }
}

}  // namespace

class CenterImpl {
 public:
  using Entries = std::vector<std::shared_ptr<ObserverCore>>;
  using Table = std::unordered_map<std::string, std::shared_ptr<const Entries>>;

  CenterImpl() : id(gNextCenterId.fetch_add(1, std::memory_order_relaxed)), table_(std::make_shared<Table>()) {}

  void post(const QVNotification& notification);

  void add(const std::shared_ptr<ObserverCore>& core, std::string name) {
    std::lock_guard lock(writeMutex_);
    auto next = std::make_shared<Table>(*table_);
    auto& slot = (*next)[std::move(name)];
    auto entries = slot ? std::make_shared<Entries>(*slot) : std::make_shared<Entries>();
    entries->push_back(core);
    slot = std::move(entries);
    publish(std::move(next));
  }

  void remove(const ObserverCore* core) {
    std::lock_guard lock(writeMutex_);
    std::shared_ptr<Table> next;
    for (const auto& [name, entries] : *table_) {
      if (std::none_of(entries->begin(), entries->end(), [&](const auto& e) { return e.get() == core; })) continue;
      if (!next) next = std::make_shared<Table>(*table_);
      auto kept = std::make_shared<Entries>();
      for (const auto& e : *entries)
        if (e.get() != core) kept->push_back(e);
      if (kept->empty()) {
        next->erase(name);
      } else {
        (*next)[name] = std::move(kept);
      }
    }
    if (next) publish(std::move(next));
  }

  std::size_t count(std::string_view name) const {
    std::lock_guard lock(writeMutex_);
    auto it = table_->find(std::string(name));
    return it == table_->end() ? 0 : it->second->size();
  }

  // The current table and its version, read together.
  std::pair<std::shared_ptr<const Table>, std::uint64_t> current() const {
    std::lock_guard lock(writeMutex_);
    return {table_, version_.load(std::memory_order_relaxed)};
  }
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  const std::uint64_t id;

 private:
  void publish(std::shared_ptr<const Table> next) {
    table_ = std::move(next);
    version_.fetch_add(1, std::memory_order_release);
  }

  mutable std::mutex writeMutex_;
  std::shared_ptr<const Table> table_;
  std::atomic<std::uint64_t> version_{0};
};

namespace {

// Per-thread posting state: the hazard record and the cache of tables.
struct ThreadState {
  struct CacheSlot {
    std::uint64_t centerId = 0;
    std::uint64_t version = 0;
    std::shared_ptr<const CenterImpl::Table> table;
  };
  static constexpr std::size_t kCacheSlots = 4;

  HazardRecord* record = acquireHazardRecord();
  std::size_t depth = 0;
  std::array<CacheSlot, kCacheSlots> cache{};
  std::size_t nextVictim = 0;
  // Tables replaced in the cache while a post of this thread still walks them.
  std::vector<std::shared_ptr<const CenterImpl::Table>> keepAlive;

  ~ThreadState() {
    for (std::size_t i = 0; i < kSlotsPerChunk; ++i) record->first.slots[i].store(nullptr, std::memory_order_relaxed);
    record->inUse.store(false, std::memory_order_release);
  }

  const CenterImpl::Table& tableFor(const CenterImpl& center) {
    const std::uint64_t version = center.version();
    CacheSlot* target = nullptr;
    for (auto& slot : cache) {
      if (slot.centerId == center.id) {
        if (slot.version == version) return *slot.table;
        target = &slot;
        break;
      }
    }
    if (!target) {
      target = &cache[nextVictim];
      nextVictim = (nextVictim + 1) % kCacheSlots;
    }
    auto [table, current] = center.current();
    if (depth > 0 && target->table) keepAlive.push_back(std::move(target->table));
    target->centerId = center.id;
    target->version = current;
    target->table = std::move(table);
    return *target->table;
  }
};

// The state is reached through a plain pointer, which stays readable after the owner below has
// been destroyed at thread exit (a static destructor may still post); it is then null.
thread_local ThreadState* tState = nullptr;
thread_local bool tStateTornDown = false;

struct ThreadStateOwner {
  ThreadState state;
  ThreadStateOwner() { tState = &state; }
  ~ThreadStateOwner() {
    tState = nullptr;
    tStateTornDown = true;
  }
};

ThreadState* threadState() {
  if (tState) return tState;
  if (tStateTornDown) return nullptr;
  thread_local ThreadStateOwner owner;
  return tState;
}

void invoke(ObserverCore& core, const QVNotification& notification) {
  try {
    if (core.trampoline) {
      core.trampoline(core.context, notification);
    } else {
      core.callback(notification);
    }
  } catch (...) {
    // An observer's failure must not keep the event from the others, nor reach the poster.
  }
}

void backoff(int& spins) {
  if (++spins < 64) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace

void CenterImpl::post(const QVNotification& notification) {
  ThreadState* state = threadState();
  if (!state) {
    // Slow path for a thread whose posting state is gone: pin each observer instead.
    auto [table, version] = current();
    (void)version;
    auto it = table->find(notification.name);
    if (it == table->end()) return;
    for (const auto& core : *it->second) {
      core->pins.fetch_add(1, std::memory_order_seq_cst);
      if (core->alive.load(std::memory_order_seq_cst)) invoke(*core, notification);
      core->pins.fetch_sub(1, std::memory_order_release);
    }
    return;
  }

  const Table& table = state->tableFor(*this);
  auto it = table.find(notification.name);
  if (it == table.end()) return;
  const Entries& entries = *it->second;

  std::atomic<ObserverCore*>& slot = state->record->slot(state->depth);
  ++state->depth;
  struct Leave {
    ThreadState* state;
    std::atomic<ObserverCore*>& slot;
    ~Leave() {
      slot.store(nullptr, std::memory_order_release);
      if (--state->depth == 0 && !state->keepAlive.empty()) state->keepAlive.clear();
    }
  } leave{state, slot};

  if (asymmetricFences()) {
    for (const auto& core : entries) {
      slot.store(core.get(), std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the closer's membarrier does the rest
      if (core->alive.load(std::memory_order_relaxed)) invoke(*core, notification);
    }
  } else {
    for (const auto& core : entries) {
      slot.store(core.get(), std::memory_order_seq_cst);
      if (core->alive.load(std::memory_order_seq_cst)) invoke(*core, notification);
    }
  }
}

// Ends an observer: its registrations leave every center, no call starts after this, and none is
// under way on another thread when it returns.
void retire(const std::shared_ptr<ObserverCore>& core) {
  std::vector<std::weak_ptr<CenterImpl>> centers;
  {
    std::lock_guard lock(core->centersMutex);
    core->alive.store(false, std::memory_order_seq_cst);
    centers.swap(core->centers);
  }

  // Unregister first, so that posts after this see the observer no more at all.
  for (auto& weak : centers)
    if (auto center = weak.lock()) center->remove(core.get());

  if (asymmetricFences()) heavyBarrier();

  HazardRecord* mine = tState ? tState->record : nullptr;
  for (HazardRecord* r = gHazardRecords.load(std::memory_order_acquire); r; r = r->nextRecord) {
    if (r == mine) continue;
    for (HazardChunk* chunk = &r->first; chunk; chunk = chunk->next.load(std::memory_order_acquire)) {
      for (auto& s : chunk->slots) {
        int spins = 0;
        while (s.load(std::memory_order_seq_cst) == core.get()) backoff(spins);
      }
    }
  }
  int spins = 0;
  while (core->pins.load(std::memory_order_acquire) != 0) backoff(spins);

  // Nothing calls the observer any more: release what its callback holds now rather than when the
  // last stale table lets go of it. Not when this thread is inside that very callback (an observer
  // closing itself): the callback must outlive its own call, and goes with the observer instead.
  bool insideOwnCallback = false;
  if (mine) {
    for (HazardChunk* chunk = &mine->first; chunk && !insideOwnCallback; chunk = chunk->next.load(std::memory_order_acquire))
      for (auto& s : chunk->slots) insideOwnCallback = insideOwnCallback || s.load(std::memory_order_relaxed) == core.get();
  }
  if (!insideOwnCallback) {
    QVObservation::Callback released;
    {
      std::lock_guard lock(core->centersMutex);
      released.swap(core->callback);
    }
  }  // `released` is destroyed here, outside the lock: its captures may do anything
}

}  // namespace qv::detail

using qv::detail::CenterImpl;
using qv::detail::ObserverCore;

QVObservation::QVObservation(Callback callback) : core_(std::make_shared<ObserverCore>(std::move(callback))) {}

QVObservation::QVObservation(Trampoline trampoline, void* context)
    : core_(std::make_shared<ObserverCore>(trampoline, context)) {}

QVObservation::~QVObservation() { close(); }

void QVObservation::close() {
  if (core_->alive.load(std::memory_order_acquire)) qv::detail::retire(core_);
}

bool QVObservation::isClosed() const { return !core_->alive.load(std::memory_order_acquire); }

QVNotificationCenter::QVNotificationCenter() : impl_(std::make_shared<CenterImpl>()) {}
QVNotificationCenter::~QVNotificationCenter() = default;

std::shared_ptr<QVNotificationCenter> QVNotificationCenter::defaultCenter() {
  // Never destroyed, so no static destruction order can bite a late post.
  static auto* center = new std::shared_ptr<QVNotificationCenter>(create());
  return *center;
}

std::shared_ptr<QVNotificationCenter> QVNotificationCenter::create() {
  return std::shared_ptr<QVNotificationCenter>(new QVNotificationCenter());
}

void QVNotificationCenter::post(const QVNotification& notification) const { impl_->post(notification); }

void QVNotificationCenter::addObserver(QVObservation& observer, std::string name) {
  ObserverCore& core = *observer.core_;
  std::lock_guard lock(core.centersMutex);
  if (!core.alive.load(std::memory_order_acquire)) return;
  auto known = std::find_if(core.centers.begin(), core.centers.end(),
                            [&](const std::weak_ptr<CenterImpl>& w) { return w.lock() == impl_; });
  if (known == core.centers.end()) core.centers.push_back(impl_);
  impl_->add(observer.core_, std::move(name));
}

void QVNotificationCenter::removeObserver(QVObservation& observer) { impl_->remove(observer.core_.get()); }

std::size_t QVNotificationCenter::observerCount(std::string_view name) const { return impl_->count(name); }
