/*
 * Checks what the logger prints, for which events, at which level and where to. Tests post
 * notifications or call the logger directly, then take the captured standard output, or the lines
 * of a console installed in QVPlatform, and compare them exactly. A notification reaches the
 * logger through its listener, may give a trace line and then a line of its own, and passes the
 * level filter on its way to the console. The debug level and the platform's console and
 * directories are shared by the whole process, so tests set what they depend on and put a replaced
 * console back. The last tests cover the private folder for waiting hits.
 */
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "support/StdoutCapture.h"
#include "support/TempLibrary.h"

namespace {

// Its description is the text the logger prints for the object of a notification, so "TheSender"
// in an expected line shows that the object was passed through.
class Sender : public QVObject {
 public:
  std::string description() const override { return "TheSender"; }
};

// The members are built before SetUp runs, so the temporary library and the capture are in place
// when the logger is first asked for. The capture is declared last and so goes away first.
class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level is global and several tests change it. At 0 a message of any level passes the
    // filter.
    QVDebug::setDebugLevel(0);
    logger = QVLogger::sharedInstance();
  }
  // Sends through a fresh sender, which posts to the default center. After a test has moved the
  // logger to another center, this still reaches the default one.
  void post(std::string_view name, std::optional<QVValue> info = std::nullopt, const QVObject* object = nullptr) {
    QVEventSender sender;
    sender.send(QVNotification{std::string(name), object, std::move(info)});
  }
  qvtest::TempLibrary library;
  QVLogger* logger = nullptr;
  qvtest::StdoutCapture out;
};

// The levels are compared as unsigned numbers, and an equal level prints: 4 lets 4 through but not
// 3. Configured 5 or 6 prints none of the listed messages, not even 6 with message 100. Configured
// -1 reads as 4294967295, so message 4 is below it and is dropped, while message -1 is equal and
// is printed.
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
    // Taking the lines also empties the capture, so each count belongs to its own case.
    auto lines = out.takeLines();
    EXPECT_EQ(lines.size(), c.printed ? 1u : 0u) << "configured " << c.configured << ", message " << c.message;
  }
}

// Compares the raw text, so a prefix, a timestamp or a missing newline would show. An empty
// optional is printed as "(null)".
TEST_F(Logger, LineIsTheTextAloneWithANewline) {
  logger->logMessage_withLevel("Saving 3 offline Hits", 1);
  logger->logToConsole(std::optional<std::string>());
  EXPECT_EQ(out.text(), "Saving 3 offline Hits\n(null)\n");
}

// The trace is off here, so what appears comes from an event's own rule. A sent hit shows its URL
// with the escapes decoded (%20 becomes a space, %C3%A9 the two bytes of one UTF-8 character), or
// its "data" when there is no URL. An escape that cannot be decoded, such as %zz, gives "(null)",
// as do missing values. The last three events have no rule and print nothing.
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

// The trace line is the event name and the object's description in parentheses; a null object
// gives "((null))", because "(null)" is itself put in parentheses. The trace has message level 0,
// so configured level 1 drops it, while the event's own line still passes.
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

// The listener registers under full names, so neither a longer name that starts with a known one
// nor an unknown name with the same prefix arrives. The trace is on because it would reveal a
// delivery that has no rule.
TEST_F(Logger, ListensToExactNamesOnly) {
  logger->setDebugVerboseNotificationLog(true);
  post(std::string(kQVNotification_InternetUp) + " suffix");
  post("QVNotification: Something else");
  EXPECT_TRUE(out.takeLines().empty());
}

// The stop event is traced before the listening ends, so its own line is the last one that comes
// from an event. Direct calls do not pass through the notification center and keep printing.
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

// The level belongs to QVDebug and not to the logger, so starting the logger again must leave it
// at 3.
TEST_F(Logger, ReinitKeepsTheConfiguredLevel) {
  QVDebug::setDebugLevel(3);
  logger->reinit();
  EXPECT_EQ(QVDebug::getLogLevel(), 3);
}

// The change reaches both the listener and the sender, but existing registrations do not move with
// it. Until listen() is called again, events on the new center are not heard.
TEST_F(Logger, ChangeNotificationCenterMovesWhereItListensNext) {
  auto other = QVNotificationCenter::create();
  logger->changeNotificationCenter(other);
  EXPECT_EQ(logger->listenerDelegate()->notificationCenter(), other);
  EXPECT_EQ(logger->senderDelegate()->notificationCenter(), other);
  // Registers InternetDown on the new center. InternetUp was not registered again, and its line
  // below arrives through the old registration on the default center.
  logger->listenerDelegate()->listen(std::string(kQVNotification_InternetDown));
  other->post(QVNotification{std::string(kQVNotification_InternetDown), nullptr, std::nullopt});
  post(kQVNotification_InternetUp);  // the registrations made before the change stay on the default center
  EXPECT_EQ(out.takeLines(), (std::vector<std::string>{"QVNotification: Internet Down", "QVNotification: Internet Up"}));
}

// Four threads write 200 lines each, 800 in total. The set proves that no line was lost, doubled
// or cut, since each text is unique, and the prefix check catches a line that starts in the middle
// of another.
TEST_F(Logger, LinesFromManyThreadsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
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

// Every event of the logger's list, with the trace on: each gives its trace line first, then the
// line of its own rule if it has one. An event that dropped out of the list would give no line.
TEST_F(Logger, EveryListedEventGivesItsTraceLineThenItsOwnLine) {
  Sender sender;
  logger->setDebugVerboseNotificationLog(true);
  // The escape %20 is followed by a plain 2, so "x=1%202" must come out as "x=1 2".
  const QVValue hit{{"url", "https://a.example/h?x=1%202"}};
  const QVValue error{{"ID", 3}, {"RequestType", "QVNotification: HTTP Response"}, {"url", "https://a.example"}};
  struct Case {
    std::string_view name;
    std::optional<QVValue> info;
    std::vector<std::string> ownLines;
  } cases[] = {
      {kQVNotification_HitSent, hit, {"Hit sent: TheSender: https://a.example/h?x=1 2"}},
      {kQVNotification_HTTPRequest, std::nullopt, {}},
      {kQVNotification_HTTPRequestSent, std::nullopt, {}},
      {kQVNotification_HTTPResponse, std::nullopt, {}},
      {kQVNotification_HTTPRequestError, error,
       {"QVNotification: HTTP Request Error: ID: 3, Request Type: QVNotification: HTTP Response, URL: https://a.example"}},
      {kQVNotification_SegmentRequest, std::nullopt, {}},
      {kQVNotification_SegmentResponse, std::nullopt, {}},
      {kQVNotification_ConfigurationRequest, std::nullopt, {}},
      {kQVNotification_DisclosuresRequest, std::nullopt, {}},
      {kQVNotification_ConfigurationResponse, std::nullopt, {}},
      {kQVNotification_InternetUp, std::nullopt, {"QVNotification: Internet Up"}},
      {kQVNotification_InternetDown, std::nullopt, {"QVNotification: Internet Down"}},
      {kQVNotification_InternetChanged, std::nullopt, {}},
      {kQVNotification_UserAgentAvailable, QVValue{{"data", "UA"}}, {}},
      {kQVNotification_Unknown, std::nullopt, {}},
      {kQVNotification_OnBackground, std::nullopt, {}},
      {kQVNotification_OnForeground, std::nullopt, {}},
      {kQVNotification_EnablingTheServerSide, QVValue{{"POSTData", "{}"}}, {}},
      {kQVNotification_StoppingTheServerSide, std::nullopt, {}},  // last: it stops the listening
  };
  // Guards the table itself: a row removed by mistake would otherwise shrink the coverage
  // silently.
  ASSERT_EQ(std::size(cases), 19u);
  for (const auto& c : cases) {
    // One observer means the logger alone, since nothing else of the core is started here. It is
    // checked before posting, as the stop event in the last row ends the registrations.
    EXPECT_EQ(QVNotificationCenter::defaultCenter()->observerCount(c.name), 1u) << c.name;
    post(c.name, c.info, &sender);
    // Built in the order the logger must keep: the trace line, then the event's own lines, of
    // which there may be none.
    std::vector<std::string> expected{std::string(c.name) + " | (TheSender)"};
    expected.insert(expected.end(), c.ownLines.begin(), c.ownLines.end());
    EXPECT_EQ(out.takeLines(), expected) << c.name;
  }
}

// A configuration file adds names of its own to the logger's listener, and may keep a reference
// to that listener.
TEST_F(Logger, NamesOtherComponentsAddedEndWithStoppingSdk) {
  const std::string changed = std::string(kQVNotification_ConfigurationChanged) + "privacy";
  // A second owner, in the role of another component. The listener stays alive through this
  // pointer, whatever the logger does with its own.
  std::shared_ptr<QVEventListener> held = logger->listenerDelegate();
  held->listen(changed);
  logger->setDebugVerboseNotificationLog(true);
  post(changed);
  EXPECT_EQ(out.takeLines(), std::vector<std::string>{changed + " | ((null))"});

  post(kQVNotification_StoppingTheServerSide);
  // Throws away the trace line of the stop event, so that the emptiness check below covers just
  // the two later events.
  out.takeLines();
  post(changed);
  post(kQVNotification_InternetUp);
  EXPECT_TRUE(out.takeLines().empty());
  // Silence alone could also come from a listener that ignores events. The count proves that the
  // registration itself is gone.
  EXPECT_EQ(QVNotificationCenter::defaultCenter()->observerCount(changed), 0u);
}

// Because the old listener is still held, it is not destroyed and its registrations do not end by
// themselves. The logger has to detach it and end them, or events would be handled by the old and
// the new listener and printed twice.
TEST_F(Logger, ReinitEndsTheOldListenerEvenWhileAnotherComponentHoldsIt) {
  const std::string changed = std::string(kQVNotification_ConfigurationChanged) + "privacy";
  std::shared_ptr<QVEventListener> held = logger->listenerDelegate();
  held->listen(changed);

  logger->reinit();
  EXPECT_NE(logger->listenerDelegate(), held);
  EXPECT_EQ(held->parent(), nullptr);
  EXPECT_EQ(QVNotificationCenter::defaultCenter()->observerCount(changed), 0u)
      << "the names added to the old listener are registered again only by their owner";
  // Exactly one registration: the new listener's is there and the old one's is not.
  EXPECT_EQ(QVNotificationCenter::defaultCenter()->observerCount(kQVNotification_InternetUp), 1u);

  logger->setDebugVerboseNotificationLog(true);
  // The added name is not carried over to the new listener, so this event leaves no line even with
  // the trace on.
  post(changed);
  post(kQVNotification_InternetUp);
  EXPECT_EQ(out.takeLines(), (std::vector<std::string>{"QVNotification: Internet Up | ((null))",
                                                       "QVNotification: Internet Up"}))
      << "each event traced and printed once";
}

// After the change of center, the held listener's registrations on the default center are out of
// step with the center it now points to. A single printed line shows that the new listener hears
// the default center and that the old one, without a parent, adds nothing.
TEST_F(Logger, ReinitAlsoSilencesRegistrationsTheOldListenerLeftOnAnotherCenter) {
  auto other = QVNotificationCenter::create();
  std::shared_ptr<QVEventListener> held = logger->listenerDelegate();
  logger->changeNotificationCenter(other);
  logger->reinit();  // the old registrations on the default center stay there, with no one behind them
  post(kQVNotification_InternetUp);
  EXPECT_EQ(out.takeLines(), std::vector<std::string>{"QVNotification: Internet Up"});
}

// Replacing an end takes the parent away from the old one, so it can no longer reach the logger
// even while somebody still holds it.
TEST_F(Logger, SettersReplaceTheEndsAndRetireTheOldOnes) {
  std::shared_ptr<QVEventListener> old = logger->listenerDelegate();
  auto listener = std::make_shared<QVEventListener>();
  // The test sets the parent itself before installing the listener, since events are handed on to
  // the parent.
  listener->setParent(logger);
  listener->listen(std::string(kQVNotification_InternetDown));
  logger->setListenerDelegate(listener);
  EXPECT_EQ(logger->listenerDelegate(), listener);
  EXPECT_EQ(old->parent(), nullptr);
  post(kQVNotification_InternetUp);    // only the old listener had it
  post(kQVNotification_InternetDown);  // the new one has it
  EXPECT_EQ(out.takeLines(), std::vector<std::string>{"QVNotification: Internet Down"});
  // Retiring the old end and installing the new one would, for the same object, clear the parent
  // that was just in use. The check below makes sure that it is kept.
  logger->setListenerDelegate(listener);  // the same one again changes nothing
  EXPECT_EQ(listener->parent(), logger);

  std::shared_ptr<QVEventSender> oldSender = logger->senderDelegate();
  auto sender = std::make_shared<QVEventSender>();
  logger->setSenderDelegate(sender);
  EXPECT_EQ(logger->senderDelegate(), sender);
  EXPECT_EQ(oldSender->parent(), nullptr);

  auto other = QVNotificationCenter::create();
  // The change of center must reach the replaced ends and not the ones the logger began with.
  logger->changeNotificationCenter(other);
  EXPECT_EQ(listener->notificationCenter(), other);
  EXPECT_EQ(sender->notificationCenter(), other);
}

// A host's own console receives each line whole, and nothing reaches standard output.
class RecordingConsole : public QVConsole {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Covers a direct call, an event and four threads at once. With 100 lines from each thread that
// makes 2 + 4 * 100 = 402 lines.
TEST_F(Logger, AHostConsoleReceivesTheLinesInsteadOfStandardOutput) {
  auto console = std::make_shared<RecordingConsole>();
  QVPlatform::setConsole(console);
  logger->logMessage_withLevel("to the host", 2);
  post(kQVNotification_InternetUp);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) logger->logMessage_withLevel(qv::format("thread %d line %d", t, i), 2);
    });
  }
  // After the join nobody writes any more, so the console's lines can be read below without its
  // lock.
  for (auto& th : threads) th.join();
  // Setting no console brings standard output back. The line that follows proves this, and it must
  // be the only one captured.
  QVPlatform::setConsole(nullptr);
  logger->logMessage_withLevel("back on standard output", 2);

  EXPECT_EQ(out.takeLines(), std::vector<std::string>{"back on standard output"});
  ASSERT_EQ(console->lines.size(), 402u);
  EXPECT_EQ(console->lines[0], "to the host");
  EXPECT_EQ(console->lines[1], "QVNotification: Internet Up");
  // Skips the two lines written before the threads started. The order among the threads' lines is
  // open, so uniqueness is checked instead.
  std::set<std::string> unique(console->lines.begin() + 2, console->lines.end());
  EXPECT_EQ(unique.size(), 400u);
}

// Logging runs inside the caller's own work, so an exception from the host's console must not come
// out of a direct call or out of the posting of an event. The line is dropped and does not fall
// back to standard output.
TEST_F(Logger, AConsoleThatThrowsLosesTheLineButNotTheCaller) {
  class Throwing : public QVConsole {
   public:
    void writeLine(std::string_view) override { throw std::runtime_error("host logging is down"); }
  };
  QVPlatform::setConsole(std::make_shared<Throwing>());
  EXPECT_NO_THROW(logger->logMessage_withLevel("lost", 2));
  EXPECT_NO_THROW(post(kQVNotification_InternetUp));
  QVPlatform::setConsole(nullptr);
  EXPECT_TRUE(out.takeLines().empty());
}

// A console that keeps each line with the level the logger handed it.
class LevelConsole : public QVConsole {
 public:
  // The level -100 appears in no expected row, so a line sent through the overload without a level
  // would stand out in the comparison.
  void writeLine(std::string_view line) override { writeLine(line, -100); }
  void writeLine(std::string_view line, std::int32_t level) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(std::string(line), level);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::int32_t>> lines;
};

// Trace lines carry level 0 and the events' own lines level 2, while a direct message keeps the
// level it was given. That holds for -1 too: the filter reads it as a large unsigned number, but
// the console receives -1.
TEST_F(Logger, TheConsoleReceivesEachLinesLevel) {
  auto console = std::make_shared<LevelConsole>();
  QVPlatform::setConsole(console);
  Sender sender;
  logger->setDebugVerboseNotificationLog(true);
  for (std::int32_t level : {0, 1, 2, 3, 4, 5, 100, -1}) logger->logMessage_withLevel(qv::format("at %d", level), level);
  // This call takes no level and is not filtered, so the console gets the constant kept for such
  // lines.
  logger->logToConsole("unfiltered");
  post(kQVNotification_HitSent, QVValue{{"url", "https://a.example/"}}, &sender);
  post(kQVNotification_InternetDown);
  post(kQVNotification_HTTPRequestError, QVValue{{"ID", 7}, {"RequestType", "T"}, {"url", "u"}});
  logger->setDebugVerboseNotificationLog(false);
  QVPlatform::setConsole(nullptr);

  const std::vector<std::pair<std::string, std::int32_t>> expected = {
      {"at 0", 0},
      {"at 1", 1},
      {"at 2", 2},
      {"at 3", 3},
      {"at 4", 4},
      {"at 5", 5},
      {"at 100", 100},
      {"at -1", -1},
      {"unfiltered", QVConsole::kUnfilteredLineLevel},
      {"QVNotification: Hit Sent | (TheSender)", 0},
      {"Hit sent: TheSender: https://a.example/", 2},
      {"QVNotification: Internet Down | ((null))", 0},
      {"QVNotification: Internet Down", 2},
      {"QVNotification: HTTP Request Error | ((null))", 0},
      {"QVNotification: HTTP Request Error: ID: 7, Request Type: T, URL: u", 2},
  };
  // One comparison checks text, level and order together, including that each trace line comes
  // before the event's own line.
  EXPECT_EQ(console->lines, expected);
  // The table above uses the constant itself and would follow a change of it. This line fixes the
  // value that hosts see.
  EXPECT_EQ(QVConsole::kUnfilteredLineLevel, 2);
}

// The logger hands over a level with each line. A console that overrides only the version without
// one must still get the text, passed on by the base class.
TEST_F(Logger, AConsoleWithoutLevelsStillReceivesEveryLine) {
  auto console = std::make_shared<RecordingConsole>();
  QVPlatform::setConsole(console);
  logger->logMessage_withLevel("warned", 3);
  logger->logToConsole("unfiltered");
  QVPlatform::setConsole(nullptr);
  EXPECT_EQ(console->lines, (std::vector<std::string>{"warned", "unfiltered"}));
}

// Does not use the fixture, whose SetUp asks for the shared logger and would create it too early.
// Switching on the trace must itself create the logger, initialise it and leave the trace on.
TEST(LoggerStartup, SetNotificationLogFirstCreatesTheLoggerWithTheTraceOn) {
  qvtest::TempLibrary library;
  EXPECT_EQ(QVLogger::existingInstance(), nullptr);
  QVDebug::setNotificationLog(true);
  ASSERT_NE(QVLogger::existingInstance(), nullptr);
  EXPECT_TRUE(QVLogger::existingInstance()->debugVerboseNotificationLog());
  EXPECT_EQ(QVLogger::QV_INIT_STATE.load(), QVInitState::kInitialised);
}

// Separates two calls: privateQVDirectory only works out the path, while getPrivatePathToFile also
// makes the folder. That is why the stat before the second call must fail.
TEST(LoggerPrivateDirectory, PathJoinsLibraryFolderAndFileAndCreatesThePrivateFolder) {
  qvtest::TempLibrary library;
  const std::string directory = library.library() + "/QVPrivateDocuments";
  EXPECT_EQ(QVLogger::privateQVDirectory(), directory);
  struct stat st {};
  EXPECT_NE(::stat(directory.c_str(), &st), 0) << "privateQVDirectory must not create the folder";

  EXPECT_EQ(QVLogger::sharedInstance()->getPrivatePathToFile(kQVFileOfflineHits), directory + "/offlineHits");
  ASSERT_EQ(::stat(directory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps just the permission bits. 0700 gives access to the owner and to nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder holds the user's waiting hits";
  // Already there: same path, folder untouched.
  EXPECT_EQ(QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits"), directory + "/offlineHits");
}

TEST(LoggerPrivateDirectory, MissingLibraryDirectoryIsCreatedSoHitsCanBeSaved) {
  qvtest::TempLibrary library;
  // Three levels are missing below the root, so creating the private folder alone would fail; its
  // parents have to be made as well.
  const std::string nested = library.root() + "/not/yet/Library";
  QVPlatform::setLibraryDirectory(nested, library.bundle());
  const std::string path = QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits");
  EXPECT_EQ(path, nested + "/QVPrivateDocuments/offlineHits");
  struct stat st {};
  EXPECT_EQ(::stat((nested + "/QVPrivateDocuments").c_str(), &st), 0);
}

// Directories whose user has no home directory, or the home given.
class HomeDirectories : public QVFixedDirectories {
 public:
  HomeDirectories(std::string library, std::string home)
      : QVFixedDirectories(std::move(library), std::string()), home_(std::move(home)) {}
  std::string homeDirectory() const override { return home_; }

 private:
  std::string home_;
};

// With no home, the four spellings all lead to a path directly under the root. The path is still
// returned, but nothing may be created there, neither the private folder nor the one named after
// the tilde.
TEST(LoggerPrivateDirectory, ATildeForAUserWithoutAHomeCreatesNothingAtTheRoot) {
  qvtest::TempLibrary library;
  for (const char* setting : {"~", "~/", "~/QVLoggerTestLib", "~/QVLoggerTestLib/"}) {
    QVPlatform::setDirectories(std::make_shared<HomeDirectories>(setting, ""));
    EXPECT_EQ(QVLogger::privateQVDirectory(), "/QVPrivateDocuments") << setting;
    EXPECT_EQ(QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits"), "/QVPrivateDocuments/offlineHits")
        << setting;
    // Lets remove_all report a failure through the error code instead of throwing, so cleaning up
    // cannot end the test.
    std::error_code ignored;
    for (const char* created : {"/QVPrivateDocuments", "/QVLoggerTestLib"}) {
      EXPECT_FALSE(std::filesystem::exists(created)) << setting << " created " << created;
      std::filesystem::remove_all(created, ignored);  // do not leave it behind if it was
    }
  }
}

// The tilde is replaced by the home, and the slash at the end of "~/Lib/" does not lead to a
// double separator. Here the folder, including the missing Lib, is created, because the user has a
// home.
TEST(LoggerPrivateDirectory, ATildeStandsForTheUsersHome) {
  qvtest::TempLibrary library;
  const std::string home = library.root() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  QVPlatform::setDirectories(std::make_shared<HomeDirectories>("~/Lib/", home));
  EXPECT_EQ(QVLogger::privateQVDirectory(), home + "/Lib/QVPrivateDocuments");
  EXPECT_EQ(QVLogger::sharedInstance()->getPrivatePathToFile("offlineHits"), home + "/Lib/QVPrivateDocuments/offlineHits");
  EXPECT_TRUE(std::filesystem::is_directory(home + "/Lib/QVPrivateDocuments"));

  QVPlatform::setDirectories(std::make_shared<HomeDirectories>("~", home));
  EXPECT_EQ(QVLogger::privateQVDirectory(), home + "/QVPrivateDocuments");
  // Joining a home of "/" naively would give "//QVPrivateDocuments". Only the path is asked for,
  // so nothing is created at the root.
  QVPlatform::setDirectories(std::make_shared<HomeDirectories>("~", "/"));
  EXPECT_EQ(QVLogger::privateQVDirectory(), "/QVPrivateDocuments") << "one separator, also under a home of /";
}

}  // namespace
