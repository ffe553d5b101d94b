#pragma once
// Bluetooth as the core sees it: whether the app may use it, and whether an adapter is powered.
//
// The default service asks BlueZ over the system D-Bus: permitted when BlueZ answers there;
// powered on when an adapter reports Powered. Without BlueZ nothing fails: the permission is
// simply not granted.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>

#include <memory>

// The states of a peripheral manager; only QVBluetoothStatePoweredOn counts as on.
enum QVBluetoothManagerState : int {
  QVBluetoothStateUnknown = 0,
  QVBluetoothStateResetting = 1,
  QVBluetoothStateUnsupported = 2,
  QVBluetoothStateUnauthorized = 3,
  QVBluetoothStatePoweredOff = 4,
  QVBluetoothStatePoweredOn = 5,
};

// The app's Bluetooth authorization; only QVBluetoothAuthorizationAllowedAlways permits use.
enum QVBluetoothAuthorization : int {
  QVBluetoothAuthorizationNotDetermined = 0,
  QVBluetoothAuthorizationRestricted = 1,
  QVBluetoothAuthorizationDenied = 2,
  QVBluetoothAuthorizationAllowedAlways = 3,
};

class QVBluetoothPeripheralManager;

class QV_EXPORT IQVBluetoothPeripheralManagerDelegate {
 public:
  virtual ~IQVBluetoothPeripheralManagerDelegate() = default;
  // Called on the main queue when the manager's state is first known and after every change.
  virtual void peripheralManagerDidUpdateState(QVBluetoothPeripheralManager& manager) = 0;
};

class QV_EXPORT QVBluetoothPeripheralManager : public QVObject {
 public:
  // Safe from any thread.
  virtual QVBluetoothManagerState state() const = 0;
};

class QV_EXPORT QVBluetoothService {
 public:
  virtual ~QVBluetoothService() = default;
  // Asked on the caller's thread; answers within about a second even when the bus is slow.
  virtual QVBluetoothAuthorization authorization() = 0;
  // A manager that reports its state to `delegate` on the main queue. The delegate is not owned;
  // once the manager is destroyed (from any thread) the delegate is not called again.
  virtual std::shared_ptr<QVBluetoothPeripheralManager> makePeripheralManager(
      IQVBluetoothPeripheralManagerDelegate* delegate) = 0;
};
