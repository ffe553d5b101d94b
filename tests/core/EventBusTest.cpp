/*
 * Exercises the notification center together with the senders, listeners and plain observations
 * that work on it. A post goes from a sender to its center, which calls the observers registered
 * under exactly that name; a listener passes the event to its parent, here a participant that
 * records the name and then runs the test's handler. Delivery happens inside the post call, so
 * most tests check results on the next line without waiting. Later tests change registrations,
 * centers and lifetimes while a post is under way, from the handler itself or from another thread.
 * A fixture for failure reports swaps the process-wide reporter for one test at a time.
 */
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/core/internal/QVFailureReport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A participant of the bus as the core's components are: it owns both ends.
class Participant : public QVObject, public IQVEventSenderDelegate, public IQVEventListenerDelegate {
 public:
  // Without a parent the listener would have nobody to hand its events to, so both ends are tied
  // to this object before any center calls it.
  Participant() {
    sender->setParent(this);
    listener->setParent(this);
  }
  // Members are destroyed in reverse order of declaration, so `received`, `mutex` and `onEvent`
  // would go before `listener`. Resetting the listener in the body ends its deliveries, including
  // one running on another thread, while everything a delivery touches still exists.
  ~Participant() override { listener.reset(); }

  // Both ends move together; each keeps a center of its own, so moving only one would leave this
  // object posting on one center and registering on another.
  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override {
    sender->setNotificationCenter(center);
    listener->setNotificationCenter(center);
  }
  // Runs on the thread that posts. The lock covers only the push, because the handler may read
  // names() or post again, and a nested delivery would lock this non-recursive mutex a second
  // time.
  void onNotificationReceived(const QVNotification& n) override {
    {
      std::lock_guard lock(mutex);
      received.push_back(n.name);
    }
    // A copy, so that a handler may destroy this participant while it runs.
    if (auto handler = onEvent) handler(n);
  }
  // Returns a copy made under the lock, so a caller can compare it while other threads still
  // deliver.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    return received;
  }

  std::unique_ptr<QVEventSender> sender = std::make_unique<QVEventSender>();
  std::unique_ptr<QVEventListener> listener = std::make_unique<QVEventListener>();
  // Read without the mutex, so it has to be set before another thread can post to this
  // participant.
  std::function<void(const QVNotification&)> onEvent;
  std::mutex mutex;
  std::vector<std::string> received;
};

// Builds an event with a name only: no object and no user info.
QVNotification event(std::string_view name) { return QVNotification{std::string(name), nullptr, std::nullopt}; }

class EventBus : public ::testing::Test {
 protected:
  // Each test has a center of its own, so nothing leaks between tests of one process.
  std::shared_ptr<QVNotificationCenter> center = QVNotificationCenter::create();
  // A new participant starts on the default center, which the whole process shares, so it is moved
  // to the test's own center before anyone uses it.
  std::unique_ptr<Participant> make() {
    auto p = std::make_unique<Participant>();
    p->changeNotificationCenter(center);
    return p;
  }
};

// Uses bare ends without a participant, to see the state that a participant's constructor and
// make() then change.
TEST_F(EventBus, EndsStartOnTheDefaultCenter) {
  QVEventSender sender;
  QVEventListener listener;
  EXPECT_EQ(sender.notificationCenter(), QVNotificationCenter::defaultCenter());
  EXPECT_EQ(listener.notificationCenter(), QVNotificationCenter::defaultCenter());
  EXPECT_EQ(sender.parent(), nullptr);
}

// Names are checked right after send() with no wait, which holds only if the receiver runs before
// send() returns. The suffixed post also answers true although nobody receives it.
TEST_F(EventBus, DeliversByExactNameOnlyAndSynchronously) {
  auto receiver = make();
  auto poster = make();
  receiver->listener->listen(std::string(kQVNotification_ConfigurationRequest));
  EXPECT_TRUE(poster->sender->send(event(std::string(kQVNotification_ConfigurationRequest) + "privacy")));
  EXPECT_TRUE(receiver->names().empty());  // a suffixed name is another name
  poster->sender->send(event(kQVNotification_ConfigurationRequest));
  EXPECT_EQ(receiver->names(), std::vector<std::string>{std::string(kQVNotification_ConfigurationRequest)});
}

// The result of send() therefore cannot be used to learn whether anyone received the event.
TEST_F(EventBus, SendIsTrueWithoutAnyReceiver) {
  auto poster = make();
  EXPECT_TRUE(poster->sender->send(event("nobody listens")));
}

TEST_F(EventBus, EventCarriesObjectAndUserInfoToTheReceiver) {
  auto receiver = make();
  receiver->listener->listen("e");
  // The handler copies what it sees into locals, so that the checks can run after the delivery has
  // ended.
  const QVObject* seenObject = nullptr;
  std::optional<QVValue> seenInfo;
  receiver->onEvent = [&](const QVNotification& n) {
    seenObject = n.object;
    seenInfo = n.userInfo;
  };
  // The object named in an event need not be its sender: this one is a bare object, while the
  // receiver's own sender does the posting. The receiver gets the same pointer back, not a copy of
  // the object.
  QVObject poster;
  receiver->sender->send(QVNotification{"e", &poster, QVValue{{"data", "x"}}});
  EXPECT_EQ(seenObject, &poster);
  EXPECT_EQ(seenInfo, (QVValue{{"data", "x"}}));
}

// Registrations are not merged: two listen() calls for "e" make two entries, so a single post
// delivers twice and the count is 2.
TEST_F(EventBus, DuplicateRegistrationsDeliverTwice) {
  auto receiver = make();
  receiver->listener->listen("e");
  receiver->listener->listen("e");
  receiver->sender->send(event("e"));
  EXPECT_EQ(receiver->names().size(), 2u);
  EXPECT_EQ(center->observerCount("e"), 2u);
}

// One stopListening() withdraws both "a" and "b", and the listener stays usable: the later
// listen("a") brings back "a" alone.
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

// The registration counts as usual although there is no parent to receive the event.
TEST_F(EventBus, ListenerWithoutParentSwallowsEvents) {
  QVEventListener orphan;
  orphan.setNotificationCenter(center);
  orphan.listen("e");
  center->post(event("e"));  // nothing to observe but that nothing fails
  EXPECT_EQ(center->observerCount("e"), 1u);
}

// A registration stays on the center where it was made. That is why a participant that has moved
// can still be called by its former center, and why stopListening() after the move leaves that
// older registration in place.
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
  // Adds nothing to the list: "new-name" was registered on `other` only.
  center->post(event("new-name"));
  EXPECT_EQ(owner->names(), (std::vector<std::string>{"old-name", "new-name"}));

  // stopListening acts on the new center only.
  owner->listener->stopListening();
  // Arrives as the third entry, since the registration on the former center was not withdrawn; the
  // post on `other` that follows reaches nobody.
  center->post(event("old-name"));
  other->post(event("new-name"));
  EXPECT_EQ(owner->names(), (std::vector<std::string>{"old-name", "new-name", "old-name"}));
}

// The inner post runs to its end inside the outer delivery, so b gets "second" before a's handler
// continues. The stop withdraws "first" and the first "late"; the listen after it leaves one
// registration, so the later post of "late" arrives once, not twice.
TEST_F(EventBus, ReceiversMayPostListenAndStopListeningInsideTheirHandler) {
  auto a = make();
  auto b = make();
  a->listener->listen("first");
  b->listener->listen("second");
  a->onEvent = [&](const QVNotification& n) {
    // The handler also runs for "late"; without this return it would repeat the sequence and post
    // "second" again.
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

// Destroying a listener has to withdraw its registrations from every center it registered on, not
// just from the one it uses at the end.
TEST_F(EventBus, DestroyedListenerIsNeverCalledAgainAlsoFromACenterItMovedAwayFrom) {
  auto owner = make();
  owner->listener->listen("e");
  owner->changeNotificationCenter(QVNotificationCenter::create());
  owner.reset();  // its registration was made on `center`, which it had left
  EXPECT_EQ(center->observerCount("e"), 0u);
  center->post(event("e"));  // AddressSanitizer would catch a call into the destroyed owner
}

// The handler destroys the participant whose onNotificationReceived() is running. This works
// because that method calls a local copy of the handler and touches no member afterwards, and
// because the teardown does not wait for the delivery it is part of.
TEST_F(EventBus, HandlerMayTearDownItsOwnOwner) {
  auto owner = make();
  owner->listener->listen("e");
  owner->listener->listen("e");  // a second delivery of the same event must not reach it
  int calls = 0;
  owner->onEvent = [&](const QVNotification&) {
    ++calls;
    // unique_ptr::reset() clears the pointer before it deletes, so `owner` is already null while
    // the destructor runs.
    owner.reset();
  };
  center->post(event("e"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(owner, nullptr);
}

// The poster's thread is held inside the handler while another thread destroys the owner. The
// destruction may return only after the handler has, or the handler's participant would vanish
// under it.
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
    // Waiting gives up `m`, which lets the test thread see `entered` and later set `release`.
    cv.wait(lock, [&] { return release; });
    handlerDone = true;
  };

  std::thread poster([&] { center->post(event("e")); });
  {
    // Starts the destroyer only once the handler is running; otherwise the teardown could come
    // first and no delivery would be under way.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    owner.reset();
    destroyed = true;
  });
  // Gives a teardown that does not wait the time to show itself. A slow machine cannot make the
  // check fail wrongly, because the handler stays blocked until `release` is set.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(destroyed.load()) << "the owner went away while its handler was running";
  {
    // Set under the mutex, so the change cannot fall between the handler's test of `release` and
    // its going to sleep, where the notification would be missed.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  poster.join();
  destroyer.join();
  EXPECT_TRUE(handlerDone.load());
  EXPECT_TRUE(destroyed.load());
}

// Four threads post without pause while this one creates, registers and destroys 300 participants.
// How many events arrive depends on scheduling, so only the registrations left at the end are
// checked.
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
    // Rounds 0, 3, 6 and so on withdraw before the teardown, rounds 0, 5, 10 and so on leave the
    // center with the registration still on it, and the others rely on the destructor alone. Round
    // 15 does both.
    if (round % 3 == 0) p->listener->stopListening();
    if (round % 5 == 0) p->changeNotificationCenter(QVNotificationCenter::create());
    std::this_thread::yield();
  }
  stop = true;
  // A std::thread destroyed while still joinable terminates the process, so the posters are joined
  // before the vector goes.
  for (auto& t : threads) t.join();
  EXPECT_EQ(center->observerCount("busy"), 0u);
}

// Each handler call posts again before it returns, so 100 deliveries are open at once on one
// thread. The hundredth call raises `depth` to 100 and does not post, which ends the chain.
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

// Uses an observation directly, with no listener or parent between the center and the callback.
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

// Lines handed to the failure reporter while a test runs.
std::mutex gReportedMutex;
// The reporter is a plain function with no object of its own, so its lines go into a global
// guarded by the mutex above.
std::vector<std::string> gReported;
void recordReport(std::string_view line) noexcept {
  std::lock_guard lock(gReportedMutex);
  // Copied into a string, because a string_view does not own the text it refers to.
  gReported.emplace_back(line);
}

class FailureReports : public EventBus {
 protected:
  void SetUp() override {
    // Emptied before the reporter is installed, so no line of an earlier test is counted and none
    // of this one is lost.
    gReported.clear();
    previous_ = qv::detail::setFailureReporter(&recordReport);
  }
  // Runs also after a failed assertion and after a test that set another reporter itself, so the
  // next test finds the reporter that was there before.
  void TearDown() override { qv::detail::setFailureReporter(previous_); }
  std::vector<std::string> reported() {
    std::lock_guard lock(gReportedMutex);
    return gReported;
  }

 private:
  qv::detail::FailureReporter previous_ = nullptr;
};

// The counter is registered last, so it runs only if both exceptions were caught one by one. A
// std::exception adds its what() text to the line; the thrown int has none, so its line ends
// earlier.
TEST_F(FailureReports, ThrowingObserverIsReportedAndDoesNotKeepTheEventFromOthers) {
  int calls = 0;
  QVObservation thrower([](const QVNotification&) { throw std::runtime_error("boom"); });
  QVObservation oddThrower([](const QVNotification&) { throw 42; });
  QVObservation counter([&](const QVNotification&) { ++calls; });
  center->addObserver(thrower, "x");
  center->addObserver(oddThrower, "x");
  center->addObserver(counter, "x");
  EXPECT_NO_THROW(center->post(event("x")));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reported(), (std::vector<std::string>{
                            "QVCore notification center: an observer of \"x\" ended with an exception: boom",
                            "QVCore notification center: an observer of \"x\" ended with an exception"}));
}

TEST_F(FailureReports, WithoutAReporterFailuresGoToStandardError) {
  // Overrides what SetUp() installed. The line then goes to standard error with a newline at its
  // end, which the reporter's lines do not have.
  qv::detail::setFailureReporter(nullptr);
  QVObservation thrower([](const QVNotification&) { throw std::runtime_error("boom"); });
  center->addObserver(thrower, "x");
  ::testing::internal::CaptureStderr();
  center->post(event("x"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "QVCore notification center: an observer of \"x\" ended with an exception: boom\n");
}

// The published constants are string_views; they name events wherever a name is taken.
TEST_F(EventBus, PublishedConstantsNameEventsDirectly) {
  auto receiver = make();
  receiver->listener->listen(kQVNotification_HTTPRequest);
  std::optional<QVValue> seen;
  const QVObject* seenObject = nullptr;
  receiver->onEvent = [&](const QVNotification& n) {
    seen = n.userInfo;
    seenObject = n.object;
  };
  QVValue record{{"url", "https://example.com/"}};
  QVObject poster;
  receiver->sender->send(QVNotification{kQVNotification_HTTPRequest, &poster, record});
  EXPECT_EQ(seen, record);
  EXPECT_EQ(seenObject, &poster);
  EXPECT_EQ(center->observerCount(kQVNotification_HTTPRequest), 1u);

  QVObservation observation([](const QVNotification&) {});
  center->addObserver(observation, kQVNotification_HitSent);
  EXPECT_EQ(center->observerCount(kQVNotification_HitSent), 1u);
  // Texts of every other kind still work.
  const std::string asString(kQVNotification_HitSent);
  center->addObserver(observation, asString);
  receiver->listener->listen(std::string(kQVNotification_HitSent) + "suffix");
  // The same observation was added under this name twice, once by the constant and once by a
  // std::string, and both count as one name. The listener's suffixed name is a different one and
  // adds nothing.
  EXPECT_EQ(center->observerCount(asString), 2u);
  EXPECT_EQ(QVNotification{"literal"}.name, "literal");
  EXPECT_EQ(QVNotification{asString}.name, asString);
  // A default event has no object, so a name is all that an event needs.
  EXPECT_EQ(QVNotification{}.object, nullptr);
}

// Each registration keeps its own place, even when an observation has several: added as second,
// first, second, the calls come as 2, 1, 2.
TEST_F(EventBus, ReceiversAreCalledInRegistrationOrder) {
  std::vector<int> order;
  QVObservation first([&](const QVNotification&) { order.push_back(1); });
  QVObservation second([&](const QVNotification&) { order.push_back(2); });
  center->addObserver(second, "e");
  center->addObserver(first, "e");
  center->addObserver(second, "e");
  center->post(event("e"));
  EXPECT_EQ(order, (std::vector<int>{2, 1, 2}));
}

// A callback that registers a new observer for the same name on every call: the post ends, and
// the new registrations receive the next post only.
TEST_F(EventBus, RegistrationsMadeDuringAPostReceiveLaterPostsOnly) {
  // Observations are registered by reference, so they have to keep their addresses; held directly
  // in the vector, they would be moved when it grows.
  std::vector<std::unique_ptr<QVObservation>> added;
  int calls = 0;
  // A named std::function lets the callback refer to itself and hand a copy of itself to each new
  // observation.
  std::function<void(const QVNotification&)> grow = [&](const QVNotification&) {
    ++calls;
    added.push_back(std::make_unique<QVObservation>(grow));
    center->addObserver(*added.back(), "e");
  };
  QVObservation seed(grow);
  center->addObserver(seed, "e");
  center->post(event("e"));
  EXPECT_EQ(calls, 1);
  center->post(event("e"));
  // The first post calls only the seed, which adds one observer. The second calls the seed and
  // that one, so the total is 1 + 2 = 3, and two more are waiting for a third post.
  EXPECT_EQ(calls, 3);
}

// Observers removed or closed during a post that has not reached them yet are not called.
TEST_F(EventBus, ObserversRemovedDuringAPostAreNotCalledByIt) {
  // `first` runs first and withdraws the next two in different ways, one by removal and one by
  // closing. `kept` shows that the post goes on past their places.
  std::vector<std::string> calls;
  QVObservation later([&](const QVNotification&) { calls.push_back("later"); });
  QVObservation closed([&](const QVNotification&) { calls.push_back("closed"); });
  QVObservation kept([&](const QVNotification&) { calls.push_back("kept"); });
  QVObservation first([&](const QVNotification&) {
    calls.push_back("first");
    center->removeObserver(later);
    closed.close();
  });
  center->addObserver(first, "e");
  center->addObserver(later, "e");
  center->addObserver(closed, "e");
  center->addObserver(kept, "e");
  center->post(event("e"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "kept"}));
}

// A receiver removed and registered again during a post that has not reached it yet: the new
// registration was made during the post, so that post does not call it; the next one does.
TEST_F(EventBus, ObserverRemovedAndRegisteredAgainDuringAPostIsLeftToTheNextPost) {
  std::vector<std::string> calls;
  bool reRegistered = false;
  QVObservation later([&](const QVNotification&) { calls.push_back("later"); });
  QVObservation first([&](const QVNotification&) {
    calls.push_back("first");
    // std::exchange returns the former value: false on the first post, which goes on to
    // re-register, and true on the second, which stops here so that `later` keeps its place and is
    // called.
    if (std::exchange(reRegistered, true)) return;
    center->removeObserver(later);
    center->addObserver(later, "e");
  });
  center->addObserver(first, "e");
  center->addObserver(later, "e");
  center->post(event("e"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  center->post(event("e"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "first", "later"}));
  EXPECT_EQ(center->observerCount("e"), 2u);
}

// The last reference to a center goes away inside one of its deliveries: the post ends after
// that call, and nothing uses the center's memory afterwards (AddressSanitizer).
TEST(EventBusCenters, CenterDestroyedInsideItsOwnDeliveryEndsThePost) {
  auto center = QVNotificationCenter::create();
  std::weak_ptr<QVNotificationCenter> watch = center;
  int calls = 0;
  QVObservation destroyer([&](const QVNotification&) {
    ++calls;
    center.reset();
  });
  QVObservation after([&](const QVNotification&) { ++calls; });
  center->addObserver(destroyer, "e");
  center->addObserver(after, "e");
  // The handler empties `center` during the post, so the call goes through a plain pointer that
  // neither keeps the center alive nor changes under the call.
  QVNotificationCenter* raw = center.get();
  raw->post(QVNotification{"e"});
  // Only the destroyer was called; `after` was registered second, and the post ended before it.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(watch.expired());
  // The observers outlive the center and close cleanly.
  destroyer.close();
  after.close();
}

// Many names on one center: registering and removing one leaves the others in place.
TEST(EventBusCenters, ManyNamesStayIndependent) {
  auto center = QVNotificationCenter::create();
  int calls = 0;
  QVObservation many([&](const QVNotification&) { ++calls; });
  for (int i = 0; i < 2000; ++i) center->addObserver(many, "name-" + std::to_string(i));
  // Adds 1000 instead of 1, so a call that should not happen could not be mistaken for one of the
  // regular ones.
  QVObservation one([&](const QVNotification&) { calls += 1000; });
  center->addObserver(one, "name-7");
  center->removeObserver(one);
  // Posts to names 0, 500, 1000 and 1500, one call each, which gives the 4 below.
  for (int i = 0; i < 2000; i += 500) center->post(QVNotification{"name-" + std::to_string(i)});
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(center->observerCount("name-7"), 1u);
  // Takes no name, so it withdraws the observation from all 2000 names at once.
  center->removeObserver(many);
  EXPECT_EQ(center->observerCount("name-7"), 0u);
  center->post(QVNotification{"name-0"});
  EXPECT_EQ(calls, 4);
}

}  // namespace

namespace {

TEST(EventBusRelease, ClosingReleasesWhatTheCallbackHoldsAlsoWhileStaleTablesRemain) {
  auto center = QVNotificationCenter::create();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  QVObservation observation([held](const QVNotification&) {});
  // Leaves the callback's capture as the only owner, so `watch` expires exactly when the callback
  // is destroyed. close() has to do that itself, although the observation object lives on.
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
  // Declared before the callback is made, so that the callback can reach its own observation
  // through the reference.
  std::unique_ptr<QVObservation> observation;
  int calls = 0;
  observation = std::make_unique<QVObservation>([&, held](const QVNotification&) {
    ++calls;
    observation->close();
    // Reads through the callback's own captured pointer, which would be gone if close() destroyed
    // the callback during its call.
    EXPECT_EQ(*held, "kept for the call");  // the callback's captures outlive its own call
  });
  center->addObserver(*observation, "x");
  center->addObserver(*observation, "x");
  center->post(QVNotification{"x", nullptr, std::nullopt});
  // Two registrations were due for this post; the close inside the first call cancels the second.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(observation->isClosed());
}

}  // namespace
