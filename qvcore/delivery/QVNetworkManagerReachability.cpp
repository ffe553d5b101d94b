// Connectivity and radio state, the manager's side: the reachability change event turned into
// "QVNotification: Internet Up" / "Down" and "Internet Changed", the network record's flags,
// and the Bluetooth permission and power state.
#include <qvcore/delivery/QVNetworkManager.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/delivery/QVNetwork.h>
#include <qvcore/platform/QVPlatform.h>

#include <utility>

// Keeps the shared QVNetwork record in step with the reachability monitor and the Bluetooth state.
// initQVNetwork() seeds the flags without posting anything; after that, each accepted change event
// passes through reachabilityChanged(), which updates the WiFi and cellular flags and then posts
// through the sender delegate. The Bluetooth flag takes its own path, through the peripheral
// manager's state callback. Registration does nothing until the manager is set up.
void QVNetworkManager::registerReachabilityChanged() {
  if (!isSetUp()) return;
  QVNotificationCenter::defaultCenter()->addObserver(*reachabilityObservation_,
                                                     std::string(kQVReachabilityChangedNotification));
}

bool QVNetworkManager::isInternetReachable() const {
  auto monitor = reachability();
  return monitor && monitor->isReachable();
}

void QVNetworkManager::reachabilityChanged(const QVNotification& notification) {
  // Anyone may post the public name: only the current monitor's own events count.
  auto monitor = reachability();
  // The cast makes both sides pointers to the QVObject base, so the comparison is by identity. An
  // ignored event leaves the flags as they were.
  if (!monitor || notification.object != static_cast<const QVObject*>(monitor.get())) return;

  std::string_view name;
  // The status is read from the monitor now, not from the event, so a late event reports the
  // current state. Flags change before the post, so a receiver that reads QVNetwork finds them
  // updated.
  switch (monitor->currentReachabilityStatus()) {
    case QVReachableViaWiFi:
      setQVNetworkToWifi();
      name = kQVNotification_InternetUp;
      break;
    case QVReachableViaWWAN:
      setQVNetworkToCellular();
      name = kQVNotification_InternetUp;
      break;
    case QVNotReachable:
    default:
      setQVNetworkUnreachable();
      name = kQVNotification_InternetDown;
      break;
  }
  sentReachabilityChanged(name);
}

// Posts twice: on WiFi, first Internet Up without user info, then Internet Changed with the
// Internet Up name under the data key.
void QVNetworkManager::sentReachabilityChanged(std::string_view name) {
  postNetworkNotification_withUserInfo(name, std::optional<QVValue>());
  QVValue info = QVValue::object();
  info[std::string(kQVUserInfo_DataKey)] = std::string(name);
  postNetworkNotification_withUserInfo(kQVNotification_InternetChanged, std::optional<QVValue>(std::move(info)));
}

void QVNetworkManager::initQVNetwork() {
  QVNetwork* network = QVNetwork::sharedInstance();
  auto monitor = reachability();
  network->setWifi(monitor && monitor->isReachableViaWiFi());
  network->setCellular(monitor && monitor->isReachableViaWWAN());
  initBluetoothListener();
}

void QVNetworkManager::initBluetoothListener() {
  // Cleared before the new manager exists; clearing it later could overwrite a power-on that
  // manager had already reported.
  QVNetwork::sharedInstance()->setBluetooth(false);
  std::shared_ptr<QVBluetoothPeripheralManager> created;
  if (isBluetoothPermissionGranted())
    if (auto service = QVPlatform::bluetooth()) created = service->makePeripheralManager(this);
  // Without permission an earlier manager goes too, so the flag stays NO until the next start.
  std::shared_ptr<QVBluetoothPeripheralManager> previous;
  {
    std::lock_guard lock(endsMutex_);
    // The old manager is released only when `previous` goes out of scope, after the lock is gone.
    previous = std::exchange(bluetoothManager_, std::move(created));
  }
}

bool QVNetworkManager::isBluetoothPermissionGranted() {
  auto service = QVPlatform::bluetooth();
  return service && service->authorization() == QVBluetoothAuthorizationAllowedAlways;
}

void QVNetworkManager::peripheralManagerDidUpdateState(QVBluetoothPeripheralManager& manager) {
  QVNetwork::sharedInstance()->setBluetooth(manager.state() == QVBluetoothStatePoweredOn);
}

// Bluetooth is left alone, as it doesn't depend on reachability.
void QVNetworkManager::setQVNetworkUnreachable() {
  QVNetwork* network = QVNetwork::sharedInstance();
  network->setCellular(false);
  network->setWifi(false);
}

void QVNetworkManager::setQVNetworkToCellular() {
  QVNetwork* network = QVNetwork::sharedInstance();
  network->setCellular(true);
  network->setWifi(false);
}

void QVNetworkManager::setQVNetworkToWifi() {
  QVNetwork* network = QVNetwork::sharedInstance();
  network->setCellular(false);
  network->setWifi(true);
}
