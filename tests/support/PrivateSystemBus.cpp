/*
 * Starts a private dbus-daemon and Python scripts that act as BlueZ and logind on it, and talks to
 * the scripts over pipes, one line at a time. PrivateSystemBus writes the policy file, launches
 * the daemon, reads the address it prints and puts that into the process environment. The fakes
 * take the bus's address when they are built, so the bus must be up first and should outlive them.
 * A start that gets no proper answer leaves its reason in unavailable_. Daemon and fakes are
 * stopped by their owners' destructors.
 */
#include "support/PrivateSystemBus.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace qvtest {

namespace {

constexpr const char* kSystemPython = "/usr/bin/python3";

// Beside this file.
std::string fakeScript(const char* name = "fake_bluez.py") {
#ifdef QV_TEST_SUPPORT_DIR
  return (std::filesystem::path(QV_TEST_SUPPORT_DIR) / name).string();
#else
  return (std::filesystem::path(__FILE__).parent_path() / name).string();
#endif
}

// The user the tests run as owns "org.bluez" here, as root does on a real system.
std::string currentUser() {
  if (const passwd* entry = ::getpwuid(::geteuid())) return entry->pw_name;
  return "root";
}

// A fake service's script on `bus`, with pipes to it; `unavailable` says why it did not print
// "ready".
std::unique_ptr<ChildProcess> startFake(const PrivateSystemBus& bus, std::vector<std::string> argv,
                                        const std::string& what, std::string& unavailable) {
  ChildProcess::Options child;
  child.argv = std::move(argv);
  child.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  child.pipeStdin = true;
  child.pipeStdout = true;
  auto process = std::make_unique<ChildProcess>(child);
  // Blocking until "ready" lets the caller use the service as soon as the constructor returns. On
  // failure the process is still returned, so the owner can stop it.
  auto line = process->readLine(std::chrono::seconds(10));
  if (!line || *line != "ready") unavailable = "the fake " + what + " did not start: " + line.value_or("(no output)");
  return process;
}

// Sends one command line to a fake and waits for its "ok".
bool commandFake(ChildProcess* process, const std::string& line) {
  if (!process || !process->writeLine(line)) return false;
  auto answer = process->readLine(std::chrono::seconds(10));
  return answer && *answer == "ok";
}

// Runs a fake's script once with `flag` and waits for its "done".
bool runFakeOnce(const PrivateSystemBus& bus, const char* script, const char* flag) {
  // This is a process of its own, so it does not share the bus connection of a fake that is
  // already running.
  ChildProcess::Options child;
  child.argv = {kSystemPython, fakeScript(script), flag};
  child.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  child.pipeStdout = true;
  ChildProcess process(child);
  auto line = process.readLine(std::chrono::seconds(10));
  process.wait(std::chrono::seconds(5));
  return line && *line == "done";
}

// In D-Bus policies the last matching rule wins, and user policies apply after the default ones.
// So the broad denials of owning names and sending method calls come first, and the narrower
// allowances after them override these.
std::string policyFile(const std::string& socket, bool allowCallsToBlueZ) {
  std::string text = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Peer"/>
  </policy>
  <policy user=")" + currentUser() + R"(">
    <allow own="org.bluez"/>
    <allow own="org.freedesktop.login1"/>
  </policy>
  <policy context="default">
    <allow send_destination="org.freedesktop.login1"/>
  </policy>
)";
  // When this block is left out, the general method_call denial stays in force for org.bluez.
  if (allowCallsToBlueZ) text += R"(  <policy context="default">
    <allow send_destination="org.bluez"/>
  </policy>
)";
  text += "</busconfig>\n";
  return text;
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(const Policy& policy) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
    unavailable_ = "dbus-daemon is not installed (Debian package dbus-daemon)";
    return;
  }
  char pattern[] = "/tmp/qvbus-XXXXXX";
  if (!::mkdtemp(pattern)) {
    unavailable_ = "cannot make a temporary directory";
    return;
  }
  directory_ = pattern;
  const std::string socket = directory_ + "/system_bus_socket";
  const std::string config = directory_ + "/system.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << policyFile(socket, policy.allowCallsToBlueZ);

  ChildProcess::Options options;
  // --nofork keeps the daemon as our direct child, and --print-address=1 sends its address to
  // descriptor 1, the pipe read below.
  options.argv = {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"};
  options.pipeStdout = true;
  daemon_ = std::make_unique<ChildProcess>(options);
  auto line = daemon_->readLine(std::chrono::seconds(10));
  if (!line || line->empty()) {
    unavailable_ = "dbus-daemon did not start";
    daemon_.reset();
    return;
  }
  address_ = *line;
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The flag
  // keeps an unset variable apart from one set to an empty text.
  if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    hadPreviousAddress_ = true;
    previousAddress_ = previous;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus() {
  // An empty address means the environment was never touched. Each bus puts back what it found, so
  // buses that overlap have to end in reverse order of their creation.
  if (!address_.empty()) {
    if (hadPreviousAddress_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  if (daemon_) daemon_->stop(SIGTERM);
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

std::string FakeBlueZ::missingTools() {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed (Debian package dbus-daemon)";
  if (::access(kSystemPython, X_OK) != 0) return "/usr/bin/python3 is not installed";
  auto check = runCommand({kSystemPython, "-c", "import dbus, dbus.service, dbus.mainloop.glib; from gi.repository import GLib"});
  if (check.exitCode != 0) return "/usr/bin/python3 lacks python3-dbus or python3-gi: " + check.output;
  return {};
}

FakeBlueZ::FakeBlueZ(const PrivateSystemBus& bus, const Options& options) {
  std::vector<std::string> argv = {kSystemPython, fakeScript()};
  for (auto& adapter : options.adapters) {
    argv.push_back("--adapter");
    // An adapter named hci0 that is powered becomes the argument hci0:1, an unpowered one hci0:0.
    argv.push_back(adapter.name + (adapter.powered ? ":1" : ":0"));
  }
  if (!options.ownName) argv.push_back("--no-name");
  if (!options.objectManager) argv.push_back("--no-object-manager");
  if (options.poweredAsText) argv.push_back("--powered-as-text");
  process_ = startFake(bus, std::move(argv), "BlueZ", unavailable_);
}

FakeBlueZ::~FakeBlueZ() { stop(); }

bool FakeBlueZ::command(const std::string& line) { return commandFake(process_.get(), line); }

void FakeBlueZ::stop() {
  // The reset makes a second call do nothing and lets command() return false from then on.
  if (process_) process_->stop(SIGTERM);
  process_.reset();
}

bool FakeBlueZ::spoofPoweredOff(const PrivateSystemBus& bus) { return runFakeOnce(bus, "fake_bluez.py", "--spoof"); }

// startFake() writes to unavailable_ while process_ is being initialized, so unavailable_ has to
// stay declared before process_.
FakeLogind::FakeLogind(const PrivateSystemBus& bus)
    : process_(startFake(bus, {kSystemPython, fakeScript("fake_logind.py")}, "logind", unavailable_)) {}

FakeLogind::~FakeLogind() { stop(); }

bool FakeLogind::command(const std::string& line) { return commandFake(process_.get(), line); }

std::optional<std::vector<std::string>> FakeLogind::inhibitors() {
  if (!process_ || !process_->writeLine("inhibitors")) return std::nullopt;
  auto head = process_->readLine(std::chrono::seconds(10));
  if (!head || head->rfind("ok ", 0) != 0) return std::nullopt;
  std::vector<std::string> locks;
  // An answer of "ok 2" is followed by two lines, one per lock: the text behind the three
  // characters "ok " gives n = 2. With "ok 0" the list is empty, which differs from nullopt.
  for (int n = std::atoi(head->c_str() + 3); n > 0; --n) {
    auto line = process_->readLine(std::chrono::seconds(10));
    if (!line) return std::nullopt;
    locks.push_back(*line);
  }
  return locks;
}

void FakeLogind::stop() {
  if (process_) process_->stop(SIGTERM);
  process_.reset();
}

bool FakeLogind::spoofSleep(const PrivateSystemBus& bus) { return runFakeOnce(bus, "fake_logind.py", "--spoof"); }

}  // namespace qvtest
