// Start-up of the core, in this process and across processes: what QVCoreInitialisation brings
// up and in which order, and hits that one run leaves in the offline file being delivered by the
// next one (also after the first was killed while writing the file).
//
// The runs after the first are this test program again, started as a child process that runs
// one disabled test of StartupChild with its task in the environment.
#include "support/ChildProcess.h"
#include "support/FakeBluetooth.h"
#include "support/StdoutCapture.h"
#include "support/TempLibrary.h"
#include "support/TestHTTPServer.h"

#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/configuration/QVConfigurationFileFactory.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVCoreInitialisation.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/data/QVUser.h>
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/delivery/QVNetwork.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVLinuxFileSystem.h>
#include <qvcore/testing/QVScriptedReachability.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <mutex>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Installs the two platform services these tests replace: reachability that starts at the given
// status, and Bluetooth that reports authorization denied. Call it before QVCoreInitialisation,
// because the manager asks the platform for its reachability monitor while it initialises, and a
// factory set later would miss that moment.
std::shared_ptr<QVScriptedReachabilityFactory> installServices(QVNetworkStatus status) {
  auto reachability = std::make_shared<QVScriptedReachabilityFactory>(status);
  QVPlatform::setReachabilityFactory(reachability);
  QVPlatform::setBluetooth(std::make_shared<qvtest::FakeBluetooth>(QVBluetoothAuthorizationDenied));
  return reachability;
}

// Posts straight to the default center with a null sender object. Without info the notification
// carries no userInfo at all, which is not the same as an empty object.
void post(std::string_view name, std::optional<QVValue> info = std::nullopt) {
  QVNotificationCenter::defaultCenter()->post(QVNotification{std::string(name), nullptr, std::move(info)});
}

// User info in the shape of an HTTP request event. A test that plays an already stored hit adds
// "ID" and "RequestType" itself.
QVValue hit(const std::string& url, const std::string& body) { return QVValue{{"url", url}, {"POSTData", body}}; }

// Takes the library directory, not the private folder. The last path component is also the key
// under which the list of hits is archived inside the file.
std::string offlineFile(const std::string& library) { return library + "/QVPrivateDocuments/offlineHits"; }

// ---- In this process -------------------------------------------------------------------------

TEST(Startup, BringsUpTheLoggerTheManagerTheNetworkRecordAndTheCoreVariablesOnly) {
  qvtest::TempLibrary library;
  installServices(QVReachableViaWiFi);
  // Without this check a logger left over in the process would make the later expectations pass
  // without the start having done anything.
  EXPECT_FALSE(QVLogger::existingInstance());
  QVCoreInitialisation start;
  EXPECT_TRUE(QVLogger::existingInstance());
  EXPECT_TRUE(QVNetworkManager::existingInstance());
  EXPECT_TRUE(QVNetwork::existingInstance());
  EXPECT_TRUE(QVCoreVariables::existingInstance());
  EXPECT_FALSE(QVUser::existingInstance()) << "the user profile comes on first use";
  EXPECT_FALSE(QVConfigurationFileFactory::existingInstance()) << "the configuration registry comes on first use";
  EXPECT_EQ(QVLogger::QV_INIT_STATE.load(), QVInitState::kInitialised);
  EXPECT_EQ(QVNetworkManager::QV_INIT_STATE.load(), QVInitState::kInitialised);
  EXPECT_EQ(QVCoreVariables::QV_INIT_STATE.load(), QVInitState::kInitialised);
  // Being initialised is not enough: the SDK identifier must be readable as soon as the
  // constructor returns.
  EXPECT_TRUE(QVCoreVariables::sharedInstance()->getData(std::string(kQVPredefinedVariable_SDKID)));
}

// What exists at the moments where each of the three initialisations asks the platform for
// something: the manager for its reachability monitor and for the consent module, the core
// variables for a new SDK identifier.
struct StartupTrace {
  // A snapshot taken by value, so later progress of the start-up cannot change what was seen at
  // that step.
  struct Moment {
    std::string step;
    bool logger;  // made and initialised
    std::int32_t manager, coreVariables;  // their init states
    bool user, configurations;
  };
  // Looks through existingInstance() and the init states because these do not create anything;
  // asking for a shared instance here could bring up the very object whose absence is being
  // recorded.
  void note(const std::string& step) {
    std::lock_guard lock(mutex);
    moments.push_back({step, QVLogger::existingInstance() != nullptr, QVNetworkManager::QV_INIT_STATE.load(),
                       QVCoreVariables::QV_INIT_STATE.load(), QVUser::existingInstance() != nullptr,
                       QVConfigurationFileFactory::existingInstance() != nullptr});
  }
  std::mutex mutex;
  std::vector<Moment> moments;
};

// Notes the moment first and then hands the request to a scripted factory, so the snapshot shows
// the state before the manager has its monitor, and the start still gets a working one.
class TracingReachabilityFactory : public QVReachabilityFactory {
 public:
  explicit TracingReachabilityFactory(StartupTrace& trace) : trace_(trace) {}
  std::shared_ptr<QVReachability> reachabilityForInternetConnection() override {
    trace_.note("reachability");
    return inner_.reachabilityForInternetConnection();
  }

 private:
  StartupTrace& trace_;
  QVScriptedReachabilityFactory inner_{QVReachableViaWiFi};
};

// Answers that no class exists, so the start goes on as in an app without the consent module, and
// the question itself marks the manager's second step.
class TracingClassLookup : public QVClassLookup {
 public:
  explicit TracingClassLookup(StartupTrace& trace) : trace_(trace) {}
  bool classExists(std::string_view) override {
    trace_.note("class lookup");
    return false;
  }

 private:
  StartupTrace& trace_;
};

// Offers no vendor identifier and one fixed UUID, so the request for a new identifier becomes a
// visible step and the result is the same on each run.
class TracingIdentifiers : public QVIdentifiers {
 public:
  explicit TracingIdentifiers(StartupTrace& trace) : trace_(trace) {}
  std::string newUUID() override {
    trace_.note("new UUID");
    return "6A1F4B0C-2D3E-4F50-8A1B-2C3D4E5F6071";
  }
  std::optional<std::string> vendorIdentifier() override { return std::nullopt; }

 private:
  StartupTrace& trace_;
};

// The trace records three moments from inside the start. Init states that differ between those
// moments prove the order, which a look at the end result could not.
TEST(Startup, RunsTheLoggerTheManagerAndTheCoreVariablesInThatOrder) {
  qvtest::TempLibrary library;
  installServices(QVReachableViaWiFi);
  StartupTrace trace;
  // Replaces the reachability factory that installServices has just set; its fake Bluetooth stays
  // in place.
  QVPlatform::setReachabilityFactory(std::make_shared<TracingReachabilityFactory>(trace));
  QVPlatform::setClassLookup(std::make_shared<TracingClassLookup>(trace));
  QVPlatform::setIdentifiers(std::make_shared<TracingIdentifiers>(trace));
  {
    QVCoreInitialisation start;
  }
  std::vector<std::string> steps;
  for (const auto& moment : trace.moments) steps.push_back(moment.step);
  // Comparing the whole list also proves that each service was asked exactly once. It has to be an
  // ASSERT, since the checks below index moments 0 to 2.
  ASSERT_EQ(steps, (std::vector<std::string>{"reachability", "class lookup", "new UUID"}));
  for (const auto& moment : trace.moments) {
    SCOPED_TRACE(moment.step);
    EXPECT_TRUE(moment.logger) << "the logger comes first";
    EXPECT_FALSE(moment.user);
    EXPECT_FALSE(moment.configurations);
  }
  // The manager's own steps run before the core variables begin; theirs once the manager is done.
  for (int i : {0, 1}) {
    // Moments 0 and 1 are the reachability and class lookup steps: the manager is halfway through,
    // and the core variables have not begun.
    EXPECT_EQ(trace.moments[i].manager, QVInitState::kInProgress) << trace.moments[i].step;
    EXPECT_EQ(trace.moments[i].coreVariables, QVInitState::kNotInitialised) << trace.moments[i].step;
  }
  EXPECT_EQ(trace.moments[2].manager, QVInitState::kInitialised);
  // Requires that the core variables have begun, and leaves open which later state they have
  // reached when they ask for the UUID.
  EXPECT_NE(trace.moments[2].coreVariables, QVInitState::kNotInitialised);
  EXPECT_FALSE(QVUser::existingInstance());
  EXPECT_FALSE(QVConfigurationFileFactory::existingInstance()) << "the configuration registry comes on first use";
  // The tracing objects hold a reference to the local trace. They must leave the platform before
  // this function returns, or a later request would write into a destroyed object.
  QVPlatform::setReachabilityFactory(nullptr);
  QVPlatform::setClassLookup(nullptr);
  QVPlatform::setIdentifiers(nullptr);
}

// Identity is checked by pointer and by registration count: a repeated initialisation could keep
// the same manager object and still replace its queue or register its observers twice.
TEST(Startup, ASecondStartCreatesNothingNew) {
  qvtest::TempLibrary library;
  installServices(QVReachableViaWiFi);
  QVCoreInitialisation first;
  auto* logger = QVLogger::existingInstance();
  auto* manager = QVNetworkManager::existingInstance();
  auto queue = manager->operationQueue();
  auto center = QVNotificationCenter::defaultCenter();
  // Counted before the second start, so the comparison below shows growth. The absolute value, 2,
  // is checked separately at the end.
  const std::size_t registrations = center->observerCount(kQVNotification_HTTPRequest);
  QVCoreInitialisation second;
  // With the two constructors this makes three starts in one process.
  second.init();
  EXPECT_EQ(QVLogger::existingInstance(), logger);
  EXPECT_EQ(QVNetworkManager::existingInstance(), manager);
  EXPECT_EQ(manager->operationQueue(), queue) << "the manager was not initialised again";
  EXPECT_EQ(center->observerCount(kQVNotification_HTTPRequest), registrations);
  EXPECT_EQ(registrations, 2u) << "the logger's and the manager's";
}

// The error event is posted while the manager restores the file, so its line can appear only if
// the logger is already listening by then. This shows the start order through output alone.
TEST(Startup, TheLoggerAlreadyHearsTheErrorOfARestoredHitWithABadURL) {
  qvtest::TempLibrary library;
  installServices(QVNotReachable);
  // Nothing has started yet, so the private folder does not exist and the test makes it before
  // writing the file.
  std::filesystem::create_directories(library.library() + "/QVPrivateDocuments");
  // The spaces keep this string from being a URL. ID 5 and the request type are stored with the
  // hit so that they can be recognised in the printed error line.
  QVValue bad = hit("no longer a url", "x");
  bad["ID"] = 5;
  bad["RequestType"] = "QVNotification: HTTP Response";
  QVKeyedArchiver archiver;
  archiver.encodeObject_forKey(QVValue::array({bad}), "offlineHits");
  ASSERT_TRUE(QVLinuxFileSystem().writeFileAtomically(offlineFile(library.library()), archiver.encodedData()));
  QVDebug::setDebugLevel(0);
  std::vector<std::string> lines;
  {
    // The capture covers just the start, and its lines are taken inside the block, before the
    // capture goes away.
    qvtest::StdoutCapture out;
    QVCoreInitialisation start;
    lines = out.takeLines();
  }
  // Searches for the line instead of comparing the whole output, so other start-up lines and their
  // order do not matter here.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "QVNotification: HTTP Request Error: ID: 5, Request Type: QVNotification: HTTP Response, URL: "
                      "no longer a url"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Restoring 1 offline Hits"), lines.end());
}

// ---- Across processes ------------------------------------------------------------------------

struct ChildResult {
  // The raw status from waiting, to be read with the WIFEXITED family of macros. It stays -1 until
  // the child has been waited for.
  int status = -1;
  std::string output;
};

// Starts this same executable through /proc/self/exe. The child's test is disabled, so it needs
// both the flag and the exact filter. Output is read to its end before waiting: a child whose pipe
// is full would block and not exit. The timeout applies to the reading; the exit then has 5
// seconds more.
ChildResult runChild(const std::string& task, const std::string& library, const std::string& url = "",
                     std::chrono::milliseconds timeout = 30s) {
  qvtest::ChildProcess child({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                       "--gtest_filter=StartupChild.DISABLED_RunTask"},
                              .environment = {{"QV_E2E_TASK", task}, {"QV_E2E_LIBRARY", library}, {"QV_E2E_URL", url}},
                              .pipeStdout = true,
                              .mergeStderr = true});
  ChildResult result;
  result.output = child.readAll(timeout);
  result.status = child.wait(5s);
  return result;
}

// The exit code has a meaning only if the process ended by itself, so WIFEXITED comes first. A
// child ended by a signal counts as a failure.
bool exitedCleanly(const ChildResult& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

TEST(StartupAcrossProcesses, HitsLeftByOneRunAreDeliveredByTheNext) {
  qvtest::TempLibrary library;
  // One server lives through both runs, so the URL saved by the first child is still valid for the
  // second, and the request count covers both.
  qvtest::TestHTTPServer server;
  server.onAny([](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });

  // First run: offline, three hits, then the app goes to the background and ends.
  ChildResult first = runChild("save", library.library(), server.url("/hit"));
  ASSERT_TRUE(exitedCleanly(first)) << first.output;
  EXPECT_NE(first.output.find("Saving 3 offline Hits"), std::string::npos) << first.output;
  ASSERT_TRUE(QVLinuxFileSystem().exists(offlineFile(library.library())));
  EXPECT_EQ(server.requestCount(), 0u);

  // Second run: online; the hits go out with their old numbers, the file is gone.
  ChildResult second = runChild("deliver", library.library(), server.url("/hit"));
  ASSERT_TRUE(exitedCleanly(second)) << second.output;
  EXPECT_NE(second.output.find("Restoring 3 offline Hits"), std::string::npos) << second.output;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Checking by index also fixes the order: the bodies must arrive as n=0, n=1, n=2, the order in
  // which they were posted.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].body, "n=" + std::to_string(i));
  }
  // The numbers given in the first process survive in the file and come back with the responses.
  EXPECT_NE(second.output.find("delivered IDs 0 1 2"), std::string::npos) << second.output;
  EXPECT_FALSE(QVLinuxFileSystem().exists(offlineFile(library.library())));
}

// A run killed with SIGKILL while it saves again and again: the file it leaves is a whole earlier
// or a whole later one, never torn, and the next run restores it.
TEST(StartupAcrossProcesses, ARunKilledWhileSavingLeavesAReadableFile) {
  // The library is shared by the three rounds, so rounds 1 and 2 start from what an earlier killed
  // run and its restore left behind.
  qvtest::TempLibrary library;
  for (int round = 0; round < 3; ++round) {
    qvtest::ChildProcess child({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=StartupChild.DISABLED_RunTask"},
                                .environment = {{"QV_E2E_TASK", "save-forever"}, {"QV_E2E_LIBRARY", library.library()}},
                                .pipeStdout = true,
                                .mergeStderr = true});
    // Wait until it has saved a few times, then kill it in the middle of whatever it does.
    bool saving = false;
    // Log lines may come before the marker, so up to 200 lines are read. A missing line means the
    // output ended or nothing came within 10 seconds, and the loop gives up.
    for (int i = 0; i < 200 && !saving; ++i) {
      auto line = child.readLine(10s);
      if (!line) break;
      saving = *line == "saving";
    }
    ASSERT_TRUE(saving);
    // Waits 20, 50 and 80 ms in the three rounds, so the kill lands at different points of the
    // saving.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 30 * round));
    child.stop(SIGKILL);

    // The file is examined before the next run starts, since that run could rewrite it and hide
    // its state after the kill.
    auto bytes = QVLinuxFileSystem().readFile(offlineFile(library.library()));
    ASSERT_TRUE(bytes);
    QVKeyedUnarchiver unarchiver(*bytes);
    ASSERT_TRUE(unarchiver.valid()) << "round " << round;
    auto list = unarchiver.decodeObjectForKey("offlineHits");
    ASSERT_TRUE(list && list->is_array()) << "round " << round;
    // The hits saved before the kill are in the file or, in background mode, in the journal
    // beside it: the next run restores them.
    ChildResult next = runChild("restore-only", library.library());
    ASSERT_TRUE(exitedCleanly(next)) << next.output;
    std::smatch restored;
    ASSERT_TRUE(std::regex_search(next.output, restored, std::regex("Restoring ([0-9]+) offline Hits")))
        << "round " << round << ": " << next.output;
    // The child prints "saving" after posting hits 0 to 5, which makes 6. More may have been saved
    // before the kill, hence a lower bound and not an exact number.
    EXPECT_GE(std::stoi(restored[1].str()), 6) << "round " << round << ": the hits posted before \"saving\"";
  }
}

// ---- The child's side ------------------------------------------------------------------------

std::string env(const char* name) {
  // getenv gives null for a variable that is not set, and a std::string must not be built from
  // null. Unset and empty therefore look the same to the caller.
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Kept out of normal runs by its DISABLED_ prefix. Each task is one life of an app; the parent
// judges it by its output, its exit status and the files it leaves.
TEST(StartupChild, DISABLED_RunTask) {
  const std::string task = env("QV_E2E_TASK");
  const std::string url = env("QV_E2E_URL");
  // Must come before any start, which reads the offline file from this directory.
  QVPlatform::setLibraryDirectory(env("QV_E2E_LIBRARY"));
  QVDebug::setDebugLevel(1);

  if (task == "save") {
    // Being offline keeps the three hits waiting, and the background event then makes the manager
    // write them to the file.
    installServices(QVNotReachable);
    QVCoreInitialisation start;
    for (int i = 0; i < 3; ++i) post(kQVNotification_HTTPRequest, hit(url, "n=" + std::to_string(i)));
    post(kQVNotification_OnBackground);
    return;
  }
  if (task == "deliver") {
    installServices(QVReachableViaWiFi);
    std::vector<std::uint32_t> ids;
    std::mutex mutex;
    QVObservation responses([&](const QVNotification& n) {
      std::lock_guard lock(mutex);
      ids.push_back((*n.userInfo)["ID"].get<std::uint32_t>());
    });
    // Registered before the start, because restored hits can be sent as soon as the manager is up
    // and their responses would otherwise be missed.
    QVNotificationCenter::defaultCenter()->addObserver(responses, std::string(kQVNotification_HTTPResponse));
    QVCoreInitialisation start;
    // Ending the task earlier could cut off deliveries. The observation is closed next, because
    // the loop that builds the line reads the ids without the lock.
    QVNetworkManager::sharedInstance()->operationQueue()->waitUntilAllOperationsAreFinished();
    responses.close();
    std::string line = "delivered IDs";
    for (auto id : ids) line += " " + std::to_string(id);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return;
  }
  if (task == "save-forever") {
    installServices(QVNotReachable);
    QVCoreInitialisation start;
    QVNetworkManager* manager = QVNetworkManager::sharedInstance();
    manager->enableRunningInBackground();  // every new hit saves the file
    for (int i = 0;; ++i) {
      // The bodies are 400 bytes of one letter, running from a to z and starting over at hit 26.
      // The address is never contacted, as this child is offline.
      post(kQVNotification_HTTPRequest, hit("http://127.0.0.1:1/h", std::string(400, static_cast<char>('a' + i % 26))));
      if (i == 5) {
        std::printf("saving\n");
        // Output to a pipe is buffered in blocks, and this process ends by SIGKILL, which flushes
        // nothing. Without the flush the parent might not see the marker.
        std::fflush(stdout);
      }
    }
  }
  if (task == "restore-only") {
    // The start alone restores the file and prints the count the parent looks for. Offline, the
    // hits are not sent.
    installServices(QVNotReachable);
    QVCoreInitialisation start;
    return;
  }
  // Also reached when the disabled test is run by hand without a task in the environment.
  FAIL() << "unknown task '" << task << "'";
}

}  // namespace
