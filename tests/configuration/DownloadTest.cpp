// The road of a configuration end to end: set-up, the network manager's consent queue, the HTTP
// operation with "If-Modified-Since", a real HTTPS server on 127.0.0.1 whose certificate comes
// from a CA that the test makes and the HTTP client trusts, and the answer's comparison.
#include "ConfigurationSupport.h"

#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVCurlHTTPClient.h>

#include <chrono>
#include <thread>

#include "support/TestCertificates.h"
#include "support/TestHTTPServer.h"

namespace {

using qvtest::EventRecorder;
using qvtest::RecordingFile;
using Lines = std::vector<std::string>;

constexpr std::int32_t kSite = 12;
constexpr std::int32_t kFile = 3;
const std::string kPath = "/mobile/12/3/P.json";

class Download : public qvtest::ConfigurationTest {
 protected:
  void SetUp() override {
    QVCurlHTTPClient::Options options;
    options.caBundlePath = certificates.caPath();
    QVPlatform::setHTTPClient(std::make_shared<QVCurlHTTPClient>(options));
    ConfigurationTest::SetUp();
    QVDebug::blockHits(false);
    QVConfigurationFile::setConfigurationCDNHost("127.0.0.1:" + std::to_string(server.port()));
    manager = QVNetworkManager::sharedInstance();
    server.on("GET", kPath, [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(answerMutex);
      response.status = answerStatus;
      if (answerStatus != 304) response.set_content(answerBody, "application/json");
    });
  }
  void TearDown() override {
    ConfigurationTest::TearDown();
    QVPlatform::setHTTPClient(nullptr);
  }

  void answer(int status, std::string body = {}) {
    std::lock_guard lock(answerMutex);
    answerStatus = status;
    answerBody = std::move(body);
  }

  // Waits (bounded) until the consent queue has run everything it was given.
  void waitForDownloads() {
    auto queue = manager->consentQueue();
    ASSERT_NE(queue, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queue->operationCount() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download did not finish";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // A "start" of the app: a network manager without the registrations of earlier set-ups (as in
  // a new process), a new file set up as a sibling module would, then its download.
  std::shared_ptr<RecordingFile> start() {
    manager = QVNetworkManager::sharedInstance()->reinit();
    auto file = std::make_shared<RecordingFile>();
    file->setSiteID_fileID_fileName_andVersionPath(kSite, kFile, "P", "v");
    waitForDownloads();
    return file;
  }

  static std::optional<std::string> lastUpdate() {
    auto value = QVUserDefaults::retrieveInfoFromUserDefaults(std::string(kQVConfigurationFilesLastUpdated) + "P");
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }
  static void setLastUpdate(const std::string& seconds) {
    QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue(seconds),
                                                    std::string(kQVConfigurationFilesLastUpdated) + "P");
  }

  qvtest::TestCertificates certificates;
  // The consent queue's worker keeps its connection open and cannot be told to close it: a short
  // idle time-out keeps the server's stop at the end of each test short.
  qvtest::TestHTTPServer server{certificates, [] {
                                  qvtest::TestHTTPServer::Options options;
                                  options.keepAliveTimeoutSeconds = 0;
                                  return options;
                                }()};
  QVNetworkManager* manager = nullptr;
  std::mutex answerMutex;
  int answerStatus = 404;
  std::string answerBody;
};

TEST_F(Download, FirstStartWithOnlyAShippedCopyStoresItAndAsksTheServer) {
  writeShipped("P", R"({"v":1})");
  answer(304);
  auto file = start();
  EXPECT_EQ(stored("P"), R"({"v":1})");
  EXPECT_EQ(file->version(), 1);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kPath);
  // Nothing stored under the last update yet: the beginning of 1970.
  EXPECT_EQ(requests[0].header("If-Modified-Since"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_TRUE(file->takeCalls().empty());
}

TEST_F(Download, NewerDownloadReplacesTheStoredCopyAndCallsTheHookOnce) {
  writeShipped("P", R"({"v":1})");
  answer(200, R"({"v":4})");
  auto file = start();
  EXPECT_EQ(stored("P"), R"({"v":4})");
  EXPECT_EQ(file->version(), 4);
  auto calls = file->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].oldText, R"({"v":1})");
  EXPECT_EQ(calls[0].newText, R"({"v":4})");
  EXPECT_EQ(calls[0].storedAtCall, R"({"v":4})");
  EXPECT_TRUE(lastUpdate().has_value());
}

TEST_F(Download, OlderOrEqualDownloadKeepsTheStoredCopy) {
  for (const char* body : {R"({"v":2})", R"({"v":3, "other":true})"}) {
    setStored("P", R"({"v":3})");
    answer(200, body);
    auto file = start();
    EXPECT_EQ(stored("P"), R"({"v":3})") << body;
    EXPECT_EQ(file->version(), 3) << body;
    EXPECT_TRUE(file->takeCalls().empty()) << body;
  }
}

TEST_F(Download, SecondStartSendsTheLastUpdateAndA304LeavesEverythingAsItWas) {
  writeShipped("P", R"({"v":1})");
  answer(200, R"({"v":2})");
  start();
  const auto firstUpdate = lastUpdate();
  ASSERT_TRUE(firstUpdate.has_value());
  server.clearRecords();

  setLastUpdate("1668608438");  // 2022-11-16T14:20:38Z
  answer(304);
  auto file = start();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("If-Modified-Since"), "Wed, 16 Nov 2022 14:20:38 GMT");
  EXPECT_EQ(lastUpdate(), "1668608438");
  EXPECT_EQ(stored("P"), R"({"v":2})");
  EXPECT_TRUE(file->takeCalls().empty());
}

TEST_F(Download, NotFoundChangesNeitherTheStoredCopyNorTheLastUpdate) {
  setStored("P", R"({"v":3})");
  setLastUpdate("1");
  answer(404, R"({"v":9})");
  EventRecorder errors{std::string(kQVNotification_HTTPRequestError)};
  auto file = start();
  EXPECT_EQ(stored("P"), R"({"v":3})");
  EXPECT_EQ(lastUpdate(), "1");
  EXPECT_TRUE(file->takeCalls().empty());
  EXPECT_EQ(errors.count(), 1u);
}

TEST_F(Download, BodyThatIsNotJsonIsStoredOnlyWhenNothingWasStored) {
  answer(200, "<html>maintenance</html>");
  auto first = start();
  EXPECT_EQ(stored("P"), "<html>maintenance</html>");

  setStored("P", R"({"v":3})");
  out.takeLines();
  auto second = start();
  EXPECT_EQ(stored("P"), R"({"v":3})");
  auto lines = out.takeLines();
  const Lines invalid{"Either the offline or the new configuration is not valid", R"(Saved one: {"v":3})",
                      "New one: <html>maintenance</html>"};
  ASSERT_GE(lines.size(), invalid.size());
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), invalid);
}

TEST_F(Download, WithoutACdnHostNothingIsRequestedAndNoErrorIsPosted) {
  QVConfigurationFile::setConfigurationCDNHost(std::nullopt);
  EventRecorder errors{std::string(kQVNotification_HTTPRequestError)};
  EventRecorder sent{std::string(kQVNotification_HTTPRequestSent)};
  auto file = start();
  file->downloadConfigurationUpdate();
  waitForDownloads();
  EXPECT_EQ(file->baseURL(), "https:///mobile/12/3/P.json");
  EXPECT_EQ(errors.count(), 0u);
  EXPECT_EQ(sent.count(), 0u);
  EXPECT_EQ(server.requestCount(), 0u);
}

// The path as it reached the server, before the server decodes it.
TEST_F(Download, OddNamesReachTheServerAsOnePathSegmentAndKeepTheirKeys) {
  std::mutex targetsMutex;
  std::vector<std::string> targets;
  server.onAny([&](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(targetsMutex);
      targets.push_back(request.target);
    }
    response.status = 200;
    response.set_content(R"({"v":1})", "application/json");
  });
  struct Case {
    const char* name;
    const char* target;
  } cases[] = {
      {"a?b", "/mobile/12/3/a%3Fb.json"},     {"x#y", "/mobile/12/3/x%23y.json"},
      {"my conf", "/mobile/12/3/my%20conf.json"}, {"a/b", "/mobile/12/3/a%2Fb.json"},
      {"50%", "/mobile/12/3/50%25.json"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(targetsMutex);
      targets.clear();
    }
    EventRecorder responses(qvtest::responseName(c.name));
    manager = QVNetworkManager::sharedInstance()->reinit();
    QVConfigurationFile file;
    file.setSiteID_fileID_fileName_andVersionPath(kSite, kFile, c.name, "v");
    waitForDownloads();
    {
      std::lock_guard lock(targetsMutex);
      EXPECT_EQ(targets, std::vector<std::string>{c.target}) << c.name;
    }
    // The answer comes back under the name as it is, and is stored under its key.
    EXPECT_EQ(responses.count(), 1u) << c.name;
    EXPECT_EQ(stored(c.name), R"({"v":1})") << c.name;
    EXPECT_TRUE(QVUserDefaults::retrieveInfoFromUserDefaults(std::string(kQVConfigurationFilesLastUpdated) + c.name))
        << c.name;
  }
}

// Each set-up adds one registration of the network manager for the name, and registrations are
// not merged: from the second set-up on, one download request is sent twice.
TEST_F(Download, TwoSetUpsOfOneNameSendTheNextDownloadRequestTwice) {
  answer(304);
  manager = QVNetworkManager::sharedInstance()->reinit();
  QVConfigurationFile first;
  first.setSiteID_fileID_fileName_andVersionPath(kSite, kFile, "P", "v");
  waitForDownloads();
  EXPECT_EQ(server.requestCount(), 1u);

  QVConfigurationFile second;
  second.setSiteID_fileID_fileName_andVersionPath(kSite, kFile, "P", "v");
  waitForDownloads();
  EXPECT_EQ(server.requestCount(), 3u);

  server.clearRecords();
  first.downloadConfigurationUpdate();
  waitForDownloads();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(request.path, kPath);
}

}  // namespace
