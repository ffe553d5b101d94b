#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A participant of the bus as the core's components are: it owns both ends.
class Participant : public QVObject, public IQVEventSenderDelegate, public IQVEventListenerDelegate {
 public:
  Participant() {
    sender->setParent(this);
    listener->setParent(this);
  }
  ~Participant() override { listener.reset(); }

  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override {
    sender->setNotificationCenter(center);
    listener->setNotificationCenter(center);
  }
  void onNotificationReceived(const QVNotification& n) override {
    {
      std::lock_guard lock(mutex);
      received.push_back(n.name);
    }
    // A copy, so that a handler may destroy this participant while it runs.
    if (auto handler = onEvent) handler(n);
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    return received;
  }

  std::unique_ptr<QVEventSender> sender = std::make_unique<QVEventSender>();
  std::unique_ptr<QVEventListener> listener = std::make_unique<QVEventListener>();
  std::function<void(const QVNotification&)> onEvent;
  std::mutex mutex;
  std::vector<std::string> received;
};

QVNotification event(std::string_view name) { return QVNotification{std::string(name), nullptr, std::nullopt}; }

class EventBus : public ::testing::Test {
 protected:
  // Each test has a center of its own, so nothing leaks between tests of one process.
  std::shared_ptr<QVNotificationCenter> center = QVNotificationCenter::create();
  std::unique_ptr<Participant> make() {
    auto p = std::make_unique<Participant>();
    p->changeNotificationCenter(center);
    return p;
  }
};

TEST_F(EventBus, EndsStartOnTheDefaultCenter) {
  QVEventSender sender;
  QVEventListener listener;
  EXPECT_EQ(sender.notificationCenter(), QVNotificationCenter::defaultCenter());
  EXPECT_EQ(listener.notificationCenter(), QVNotificationCenter::defaultCenter());
  EXPECT_EQ(sender.parent(), nullptr);
}

TEST_F(EventBus, DeliversByExactNameOnlyAndSynchronously) {
  auto receiver = make();
  auto poster = make();
  receiver->listener->listen(std::string(kQVNotification_ConfigurationRequest));
  EXPECT_TRUE(poster->sender->send(event(std::string(kQVNotification_ConfigurationRequest) + "privacy")));
  EXPECT_TRUE(receiver->names().empty());  // a suffixed name is another name
  poster->sender->send(event(kQVNotification_ConfigurationRequest));
  EXPECT_EQ(receiver->names(), std::vector<std::string>{std::string(kQVNotification_ConfigurationRequest)});
}

TEST_F(EventBus, SendIsTrueWithoutAnyReceiver) {
  auto poster = make();
  EXPECT_TRUE(poster->sender->send(event("nobody listens")));
}

TEST_F(EventBus, EventCarriesObjectAndUserInfoToTheReceiver) {
  auto receiver = make();
  receiver->listener->listen("e");
  const QVObject* seenObject = nullptr;
  std::optional<QVValue> seenInfo;
  receiver->onEvent = [&](const QVNotification& n) {
    seenObject = n.object;
    seenInfo = n.userInfo;
  };
  QVObject poster;
  receiver->sender->send(QVNotification{"e", &poster, QVValue{{"data", "x"}}});
  EXPECT_EQ(seenObject, &poster);
  EXPECT_EQ(seenInfo, (QVValue{{"data", "x"}}));
}

TEST_F(EventBus, DuplicateRegistrationsDeliverTwice) {
  auto receiver = make();
  receiver->listener->listen("e");
  receiver->listener->listen("e");
  receiver->sender->send(event("e"));
  EXPECT_EQ(receiver->names().size(), 2u);
  EXPECT_EQ(center->observerCount("e"), 2u);
}

TEST_F(EventBus, StopListeningEndsAllNamesUntilListenAgain) {
  auto receiver = make();
  receiver->listener->listen("a");
  receiver->listener->listen("b");
  receiver->listener->stopListening();
  receiver->sender->send(event("a"));
  receiver->sender->send(event("b"));
  EXPECT_TRUE(receiver->names().empty());
  receiver->listener->listen("a");
  receiver->sender->send(event("a"));
  EXPECT_EQ(receiver->names(), std::vector<std::string>{"a"});
}

TEST_F(EventBus, ListenerWithoutParentSwallowsEvents) {
  QVEventListener orphan;
  orphan.setNotificationCenter(center);
  orphan.listen("e");
  center->post(event("e"));  // nothing to observe but that nothing fails
  EXPECT_EQ(center->observerCount("e"), 1u);
}

TEST_F(EventBus, ChangingTheCenterMovesLaterPostsAndRegistrationsOnly) {
  auto owner = make();
  auto other = QVNotificationCenter::create();
  owner->listener->listen("old-name");
  owner->changeNotificationCenter(other);
  owner->listener->listen("new-name");

  // The sender posts on the new center only.
  auto oldSide = make();
  oldSide->listener->listen("ping");
  owner->sender->send(event("ping"));
  EXPECT_TRUE(oldSide->names().empty());

  // Names registered before the change still arrive from the old center; new ones from the new.
  center->post(event("old-name"));
  other->post(event("new-name"));
  center->post(event("new-name"));
  EXPECT_EQ(owner->names(), (std::vector<std::string>{"old-name", "new-name"}));

  // stopListening acts on the new center only.
  owner->listener->stopListening();
  center->post(event("old-name"));
  other->post(event("new-name"));
  EXPECT_EQ(owner->names(), (std::vector<std::string>{"old-name", "new-name", "old-name"}));
}

TEST_F(EventBus, ReceiversMayPostListenAndStopListeningInsideTheirHandler) {
  auto a = make();
  auto b = make();
  a->listener->listen("first");
  b->listener->listen("second");
  a->onEvent = [&](const QVNotification& n) {
    if (n.name != "first") return;
    a->listener->listen("late");  // registering during delivery
    a->sender->send(event("second"));  // posting during delivery
    a->listener->stopListening();  // and unregistering
    a->listener->listen("late");
  };
  a->sender->send(event("first"));
  a->sender->send(event("late"));
  EXPECT_EQ(a->names(), (std::vector<std::string>{"first", "late"}));
  EXPECT_EQ(b->names(), std::vector<std::string>{"second"});
}

TEST_F(EventBus, DestroyedListenerIsNeverCalledAgainAlsoFromACenterItMovedAwayFrom) {
  auto owner = make();
  owner->listener->listen("e");
  owner->changeNotificationCenter(QVNotificationCenter::create());
  owner.reset();  // its registration was made on `center`, which it had left
  EXPECT_EQ(center->observerCount("e"), 0u);
  center->post(event("e"));  // AddressSanitizer would catch a call into the destroyed owner
}

TEST_F(EventBus, HandlerMayTearDownItsOwnOwner) {
  auto owner = make();
  owner->listener->listen("e");
  owner->listener->listen("e");  // a second delivery of the same event must not reach it
  int calls = 0;
  owner->onEvent = [&](const QVNotification&) {
    ++calls;
    owner.reset();
  };
  center->post(event("e"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(owner, nullptr);
}

TEST_F(EventBus, TeardownOnOneThreadWaitsForADeliveryUnderWayOnAnother) {
  auto owner = make();
  owner->listener->listen("e");
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  std::atomic<bool> handlerDone{false};
  owner->onEvent = [&](const QVNotification&) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    handlerDone = true;
  };

  std::thread poster([&] { center->post(event("e")); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    owner.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(destroyed.load()) << "the owner went away while its handler was running";
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  poster.join();
  destroyer.join();
  EXPECT_TRUE(handlerDone.load());
  EXPECT_TRUE(destroyed.load());
}

TEST_F(EventBus, ConcurrentPostsRegistrationsAndTeardownsStayConsistent) {
  constexpr int kPosters = 4;
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<long> delivered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPosters; ++i) {
    threads.emplace_back([&] {
      QVEventSender sender;
      sender.setNotificationCenter(center);
      while (!stop.load()) sender.send(event("busy"));
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    auto p = make();
    p->onEvent = [&](const QVNotification&) { delivered.fetch_add(1); };
    p->listener->listen("busy");
    if (round % 3 == 0) p->listener->stopListening();
    if (round % 5 == 0) p->changeNotificationCenter(QVNotificationCenter::create());
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(center->observerCount("busy"), 0u);
}

TEST_F(EventBus, DeepNestingOfPostsIsDelivered) {
  auto p = make();
  p->listener->listen("down");
  int depth = 0;
  p->onEvent = [&](const QVNotification&) {
    if (++depth < 100) p->sender->send(event("down"));
  };
  p->sender->send(event("down"));
  EXPECT_EQ(depth, 100);
}

TEST_F(EventBus, ObservationCallbacksAndCloseOnAPlainCenter) {
  int calls = 0;
  QVObservation observation([&](const QVNotification&) { ++calls; });
  center->addObserver(observation, "x");
  center->post(event("x"));
  observation.close();
  EXPECT_TRUE(observation.isClosed());
  center->addObserver(observation, "x");  // a closed observer is not registered again
  center->post(event("x"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(center->observerCount("x"), 0u);
}

TEST_F(EventBus, ThrowingObserverDoesNotKeepTheEventFromOthers) {
  int calls = 0;
  QVObservation thrower([](const QVNotification&) { throw std::runtime_error("boom"); });
  QVObservation counter([&](const QVNotification&) { ++calls; });
  center->addObserver(thrower, "x");
  center->addObserver(counter, "x");
  EXPECT_NO_THROW(center->post(event("x")));
  EXPECT_EQ(calls, 1);
}

}  // namespace

namespace {

TEST(EventBusRelease, ClosingReleasesWhatTheCallbackHoldsAlsoWhileStaleTablesRemain) {
  auto center = QVNotificationCenter::create();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  QVObservation observation([held](const QVNotification&) {});
  held.reset();
  center->addObserver(observation, "x");
  center->post(QVNotification{"x", nullptr, std::nullopt});  // this thread now caches a table naming it
  observation.close();
  EXPECT_TRUE(watch.expired());
}

}  // namespace

namespace {

TEST(EventBusRelease, ObserverMayCloseItselfInsideItsOwnCallback) {
  auto center = QVNotificationCenter::create();
  auto held = std::make_shared<std::string>("kept for the call");
  std::unique_ptr<QVObservation> observation;
  int calls = 0;
  observation = std::make_unique<QVObservation>([&, held](const QVNotification&) {
    ++calls;
    observation->close();
    EXPECT_EQ(*held, "kept for the call");  // the callback's captures outlive its own call
  });
  center->addObserver(*observation, "x");
  center->addObserver(*observation, "x");
  center->post(QVNotification{"x", nullptr, std::nullopt});
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(observation->isClosed());
}

}  // namespace
