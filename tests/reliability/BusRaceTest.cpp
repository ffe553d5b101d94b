// The event bus as the library's participants use it, with everything racing: threads post on
// two centers, make participants (an owner with its listener and sender ends), register them,
// move them between centers, stop them and tear them down, while their handlers post, register,
// stop and tear down other participants themselves. Built to run under ThreadSanitizer and
// AddressSanitizer; in every build it checks the guarantee that matters to an owner:
//   once its listener is gone, its handler never runs again, and what the handler wrote is
//   visible to the thread that tore it down.
// Bounded by count and time; prints one "[bus-race]" line of figures.
#include <qvcore/core/IQVEventListenerDelegate.h>
#include <qvcore/core/IQVEventSenderDelegate.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/core/QVNotificationCenter.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
constexpr int kStepsPerThread = 100000;
constexpr auto kTimeBudget = std::chrono::seconds(8);
constexpr int kSlots = 16;
const std::array<std::string, 4> kNames = {"race: a", "race: b", "race: c", "race: teardown"};

// What the handlers of torn-down participants must never do again; kept outside the participants
// so that checking it never touches freed memory.
std::atomic<long> callsAfterTeardown{0};
std::atomic<long> delivered{0};
constexpr int kMaxParticipants = 1 << 20;
std::vector<std::atomic<bool>> tornDown(kMaxParticipants);
std::atomic<int> nextParticipant{0};

struct World;

class Participant : public IQVEventListenerDelegate, public IQVEventSenderDelegate {
 public:
  Participant(World& world, int id) : world_(world), sentinel_{id, calls_} {
    listener_.setParent(this);
    sender_.setParent(this);
  }

  void onNotificationReceived(const QVNotification& notification) override;
  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override {
    listener_.setNotificationCenter(center);
    sender_.setNotificationCenter(center);
  }

  QVEventListener& listener() { return listener_; }
  QVEventSender& sender() { return sender_; }

 private:
  // Destroyed after the listener (members go in reverse order): by then no call of the handler
  // runs, and every call's writes must be visible here.
  struct Sentinel {
    int id;
    const std::array<long, kThreads>& calls;
    ~Sentinel() {
      // Plain reads of what the handlers wrote without a lock, on other threads.
      for (long c : calls)
        if (c < 0) std::abort();
      tornDown[id].store(true, std::memory_order_release);
    }
  };

  World& world_;
  // The handler's own writes, one plain slot per thread (a handler runs on several threads at
  // once), read by the teardown.
  std::array<long, kThreads> calls_{};
  Sentinel sentinel_;
  QVEventSender sender_;
  // Declared last, destroyed first: its destructor waits for deliveries under way on other
  // threads, whose handlers may still use the ends meanwhile.
  QVEventListener listener_;
};

struct World {
  std::shared_ptr<QVNotificationCenter> other = QVNotificationCenter::create();
  std::mutex mutex;
  std::array<std::shared_ptr<Participant>, kSlots> slots;

  std::shared_ptr<Participant> take(int slot) {
    std::lock_guard lock(mutex);
    return std::exchange(slots[slot], nullptr);
  }
  std::shared_ptr<Participant> peek(int slot) {
    std::lock_guard lock(mutex);
    return slots[slot];
  }
  // The participant that was there goes to the caller, to be torn down outside the lock.
  std::shared_ptr<Participant> put(int slot, std::shared_ptr<Participant> participant) {
    std::lock_guard lock(mutex);
    return std::exchange(slots[slot], std::move(participant));
  }
};

thread_local int nesting = 0;
thread_local int threadIndex = 0;

void Participant::onNotificationReceived(const QVNotification& notification) {
  if (tornDown[sentinel_.id].load(std::memory_order_acquire)) callsAfterTeardown.fetch_add(1);
  const long calls = ++calls_[threadIndex];
  delivered.fetch_add(1, std::memory_order_relaxed);
  if (nesting > 2) return;
  ++nesting;
  // Handlers use the bus themselves: post on, register again, stop, and tear down another
  // participant (which may be one whose delivery is under way on another thread).
  const std::size_t h = std::hash<std::string>{}(notification.name) ^ static_cast<std::size_t>(calls * 2654435761u);
  switch (h % 6) {
    case 0:
      sender_.send(QVNotification{kNames[h % 3], nullptr, std::nullopt});
      break;
    case 1:
      listener_.listen(kNames[(h >> 3) % kNames.size()]);
      break;
    case 2:
      listener_.stopListening();
      break;
    case 3:
      if (notification.name == kNames[3]) {
        // Torn down here, inside a delivery, on this thread.
        std::shared_ptr<Participant> victim = world_.take(static_cast<int>((h >> 5) % kSlots));
        victim.reset();
      }
      break;
    default:
      break;
  }
  --nesting;
}

TEST(BusRace, PostsRegistrationsMovesStopsAndTeardownsRacingNeverReachATornDownOwner) {
  World world;
  std::atomic<long> posts{0}, made{0}, moves{0}, stops{0}, teardowns{0};
  const auto deadline = Clock::now() + kTimeBudget;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      threadIndex = t;
      std::mt19937 random(1234 + t);
      for (int step = 0; step < kStepsPerThread && Clock::now() < deadline; ++step) {
        const int slot = static_cast<int>(random() % kSlots);
        switch (random() % 8) {
          case 0: {  // a new participant replaces whoever held the slot
            const int id = nextParticipant.fetch_add(1);
            if (id >= kMaxParticipants) break;
            auto participant = std::make_shared<Participant>(world, id);
            for (int n = 0; n < 2; ++n) participant->listener().listen(kNames[random() % kNames.size()]);
            made.fetch_add(1);
            if (world.put(slot, std::move(participant))) teardowns.fetch_add(1);
            break;
          }
          case 1:  // torn down from outside any delivery
            if (world.take(slot)) teardowns.fetch_add(1);
            break;
          case 2:
            if (auto p = world.peek(slot)) {
              p->changeNotificationCenter(random() % 2 ? world.other : QVNotificationCenter::defaultCenter());
              p->listener().listen(kNames[random() % kNames.size()]);
              moves.fetch_add(1);
            }
            break;
          case 3:
            if (auto p = world.peek(slot)) {
              p->listener().stopListening();
              stops.fetch_add(1);
            }
            break;
          case 4:
            if (auto p = world.peek(slot)) p->sender().send(QVNotification{kNames[random() % kNames.size()], nullptr, std::nullopt});
            posts.fetch_add(1);
            break;
          default: {
            auto& center = random() % 3 ? *QVNotificationCenter::defaultCenter() : *world.other;
            center.post(QVNotification{kNames[random() % kNames.size()], nullptr, std::nullopt});
            posts.fetch_add(1);
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int slot = 0; slot < kSlots; ++slot) {
    if (world.take(slot)) teardowns.fetch_add(1);
  }

  EXPECT_EQ(callsAfterTeardown.load(), 0);
  EXPECT_GT(delivered.load(), 0);
  std::printf("[bus-race] %d threads: %ld posts, %ld participants made, %ld moves, %ld stops, "
              "%ld teardowns outside deliveries (more inside), %ld deliveries, %ld calls after a teardown\n",
              kThreads, posts.load(), made.load(), moves.load(), stops.load(), teardowns.load(), delivered.load(),
              callsAfterTeardown.load());
}

}  // namespace
