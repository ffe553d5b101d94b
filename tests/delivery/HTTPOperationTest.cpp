// The HTTP operation against a real server on 127.0.0.1: what arrives, every outcome, the events
// in their order, configuration downloads with "If-Modified-Since" and the last update, and the
// record changes made while an operation waits.
#include "DeliveryHarness.h"
#include "LoopbackServer.h"
#include "support/Nginx.h"
#include "support/StdoutCapture.h"

#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVUtf8.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/linux/QVCurlHTTPClient.h>
#include <qvcore/util/QVUserDefaults.h>

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvtest::DeliveryHarness;
using qvtest::EventRecorder;
using qvtest::hitRecord;
using qvtest::LoopbackServer;

// The recorder listens for exactly these names. The last one joins the configuration event name
// with the configuration kind, giving "QVNotification: Privacy Configuration ResponsePrivacy", so
// a response for another kind of configuration would not show up in names() or count().
const std::vector<std::string> kRequestEvents = {
    std::string(kQVNotification_HTTPRequestSent), std::string(kQVNotification_HTTPRequestError),
    std::string(kQVNotification_HTTPResponse), std::string(kQVNotification_SegmentResponse),
    std::string(kQVNotification_ConfigurationResponse) + "Privacy"};

// A record as intake leaves it: with its request type and number.
QVValue intakeRecord(const std::string& url, std::optional<std::string> post = std::nullopt,
                     std::string_view type = kQVNotification_HTTPResponse) {
  // The type stored here is also the name under which a successful answer is posted, which is why
  // a test picks the expected event by passing another type. The number 12 is the one the success
  // test looks for again in both events.
  QVValue record = hitRecord(url, std::move(post));
  record[std::string(kQVUserInfo_RequestType)] = std::string(type);
  record[std::string(kQVUserInfo_RequestID)] = 12;
  return record;
}

// A 400-byte form body, as a typical hit carries.
std::string typicalBody() {
  // The fixed prefix takes 27 characters, so 373 letters are appended to reach 400. A prefix
  // longer than 400 would make the unsigned subtraction wrap to a huge count.
  std::string text = "ID=1&site=123456&page=home&";
  text.append(400 - text.size(), 'x');
  return text;
}

// Runs one operation to its end on this thread.
void run(const QVValue& record) {
  // main() is called directly, without a queue, so the tests can look at the server and the
  // recorder as soon as this returns.
  QVHTTPOperation operation(record);
  operation.main();
}

// The result is a reference into the event, so a caller that keeps it must keep the event as well,
// for example in a local copy of recorder.events(). A missing key gives the shared static null,
// because indexing a const value by an absent key is not allowed.
const QVValue& entry(const EventRecorder::Event& event, std::string_view key) {
  static const QVValue kNull;
  if (!event.userInfo || !event.userInfo->contains(key)) return kNull;
  return (*event.userInfo)[std::string(key)];
}

class HTTPOperation : public ::testing::Test {
 protected:
  // The manager is fetched only for the effect of having it, since run() goes past it. The events
  // are expected to carry it as their object.
  void SetUp() override { harness.manager(); }
  // Members are destroyed in reverse order, so the recorder goes first, then the server, and the
  // harness outlives both.
  DeliveryHarness harness;
  LoopbackServer server;
  EventRecorder recorder{kRequestEvents};
};

TEST_F(HTTPOperation, ARecordWithoutPostDataIsSentAsAGetWithoutBody) {
  QVDebug::setDebugLevel(0);
  // The query is left out of the path the server reports: "/hit?a=1" is sent and "/hit" is
  // expected below.
  const auto lines = qvtest::linesPrintedBy([&] { run(intakeRecord(server.url("/hit?a=1"))); });
  auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/hit");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].hasHeader("If-Modified-Since"));
  EXPECT_FALSE(requests[0].hasHeader("Expect"));
  // rfind with position 0 can match only at the very start, so this asks whether the line begins
  // with the prefix, without searching the rest of it.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("postData: ", 0), std::string::npos) << line;
}

TEST_F(HTTPOperation, AnEmptyPostDataIsSentAsAGetAndLogsNothing) {
  QVDebug::setDebugLevel(0);
  // Here the record does have a POST text, but one of length zero. It must take the same path as a
  // record with none: a GET and no "postData: " line.
  const auto lines = qvtest::linesPrintedBy([&] { run(intakeRecord(server.url(), "")); });
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.received()[0].method, "GET");
  for (const auto& line : lines) EXPECT_EQ(line.rfind("postData: ", 0), std::string::npos) << line;
}

TEST_F(HTTPOperation, PostDataIsSentAsThePostBodyAndLoggedAtLevelFour) {
  QVDebug::setDebugLevel(4);
  // The body mixes one-byte characters with a two-byte and a four-byte one. Content-Length is
  // compared with size(), which counts bytes, so a length taken in characters would be too small
  // and fail.
  const std::string body = "{\"a\":\"\xC3\xBC\xF0\x9F\x98\x80\",\"b\":[1,2]}";
  std::vector<std::string> lines = qvtest::linesPrintedBy([&] { run(intakeRecord(server.url(), body)); });
  auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(body.size()));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "postData: " + body);
  // The same hit at level 5 must print nothing of its body: the line belongs to level 4 and shows
  // only while the set level is not above that.
  QVDebug::setDebugLevel(5);
  lines = qvtest::linesPrintedBy([&] { run(intakeRecord(server.url(), body)); });
  for (const auto& line : lines) EXPECT_EQ(line.rfind("postData: ", 0), std::string::npos) << line;
}

TEST_F(HTTPOperation, ASuccessPostsSentThenTheResponseWithTheBody) {
  // The answer must be set before the run, because the operation fetches it during main().
  server.answerAlways({.status = 200, .body = "{\"ok\":true}"});
  run(intakeRecord(server.url(), "x=1"));
  ASSERT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: HTTP Request Sent", "QVNotification: HTTP Response"}));
  const auto events = recorder.events();
  QVNetworkManager* manager = harness.manager();
  EXPECT_EQ(events[0].object, static_cast<const QVObject*>(manager));
  EXPECT_EQ(events[1].object, static_cast<const QVObject*>(manager));
  // Sent: the request as sent and the record.
  const QVValue& sent = entry(events[0], kQVUserInfo_DataKey);
  // The Sent event holds two separate things: under the data key the request with its URL, method,
  // headers and body, and under the content key the record it was made from.
  EXPECT_EQ(sent["URL"], server.url());
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["body"], "x=1");
  EXPECT_TRUE(sent["headers"].is_object());
  const QVValue& record = entry(events[0], kQVUserInfo_ContentKey);
  EXPECT_EQ(record["url"], server.url());
  EXPECT_EQ(record["ID"], 12);
  // No answer exists yet when Sent is posted, so the record inside it must not have gained the
  // response text.
  EXPECT_FALSE(record.contains("content"));
  // Response: the record with the body as text.
  EXPECT_EQ(entry(events[1], kQVUserInfo_ContentKey), "{\"ok\":true}");
  EXPECT_EQ(entry(events[1], kQVUserInfo_URLKey), server.url());
  EXPECT_EQ(entry(events[1], kQVUserInfo_RequestID), 12);
}

// ---- The records that the events carry, whole --------------------------------------------------

// A 64 KB text whose every position is told apart from its neighbours, so that a body cut short,
// doubled or shifted does not compare equal.
std::string largeBody() {
  std::string text = "k=";
  // Seven shares no factor with 26, so each run of 26 steps uses every letter once, and i / 26
  // shifts the next run by one. The text begins a, h, o, and i = 26 gives (182 + 1) % 26 = 1, a
  // "b". The pattern repeats only after 676 letters, and the two characters "k=" count towards the
  // 65536.
  for (std::size_t i = 0; text.size() < 64 * 1024; ++i) text.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return text;
}

// Equality of two records, told as the paths where they differ (with the start of each value), so
// that a 64 KB body does not fill the failure message.
::testing::AssertionResult sameRecord(const std::optional<QVValue>& got, const QVValue& expected) {
  // The optional is tested first because both the comparison and the diff below read through it.
  if (!got) return ::testing::AssertionFailure() << "no user info";
  if (*got == expected) return ::testing::AssertionSuccess();
  auto preview = [](const QVValue& value) {
    // The replace handler matters because some records hold bytes that are not UTF-8, and a strict
    // dump would throw instead of printing them. A 64 KB text of plain letters is shown as its
    // first 80 characters and "(65538 characters)", the two quotes included.
    std::string text = value.dump(-1, ' ', false, QVValue::error_handler_t::replace);
    return text.size() > 80 ? text.substr(0, 80) + "... (" + std::to_string(text.size()) + " characters)" : text;
  };
  auto failure = ::testing::AssertionFailure();
  // The diff is the patch that would turn the received record into the expected one. An "add"
  // therefore names something missing from the received record, a "remove" something it has too
  // much of, and a "replace" a value that differs.
  for (const QVValue& change : QVValue::diff(*got, expected)) {
    failure << "\n  " << change["op"].get<std::string>() << " " << change["path"].get<std::string>();
    const QVValue pointer = change["path"];
    if (change.contains("value")) failure << ": expected " << preview(change["value"]);
    // An "add" has no counterpart in the received record, so there is no value to look up for it.
    if (change["op"] != "add") failure << ", got " << preview((*got)[QVValue::json_pointer(pointer.get<std::string>())]);
  }
  return failure;
}

// A case written with only a label and a body takes the default path "/hit". To ask for no server
// at all, the path must be given explicitly as std::nullopt.
struct RecordCase {
  const char* label;
  std::optional<std::string> post;  // the poster's "POSTData"; absent: none
  // Where the hit goes: "/hit" answers 200 "ok", "/gone" 404 "gone", "/binary" 200 with bytes that
  // are not UTF-8; absent: a port where nothing listens.
  std::optional<std::string> path = "/hit";
};

// What nginx keeps of the last request's body (it stores each body in a file of its own), or
// absent when none arrived. Empties the folder for the next case.
std::optional<std::string> takeReceivedBody(const std::string& folder) {
  std::optional<std::string> body;
  std::error_code ignored;
  // The error code overload keeps a folder that does not exist yet from throwing: the loop then
  // runs zero times and the result is absent. Every file found is read and removed, and if there
  // were several, the last one visited would be returned.
  for (const auto& file : std::filesystem::directory_iterator(folder, ignored)) {
    std::ifstream in(file.path(), std::ios::binary);
    body = std::string(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(file.path(), ignored);
  }
  return body;
}

// A hit posted as a sibling module posts it, through intake, the queue and the worker, to a real
// nginx: every event's user info is compared whole with the record built here by hand, the lines
// printed at log level 0 one for one, and the body that arrived byte for byte. The bodies are
// none, empty, 400 B, 64 KB and bytes that are not UTF-8 (a zero byte among them); the answers a
// success, an error status, a success whose body is not UTF-8 and no server at all.
TEST(HitRecords, EveryEventCarriesTheRecordAndTheRequestAsSentWhole) {
  DeliveryHarness harness;
  // The outer locations keep every body in a file (proxying makes nginx read it whole); the
  // inner ones answer.
  qvtest::Nginx nginx(R"(
    server_tokens off;
    location = /hit { client_body_in_file_only on; client_body_temp_path $ROOT/bodies; proxy_pass $URL/ok; }
    location = /gone { client_body_in_file_only on; client_body_temp_path $ROOT/bodies; proxy_pass $URL/missing; }
    location = /binary {
      client_body_in_file_only on; client_body_temp_path $ROOT/bodies;
      proxy_method GET; proxy_pass $URL/binary.bin;
    }
    location = /ok { return 200 "ok"; }
    location = /missing { return 404 "gone"; }
    location = /binary.bin { root $ROOT; }
  )");
  ASSERT_TRUE(nginx.running());
  // Two valid letters come before two bytes that never occur in UTF-8, so an operation that kept
  // only the readable part would give "ok" and not the empty content expected for this answer.
  const std::string binary("ok\xff\xfe", 4);
  nginx.writeFile("binary.bin", binary);
  const std::string bodies = nginx.root() + "/bodies";
  QVDebug::setDebugLevel(0);
  QVLogger::sharedInstance();  // listening before the recorder, so its lines precede the records
  QVNetworkManager* manager = harness.manager();
  EventRecorder recorder{kRequestEvents};
  // The length is spelled out because the text contains zero bytes, and building it from a plain
  // literal would stop at the first one. The 11 bytes end in a zero as well, so a body cut by C
  // string handling is noticed.
  const std::string notUTF8("a=\xff\xfe&b=\x80\x00z\x00", 11);
  const std::vector<RecordCase> cases = {
      {"no body", std::nullopt},
      {"empty body", ""},
      {"400 B", typicalBody()},
      {"64 KB", largeBody()},
      {"not UTF-8", notUTF8},
      {"64 KB, 404", largeBody(), "/gone"},
      {"400 B, answer not UTF-8", typicalBody(), "/binary"},
      {"not UTF-8, no server", notUTF8, std::nullopt},
  };
  // The number runs from 40 to 47 over the eight cases. It is both the expected ID of the record
  // and, where nginx is asked, the "n" in the URL, so events of one case cannot pass for those of
  // another.
  std::uint32_t id = 40;
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.label);
    recorder.clear();
    // Anything left in the folder is dropped before the hit, so that the body found afterwards can
    // only come from this case.
    takeReceivedBody(bodies);
    const std::string url = c.path ? nginx.url(*c.path + "?n=" + std::to_string(id))
                                   : "http://127.0.0.1:" + std::to_string(LoopbackServer::refusingPort()) + "/hit";
    QVValue posted = hitRecord(url, c.post);
    // Entries the operation does not know, nested and with a null among them, must come through
    // intake and both events unchanged.
    posted["custom"] = QVValue{{"list", {1, "two", nullptr}}, {"flag", true}};
    // This has to precede the post, since intake numbers the record when it arrives and the
    // expected record below relies on that number.
    manager->setNextRequestID(id);
    const auto lines = qvtest::linesPrintedBy([&] {
      qvtest::postRequest(posted);
      // The first wait ends when both events are recorded, the second when the queue has no
      // operation left. Both stay inside the capture, so lines printed around the last event are
      // still collected.
      recorder.waitForCount(2);
      manager->operationQueue()->waitUntilAllOperationsAreFinished();
    });

    // An empty POST text counts as none, so for that case the method is GET, the sent request has
    // no "body" and no "postData: " line is expected.
    const bool isPost = c.post && !c.post->empty();
    // Intake is expected to add just the request type and the number. All else, the "custom" entry
    // included, stays as posted.
    QVValue record = posted;
    record["RequestType"] = "QVNotification: HTTP Response";
    record["ID"] = id;
    QVValue sent = {{"URL", url}, {"method", isPost ? "POST" : "GET"}, {"headers", QVValue::object()}};
    if (isPost) sent["body"] = *c.post;
    std::vector<std::string> expectedLines;
    if (isPost) expectedLines.push_back("postData: " + *c.post);

    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "QVNotification: HTTP Request Sent");
    EXPECT_EQ(events[0].object, static_cast<const QVObject*>(manager));
    EXPECT_TRUE(sameRecord(events[0].userInfo, QVValue{{"data", sent}, {"content", record}}));
    EXPECT_EQ(events[1].object, static_cast<const QVObject*>(manager));
    QVValue got = events[1].userInfo.value_or(QVValue());
    QVValue expected = record;
    // An absent path compares unequal to any text, so the case without a server falls to the error
    // branch without a check of its own.
    if (c.path == "/hit" || c.path == "/binary") {
      EXPECT_EQ(events[1].name, "QVNotification: HTTP Response");
      // For "/binary" the status is a success, but the four bytes do not decode, so the event is
      // still a response and only its content is empty.
      expected["content"] = c.path == "/hit" ? "ok" : "";
    } else {
      EXPECT_EQ(events[1].name, "QVNotification: HTTP Request Error");
      expected["data"] = sent;
      if (c.path) {
        // The server's clock is the one free part of its answer.
        ASSERT_TRUE(got["HTTPURLResponse"]["headers"]["Date"].is_string());
        // The error record carries the URL, status and headers of the answer. The body "gone"
        // appears only through its length of 4: no "content" entry is expected.
        expected["HTTPURLResponse"] = {{"URL", url},
                                       {"statusCode", 404},
                                       {"headers",
                                        {{"Server", "nginx"},
                                         {"Date", got["HTTPURLResponse"]["headers"]["Date"]},
                                         {"Content-Type", "application/octet-stream"},
                                         {"Content-Length", "4"},
                                         {"Connection", "keep-alive"}}}};
      } else {
        // So is the transport's wording (it names the time it took).
        ASSERT_TRUE(got["error"]["description"].is_string());
        EXPECT_FALSE(got["error"]["description"].get<std::string>().empty());
        // The wording was checked above to be a text that is not empty. It is taken out so that
        // the rest of the error, the domain and libcurl's code 7 for a failed connection, can be
        // compared exactly.
        got["error"].erase("description");
        expected["error"] = {{"domain", "libcurl"}, {"code", 7}};
      }
      expectedLines.push_back("QVNotification: HTTP Request Error: ID: " + std::to_string(id) +
                              ", Request Type: QVNotification: HTTP Response, URL: " + url);
    }
    EXPECT_TRUE(sameRecord(got, expected));
    // The lists are compared inside EXPECT_TRUE, not with EXPECT_EQ, so that a mismatch reports
    // two counts and not 64 KB of body.
    EXPECT_TRUE(lines == expectedLines) << lines.size() << " lines, " << expectedLines.size() << " expected";
    const std::optional<std::string> arrived = takeReceivedBody(bodies);
    if (isPost && c.path) {
      ASSERT_TRUE(arrived);
      EXPECT_TRUE(*arrived == *c.post) << arrived->size() << " bytes arrived";
    } else {
      // Nothing must arrive for the two GET cases, nor for the hit sent to the port where nobody
      // listens.
      EXPECT_FALSE(arrived) << "a body of " << arrived->size() << " bytes arrived";
    }
    ++id;
  }
}

// The platform's libcurl client, noting where the body of each request its sessions are handed
// lies.
class BodyWatchingClient : public QVHTTPClient {
 public:
  std::unique_ptr<QVHTTPSession> makeSession() override { return std::make_unique<Session>(*this, curl_.makeSession()); }
  const void* lastBody() const { return lastBody_.load(); }

 private:
  // Each session wraps a real one and reports to the client that made it through a plain
  // reference, so the client has to outlive its sessions.
  class Session : public QVHTTPSession {
   public:
    Session(BodyWatchingClient& owner, std::unique_ptr<QVHTTPSession> real) : owner_(owner), real_(std::move(real)) {}
    // This overload records null on purpose: a request that was not handed over then fails the
    // check for a non-null address in the test below.
    QVHTTPExchange send(const QVHTTPRequest& request) override {
      owner_.lastBody_ = nullptr;  // a request passed by reference is the caller's to keep
      return real_->send(request);
    }
    QVHTTPExchange send(QVHTTPRequest&& request) override {
      // The address is read before the request is moved on, because afterwards the body may no
      // longer be in this object.
      owner_.lastBody_ = request.body ? static_cast<const void*>(request.body->data()) : nullptr;
      return real_->send(std::move(request));
    }

   private:
    BodyWatchingClient& owner_;
    std::unique_ptr<QVHTTPSession> real_;
  };

  QVCurlHTTPClient curl_;
  // The address is written on whichever thread sends and read on the test's own thread, hence the
  // atomic.
  std::atomic<const void*> lastBody_{nullptr};
};

// The body is copied once from the record into the request; that buffer is the one libcurl
// sends and the one the Sent event shows as the body of the request as sent. request() still
// shows it afterwards.
TEST_F(HTTPOperation, TheBodySentIsTheOneTheSentEventShowsWithoutACopy) {
  auto client = std::make_shared<BodyWatchingClient>();
  QVPlatform::setHTTPClient(client);
  // Only addresses are kept here and compared later; nothing reads through them. The struct is
  // declared before the observation that points to it and so outlives it.
  struct Seen {
    const void* body = nullptr;
    const void* postData = nullptr;
  } seen;
  QVObservation watch(
      [](void* self, const QVNotification& n) {
        auto& out = *static_cast<Seen*>(self);
        if (!n.userInfo) return;
        const QVValue& info = *n.userInfo;
        // get_ref gives the string inside the record itself. get<std::string>() would return a
        // copy, whose address says nothing about the buffer that was sent.
        if (info.contains("data") && info["data"].contains("body"))
          out.body = info["data"]["body"].get_ref<const std::string&>().data();
        if (info.contains("content") && info["content"].contains("POSTData"))
          out.postData = info["content"]["POSTData"].get_ref<const std::string&>().data();
      },
      &seen);
  QVNotificationCenter::defaultCenter()->addObserver(watch, std::string(kQVNotification_HTTPRequestSent));
  // The 400-byte body matters: a text this long lives on the heap, and moving it keeps the same
  // buffer. A very short one is typically stored inside the string object, so its address would
  // change with each move even without a real copy.
  QVHTTPOperation operation(intakeRecord(server.url(), typicalBody()));
  operation.main();
  QVPlatform::setHTTPClient(nullptr);
  // The request as kept still shows its body.
  const std::optional<QVHTTPRequest> kept = operation.request();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->method, "POST");
  EXPECT_EQ(kept->body, typicalBody());
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.received()[0].body, typicalBody());
  ASSERT_NE(client->lastBody(), nullptr) << "the request was not handed over to the session";
  EXPECT_EQ(seen.body, client->lastBody()) << "the body was copied after it was sent";
  EXPECT_NE(seen.postData, seen.body) << "the record keeps a POST text of its own";
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: HTTP Request Sent", "QVNotification: HTTP Response"}));
}

// One row of the table: the status the server answers with, whether a body follows, and whether
// the operation must end in the error event.
struct Outcome {
  int status;
  bool body;
  bool failed;
};

// Every status with a body counts as a success except 403, 404 and 500; no body is a failure.
TEST_F(HTTPOperation, TheFailureRuleAsATable) {
  // The rows without a body, 204, 304 and 200, expect a response event with empty content. Among
  // the rows with a body only 403, 404 and 500 expect the error, while 400, 401, 502 and 503 count
  // as answered.
  const std::vector<Outcome> cases = {
      {200, true, false}, {201, true, false}, {204, false, false}, {301, true, false}, {400, true, false},
      {401, true, false}, {403, true, true},  {404, true, true},   {500, true, true},  {502, true, false},
      {503, true, false}, {304, false, false}, {200, false, false},
  };
  for (const auto& c : cases) {
    recorder.clear();
    server.answerAlways({.status = c.status, .body = c.body ? "body of " + std::to_string(c.status) : "",
                         .noBody = !c.body});
    run(intakeRecord(server.url("/s" + std::to_string(c.status))));
    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 2u) << c.status;
    EXPECT_EQ(events[0].name, kQVNotification_HTTPRequestSent) << c.status;
    if (c.failed) {
      EXPECT_EQ(events[1].name, kQVNotification_HTTPRequestError) << c.status;
      EXPECT_EQ(entry(events[1], kQVUserInfo_ResponseKey)["statusCode"], c.status);
      EXPECT_EQ(entry(events[1], kQVUserInfo_DataKey)["method"], "GET");
      // An answer did arrive, so the error event describes it by its status, and the entry for a
      // failure of the transport must be absent.
      EXPECT_FALSE(entry(events[1], kQVUserInfo_ErrorKey).is_object()) << "no transport error";
    } else {
      EXPECT_EQ(events[1].name, kQVNotification_HTTPResponse) << c.status;
      EXPECT_EQ(entry(events[1], kQVUserInfo_ContentKey), c.body ? "body of " + std::to_string(c.status) : "")
          << c.status;
    }
  }
}

TEST_F(HTTPOperation, ARefusedConnectionIsAnErrorWithoutResponse) {
  const std::string url = "http://127.0.0.1:" + std::to_string(LoopbackServer::refusingPort()) + "/hit";
  QVValue record = intakeRecord(url);
  // The key that marks a configuration request is the same one under which an error event stores
  // the response. Presetting it shows whether a failure without a response overwrites it.
  record[std::string(kQVUserInfo_ResponseKey)] = "configuration";
  run(record);
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, kQVNotification_HTTPRequestSent);
  EXPECT_EQ(events[1].name, kQVNotification_HTTPRequestError);
  const QVValue& error = entry(events[1], kQVUserInfo_ErrorKey);
  ASSERT_TRUE(error.is_object());
  EXPECT_TRUE(error["domain"].is_string());
  EXPECT_NE(error["code"], 0);
  EXPECT_TRUE(error["description"].is_string());
  EXPECT_EQ(entry(events[1], kQVUserInfo_DataKey)["URL"], url);
  // No response arrived: the marker of a configuration request stays.
  EXPECT_EQ(entry(events[1], kQVUserInfo_ResponseKey), "configuration");
}

TEST_F(HTTPOperation, AServerSlowerThanTheTimeOutGivesTheErrorAfterFiveSeconds) {
  // The server waits 15 seconds while the limit checked below is 10, so an operation that waited
  // for the answer would fail on time as well as on the event.
  server.answerAlways({.status = 200, .body = "late", .delay = 15s});
  const auto start = std::chrono::steady_clock::now();
  run(intakeRecord(server.url("/slow")));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s);
  ASSERT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: HTTP Request Sent", "QVNotification: HTTP Request Error"}));
  EXPECT_TRUE(entry(recorder.events()[1], kQVUserInfo_ErrorKey).is_object());
}

// A peer that answers with bytes that are not HTTP at all, then hangs up.
TEST_F(HTTPOperation, AGarbageAnswerIsAnErrorWithoutResponse) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays zero, so the system picks a free one at bind, and getsockname() reads it back
  // for the URL. Listening starts before the thread does, so the connection cannot be refused.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread peer([listener] {
    int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    // The request is read before the answer goes out: closing a socket with unread data can reset
    // the connection and lose the bytes just sent. MSG_NOSIGNAL keeps a peer that has already hung
    // up from ending the process with a signal, and the - 1 leaves out the literal's closing zero.
    char buffer[4096];
    (void)::recv(connection, buffer, sizeof buffer, 0);
    const char garbage[] = "\x01\x02 this is not HTTP \xff\xfe\r\n\r\n";
    (void)::send(connection, garbage, sizeof garbage - 1, MSG_NOSIGNAL);
    ::close(connection);
  });
  run(intakeRecord("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hit", "x=1"));
  peer.join();
  ::close(listener);
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, kQVNotification_HTTPRequestSent);
  EXPECT_EQ(events[1].name, kQVNotification_HTTPRequestError);
  EXPECT_TRUE(entry(events[1], kQVUserInfo_ErrorKey).is_object());
}

TEST_F(HTTPOperation, ABodyThatIsNotUTF8GivesEmptyContent) {
  // The first two bytes are readable, yet the content must be empty: a body that fails to decode
  // is dropped whole, not cut at the first bad byte.
  server.answerAlways({.status = 200, .body = std::string("ab\xff\xfe", 4), .contentType = "application/octet-stream"});
  run(intakeRecord(server.url()));
  ASSERT_EQ(recorder.count(), 2u);
  EXPECT_EQ(entry(recorder.events()[1], kQVUserInfo_ContentKey), "");
}

TEST(HTTPOperationBodyText, DecodesUTF8ElseGivesEmptyText) {
  // Absent, empty and undecodable data all give the same empty text, so the result alone does not
  // tell them apart.
  EXPECT_EQ(QVHTTPOperation::getContentOfData(std::nullopt), "");
  EXPECT_EQ(QVHTTPOperation::getContentOfData(std::string()), "");
  EXPECT_EQ(QVHTTPOperation::getContentOfData(std::string("plain")), "plain");
  EXPECT_EQ(QVHTTPOperation::getContentOfData(std::string("\xC3\xA9t\xC3\xA9")), "\xC3\xA9t\xC3\xA9");
  // A zero byte is valid UTF-8 and must be kept with what follows it. In contrast, the lone C3
  // below is the start of a two-byte character whose second byte is missing.
  EXPECT_EQ(QVHTTPOperation::getContentOfData(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(QVHTTPOperation::getContentOfData(std::string("\xC3")), "");
  EXPECT_EQ(QVHTTPOperation::getContentOfData(std::string("\xED\xA0\x80")), "");  // a surrogate
}

TEST_F(HTTPOperation, ASegmentRequestIsAnsweredByTheSegmentResponse) {
  // The record's request type, not the URL or the answer, decides the name under which the success
  // is posted.
  run(intakeRecord(server.url(), std::nullopt, kQVNotification_SegmentResponse));
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: HTTP Request Sent", "QVNotification: Segment Response"}));
}

TEST_F(HTTPOperation, AnInvalidURLPostsOnlyTheErrorWithTheRecordUnchanged) {
  // The URL has a scheme and a path but no host. It is turned down before anything is sent, so
  // there is no Sent event, and the error carries the bare record without a request or an error
  // entry.
  run(intakeRecord("https:///mobile/0/0/P.json"));
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, kQVNotification_HTTPRequestError);
  EXPECT_EQ(*events[0].userInfo, intakeRecord("https:///mobile/0/0/P.json"));
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(HTTPOperation, BlockedOrCancelledOperationsSendAndPostNothing) {
  QVDebug::blockHits(true);
  run(intakeRecord(server.url()));
  // Blocking is a global switch. It is turned off before the second operation so that the
  // cancellation alone has to stop that one, and so that later tests can send.
  QVDebug::blockHits(false);
  QVHTTPOperation cancelled(intakeRecord(server.url()));
  cancelled.cancel();
  cancelled.main();
  EXPECT_EQ(server.count(), 0u);
  EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(HTTPOperation, OneWorkerKeepsItsConnectionAndNoOptionCarriesOver) {
  // The order is chosen so that leftovers show: a POST goes first, then a GET with an extra
  // header, then a plain GET. A kept body or method would appear in the second request, a kept
  // header in the third.
  QVValue config = intakeRecord(server.url("/c"), std::nullopt, "QVNotification: Privacy Configuration ResponsePrivacy");
  config[std::string(kQVUserInfo_ResponseKey)] = "configuration";
  run(intakeRecord(server.url("/1"), "first"));
  run(config);
  run(intakeRecord(server.url("/3")));
  auto requests = server.received();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_TRUE(requests[1].hasHeader("If-Modified-Since"));
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_FALSE(requests[2].hasHeader("If-Modified-Since")) << "a header of one request must not reach the next";
  // The remote port is the client's end of the connection as the server sees it. Equal ports mean
  // the requests came over one connection.
  EXPECT_EQ(requests[0].remotePort, requests[1].remotePort) << "the connection is reused";
  EXPECT_EQ(requests[1].remotePort, requests[2].remotePort);
}

// ---- Configuration downloads -----------------------------------------------------------------

class ConfigurationDownload : public HTTPOperation {
 protected:
  // The key ends in the configuration kind, the same "Privacy" that ends the request type. Under
  // it the last update is stored as a text of whole seconds since 1970.
  static constexpr std::string_view kKey = "qv_last_update_for_configuration_Privacy";
  // Two entries make a record a configuration request in these tests: the type naming the
  // configuration event, and the "configuration" marker under the response key.
  QVValue configRecord(const std::string& url) {
    QVValue record = intakeRecord(url, std::nullopt, "QVNotification: Privacy Configuration ResponsePrivacy");
    record[std::string(kQVUserInfo_ResponseKey)] = "configuration";
    return record;
  }
  std::optional<QVValue> stored() { return QVUserDefaults::retrieveInfoFromUserDefaults(kKey); }
};

TEST_F(ConfigurationDownload, NothingStoredSendsTheEpochInEnglishAndGMT) {
  run(configRecord(server.url("/mobile/1/2/Privacy.json")));
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.received()[0].header("If-Modified-Since"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_F(ConfigurationDownload, TheDateIsEnglishWhateverTheProcessLocale) {
  // The name is copied before the default changes, because the pointer returned belongs to ICU.
  // Both the ICU and the C locale are switched, since a date could be formatted through either,
  // and both are put back before the first check that can leave the test.
  const std::string saved = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("de_DE", &status);
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("1700000000"), kKey);
  run(configRecord(server.url()));
  uloc_setDefault(saved.c_str(), &status);
  std::setlocale(LC_ALL, "C");
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.received()[0].header("If-Modified-Since"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST_F(ConfigurationDownload, StoredTextsAreReadByTheirLeadingDigits) {
  struct Case {
    std::optional<QVValue> stored;
    std::string header;
  };
  // Reading stops at the first character that is not a digit: "86400xyz" gives 86400 seconds,
  // exactly one day, hence 2 January. Texts with no leading digit, "-5" among them, and a value
  // that is not a text give 0. A number too large to hold is limited to the last second of the
  // year 9999.
  const std::vector<Case> cases = {
      {QVValue(""), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {QVValue("abc"), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {QVValue("86400xyz"), "Fri, 02 Jan 1970 00:00:00 GMT"},
      {QVValue("-5"), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {QVValue("4102444800"), "Fri, 01 Jan 2100 00:00:00 GMT"},  // past 2038: 64-bit times
      {QVValue("99999999999999999999999"), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {QVValue(true), "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    QVUserDefaults::saveInfoToUserDefaults_forLabel(cases[i].stored, kKey);
    run(configRecord(server.url()));
    // The server keeps all requests of the loop, so the count must be i + 1 before the request at
    // index i is read.
    ASSERT_EQ(server.count(), i + 1);
    EXPECT_EQ(server.received()[i].header("If-Modified-Since"), cases[i].header) << cases[i].stored->dump();
  }
}

TEST_F(ConfigurationDownload, A304PostsOnlySentAndKeepsTheLastUpdate) {
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("1000"), kKey);
  // For a plain hit the table above expects a 304 to be a response with empty content. For a
  // configuration it means nothing has changed: neither a response nor an error follows, and the
  // stored time stays.
  server.answerAlways({.status = 304, .noBody = true});
  run(configRecord(server.url()));
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: HTTP Request Sent"}));
  EXPECT_EQ(stored(), QVValue("1000"));
}

TEST_F(ConfigurationDownload, A404PostsTheErrorAndKeepsTheLastUpdate) {
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("1000"), kKey);
  // This answer has a body, so the check on the stored time shows that receiving something is not
  // enough to move it: the download has to succeed.
  server.answerAlways({.status = 404, .body = "missing"});
  run(configRecord(server.url()));
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: HTTP Request Sent", "QVNotification: HTTP Request Error"}));
  EXPECT_EQ(stored(), QVValue("1000"));
}

TEST_F(ConfigurationDownload, ASuccessIsAnsweredUnderTheConfigurationNameAndMovesTheLastUpdate) {
  // The time comes from the harness clock, so the stored value can be checked exactly. The
  // fraction is dropped, not rounded: 1700000123.75 is stored as "1700000123".
  harness.clock->set(1700000123.75);
  server.answerAlways({.status = 200, .body = "{\"version\":3}"});
  run(configRecord(server.url()));
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: HTTP Request Sent",
                                                        "QVNotification: Privacy Configuration ResponsePrivacy"}));
  EXPECT_EQ(entry(recorder.events()[1], kQVUserInfo_ContentKey), "{\"version\":3}");
  EXPECT_EQ(stored(), QVValue("1700000123"));
}

TEST_F(ConfigurationDownload, NoAnswerAtAllLeavesTheLastUpdateAsItWas) {
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("1000"), kKey);
  run(configRecord("http://127.0.0.1:" + std::to_string(LoopbackServer::refusingPort()) + "/c"));
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: HTTP Request Sent", "QVNotification: HTTP Request Error"}));
  EXPECT_EQ(stored(), QVValue("1000"));
  // The second failure happens earlier, at the name lookup: names under ".invalid" are reserved
  // and never resolve.
  run(configRecord("http://no-such-host.invalid/c"));
  EXPECT_EQ(stored(), QVValue("1000"));
}

TEST_F(ConfigurationDownload, ASlowDownloadOnAWorkingLinkFinishes) {
  // 200 KB at about 28 KB a second: more than 5 seconds in all, never stalled.
  const std::string body(200 * 1024, 'c');
  // 204800 bytes in pieces of 4096 make 50 pieces, and at 140 ms each that is about 7 seconds. A
  // limit of five seconds on the whole transfer would cut it off, so for configurations only a
  // lack of progress may end it.
  server.answerAlways({.status = 200, .body = body, .trickleChunk = 4096, .trickleInterval = 140ms});
  run(configRecord(server.url()));
  ASSERT_EQ(recorder.count(), 2u);
  EXPECT_EQ(recorder.events()[1].name, "QVNotification: Privacy Configuration ResponsePrivacy");
  EXPECT_EQ(entry(recorder.events()[1], kQVUserInfo_ContentKey).get<std::string>().size(), body.size());
}

TEST_F(ConfigurationDownload, AStalledDownloadStillEnds) {
  // The counterpart of the slow download: here nothing arrives for 30 seconds, and the operation
  // must give up within 15 and report an error.
  server.answerAlways({.status = 200, .body = "late", .delay = 30s});
  const auto start = std::chrono::steady_clock::now();
  run(configRecord(server.url()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: HTTP Request Sent", "QVNotification: HTTP Request Error"}));
}

// ---- While waiting ---------------------------------------------------------------------------

TEST(HTTPOperationRecord, AddPostDataAppendsOrStartsThePostText) {
  QVHTTPOperation without(hitRecord("http://h/"));
  // The text is appended as it is, with no separator added, so the caller supplies the "&". That
  // is why it also stands at the start when there was no POST text before.
  without.addPostData("&QV_USER_AGENT=UA");
  EXPECT_EQ((*without.userInfo())["POSTData"], "&QV_USER_AGENT=UA");
  QVHTTPOperation with(hitRecord("http://h/", "a=1"));
  with.addPostData("&b=2");
  // An absent text changes nothing: the result is still "a=1&b=2".
  with.addPostData(std::nullopt);
  EXPECT_EQ((*with.userInfo())["POSTData"], "a=1&b=2");
  QVValue numeric = hitRecord("http://h/");
  numeric["POSTData"] = 5;
  QVHTTPOperation other(numeric);
  other.addPostData("x");
  EXPECT_EQ((*other.userInfo())["POSTData"], "x") << "a POST data that is not a text counts as none";
  // An operation made without a record stays without one; adding POST data does not create it.
  QVHTTPOperation none;
  none.addPostData("x");
  EXPECT_FALSE(none.userInfo());
}

TEST(HTTPOperationRecord, AddQVUserDataReplacesEveryPlaceholderWithItsQuotes) {
  // The placeholder is replaced together with the quotes around it, so the JSON object put in its
  // place stands as an object and not inside a string. It occurs twice, which shows that the
  // replacement does not stop after the first.
  QVHTTPOperation operation(hitRecord("http://h/", "{\"c\":\"{waiting_for_consent}\",\"d\":\"{waiting_for_consent}\"}"));
  operation.addQVUserData(QVValue{{"PRIVACY_CAT_1", "1"}});
  EXPECT_EQ((*operation.userInfo())["POSTData"], "{\"c\":{\"PRIVACY_CAT_1\":\"1\"},\"d\":{\"PRIVACY_CAT_1\":\"1\"}}");

  // Without quotes directly around it the placeholder does not match, and the text stays as it
  // was.
  QVHTTPOperation plain(hitRecord("http://h/", "no placeholder {waiting_for_consent}"));
  plain.addQVUserData(QVValue{{"k", "v"}});
  EXPECT_EQ((*plain.userInfo())["POSTData"], "no placeholder {waiting_for_consent}");

  QVHTTPOperation absentPost(hitRecord("http://h/"));
  absentPost.addQVUserData(QVValue{{"k", "v"}});
  EXPECT_FALSE(absentPost.userInfo()->contains("POSTData"));

  // With no data the quoted placeholder is replaced by nothing, which joins the text on both
  // sides: x and y become "xy".
  QVHTTPOperation absentData(hitRecord("http://h/", "x\"{waiting_for_consent}\"y"));
  absentData.addQVUserData(std::nullopt);
  EXPECT_EQ((*absentData.userInfo())["POSTData"], "xy");
}

TEST(HTTPOperationRecord, TheTimestampIsTheCreationTimeInSixtyFourBits) {
  // The clock has to be in place before the operation is made. The value is beyond 2147483647, the
  // largest signed 32-bit number, and its fraction must be cut off, not rounded up.
  auto clock = std::make_shared<QVSettableClock>(4102444800.9);  // 2100-01-01
  QVPlatform::setClock(clock);
  QVHTTPOperation operation(hitRecord("http://h/"));
  EXPECT_EQ(operation.timestamp(), 4102444800LL);
}

TEST(HTTPOperationDate, FormatsInEnglishAndGMT) {
  // The four values are the epoch, a leap day in a year divisible by 400, the first second that no
  // longer fits a signed 32-bit number, and the largest input, which is limited to the end of the
  // year 9999 so that the year keeps four digits.
  EXPECT_EQ(QVHTTPOperation::httpDateFromSeconds(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(QVHTTPOperation::httpDateFromSeconds(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(QVHTTPOperation::httpDateFromSeconds(2147483648ull), "Tue, 19 Jan 2038 03:14:08 GMT");
  EXPECT_EQ(QVHTTPOperation::httpDateFromSeconds(UINT64_MAX), "Fri, 31 Dec 9999 23:59:59 GMT");
}

}  // namespace
