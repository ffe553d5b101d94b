#pragma once
// The platform set-up of a delivery test: a temporary Library directory, settings in memory, a
// settable clock, a scripted reachability monitor, a fake Bluetooth service and a class lookup
// with or without the consent module. Make it before the first use of the network manager
// (every test runs in a fresh process).
#include "DeliveryFakes.h"
#include "support/StdoutCapture.h"
#include "support/TempLibrary.h"

#include <qvcore/core/QVConstants.h>
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/testing/QVMemorySettingsStore.h>
#include <qvcore/testing/QVSettableClock.h>

#include <memory>
#include <string>
#include <vector>

namespace qvtest {

inline constexpr double kTestEpoch = 1700000000.0;  // 2023-11-14T22:13:20Z

struct DeliveryHarness {
  explicit DeliveryHarness(bool consentModule = false, QVNetworkStatus status = QVReachableViaWiFi)
      : reachability(std::make_shared<QVScriptedReachabilityFactory>(status)),
        bluetooth(std::make_shared<FakeBluetooth>(QVBluetoothAuthorizationDenied)),
        lookup(std::make_shared<FakeClassLookup>(consentModule ? std::set<std::string>{"QVMobileConsent"}
                                                               : std::set<std::string>{})),
        clock(std::make_shared<QVSettableClock>(kTestEpoch)) {
    QVPlatform::setSettings(std::make_shared<QVMemorySettingsStore>());
    QVPlatform::setReachabilityFactory(reachability);
    QVPlatform::setBluetooth(bluetooth);
    QVPlatform::setClassLookup(lookup);
    QVPlatform::setClock(clock);
  }

  QVNetworkManager* manager() { return QVNetworkManager::sharedInstance(); }
  // The manager's listener hears the download request of configuration `name`, as a
  // configuration file's set-up arranges.
  std::string listenForConfiguration(const std::string& name = "Privacy") {
    std::string request = std::string(kQVNotification_ConfigurationRequest) + name;
    manager()->listenerDelegate()->listen(request);
    return request;
  }
  std::shared_ptr<QVScriptedReachability> monitor() { return reachability->lastMonitor(); }
  std::string offlineHitsPath() const { return library.library() + "/QVPrivateDocuments/offlineHits"; }

  TempLibrary library;
  std::shared_ptr<QVScriptedReachabilityFactory> reachability;
  std::shared_ptr<FakeBluetooth> bluetooth;
  std::shared_ptr<FakeClassLookup> lookup;
  std::shared_ptr<QVSettableClock> clock;
};

// A request record for `url`, with POST data when `post` is given.
inline QVValue hitRecord(const std::string& url, std::optional<std::string> post = std::nullopt) {
  QVValue record = QVValue::object();
  record[std::string(kQVUserInfo_URLKey)] = url;
  if (post) record[std::string(kQVUserInfo_POSTData)] = *post;
  return record;
}

// Posts a request event on the default center, as a sibling module does.
inline void postRequest(const QVValue& record, std::string_view name = kQVNotification_HTTPRequest) {
  QVNotification event{std::string(name), nullptr, record};
  QVNotificationCenter::defaultCenter()->post(event);
}

// The lines `body` writes to standard output. Assertions go after it: gtest's own messages
// written while the capture runs would be captured too.
template <typename Body>
std::vector<std::string> linesPrintedBy(Body&& body) {
  StdoutCapture out;
  body();
  return out.takeLines();
}

inline void postEvent(std::string_view name, std::optional<QVValue> userInfo = std::nullopt) {
  QVNotification event{std::string(name), nullptr, std::move(userInfo)};
  QVNotificationCenter::defaultCenter()->post(event);
}

}  // namespace qvtest
