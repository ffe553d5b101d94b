#pragma once
// The Linux moments at which an app must save its waiting hits, mapped onto the core's published
// events, as a component the host switches on instead of code it copies:
//
//   SIGTERM, SIGINT, SIGHUP      -> "QVNotification On Background", then the main queue stops
//                                   (or Options::afterSignal runs instead)
//   logind PrepareForSleep(true), PrepareForShutdown(true)
//                                -> "QVNotification On Background", then the delay inhibitor is
//                                   released so that the system goes on
//   PrepareForSleep(false) (resume), PrepareForShutdown(false) (shutdown called off)
//                                -> "QVNotification On Foreground", then the inhibitor is taken
//                                   again
//
// The events are posted on the main queue's thread, with the component as their object, on the
// notification center of Options::center (the default center unless set); the network manager
// saves the waiting hits while "On Background" is being posted, so they are in the offline hits
// file before the system is let go. "On Background" is posted once per moment: a second
// SIGTERM, or a shutdown signal after a sleep signal, posts it again; a resume posts "On
// Foreground" only after a logind signal posted "On Background".
//
// Signals. The constructor blocks SIGTERM, SIGINT and SIGHUP in the calling thread and takes
// them through a signalfd that the main queue (QVMainQueue) watches. Threads started later
// inherit the mask, so construct the component on the main thread before anything starts a
// thread (before QVCoreInitialisation, which starts the queues' workers): a thread started
// earlier still has the signals unblocked, and the kernel may deliver a signal to it with its
// default action (the process ends without saving). A host that has its own signal handling
// sets Options::handleSignals to false (nothing is blocked or read then) and, from its own
// handler's main-thread side (never from a signal handler), posts "QVNotification On Background"
// itself; two signalfds for the same signals would take turns at them.
//
// logind. With Options::followLogind the component connects to the system bus (sd-bus, driven
// by the main queue), asks logind for a *delay* inhibitor lock on "shutdown:sleep" (logind waits
// for it up to its InhibitDelayMaxSec, 5 s by default) and follows PrepareForSleep and
// PrepareForShutdown, accepted only from the connection that answered the inhibitor request.
// Without logind (no system bus, as in a container; logind not running; no answer within
// Options::answerTimeout) it writes one line to the system log (QVPlatform::systemLog) and
// carries on with the signals alone. sd_bus_open_system() follows DBUS_SYSTEM_BUS_ADDRESS:
// libsystemd reads it, the library itself reads no environment variable.
//
// Threads and lifetime. Construct and destroy it on the main thread; everything it does runs
// there, from the main queue's callbacks (the host runs or pumps the main queue, see
// QVMainQueue). Handlers of the events it posts may destroy it, and so may afterSignal. The
// destructor stops watching, releases the inhibitor, closes its bus connection, closes the
// signalfd (a signal that arrived but was not handled yet is dropped) and restores the calling
// thread's signal mask as it was before construction. It never throws; a failure to set up
// signals or the bus leaves that part off (see the accessors) and is written to the system log.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVNotificationCenter.h>
#include <qvcore/core/QVObject.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QV_EXPORT QVLinuxLifeCycle : public QVObject {
 public:
  struct Options {
    // Take SIGTERM, SIGINT and SIGHUP through a signalfd.
    bool handleSignals = true;
    // Follow logind's sleep and shutdown under a delay inhibitor.
    bool followLogind = true;
    // Called on the main thread after a signal's "On Background" event, with the signal's
    // number. Empty: QVMainQueue::main().stop(), so that a host blocked in run() returns.
    std::function<void(int signalNumber)> afterSignal;
    // The inhibitor's "who" (shown by systemd-inhibit --list); empty: the program's short name.
    std::string who;
    // Where the events are posted; empty: the default notification center.
    std::shared_ptr<QVNotificationCenter> center;
    // How long logind may take to grant the inhibitor before the component carries on without.
    std::chrono::milliseconds answerTimeout = std::chrono::seconds(5);
  };

  QVLinuxLifeCycle();
  explicit QVLinuxLifeCycle(Options options);
  ~QVLinuxLifeCycle() override;
  QVLinuxLifeCycle(const QVLinuxLifeCycle&) = delete;
  QVLinuxLifeCycle& operator=(const QVLinuxLifeCycle&) = delete;

  // The signals are blocked and watched.
  bool handlingSignals() const;
  // A delay inhibitor is held right now (between logind's grant and the next sleep or shutdown).
  bool holdingInhibitor() const;
  // logind answered the inhibitor request (false until it has, and when it is not there).
  bool logindAvailable() const;

  std::string description() const override;

  // The inhibitor's "what" and "why", as systemd-inhibit --list shows them.
  static constexpr const char* kInhibitWhat = "shutdown:sleep";
  static constexpr const char* kInhibitWhy = "Saving waiting analytics hits";

 private:
  struct QV_NO_EXPORT Impl;
  std::shared_ptr<Impl> impl_;
};
