#pragma once
// A private D-Bus daemon with a system-bus-like policy (method calls denied unless allowed,
// signals and requested replies allowed, "org.bluez" and "org.freedesktop.login1" ownable by the
// user the tests run as and callable by everyone, as BlueZ's and logind's own policy files have
// it for root), and small fakes of BlueZ and logind to run on it (support/fake_bluez.py,
// support/fake_logind.py, run with Debian's /usr/bin/python3 and its python3-dbus and
// python3-gi).
//
// While a PrivateSystemBus lives, DBUS_SYSTEM_BUS_ADDRESS in the test process points at it
// (sd_bus_open_system() follows it); the earlier value comes back afterwards.
#include "support/ChildProcess.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

class PrivateSystemBus {
 public:
  struct Policy {
    // False: the policy refuses method calls to "org.bluez" from anyone.
    bool allowCallsToBlueZ = true;
  };
  PrivateSystemBus() : PrivateSystemBus(Policy{}) {}
  explicit PrivateSystemBus(const Policy& policy);
  ~PrivateSystemBus();

  // Empty when the daemon is up; otherwise why the test should skip.
  const std::string& unavailable() const { return unavailable_; }
  const std::string& address() const { return address_; }
  const std::string& directory() const { return directory_; }

 private:
  std::string unavailable_;
  std::string directory_;
  std::string address_;
  std::string previousAddress_;
  bool hadPreviousAddress_ = false;
  std::unique_ptr<ChildProcess> daemon_;
};

class FakeBlueZ {
 public:
  struct Adapter {
    std::string name;
    bool powered;
  };
  struct Options {
    std::vector<Adapter> adapters;
    bool ownName = true;
    bool objectManager = true;
    bool poweredAsText = false;
  };
  // Starts the fake on `bus` and waits until it owns "org.bluez".
  FakeBlueZ(const PrivateSystemBus& bus, const Options& options);
  ~FakeBlueZ();

  // Empty when the fake is up.
  const std::string& unavailable() const { return unavailable_; }
  // Sends a command (see fake_bluez.py) and waits for its answer; true on "ok".
  bool command(const std::string& line);
  // Ends the fake (its connection closes, so its name is released).
  void stop();

  // Every other client of `bus` receives a forged PropertiesChanged claiming hci0 is off.
  static bool spoofPoweredOff(const PrivateSystemBus& bus);

  // Why fake BlueZ cannot run here, or empty.
  static std::string missingTools();

 private:
  std::string unavailable_;
  std::unique_ptr<ChildProcess> process_;
};

class FakeLogind {
 public:
  // Starts the fake on `bus` and waits until it owns "org.freedesktop.login1".
  explicit FakeLogind(const PrivateSystemBus& bus);
  ~FakeLogind();

  // Empty when the fake is up.
  const std::string& unavailable() const { return unavailable_; }
  // Sends a command (see fake_logind.py); true on "ok".
  bool command(const std::string& line);
  // The inhibitor locks still held, each "what|who|why|mode"; nullopt when the fake did not answer.
  std::optional<std::vector<std::string>> inhibitors();
  // Ends the fake (its connection closes, so its name is released).
  void stop();

  // Every other client of `bus` receives PrepareForSleep(true) from a connection that is not
  // logind's.
  static bool spoofSleep(const PrivateSystemBus& bus);

 private:
  std::string unavailable_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qvtest
