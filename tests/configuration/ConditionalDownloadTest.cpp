// Conditional downloads against real servers: Debian's nginx decides the conditional answers
// itself (If-Modified-Since against the file's modification time), and the project's TLS test
// server gives the answers that a CDN gives on a bad day (error pages, bodies cut off or too
// large, a stalled body, odd dates).
#include "ConfigurationSupport.h"

#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVCurlHTTPClient.h>
#include <qvcore/testing/QVSettableClock.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <memory>
#include <thread>

#include "support/Nginx.h"
#include "support/TestCertificates.h"
#include "support/TestHTTPServer.h"

namespace {

using qvtest::EventRecorder;

const std::string kFilePath = "mobile/12/3/P.json";
const std::string kLastUpdateKey = std::string(kQVConfigurationFilesLastUpdated) + "P";

long long realNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ConditionalDownload : public qvtest::ConfigurationTest {
 protected:
  void SetUp() override {
    QVCurlHTTPClient::Options options;
    options.caBundlePath = certificates.caPath();
    QVPlatform::setHTTPClient(std::make_shared<QVCurlHTTPClient>(options));
    QVPlatform::setClock(clock);
    clock->set(static_cast<double>(realNow()));
    ConfigurationTest::SetUp();
    QVDebug::blockHits(false);
  }
  void TearDown() override {
    ConfigurationTest::TearDown();
    QVPlatform::setHTTPClient(nullptr);
    QVPlatform::setClock(nullptr);
  }

  // A start of the app against `port`: a network manager without earlier registrations, a new
  // file set up as a sibling module would, then its download.
  std::shared_ptr<QVConfigurationFile> start(int port) {
    QVConfigurationFile::setConfigurationCDNHost("127.0.0.1:" + std::to_string(port));
    QVNetworkManager* manager = QVNetworkManager::sharedInstance()->reinit();
    auto file = std::make_shared<QVConfigurationFile>();
    file->setSiteID_fileID_fileName_andVersionPath(12, 3, "P", "v");
    auto queue = manager->consentQueue();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (queue && queue->operationCount() != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the download did not finish";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return file;
  }

  static std::optional<std::string> lastUpdate() {
    auto value = QVUserDefaults::retrieveInfoFromUserDefaults(kLastUpdateKey);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }
  static void setLastUpdate(const std::optional<std::string>& seconds) {
    QVUserDefaults::saveInfoToUserDefaults_forLabel(seconds ? std::optional<QVValue>(*seconds) : std::nullopt,
                                                    kLastUpdateKey);
  }

  qvtest::TestCertificates certificates;
  std::shared_ptr<QVSettableClock> clock = std::make_shared<QVSettableClock>();
};

// ---- nginx: the server's own conditional answers ----------------------------------------------

// nginx answers 304 only to the exact time of the file (its default `if_modified_since exact`):
// the time sent back must be the server's, not the device's.
TEST_F(ConditionalDownload, UnchangedFileIsAnswered304AtTheNextStart) {
  qvtest::Nginx nginx("location /mobile/ { root $ROOT; }", certificates);
  ASSERT_TRUE(nginx.running());
  const long long modified = realNow() - 3600;
  nginx.writeFile(kFilePath, R"({"v":1})", modified);
  EventRecorder responses(qvtest::responseName("P"));

  start(nginx.port());
  EXPECT_EQ(stored("P"), R"({"v":1})");
  EXPECT_EQ(lastUpdate(), std::to_string(modified));  // "%llu", as the key always held
  EXPECT_EQ(responses.count(), 1u);

  clock->advance(600);
  start(nginx.port());
  EXPECT_EQ(responses.count(), 1u) << "the unchanged file was downloaded again";
  EXPECT_EQ(lastUpdate(), std::to_string(modified));
}

TEST_F(ConditionalDownload, FileChangedWithinTheSecondOfTheLastDownloadIsFetchedAtTheNextStart) {
  qvtest::Nginx nginx("location /mobile/ { root $ROOT; }", certificates);
  ASSERT_TRUE(nginx.running());
  nginx.writeFile(kFilePath, R"({"v":1})", realNow() - 3600);
  start(nginx.port());
  ASSERT_EQ(stored("P"), R"({"v":1})");

  // The new version is published in the very second that the device downloaded the old one.
  const auto downloadSecond = static_cast<long long>(std::floor(clock->now()));
  nginx.writeFile(kFilePath, R"({"v":2})", downloadSecond);
  clock->advance(600);
  start(nginx.port());
  EXPECT_EQ(stored("P"), R"({"v":2})");
  EXPECT_EQ(lastUpdate(), std::to_string(downloadSecond));
}

// A set-top box that boots before its clock is set, or a wrong time zone: the device's idea of
// now says nothing about the server's file. Under either of nginx's comparisons the new file
// arrives.
TEST_F(ConditionalDownload, DeviceClockRunningAheadStillGetsTheNewFile) {
  for (const char* comparison : {"exact", "before"}) {
    SCOPED_TRACE(comparison);
    setStored("P", std::nullopt);
    setLastUpdate(std::nullopt);
    qvtest::Nginx nginx(std::string("if_modified_since ") + comparison + "; location /mobile/ { root $ROOT; }",
                        certificates);
    ASSERT_TRUE(nginx.running());
    const long long now = realNow();
    clock->set(static_cast<double>(now + 30 * 86400));
    nginx.writeFile(kFilePath, R"({"v":1})", now - 3600);
    start(nginx.port());
    ASSERT_EQ(stored("P"), R"({"v":1})");

    nginx.writeFile(kFilePath, R"({"v":2})", now - 60);
    start(nginx.port());
    EXPECT_EQ(stored("P"), R"({"v":2})");
    EXPECT_EQ(lastUpdate(), std::to_string(now - 60));
  }
}

// ---- The test server: answers of a bad day ----------------------------------------------------

class BadDay : public ConditionalDownload {
 protected:
  qvtest::TestHTTPServer server{certificates, [] {
                                  qvtest::TestHTTPServer::Options options;
                                  options.keepAliveTimeoutSeconds = 0;
                                  return options;
                                }()};
};

TEST_F(BadDay, AnswerOtherThan2xxNeverBecomesTheConfigurationNorMovesTheLastUpdate) {
  const std::string page = "<html><body>Service Unavailable</body></html>";
  for (int status : {301, 400, 401, 403, 404, 500, 502, 503}) {
    SCOPED_TRACE(status);
    server.on("GET", "/" + kFilePath, [&](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
      response.set_content(page, "text/html");
    });
    for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>(R"({"v":1})")}) {
      setStored("P", before);
      setLastUpdate("1000");
      EventRecorder errors{std::string(kQVNotification_HTTPRequestError)};
      start(server.port());
      EXPECT_EQ(stored("P"), before);
      EXPECT_EQ(lastUpdate(), "1000");
      EXPECT_EQ(errors.count(), 1u) << "a download that brought no copy failed";
    }
  }
  // A 2xx answer is the copy, with its own time.
  server.on("GET", "/" + kFilePath, [&](const httplib::Request&, httplib::Response& response) {
    response.status = 203;
    response.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
    response.set_content(R"({"v":2})", "application/json");
  });
  start(server.port());
  EXPECT_EQ(stored("P"), R"({"v":2})");
  EXPECT_EQ(lastUpdate(), "784111777");
}

TEST_F(BadDay, BodyThatNeverArrivedWholeLeavesTheStoredCopyAndTheLastUpdate) {
  struct Case {
    const char* label;
    std::function<void(httplib::Response&)> answer;
  };
  const std::vector<Case> cases{
      {"cut off after the headers",
       [](httplib::Response& response) {
         response.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
         response.set_content_provider(1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
           sink.write(R"({"v":9,)", 7);
           return false;  // the connection closes with 993 bytes missing
         });
       }},
      {"over the size limit",
       [](httplib::Response& response) {
         response.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
         response.set_content(std::string(QVHTTPRequest().maxResponseBytes + 1, ' '), "application/json");
       }},
      {"stalled after the headers",
       [](httplib::Response& response) {
         response.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
         response.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
           if (offset == 0) {
             sink.write(R"({"v":9)", 6);
             return true;
           }
           // Less than the download's lowest speed for longer than it waits.
           std::this_thread::sleep_for(std::chrono::seconds(6));
           sink.done();
           return true;
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.on("GET", "/" + kFilePath,
              [&](const httplib::Request&, httplib::Response& response) { c.answer(response); });
    setStored("P", R"({"v":1})");
    setLastUpdate("1000");
    EventRecorder errors{std::string(kQVNotification_HTTPRequestError)};
    start(server.port());
    EXPECT_EQ(stored("P"), R"({"v":1})");
    EXPECT_EQ(lastUpdate(), "1000");
    EXPECT_EQ(errors.count(), 1u);
  }
}

TEST_F(BadDay, LastUpdateIsTheServersTimeOfTheAnswerReadFromItsDates) {
  const auto device = static_cast<long long>(std::floor(clock->now()));
  struct Case {
    std::optional<std::string> lastModified;
    std::optional<std::string> date;
    long long expected;  // -1: the device's clock
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "Mon, 07 Nov 1994 08:49:37 GMT", 784111777},
      {std::nullopt, "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt, 784111777},  // obsolete forms are read too
      {"Sun Nov  6 08:49:37 1994", std::nullopt, 784111777},
      {"Tue, 29 Feb 2028 23:59:59 GMT", std::nullopt, 1835481599},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt, 784111777},
      {"yesterday", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},  // garbage: the next source
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt, -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt, -1},
      {"Sun, 29 Feb 2027 08:49:37 GMT", std::nullopt, -1},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt, -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt, -1},
      {"Thu, 31 Dec 1969 23:59:59 GMT", std::nullopt, -1},
      {"Sun, 06 Nov 99999 08:49:37 GMT", std::nullopt, -1},
      {"Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt, -1},
      {"", "", -1},
      {std::nullopt, std::nullopt, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastModified.value_or("(none)") + " / " + c.date.value_or("(none)"));
    server.on("GET", "/" + kFilePath, [&](const httplib::Request&, httplib::Response& response) {
      if (c.lastModified) response.set_header("Last-Modified", *c.lastModified);
      if (c.date) response.set_header("Date", *c.date);
      response.set_content(R"({"v":1})", "application/json");
    });
    setLastUpdate("1000");
    start(server.port());
    EXPECT_EQ(lastUpdate(), std::to_string(c.expected < 0 ? device : c.expected));
  }
  // What is stored is sent back in the published form.
  server.on("GET", "/" + kFilePath, [&](const httplib::Request&, httplib::Response& response) {
    response.set_header("Last-Modified", "Tue, 29 Feb 2028 23:59:59 GMT");
    response.set_content(R"({"v":1})", "application/json");
  });
  start(server.port());
  server.clearRecords();
  start(server.port());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("If-Modified-Since"), "Tue, 29 Feb 2028 23:59:59 GMT");
}

}  // namespace
