#pragma once
// Shared pieces of the configuration suites: a temporary Library and bundle, captured standard
// output, hits blocked (a download request is queued and dropped unsent), a CDN host set, and
// helpers for the shipped and stored copies.
#include <qvcore/configuration/QVConfigurationFile.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVBluetooth.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/testing/QVScriptedReachability.h>
#include <qvcore/util/QVUserDefaults.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/FakeBluetooth.h"
#include "support/StdoutCapture.h"
#include "support/TempLibrary.h"

namespace qvtest {

inline std::string requestName(const std::string& name) {
  return std::string(kQVNotification_ConfigurationRequest) + name;
}
inline std::string responseName(const std::string& name) {
  return std::string(kQVNotification_ConfigurationResponse) + name;
}
inline std::string changedName(const std::string& name) {
  return std::string(kQVNotification_ConfigurationChanged) + name;
}

// Records the events of one name on the default center.
class EventRecorder {
 public:
  explicit EventRecorder(std::string name)
      : observation_([this](const QVNotification& n) {
          std::lock_guard lock(mutex_);
          events_.push_back({n.object, n.userInfo});
        }) {
    QVNotificationCenter::defaultCenter()->addObserver(observation_, std::move(name));
  }
  struct Event {
    const QVObject* object;
    std::optional<QVValue> userInfo;
  };
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  QVObservation observation_;
};

class ConfigurationTest : public ::testing::Test {
 protected:
  // The platform services that the network manager meets when a set-up first uses it: a
  // reachable network (the consent queue runs), no Bluetooth.
  ConfigurationTest() {
    QVPlatform::setReachabilityFactory(std::make_shared<QVScriptedReachabilityFactory>(QVReachableViaWiFi));
    QVPlatform::setBluetooth(std::make_shared<qvtest::FakeBluetooth>(QVBluetoothAuthorizationDenied));
  }
  void SetUp() override {
    QVDebug::setDebugLevel(0);
    QVDebug::blockHits(true);
    QVConfigurationFile::setConfigurationCDNHost("cdn.example.test");
    QVLogger::sharedInstance();
  }
  void TearDown() override {
    QVConfigurationFile::setConfigurationCDNHost(std::nullopt);
    // gtest's own failure messages went into the capture too: hand them back.
    if (HasFailure()) std::cerr << "captured standard output:\n" << out.text();
  }

  void writeShipped(const std::string& name, const std::string& text, const std::string& directory = {}) {
    std::ofstream out((directory.empty() ? library.bundle() : directory) + "/" + name + ".json",
                      std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::optional<QVValue> storedValue(const std::string& name) {
    return QVUserDefaults::retrieveInfoFromUserDefaults(std::string(kQVConfigurationFilesPrefix) + name);
  }
  static std::optional<std::string> stored(const std::string& name) {
    auto value = storedValue(name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }
  static void setStored(const std::string& name, const std::optional<std::string>& text) {
    QVUserDefaults::saveInfoToUserDefaults_forLabel(text ? std::optional<QVValue>(*text) : std::nullopt,
                                                    std::string(kQVConfigurationFilesPrefix) + name);
  }
  // Posts the download answer as the HTTP operation does.
  static void postResponse(const std::string& name, std::optional<QVValue> userInfo) {
    QVEventSender sender;
    sender.send(QVNotification{responseName(name), nullptr, std::move(userInfo)});
  }
  static void postContent(const std::string& name, const std::string& content) {
    postResponse(name, QVValue{{"url", "https://cdn.example.test/x"}, {"content", content}});
  }

  TempLibrary library;
  StdoutCapture out;
};

// A specialised file that records its hook's calls and what was stored at that moment.
class RecordingFile : public QVConfigurationFile {
 public:
  struct Call {
    std::string oldText;
    std::string newText;
    std::optional<std::string> storedAtCall;
  };
  bool specificUpdate_and(const std::string& oldText, const std::string& newText) override {
    std::lock_guard lock(mutex);
    calls.push_back({oldText, newText, getFullJSON()});
    return true;
  }
  std::vector<Call> takeCalls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  std::mutex mutex;
  std::vector<Call> calls;
};

}  // namespace qvtest
