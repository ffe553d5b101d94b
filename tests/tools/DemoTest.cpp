// qvcore demo as a newcomer runs it: the whole session against the embedded collector, the
// crash test, an outside collector, collectors that refuse or never answer, a kept Library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "RunTool.h"
#include "support/ChildProcess.h"
#include "support/TempLibrary.h"
#include "support/TestHTTPServer.h"

namespace {

using namespace std::chrono_literals;
using qvtest::runTool;

class Demo : public ::testing::Test {
 protected:
  // Every test here starts the real program, so without it they are skipped before their bodies
  // run.
  void SetUp() override {
    if (qvtest::toolPath().empty()) GTEST_SKIP() << "the qvcore program is not built (QVCORE_BUILD_TOOLS off)";
  }
};

// getline drops the newline, and a newline at the end of the text adds no empty last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Compares whole lines, so extra text before or after the expected words makes it fail. Use
// startsWithLine() where the end of a line varies.
bool hasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : lines(text))
    if (l == line) return true;
  return false;
}

std::string core(const std::string& line) { return "  core       | " + line; }
// Rebuilds the column layout of the summary: the prefix takes 15 characters and the name is padded
// to 17. "saved" gets 12 spaces after it, so the value starts at column 32, counted from zero. A
// name longer than 17 would be cut off.
std::string summary(const std::string& name, const std::string& value) {
  std::string text = "  summary    | " + name;
  text.resize(15 + 17, ' ');
  return text + value;
}

bool startsWithLine(const std::string& text, const std::string& prefix) {
  for (const std::string& l : lines(text))
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(Demo, SessionDeliversEveryHitAndShowsTheCoresOwnLines) {
  // The limit is generous because the whole session runs in here, with its scripted network loss
  // and restart.
  auto result = runTool({"demo", "--hits", "200"}, 120s);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const std::string& out = result.out;

  // The consent placeholder is filled with what "QVNotification: Starting SDK" carried.
  EXPECT_TRUE(hasLine(out, core(R"(postData: {"event":"app_start","consent":{"PRIVACY_CAT_advertising":false,)"
                                R"("PRIVACY_CAT_analytics":true}})")))
      << out;
  // Only the start of the line is compared, as the rest of the body follows the opening brace.
  EXPECT_TRUE(startsWithLine(out, R"(  collector  | POST /hit id=s1  body: {"event":"app_start","consent":{)")) << out;
  // The embedded collector's port differs from run to run, so the expected text stops right before
  // it.
  EXPECT_TRUE(startsWithLine(out, core("Hit sent: QVDemoHitBuilder: http://127.0.0.1:"))) << out;
  // The scripted network loss, the background save and the restore at the next start.
  EXPECT_TRUE(hasLine(out, core("QVNotification: Internet Down"))) << out;
  EXPECT_TRUE(hasLine(out, core("QVNotification: Internet Up"))) << out;
  // The same four hits have to appear twice, saved when the app goes to the background and
  // restored at the next start. The summary below must agree with both lines.
  EXPECT_TRUE(hasLine(out, core("Saving 4 offline Hits"))) << out;
  EXPECT_TRUE(hasLine(out, core("Restoring 4 offline Hits"))) << out;
  // The configuration: downloaded newer over TLS, then not modified.
  EXPECT_TRUE(hasLine(out, core("Checking for update in privacy configuration: privacy"))) << out;
  // The date of 1970 is older than any stored copy, so the server answers with the full file. The
  // second request gets a 304, after which the stored version 2 must still be in place.
  EXPECT_NE(out.find("If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT  -> 200"), std::string::npos) << out;
  EXPECT_NE(out.find("-> 304 Not Modified"), std::string::npos) << out;
  EXPECT_NE(out.find("after the 304: stored copy {\"version\": 2"), std::string::npos) << out;

  // The session posts 12 hits besides the 200 asked for, hence 212. Posted and delivered must
  // match, with no hit failed, lost or sent twice.
  EXPECT_TRUE(hasLine(out, summary("hits posted", "212"))) << out;
  EXPECT_TRUE(startsWithLine(out, summary("delivered", "212"))) << out;
  EXPECT_TRUE(startsWithLine(out, summary("saved", "4"))) << out;
  EXPECT_TRUE(startsWithLine(out, summary("restored", "4"))) << out;
  EXPECT_TRUE(startsWithLine(out, summary("failed", "0"))) << out;
  EXPECT_TRUE(startsWithLine(out, summary("duplicates", "0"))) << out;
  EXPECT_TRUE(hasLine(out, summary("lost", "0"))) << out;
  EXPECT_TRUE(startsWithLine(out, summary("hits per second", ""))) << out;
  // Not a terminal: plain lines, no progress line drawn over itself.
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  // The temporary Library is gone.
  std::smatch library;
  // The match keeps iterators into `out`, which must therefore outlive it. The first group is the
  // path, up to the two spaces before "(temporary".
  ASSERT_TRUE(std::regex_search(out, library, std::regex("Library (/[^ ]+)  \\(temporary")));
  EXPECT_FALSE(std::filesystem::exists(library[1].str()));
}

TEST_F(Demo, CrashTestRestoresAndDeliversEveryHitPostedBeforeTheKill) {
  auto result = runTool({"demo", "--crash-test", "--hits", "80"}, 120s);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const std::string& out = result.out;
  EXPECT_NE(out.find("child 1 was killed (SIGKILL) after "), std::string::npos) << out;
  // The hits are in the file, or (background mode appends each change) in the journal beside it;
  // the restart's deliveries below show that none was lost either way.
  EXPECT_TRUE(out.find("every posted hit is in it") != std::string::npos ||
              out.find("posted hits are in the journal only") != std::string::npos)
      << out;
  // The number of restored hits depends on when the kill struck, so it is left out of the
  // comparison.
  EXPECT_TRUE(startsWithLine(out, core("Restoring "))) << out;
  EXPECT_TRUE(hasLine(out, summary("lost", "0"))) << out;
  EXPECT_NE(out.find("every hit posted before the kill was delivered"), std::string::npos) << out;
}

// Counts deliveries by hit id on the test's own server, so the result does not rest on what the
// demo says about itself. Both methods are served, since a hit may come as GET or POST.
TEST_F(Demo, HitsGoToAnOutsideCollectorWhenGivenOne) {
  std::mutex mutex;
  std::map<std::string, int> deliveries;
  qvtest::TestHTTPServer collector;  // stopped before what its handlers use goes
  collector.on("GET", "/collect", [&](const httplib::Request& request, httplib::Response& response) {
    // Handlers run on the server's worker threads, possibly at the same time, so the map needs a
    // lock.
    std::lock_guard lock(mutex);
    ++deliveries[request.get_param_value("id")];
    response.set_content("ok", "text/plain");
  });
  collector.on("POST", "/collect", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    ++deliveries[request.get_param_value("id")];
    response.set_content("ok", "text/plain");
  });
  auto result = runTool({"demo", "--hits", "30", "--collector", collector.url("/collect")}, 120s);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  // The collector is still running at this point, so reading the map takes the lock too.
  std::lock_guard lock(mutex);
  // 30 hits asked for plus the session's own 12. Because the map is keyed by id, 42 entries prove
  // that 42 different hits arrived, and the loop below proves that none came twice.
  EXPECT_EQ(deliveries.size(), 42u);
  for (const auto& [id, count] : deliveries) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(deliveries.count("s1"), 1u);
  EXPECT_EQ(deliveries.count("l30"), 1u);
  EXPECT_TRUE(hasLine(result.out, summary("lost", "0"))) << result.out;
}

// The socket is bound but never listens, so once it is closed a connection to its port is refused
// at once. The port is read before the close, while the socket still has an address.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(Demo, ACollectorThatRefusesConnectionsFailsTheDemo) {
  auto result = runTool(
      {"demo", "--hits", "20", "--collector", "http://127.0.0.1:" + std::to_string(closedPort()) + "/hit"}, 120s);
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  // The program must give up by itself. A run that was ended by runTool's time limit would not
  // show that the demo notices its lost hits.
  EXPECT_FALSE(result.timedOut);
  EXPECT_NE(result.err.find("hits lost"), std::string::npos) << result.err;
}

TEST_F(Demo, ACollectorThatNeverAnswersEndsTheDemoWithAFailure) {
  // Connections are accepted by the kernel and never answered.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening without ever calling accept() is enough: the kernel completes the handshake for
  // connections in the backlog, so the client connects, sends its request and waits. The socket
  // stays open until the run is over, or the connections would be reset instead of left hanging.
  ASSERT_EQ(::listen(fd, 64), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  auto result =
      runTool({"demo", "--collector", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hit"}, 120s);
  ::close(fd);
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_FALSE(result.timedOut);
  EXPECT_NE(result.out.find("FAILED: "), std::string::npos) << result.out;
}

TEST_F(Demo, AGivenLibraryIsKeptWithTheAppsSettings) {
  qvtest::TempLibrary library;
  auto result = runTool({"demo", "--hits", "10", "--library", library.library()}, 120s);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  // Reads the Library with a separate run of the program, which proves that the settings reached
  // the disk and not just the demo's memory.
  auto id = runTool({"settings", "get", "#QV_SDK_ID#", "--library", library.library()});
  EXPECT_EQ(id.exitCode, 0) << id.err;
  EXPECT_TRUE(std::regex_match(id.out, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\n")))
      << id.out;
  // The same identifier was shown by both runs of the app.
  EXPECT_NE(result.out.find("#QV_SDK_ID# = " + id.out.substr(0, 36)), std::string::npos);
  auto configuration = runTool({"settings", "get", "configuration_privacy", "--library", library.library()});
  EXPECT_NE(configuration.out.find("\"version\": 2"), std::string::npos) << configuration.out;
  // The offline hits file the network manager wrote when the app quit: nothing waited.
  auto file = runTool({"offline-hits", "show", library.library() + "/QVPrivateDocuments/offlineHits"});
  EXPECT_EQ(file.exitCode, 0) << file.err;
  EXPECT_EQ(file.out, "0 records\n");
}

// Gives a directory to user 65534 and expects the demo, running as root, to refuse it although
// root could write there. The missing Preferences entry shows that the refusal came before
// anything was created in it.
TEST_F(Demo, ALibraryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  qvtest::TempLibrary library;
  const std::string other = library.root() + "/theirs";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  auto result = runTool({"demo", "--library", other}, 60s);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("belongs to another user"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(other + "/Preferences"));
}

}  // namespace

namespace {

// Stops the demo in the middle of its work and checks that it cleans up after itself. The largest
// allowed number of hits keeps the load going long enough for the signal to arrive during it.
TEST_F(Demo, SigtermEndsTheDemoItsAppAndItsTemporaryFiles) {
  qvtest::ChildProcess demo({{qvtest::toolPath(), "demo", "--hits", "100000"}, {}, false, true, false});
  ASSERT_TRUE(demo.started());
  std::string library;
  bool loading = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Reads until the load's heading appears and picks up the Library's path from an earlier line on
  // the way. A line that does not come within 10 seconds, or the overall limit of 60, ends the
  // loop and fails the assertion below.
  while (!loading && std::chrono::steady_clock::now() < deadline) {
    auto line = demo.readLine(10s);
    if (!line) break;
    std::smatch match;
    // The path is copied out as a string because `match` refers into the current line, which is
    // gone in the next round.
    if (std::regex_search(*line, match, std::regex("Library (/[^ ]+)  \\(temporary"))) library = match[1].str();
    loading = line->rfind("== Load:", 0) == 0;
  }
  ASSERT_TRUE(loading) << "the demo never reached its load";
  ASSERT_FALSE(library.empty());
  const int status = demo.stop(SIGTERM, 30s);
  // The demo must catch the signal and exit by itself. Death by the signal would leave no exit
  // code and no chance to remove its files.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // Checks the directory above the Library, so the whole temporary tree has to be gone and not
  // just the Library in it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(library).parent_path()));
}

}  // namespace
