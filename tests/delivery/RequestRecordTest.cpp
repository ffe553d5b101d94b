// Request types, the URL test, the numbering of requests and the posting of request events.
#include "DeliveryHarness.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using qvtest::DeliveryHarness;
using qvtest::EventRecorder;

// The type and URL tests run tables of cases through static functions of the manager and need no
// instance. The numbering and posting tests take a manager from a harness, which each of them
// creates anew. Numbers come from one counter that all threads share, and posted events are caught
// by a recorder that has to exist before the post. The last test sets up a second manager beside
// the first to show that its calls have no effect.
struct TypeCase {
  std::string name;
  std::string type;
};

TEST(RequestType, FollowsTheTableInOrder) {
  // The HTTP, Segment and Disclosures names must match whole, so a trailing space or " X" makes
  // the type unknown. The Configuration and Partner names may carry a suffix, which is appended to
  // the response name: "RequestPrivacy" gives "ResponsePrivacy". The Partner text includes the
  // space after its colon, so the name without that space is unknown.
  const std::vector<TypeCase> cases = {
      {"QVNotification: HTTP Request", "QVNotification: HTTP Response"},
      {"QVNotification: Segment Request", "QVNotification: Segment Response"},
      {"QVNotification: Privacy Disclosures Request", "QVNotification: Privacy Disclosures Response"},
      {"QVNotification: Privacy Disclosures Request X", "QVUnknownRequestType"},
      {"QVNotification: Privacy Configuration RequestPrivacy", "QVNotification: Privacy Configuration ResponsePrivacy"},
      {"QVNotification: Privacy Configuration Request", "QVNotification: Privacy Configuration Response"},
      // Every occurrence goes, also inside the suffix.
      {"QVNotification: Privacy Configuration RequestAQVNotification: Privacy Configuration RequestB",
       "QVNotification: Privacy Configuration ResponseAB"},
      {"QVNotification: Partner Request: Acme", "QVNotification: Partner Response: Acme"},
      {"QVNotification: Partner Request: QVNotification: Partner Request: x", "QVNotification: Partner Response: x"},
      {"QVNotification: Partner Request:", "QVUnknownRequestType"},
      {"QVNotification: HTTP Request ", "QVUnknownRequestType"},
      {"qvnotification: http request", "QVUnknownRequestType"},
      {"", "QVUnknownRequestType"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QVNetworkManager::requestTypeForNotificationName(c.name), c.type) << "name: '" << c.name << "'";
}

TEST(RequestType, ComparesTheTextNotTheConstantObject) {
  // The copy has its own buffer, so a comparison of addresses would fail here.
  std::string copy(kQVNotification_HTTPRequest.data(), kQVNotification_HTTPRequest.size());
  EXPECT_EQ(QVNetworkManager::requestTypeForNotificationName(copy), "QVNotification: HTTP Response");
}

// An absent url is a case of its own, apart from the empty text.
struct URLCase {
  std::optional<std::string> url;
  bool valid;
};

TEST(URLTest, NeedsASchemeAndAHostOnTheTextItself) {
  const std::vector<URLCase> cases = {
      {std::nullopt, false},
      {"", false},
      {"https://collect.example.com/hit?x=1", true},
      {"http://127.0.0.1:8080/", true},
      {"http://[::1]:8080/p", true},
      {"http://user:pw@host.example/p", true},
      {"ftp://files.example.com/a", true},  // any scheme passes the test; the client refuses it later
      {"HTTPS://EXAMPLE.COM", true},
      {"collect.example.com/hit", false},  // no scheme
      {"/relative/path", false},
      {"https:///mobile/0/0/P.json", false},  // libcurl alone would take "mobile" as the host
      {"https://", false},
      {"https:", false},
      {"https:/host/p", false},
      {"https://:443/p", false},
      {"https://user@/p", false},
      {"https://[]/p", false},
      {"mailto:someone@example.com", false},
      {"1http://host/", false},
      {"ht tp://host/", false},
      {"http://ho st/", false},
      {std::string("http://host/\0x", 15), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QVNetworkManager::isValidURL(c.url), c.valid) << "url: " << c.url.value_or("(absent)");
    // Each case also goes through the overload that takes a value, with a null value for the
    // absent url. Both overloads must agree.
    const QVValue asValue = c.url ? QVValue(*c.url) : QVValue();
    EXPECT_EQ(QVNetworkManager::isValidURL(&asValue), c.valid) << "url: " << c.url.value_or("(absent)");
  }
}

TEST(URLTest, AValueThatIsNotATextIsNotValid) {
  // The array holds a text that looks like a valid URL, yet it fails: the value itself must be the
  // text.
  for (const QVValue& value : {QVValue(42), QVValue::array({"http://a/"}), QVValue::object(), QVValue(true)})
    EXPECT_FALSE(QVNetworkManager::isValidURL(&value)) << value.dump();
  // The cast selects the overload that takes a value, which must accept a null pointer.
  EXPECT_FALSE(QVNetworkManager::isValidURL(static_cast<const QVValue*>(nullptr)));
}

TEST(RequestNumbering, CountsFromZeroAndCanBeSet) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  EXPECT_EQ(manager->nextRequestID(), 0u);
  EXPECT_EQ(manager->nextRequestID(), 1u);
  EXPECT_EQ(manager->nextRequestID(), 2u);
  // Sets the number that is handed out next, not the last one used, so the following call returns
  // 7 itself.
  manager->setNextRequestID(7);
  EXPECT_EQ(manager->nextRequestID(), 7u);
}

TEST(RequestNumbering, WrapsAfterTheLargestNumber) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  // The largest 32-bit unsigned value. It is still handed out, and the counter then goes on from
  // 0.
  manager->setNextRequestID(4294967295u);
  EXPECT_EQ(manager->nextRequestID(), 4294967295u);
  EXPECT_EQ(manager->nextRequestID(), 0u);
}

TEST(RequestNumbering, ThreadsNeverShareANumber) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  constexpr int kThreads = 8, kEach = 5000;
  // Sized before the threads start, and each thread appends only to its own list, so the lists
  // need no lock.
  std::vector<std::vector<std::uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(manager->nextRequestID());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (const auto& list : taken) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // With 8 * 5000 = 40000 distinct numbers and 39999 as the largest, the threads took exactly 0 to
  // 39999, without a gap.
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kEach - 1));
}

TEST(PostNetworkNotification, PostsACopyWithTheManagerAsObject) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  EventRecorder recorder({"Probe"});
  // Changed after the first post and before the events are examined, so a recorded "before" proves
  // that the event has its own copy.
  std::optional<QVValue> info = QVValue{{"k", "before"}};
  manager->postNetworkNotification_withUserInfo("Probe", info);
  (*info)["k"] = "after";
  manager->postNetworkNotification_withUserInfo("Probe", std::optional<QVValue>());
  // Stops the test here if an event is missing, as the checks below index both.
  ASSERT_EQ(recorder.count(), 2u);
  const auto events = recorder.events();
  EXPECT_EQ(events[0].object, static_cast<const QVObject*>(manager));
  ASSERT_TRUE(events[0].userInfo);
  EXPECT_EQ((*events[0].userInfo)["k"], "before");
  EXPECT_FALSE(events[1].userInfo) << "an absent dictionary posts no user info";
}

TEST(PostNetworkNotification, AnUninitialisedManagerPostsNothing) {
  DeliveryHarness harness;
  // Creates the harness's manager first. The init() of the second one depends on this order to
  // leave it uninitialised.
  harness.manager();
  QVNetworkManager other;  // the class is initialised already: this one stays as it is
  other.init();
  EventRecorder recorder({"Probe", std::string(kQVNotification_HTTPRequestError)});
  other.postNetworkNotification_withUserInfo("Probe", QVValue::object());
  // The recorder also listens for request errors, so the bad URL must be turned down without an
  // error event.
  EXPECT_FALSE(other.queueRequestWithData(qvtest::hitRecord("not a url")));
  other.saveAllHits();
  other.restoreStockedHit();
  other.onNotificationReceived(QVNotification{std::string(kQVNotification_InternetDown), nullptr, std::nullopt});
  EXPECT_EQ(recorder.count(), 0u);
  // Without initialisation there is neither a queue nor a delegate, so the calls above had to cope
  // with both being null.
  EXPECT_FALSE(other.operationQueue());
  EXPECT_FALSE(other.senderDelegate());
  EXPECT_EQ(other.description(), "QVNetworkManager");
}

}  // namespace
