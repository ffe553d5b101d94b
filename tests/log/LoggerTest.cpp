#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "support/StdoutCapture.h"
#include "support/TempLibrary.h"

namespace {

class Sender : public QVObject {
 public:
  std::string description() const override { return "TheSender"; }
};

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    QVDebug::setDebugLevel(0);
    logger = QVLogger::sharedInstance();
  }
  void post(std::string_view name, std::optional<QVValue> info = std::nullopt, const QVObject* object = nullptr) {
    QVEventSender sender;
    sender.send(QVNotification{std::string(name), object, std::move(info)});
  }
  qvtest::TempLibrary library;
  QVLogger* logger = nullptr;
  qvtest::StdoutCapture out;
};

TEST_F(Logger, FilterPrintsWhenTheConfiguredLevelIsNotAboveTheMessageLevel) {
  struct Case {
    std::int32_t configured;
    std::int32_t message;
    bool printed;
  } cases[] = {
      {0, 0, true},  {0, 4, true},   {4, 4, true},   {4, 3, false},  {5, 4, false}, {5, 0, false},
      {6, 4, false}, {6, 7, false},  {6, 100, false}, {3, 100, true}, {1, 0, false}, {-1, 4, false},
      {-1, -1, true},  // both read as the largest unsigned number
  };
  for (const auto& c : cases) {
    QVDebug::setDebugLevel(c.configured);
    logger->logMessage_withLevel("line", c.message);
    auto lines = out.takeLines();
    EXPECT_EQ(lines.size(), c.printed ? 1u : 0u) << "configured " << c.configured << ", message " << c.message;
  }
}

TEST_F(Logger, LineIsTheTextAloneWithANewline) {
  logger->logMessage_withLevel("Saving 3 offline Hits", 1);
  logger->logToConsole(std::optional<std::string>());
  EXPECT_EQ(out.text(), "Saving 3 offline Hits\n(null)\n");
}

TEST_F(Logger, LinesForTheEventsWithARuleOfTheirOwn) {
  Sender sender;
  struct Case {
    std::string_view name;
    std::optional<QVValue> info;
    const QVObject* object;
    std::vector<std::string> lines;
  } cases[] = {
      {kQVNotification_HitSent, QVValue{{"url", "https://a.example/x?q=a%20b&e=%C3%A9"}}, &sender,
       {"Hit sent: TheSender: https://a.example/x?q=a b&e=\xC3\xA9"}},
      {kQVNotification_HitSent, QVValue{{"data", "payload"}}, nullptr, {"Hit sent: (null): payload"}},
      {kQVNotification_HitSent, QVValue::object(), &sender, {"Hit sent: TheSender: (null)"}},
      {kQVNotification_HitSent, std::nullopt, &sender, {"Hit sent: TheSender: (null)"}},
      {kQVNotification_HitSent, QVValue{{"url", "bad%zzescape"}}, &sender, {"Hit sent: TheSender: (null)"}},
      {kQVNotification_InternetUp, std::nullopt, nullptr, {"QVNotification: Internet Up"}},
      {kQVNotification_InternetDown, std::nullopt, nullptr, {"QVNotification: Internet Down"}},
      {kQVNotification_HTTPRequestError,
       QVValue{{"ID", 7}, {"RequestType", "QVNotification: HTTP Response"}, {"url", "https://a.example"}}, nullptr,
       {"QVNotification: HTTP Request Error: ID: 7, Request Type: QVNotification: HTTP Response, URL: https://a.example"}},
      {kQVNotification_HTTPRequestError, std::nullopt, nullptr,
       {"QVNotification: HTTP Request Error: ID: (null), Request Type: (null), URL: (null)"}},
      {kQVNotification_InternetChanged, std::nullopt, nullptr, {}},
      {kQVNotification_HTTPResponse, QVValue{{"url", "x"}}, nullptr, {}},
      {kQVNotification_UserAgentAvailable, QVValue{{"data", "UA"}}, nullptr, {}},
  };
  for (const auto& c : cases) {
    post(c.name, c.info, c.object);
    EXPECT_EQ(out.takeLines(), c.lines) << c.name;
  }
}

TEST_F(Logger, VerboseTraceComesFirstAndOnlyAtLevelZero) {
  Sender sender;
  logger->setDebugVerboseNotificationLog(true);
  post(kQVNotification_InternetUp, std::nullopt, &sender);
  post(kQVNotification_InternetChanged);
  EXPECT_EQ(out.takeLines(), (std::vector<std::string>{"QVNotification: Internet Up | (TheSender)",
                                                       "QVNotification: Internet Up",
                                                       "QVNotification: Internet Changed | ((null))"}));
  QVDebug::setDebugLevel(1);
  post(kQVNotification_InternetChanged);
  post(kQVNotification_InternetUp);
  EXPECT_EQ(out.takeLines(), std::vector<std::string>{"QVNotification: Internet Up"});
}

TEST_F(Logger, ListensToExactNamesOnly) {
  logger->setDebugVerboseNotificationLog(true);
  post(std::string(kQVNotification_InternetUp) + " suffix");
  post("QVNotification: Something else");
  EXPECT_TRUE(out.takeLines().empty());
}

TEST_F(Logger, StoppingSdkTracesItselfThenSilencesEventsButNotDirectCalls) {
  logger->setDebugVerboseNotificationLog(true);
  post(kQVNotification_StoppingTheServerSide);
  post(kQVNotification_InternetUp);
  logger->logMessage_withLevel("direct", 2);
  EXPECT_EQ(out.takeLines(), (std::vector<std::string>{"QVNotification: Stopping SDK | ((null))", "direct"}));

  // reinit listens again, with the verbose trace off.
  logger->reinit();
  EXPECT_FALSE(logger->debugVerboseNotificationLog());
  post(kQVNotification_InternetUp);
  EXPECT_EQ(out.takeLines(), std::vector<std::string>{"QVNotification: Internet Up"});
}

TEST_F(Logger, ReinitKeepsTheConfiguredLevel) {
  QVDebug::setDebugLevel(3);
  logger->reinit();
  EXPECT_EQ(QVDebug::getLogLevel(), 3);
}

TEST_F(Logger, ChangeNotificationCenterMovesWhereItListensNext) {
  auto other = QVNotificationCenter::create();
  logger->changeNotificationCenter(other);
  EXPECT_EQ(logger->listenerDelegate()->notificationCenter(), other);
  EXPECT_EQ(logger->senderDelegate()->notificationCenter(), other);
  logger->listenerDelegate()->listen(std::string(kQVNotification_InternetDown));
  other->post(QVNotification{std::string(kQVNotification_InternetDown), nullptr, std::nullopt});
  post(kQVNotification_InternetUp);  // the registrations made before the change stay on the default center
  EXPECT_EQ(out.takeLines(), (std::vector<std::string>{"QVNotification: Internet Down", "QVNotification: Internet Up"}));
}

TEST_F(Logger, LinesFromManyThreadsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) logger->logMessage_withLevel(qv::format("thread %d line %d ........", t, i), 2);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = out.takeLines();
  ASSERT_EQ(lines.size(), 800u);
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), 800u);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
}

TEST(LoggerStartup, SetNotificationLogFirstCreatesTheLoggerWithTheTraceOn) {
  qvtest::TempLibrary library;
  EXPECT_EQ(QVLogger::existingInstance(), nullptr);
  QVDebug::setNotificationLog(true);
  ASSERT_NE(QVLogger::existingInstance(), nullptr);
  EXPECT_TRUE(QVLogger::existingInstance()->debugVerboseNotificationLog());
  EXPECT_EQ(QVLogger::QV_INIT_STATE.load(), QVInitState::kInitialised);
}

TEST(LoggerPrivateDirectory, PathJoinsLibraryFolderAndFileAndCreatesThePrivateFolder) {
  qvtest::TempLibrary library;
  const std::string directory = library.library() + "/QVPrivateDocuments";
  EXPECT_EQ(QVLogger::privateQVDirectory(), directory);
  struct stat st {};
  EXPECT_NE(::stat(directory.c_str(), &st), 0) << "privateQVDirectory must not create the folder";

  EXPECT_EQ(QVLogger::sharedInstance()->getPrivatePathToFile(kQVFileOfflineHits), directory + "/offlineHits");
  ASSERT_EQ(::stat(directory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder holds the user's waiting hits";
  // Already there: same path, folder untouched.
  EXPECT_EQ(QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits"), directory + "/offlineHits");
}

TEST(LoggerPrivateDirectory, MissingLibraryDirectoryIsCreatedSoHitsCanBeSaved) {
  qvtest::TempLibrary library;
  const std::string nested = library.root() + "/not/yet/Library";
  QVPlatform::setLibraryDirectory(nested, library.bundle());
  const std::string path = QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits");
  EXPECT_EQ(path, nested + "/QVPrivateDocuments/offlineHits");
  struct stat st {};
  EXPECT_EQ(::stat((nested + "/QVPrivateDocuments").c_str(), &st), 0);
}

}  // namespace
