// Connectivity and radio state, the manager's side: change events into Internet events, the
// network record's flags, registrations, the monitor's identity, Bluetooth; and QVNetwork.
#include "DeliveryHarness.h"

#include <qvcore/delivery/QVNetwork.h>

#include <gtest/gtest.h>

namespace {

using qvtest::DeliveryHarness;
using qvtest::EventRecorder;
using qvtest::postEvent;
using qvtest::pumpMainQueue;

// One recorder listens to all three names, so its single list also keeps the order between
// different events.
const std::vector<std::string> kInternetEvents = {std::string(kQVNotification_InternetUp),
                                                  std::string(kQVNotification_InternetDown),
                                                  std::string(kQVNotification_InternetChanged)};

TEST(Connectivity, AtStartTheFlagsFollowTheMonitorAndNothingIsPosted) {
  struct Case {
    QVNetworkStatus status;
    bool wifi, cellular;
  };
  for (const Case& c : {Case{QVReachableViaWiFi, true, false}}) {
    DeliveryHarness harness(false, c.status);
    // In place before manager() creates the instance, so an event posted during its initialisation
    // would be recorded too. Tests about later changes create the manager first.
    EventRecorder recorder(kInternetEvents);
    harness.manager();
    pumpMainQueue();
    EXPECT_EQ(QVNetwork::sharedInstance()->wifi(), c.wifi);
    EXPECT_EQ(QVNetwork::sharedInstance()->cellular(), c.cellular);
    EXPECT_FALSE(QVNetwork::sharedInstance()->bluetooth());
    EXPECT_EQ(recorder.count(), 0u);
  }
}

// A test of its own and not a second row in the table above, because manager() returns a shared
// instance whose starting status is read when it is first made.
TEST(Connectivity, AtStartOnCellular) {
  DeliveryHarness harness(false, QVReachableViaWWAN);
  harness.manager();
  EXPECT_FALSE(QVNetwork::sharedInstance()->wifi());
  EXPECT_TRUE(QVNetwork::sharedInstance()->cellular());
}

TEST(Connectivity, LosingTheNetworkPostsDownThenChangedAndClearsTheFlags) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  EventRecorder recorder(kInternetEvents);
  // The harness starts on Wi-Fi, so this is a real change. The handling goes through the main
  // queue, and nothing is posted until it is pumped.
  harness.monitor()->setStatus(QVNotReachable);
  pumpMainQueue();
  ASSERT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: Internet Down", "QVNotification: Internet Changed"}));
  const auto events = recorder.events();
  // The recorder stores the sender as a QVObject pointer, so the manager is converted to that base
  // type before the addresses are compared.
  EXPECT_EQ(events[0].object, static_cast<const QVObject*>(manager));
  EXPECT_FALSE(events[0].userInfo);
  // The general Changed event carries the name of the specific event before it under "data", so an
  // observer of Changed alone can tell up from down.
  EXPECT_EQ(*events[1].userInfo, (QVValue{{"data", "QVNotification: Internet Down"}}));
  EXPECT_FALSE(QVNetwork::sharedInstance()->wifi());
  EXPECT_FALSE(QVNetwork::sharedInstance()->cellular());
  // Going offline also suspends both queues, so operations added meanwhile are held back and not
  // started without a network.
  EXPECT_TRUE(manager->operationQueue()->isSuspended());
  EXPECT_TRUE(manager->consentQueue()->isSuspended());
}

TEST(Connectivity, WifiReplacedByCellularPostsUpAgain) {
  DeliveryHarness harness;
  harness.manager();
  EventRecorder recorder(kInternetEvents);
  harness.monitor()->setStatus(QVReachableViaWWAN);
  pumpMainQueue();
  // Going from one reachable status to another still posts Up, although no Down came before it.
  // Observers must therefore cope with two Ups in a row.
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: Internet Up", "QVNotification: Internet Changed"}));
  EXPECT_TRUE(QVNetwork::sharedInstance()->cellular());
  EXPECT_FALSE(QVNetwork::sharedInstance()->wifi());
  harness.monitor()->setStatus(QVReachableViaWiFi);
  pumpMainQueue();
  EXPECT_TRUE(QVNetwork::sharedInstance()->wifi());
  EXPECT_FALSE(QVNetwork::sharedInstance()->cellular());
}

TEST(Connectivity, TheStatusIsReadWhenTheEventIsHandled) {
  DeliveryHarness harness;
  harness.manager();
  EventRecorder recorder(kInternetEvents);
  harness.monitor()->setStatus(QVNotReachable);
  // This changes the status without an event, so a single event is pending. It was caused by
  // NotReachable but is handled while the monitor reports Wi-Fi, and the result is Up.
  harness.monitor()->setStatusSilently(QVReachableViaWiFi);  // changed again before the event is handled
  pumpMainQueue();
  EXPECT_EQ(recorder.names()[0], "QVNotification: Internet Up");
}

TEST(Connectivity, AfterStartingSDKEveryChangeIsHandledTwice) {
  DeliveryHarness harness;
  harness.manager();
  // This event makes the manager register for reachability changes a second time, and the center
  // keeps both registrations. One change then runs the handler twice, and two runs of two events
  // give the four names below.
  postEvent(kQVNotification_EnablingTheServerSide);
  EXPECT_EQ(QVNotificationCenter::defaultCenter()->observerCount(kQVReachabilityChangedNotification), 2u);
  EventRecorder recorder(kInternetEvents);
  harness.monitor()->setStatus(QVNotReachable);
  pumpMainQueue();
  EXPECT_EQ(recorder.names(),
            (std::vector<std::string>{"QVNotification: Internet Down", "QVNotification: Internet Changed",
                                      "QVNotification: Internet Down", "QVNotification: Internet Changed"}));
}

TEST(Connectivity, OnlyTheCurrentMonitorsEventsAreHandled) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  EventRecorder recorder(kInternetEvents);
  // Anyone may post the public name: with no object, or another object, nothing happens.
  postEvent(kQVReachabilityChangedNotification);
  // The event's object is what identifies the sender. A handler that checked just the name would
  // accept this one.
  QVObject stranger;
  QVNotificationCenter::defaultCenter()->post(
      QVNotification{std::string(kQVReachabilityChangedNotification), &stranger, std::nullopt});
  EXPECT_EQ(recorder.count(), 0u);

  // After a re-initialisation the old monitor is stopped and its events are ignored.
  auto old = harness.monitor();
  manager->reinit();
  EXPECT_FALSE(old->isNotifying());
  EXPECT_EQ(old->notifierStops(), 1);
  QVNotificationCenter::defaultCenter()->post(
      QVNotification{std::string(kQVReachabilityChangedNotification), old.get(), std::nullopt});
  EXPECT_EQ(recorder.count(), 0u);
  // The local reference keeps the stopped monitor alive, so the new one cannot be allocated at the
  // same address. Without it, neither this comparison nor the event posted above in the old
  // monitor's name would prove anything.
  EXPECT_NE(harness.monitor(), old);
  harness.monitor()->setStatus(QVNotReachable);
  pumpMainQueue();
  // Two registrations now (the first init's and the reinit's), each handling the new monitor.
  EXPECT_EQ(recorder.count(), 4u);
}

TEST(Connectivity, SentReachabilityChangedPostsTheNameThenChanged) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  EventRecorder recorder(kInternetEvents);
  // Called directly, with no monitor change and no pumping. Both events are posted before the call
  // returns.
  manager->sentReachabilityChanged(kQVNotification_InternetUp);
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"QVNotification: Internet Up", "QVNotification: Internet Changed"}));
}

TEST(Connectivity, TheNetworkSettersWriteCellularThenWifi) {
  DeliveryHarness harness;
  QVNetworkManager* manager = harness.manager();
  QVNetwork* network = QVNetwork::sharedInstance();
  // The setters write the flags without consulting the monitor, which still reports Wi-Fi
  // throughout. Each one sets both flags, so switching leaves no stale flag from the previous kind
  // of network.
  manager->setQVNetworkToCellular();
  EXPECT_TRUE(network->cellular());
  EXPECT_FALSE(network->wifi());
  manager->setQVNetworkToWifi();
  EXPECT_FALSE(network->cellular());
  EXPECT_TRUE(network->wifi());
  manager->setQVNetworkUnreachable();
  EXPECT_FALSE(network->cellular());
  EXPECT_FALSE(network->wifi());
}

// ---- Bluetooth ---------------------------------------------------------------------------------

TEST(ConnectivityBluetooth, WithoutPermissionNoManagerIsMadeAndTheFlagStaysOff) {
  for (auto authorization : {QVBluetoothAuthorizationNotDetermined, QVBluetoothAuthorizationRestricted,
                             QVBluetoothAuthorizationDenied}) {
    DeliveryHarness harness;
    harness.bluetooth->setAuthorization(authorization);
    QVNetworkManager* manager = harness.manager();
    // From the second round on, manager() returns the instance made in the first, so the Bluetooth
    // set-up is run again by hand under the authorization of this round.
    manager->initBluetoothListener();
    pumpMainQueue();
    EXPECT_FALSE(manager->isBluetoothPermissionGranted());
    EXPECT_FALSE(manager->bluetoothManager());
    EXPECT_EQ(harness.bluetooth->made(), 0);
    EXPECT_FALSE(QVNetwork::sharedInstance()->bluetooth());
  }
}

TEST(ConnectivityBluetooth, WithPermissionTheFlagFollowsThePowerState) {
  DeliveryHarness harness;
  // Set before manager() is first called, because the manager decides during its initialisation
  // whether to make a Bluetooth manager. The harness starts out with Denied.
  harness.bluetooth->setAuthorization(QVBluetoothAuthorizationAllowedAlways);
  QVNetworkManager* manager = harness.manager();
  EventRecorder recorder(kInternetEvents);
  ASSERT_TRUE(manager->bluetoothManager());
  EXPECT_FALSE(QVNetwork::sharedInstance()->bluetooth()) << "not known until the first callback";
  pumpMainQueue();
  EXPECT_TRUE(QVNetwork::sharedInstance()->bluetooth());
  auto peripheral = harness.bluetooth->last();
  for (auto state : {QVBluetoothStatePoweredOff, QVBluetoothStateUnauthorized, QVBluetoothStateResetting,
                     QVBluetoothStateUnsupported, QVBluetoothStateUnknown}) {
    // Power is turned on again before each state so that the flag has to go from true to false.
    // Otherwise it would already be false after the first state, and the other four checks would
    // pass without any change.
    peripheral->change(QVBluetoothStatePoweredOn);
    pumpMainQueue();
    peripheral->change(state);
    pumpMainQueue();
    EXPECT_FALSE(QVNetwork::sharedInstance()->bluetooth()) << state;
  }
  EXPECT_EQ(recorder.count(), 0u) << "no event on a Bluetooth change";
}

TEST(ConnectivityBluetooth, ALostPermissionDropsTheEarlierManager) {
  DeliveryHarness harness;
  harness.bluetooth->setAuthorization(QVBluetoothAuthorizationAllowedAlways);
  QVNetworkManager* manager = harness.manager();
  pumpMainQueue();
  ASSERT_TRUE(harness.bluetooth->last());
  // Changing the authorization alone is not what drops the manager in this test. The reinit that
  // follows evaluates the permission again and gives up the one made earlier.
  harness.bluetooth->setAuthorization(QVBluetoothAuthorizationDenied);
  manager->reinit();
  pumpMainQueue();
  EXPECT_FALSE(manager->bluetoothManager());
  EXPECT_FALSE(harness.bluetooth->last()) << "the earlier manager was released";
  EXPECT_FALSE(QVNetwork::sharedInstance()->bluetooth());
}

// ---- QVNetwork ---------------------------------------------------------------------------------

TEST(Network, TheJsonObjectHasTheFlagsOverTheAdditionalProperties) {
  QVNetwork* network = QVNetwork::sharedInstance();
  EXPECT_EQ(network->getJsonObject(), (QVValue{{"wifi", false}, {"bluetooth", false}, {"cellular", false}}));
  // Uses the name of a built-in flag on purpose. The flag must win in the JSON object, so "wifi"
  // comes out as true and not as the text, while "ssid" has no rival and passes through.
  network->addAdditionalProperty_withStringValue("wifi", "a text");
  network->addAdditionalProperty_withStringValue("ssid", "home");
  network->setWifi(true);
  network->setCarrier("Carrier One");
  EXPECT_EQ(network->getJsonObject(), (QVValue{{"wifi", true}, {"bluetooth", false}, {"cellular", false},
                                               {"carrier", "Carrier One"}, {"ssid", "home"}}));
  // An empty carrier and an absent one look the same in the JSON: the key is left out in both
  // cases, not written as an empty text or null.
  network->setCarrier("");
  EXPECT_FALSE(network->getJsonObject().contains("carrier"));
  network->setCarrier(std::nullopt);
  EXPECT_FALSE(network->getJsonObject().contains("carrier"));
}

TEST(Network, ReinitResetsTheFields) {
  QVNetwork* network = QVNetwork::sharedInstance();
  network->setWifi(true);
  network->setBluetooth(true);
  network->setCarrier("C");
  network->addAdditionalProperty_withStringValue("k", "v");
  network->reinit();
  EXPECT_FALSE(network->wifi());
  EXPECT_FALSE(network->bluetooth());
  // The carrier returns to an empty string and not to nullopt. The getter can tell the two apart,
  // though the JSON object cannot.
  EXPECT_EQ(network->carrier(), std::string());
  // Comparing the whole object also shows that the additional property "k" is gone, which the
  // getters above would not reveal.
  EXPECT_EQ(network->getJsonObject(), (QVValue{{"wifi", false}, {"bluetooth", false}, {"cellular", false}}));
}

}  // namespace
