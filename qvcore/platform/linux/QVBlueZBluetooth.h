#pragma once
// Bluetooth over BlueZ on the system D-Bus (sd-bus).
//
// Authorization, asked on the caller's thread over a connection of its own, within a bounded
// time (about a second by default, where sd-bus alone would wait 25 s):
// - AllowedAlways: "org.bluez" has an owner on the system bus (asked with GetNameOwner, which
//   never starts a service) and that owner answers a ping.
// - Denied: the bus's policy refuses to let this process talk to BlueZ.
// - NotDetermined: anything else: no system bus, BlueZ not running, no answer in time.
//
// The peripheral manager follows the adapters on the main queue: its sd-bus connection is
// opened, driven and closed there, through an sd_event loop whose descriptor the main queue
// watches (sd_event also provides the time-outs and the retry timer the main queue lacks).
// States:
// - Unknown: until the first answer.
// - PoweredOn: an adapter (an object with org.bluez.Adapter1 under BlueZ's object manager)
//   reports Powered = true; PoweredOff: adapters exist and none is powered.
// - Unsupported: BlueZ runs but has no adapter, BlueZ is not running (or stopped), BlueZ did
//   not list its objects (asked again a few times, a couple of seconds apart), or there is no
//   system bus, or it did not answer within the call time-out (a bus that appears or restarts
//   later is not picked up).
// - Unauthorized: the bus's policy refuses to let this process talk to BlueZ.
// It follows InterfacesAdded / InterfacesRemoved, PropertiesChanged of org.bluez.Adapter1 and
// BlueZ's name owner coming and going (a NameOwnerChanged match on arg0='org.bluez'), and
// accepts those signals only from the connection that owns "org.bluez" at the time (and
// NameOwnerChanged only from the bus itself), so another client cannot fake them.
//
// The delegate is called on the main queue when the state is first known and after every
// change, never from inside makePeripheralManager(). Destroying the manager (from any thread)
// means the delegate is not called again: a call under way on another thread finishes before
// the destructor returns; a call under way on the destructor's own thread (a delegate that
// drops its manager) is not waited for.
//
// sd_bus_open_system() follows DBUS_SYSTEM_BUS_ADDRESS: libsystemd reads it, the library
// itself reads no environment variable.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVBluetooth.h>

#include <chrono>
#include <memory>

class QV_EXPORT QVBlueZBluetoothService : public QVBluetoothService {
 public:
  // answerTimeout bounds authorization(); callTimeout bounds each call a peripheral manager
  // makes (and the wait for a bus that accepts the connection but does not answer).
  explicit QVBlueZBluetoothService(std::chrono::milliseconds answerTimeout = std::chrono::seconds(1),
                                   std::chrono::milliseconds callTimeout = std::chrono::seconds(5));

  QVBluetoothAuthorization authorization() override;
  std::shared_ptr<QVBluetoothPeripheralManager> makePeripheralManager(
      IQVBluetoothPeripheralManagerDelegate* delegate) override;

 private:
  std::chrono::milliseconds answerTimeout_;
  std::chrono::milliseconds callTimeout_;
};
