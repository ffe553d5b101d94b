/*
 * Answers two questions about Bluetooth by talking to BlueZ over the system D-Bus: may this
 * process use it, and are its adapters powered. The first is settled on the caller's thread by a
 * short-lived connection with one deadline. The second is followed on the main queue: a core
 * object finds who owns BlueZ's bus name, lists that owner's objects, then keeps a map of adapters
 * up to date from signals. Handlers change this shared picture and then have the state recomputed,
 * which calls the delegate on a change. The manager handed to callers is a thin handle that
 * detaches the delegate before the core closes its connection.
 */
#include <qvcore/platform/linux/QVBlueZBluetooth.h>

#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/internal/QVSdBusLoop.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <thread>
#include <vector>

namespace {

constexpr const char* kBlueZ = "org.bluez";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

constexpr std::uint64_t kUsecPerSec = 1000000;
// A GetManagedObjects that failed is asked again this many times, this far apart.
constexpr int kMaxObjectRetries = 3;
// In microseconds, the unit sd-event timers take: 2 * 1000000 is two seconds.
constexpr std::uint64_t kRetryDelayUsec = 2 * kUsecPerSec;
// What is kept of BlueZ's answers.
constexpr std::size_t kMaxAdapters = 64;
// Bounds the work done on one answer: objects past this count are left unread, and the adapters
// found up to there are used.
constexpr std::size_t kMaxObjectsRead = 10000;

// Exceptions from logging stop here, because some callers are callbacks run by C code and have no
// handler of their own.
void report(const std::string& line) {
  try {
    if (auto log = QVPlatform::systemLog()) log->write(line);
  } catch (...) {
  }
}

// `name` is written only when the result is true, and is then never null, so callers can compare
// it straight away. It may point into the message, so it must not be kept longer than `m`.
bool isError(sd_bus_message* m, const char** name = nullptr) {
  if (!sd_bus_message_is_method_error(m, nullptr)) return false;
  if (name) {
    const sd_bus_error* error = sd_bus_message_get_error(m);
    *name = error && error->name ? error->name : "";
  }
  return true;
}

// Reads an a{sv} of adapter properties; `powered` gets the value of a boolean "Powered".
int readAdapterProperties(sd_bus_message* m, std::optional<bool>& powered) {
  // The sd-bus calls move a read position through the message: entering a container gives a
  // positive number, 0 at the end of the array, or a negative error. On success the position is
  // just past the array, which propertiesChanged() needs to read the list that follows.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
    char type = 0;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
    // The variant's content type is checked before reading, so a "Powered" that is not a boolean
    // is skipped like other properties instead of making the whole message fail.
    if (std::strcmp(name, "Powered") == 0 && type == 'v' && contents && std::strcmp(contents, "b") == 0) {
      // sd-bus stores a D-Bus boolean through an int pointer; passing the address of a bool would
      // let it write past the variable.
      int value = 0;
      if ((r = sd_bus_message_read(m, "v", "b", &value)) < 0) return r;
      powered = value != 0;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Reads an a{sa{sv}} of interfaces; tells whether org.bluez.Adapter1 is among them.
int readInterfaces(sd_bus_message* m, bool& hasAdapter, std::optional<bool>& powered) {
  // Each interface's properties must be read or skipped whole before the entry can be left.
  // `powered` stays empty when the adapter interface carries no usable "Powered", which callers
  // can tell apart from false.
  int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
    const char* interface = nullptr;
    if ((r = sd_bus_message_read(m, "s", &interface)) < 0) return r;
    if (std::strcmp(interface, kAdapterInterface) == 0) {
      hasAdapter = true;
      if ((r = readAdapterProperties(m, powered)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// The manager's state of affairs. The public manager owns it; the main queue's tasks and the
// sd-event watch hold it too, so it outlives the manager until its connection is closed on the
// main thread.
class BlueZCore : public std::enable_shared_from_this<BlueZCore> {
 public:
  explicit BlueZCore(std::uint64_t callTimeoutUsec) : callTimeoutUsec_(callTimeoutUsec) {}

  // Written by update() and read from any thread through the manager's state(), hence atomic and
  // not under mutex_.
  std::atomic<QVBluetoothManagerState> state{QVBluetoothStateUnknown};

  void attach(IQVBluetoothPeripheralManagerDelegate* delegate, QVBluetoothPeripheralManager* owner) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
    owner_ = owner;
  }

  // From the manager's destructor, on any thread: no delegate call after this returns.
  void detach() {
    std::unique_lock lock(mutex_);
    delegate_ = nullptr;
    owner_ = nullptr;
    // Makes a start() still waiting in the main queue return without opening a connection.
    detached_ = true;
    const auto self = std::this_thread::get_id();
    // Waits until the calls still under way, if any, are on this very thread. With calling_ =
    // {main}, a detach() on main returns at once, while one on a worker sleeps until
    // callDelegate() removes the entry. Waiting for its own thread's call would never end.
    idle_.wait(lock, [&] { return std::all_of(calling_.begin(), calling_.end(), [&](auto id) { return id == self; }); });
  }

  ~BlueZCore() { teardown(); }

  // Main thread.
  void start() {
    {
      // The lock is dropped before the bus work, since update() may reach callDelegate(), which
      // locks the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      if (detached_) return;
    }
    // `r` carries the first failure through the steps below: once it is negative the remaining
    // ones are skipped and the failure branch at the end runs.
    int r = loop_.open();
    if (r >= 0) r = loop_.attach(callTimeoutUsec_);
    // Matches first: the bus handles a connection's messages in order, so no owner change
    // between them and the GetNameOwner below is missed.
    if (r >= 0)
      r = addMatch("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
                   &BlueZCore::onNameOwnerChanged);
    if (r >= 0)
      r = addMatch("type='signal',sender='org.bluez',path='/',interface='org.freedesktop.DBus.ObjectManager',"
                   "member='InterfacesAdded'",
                   &BlueZCore::onInterfacesAdded);
    if (r >= 0)
      r = addMatch("type='signal',sender='org.bluez',path='/',interface='org.freedesktop.DBus.ObjectManager',"
                   "member='InterfacesRemoved'",
                   &BlueZCore::onInterfacesRemoved);
    // No path in this rule, because each adapter has an object path of its own;
    // propertiesChanged() takes the path from the signal.
    if (r >= 0)
      r = addMatch("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                   "member='PropertiesChanged',arg0='org.bluez.Adapter1'",
                   &BlueZCore::onPropertiesChanged);
    if (r >= 0)
      r = sd_bus_call_method_async(loop_.bus(), &ownerCall_, kBusName, kBusPath, kBusName, "GetNameOwner",
                                   &BlueZCore::onNameOwner, this, "s", kBlueZ);
    // A bus that accepts the connection but never answers (sd-bus's own time-outs do not run
    // while it authenticates) must not leave the state unknown for long.
    if (r >= 0)
      r = sd_event_add_time_relative(loop_.event(), &answerTimer_, CLOCK_MONOTONIC, callTimeoutUsec_, 0,
                                     &BlueZCore::onAnswerTimeout, this);
    if (r >= 0) r = loop_.watch([self = shared_from_this()] { self->pump(); });
    if (r < 0) {
      // No system bus (or no way to use it): Bluetooth is not available, and nothing waits.
      teardown();
      // Must follow teardown(): update() recognises the lack of a connection by loop_.bus() being
      // null, and then sets Unsupported.
      update();
      return;
    }
    // The first round is run by hand, so that work already queued need not wait for the descriptor
    // to become ready.
    pump();
  }

  // Main thread: closes the connection; the delegate has been detached already.
  void shutdown() { teardown(); }

 private:
  // Guards delegate_, owner_, detached_ and calling_. The members marked as main thread only are
  // used without it.
  std::mutex mutex_;
  std::condition_variable idle_;
  IQVBluetoothPeripheralManagerDelegate* delegate_ = nullptr;
  QVBluetoothPeripheralManager* owner_ = nullptr;
  bool detached_ = false;
  // The thread of each delegate call under way, one entry per call.
  std::vector<std::thread::id> calling_;

  const std::uint64_t callTimeoutUsec_;

  // Main thread only.
  // Closed without flushing: it sends only questions, whose answers nobody waits for once it closes.
  qv::detail::SdBusLoop loop_{qv::detail::SdBusLoop::Closing::drop};
  sd_event_source* answerTimer_ = nullptr;
  // Set by handlers, acted on by pump() once sd-event has returned: the connection is not closed
  // from inside its own dispatch.
  bool closeWanted_ = false;
  std::vector<sd_bus_slot*> matches_;
  sd_bus_slot* ownerCall_ = nullptr;
  // Not null while a GetManagedObjects is waiting for its answer; ownerIs() relies on this to
  // avoid asking twice.
  sd_bus_slot* objectsCall_ = nullptr;
  sd_event_source* retryTimer_ = nullptr;
  int objectRetries_ = 0;
  // Separates "not answered yet" from "BlueZ has no owner": in both cases owner_name_ is empty,
  // but only the second gives a state.
  bool ownerKnown_ = false;
  std::string owner_name_;
  bool objectsKnown_ = false;
  // Tells a list that could not be had from one still awaited while objectsKnown_ is false.
  bool objectsFailed_ = false;
  bool accessDenied_ = false;
  // From an adapter's object path to whether it is powered.
  std::map<std::string, bool> adapters_;
  bool reported_ = false;

  using Handler = int (BlueZCore::*)(sd_bus_message*);

  // Turns a member function into the plain function sd-bus can call, with the core as userdata. An
  // exception must not unwind through sd-bus's C frames, so it ends here and the message counts as
  // handled without error.
  template <Handler handler>
  static int trampoline(sd_bus_message* m, void* userdata, sd_bus_error*) {
    try {
      return (static_cast<BlueZCore*>(userdata)->*handler)(m);
    } catch (...) {
      return 0;
    }
  }

  int addMatch(const char* rule, int (*callback)(sd_bus_message*, void*, sd_bus_error*)) {
    sd_bus_slot* slot = nullptr;
    // Our own install callback: sd-bus's default one closes the connection when AddMatch fails.
    int r = sd_bus_add_match_async(loop_.bus(), &slot, rule, callback, &BlueZCore::onMatchInstalled, this);
    // The slot keeps the match alive; teardown() releases it, after which the callback no longer
    // runs with this core's address.
    if (r >= 0) matches_.push_back(slot);
    return r;
  }

  static int onMatchInstalled(sd_bus_message* m, void*, sd_bus_error*) {
    const char* name = nullptr;
    if (isError(m, &name)) report(std::string("QVCore Bluetooth: the bus refused a match: ") + name);
    return 0;
  }

  static int onNameOwnerChanged(sd_bus_message* m, void* u, sd_bus_error* e) {
    return trampoline<&BlueZCore::nameOwnerChanged>(m, u, e);
  }
  static int onInterfacesAdded(sd_bus_message* m, void* u, sd_bus_error* e) {
    return trampoline<&BlueZCore::interfacesAdded>(m, u, e);
  }
  static int onInterfacesRemoved(sd_bus_message* m, void* u, sd_bus_error* e) {
    return trampoline<&BlueZCore::interfacesRemoved>(m, u, e);
  }
  static int onPropertiesChanged(sd_bus_message* m, void* u, sd_bus_error* e) {
    return trampoline<&BlueZCore::propertiesChanged>(m, u, e);
  }
  static int onNameOwner(sd_bus_message* m, void* u, sd_bus_error* e) {
    return trampoline<&BlueZCore::nameOwnerAnswered>(m, u, e);
  }
  static int onObjects(sd_bus_message* m, void* u, sd_bus_error* e) {
    return trampoline<&BlueZCore::objectsAnswered>(m, u, e);
  }
  static int onAnswerTimeout(sd_event_source*, std::uint64_t, void* userdata) {
    // If the owner is known by now, the timer has nothing to do. Otherwise only a flag is set, and
    // pump() closes the connection once dispatching is over.
    auto* self = static_cast<BlueZCore*>(userdata);
    if (!self->ownerKnown_) {
      report("QVCore Bluetooth: the system bus did not answer in time");
      self->closeWanted_ = true;
    }
    return 0;
  }

  static int onRetry(sd_event_source*, std::uint64_t, void* userdata) {
    try {
      auto* self = static_cast<BlueZCore*>(userdata);
      // The timer has fired, so its pointer is cleared first: ownerIs() reads a non-null
      // retryTimer_ as a retry still to come.
      self->retryTimer_ = sd_event_source_unref(self->retryTimer_);
      if (!self->owner_name_.empty()) self->requestObjects();
    } catch (...) {
    }
    return 0;
  }

  // Handlers run inside runPending() and may set closeWanted_, so the flag is looked at
  // afterwards. A connection found closed is logged only if no handler asked for the closing
  // already, which keeps a time-out from being reported twice.
  void pump() {
    loop_.runPending();
    if (loop_.bus() && !closeWanted_ && !loop_.busOpen()) {
      report("QVCore Bluetooth: the system bus closed the connection");
      closeWanted_ = true;
    }
    if (closeWanted_) {
      // Without a working connection Bluetooth is not available.
      teardown();
      update();
    }
  }

  // Can run more than once, as after a failure, then in shutdown() and again in the destructor:
  // each unref returns null, so a later pass finds no slot or timer to release. ownerKnown_ and
  // accessDenied_ may keep old values, since update() checks for a missing bus before them.
  void teardown() {
    retryTimer_ = sd_event_source_disable_unref(retryTimer_);
    answerTimer_ = sd_event_source_disable_unref(answerTimer_);
    closeWanted_ = false;
    ownerCall_ = sd_bus_slot_unref(ownerCall_);
    objectsCall_ = sd_bus_slot_unref(objectsCall_);
    for (sd_bus_slot* slot : matches_) sd_bus_slot_unref(slot);
    matches_.clear();
    loop_.close();
    owner_name_.clear();
    adapters_.clear();
    objectsKnown_ = false;
  }

  // Signals carry the sender's unique name, such as ":1.42", not "org.bluez", so it is compared
  // with the owner learnt earlier. While no owner is known, no sender matches.
  bool fromBlueZ(sd_bus_message* m) const {
    const char* sender = sd_bus_message_get_sender(m);
    return sender && !owner_name_.empty() && owner_name_ == sender;
  }

  // Releasing the call's slot cancels its callback, so a late answer from the previous owner
  // cannot fill the map for the new one.
  void forgetObjects() {
    objectsCall_ = sd_bus_slot_unref(objectsCall_);
    retryTimer_ = sd_event_source_disable_unref(retryTimer_);
    objectRetries_ = 0;
    adapters_.clear();
    objectsKnown_ = false;
    objectsFailed_ = false;
    accessDenied_ = false;
  }

  void ownerIs(const std::string& owner) {
    ownerKnown_ = true;
    // The same owner can be told twice, by the signal and by the GetNameOwner answer; the second
    // telling must not discard a list already known or on its way. With no owner, "" equals "" but
    // none of the three is set, so the code goes on and update() reports Unsupported.
    if (owner == owner_name_ && (objectsKnown_ || objectsCall_ || retryTimer_)) return;
    forgetObjects();
    owner_name_ = owner;
    if (!owner_name_.empty()) requestObjects();
    update();
  }

  int nameOwnerChanged(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || std::strcmp(sender, kBusName) != 0) return 0;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (std::strcmp(name, kBlueZ) != 0) return 0;
    // The new owner is empty when BlueZ gives up the name, which clears the adapters.
    ownerIs(newOwner);
    return 0;
  }

  int nameOwnerAnswered(sd_bus_message* m) {
    ownerCall_ = sd_bus_slot_unref(ownerCall_);
    const char* owner = "";
    // An error answer, such as the one for a name without an owner, is treated as no owner at all.
    if (!isError(m) && sd_bus_message_read(m, "s", &owner) < 0) owner = "";
    ownerIs(owner);
    return 0;
  }

  // Replaces any waiting call or timer, so at most one request is under way. The current adapters
  // stay in use until a new list arrives.
  void requestObjects() {
    objectsCall_ = sd_bus_slot_unref(objectsCall_);
    retryTimer_ = sd_event_source_disable_unref(retryTimer_);
    // Sent to the owner's unique name, so that the answer comes from this instance of BlueZ.
    int r = sd_bus_call_method_async(loop_.bus(), &objectsCall_, owner_name_.c_str(), "/",
                                     "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                     &BlueZCore::onObjects, this, "");
    if (r < 0) objectsFailedRetry();
  }

  // The first failure raises the count to 1 and the third to 3, each setting a timer; a fourth
  // sets none, so a list is asked for at most four times in a row. If an earlier list is known,
  // update() keeps using it despite objectsFailed_.
  void objectsFailedRetry() {
    objectsFailed_ = true;
    if (objectRetries_ < kMaxObjectRetries && loop_.event()) {
      ++objectRetries_;
      sd_event_add_time_relative(loop_.event(), &retryTimer_, CLOCK_MONOTONIC, kRetryDelayUsec, 0, &BlueZCore::onRetry, this);
    }
    update();
  }

  int objectsAnswered(sd_bus_message* m) {
    objectsCall_ = sd_bus_slot_unref(objectsCall_);
    const char* error = nullptr;
    if (isError(m, &error)) {
      if (std::strcmp(error, kAccessDenied) == 0) {
        // A policy refusal is not retried. The flag holds until forgetObjects() runs for a change
        // of owner.
        accessDenied_ = true;
        update();
      } else {
        objectsFailedRetry();
      }
      return 0;
    }
    // Collected aside, so that an answer that breaks off halfway leaves adapters_ as it was.
    std::map<std::string, bool> adapters;
    std::size_t objects = 0;
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    while (r >= 0 && objects < kMaxObjectsRead && (r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
      ++objects;
      const char* path = nullptr;
      bool hasAdapter = false;
      std::optional<bool> powered;
      if ((r = sd_bus_message_read(m, "o", &path)) < 0) break;
      if ((r = readInterfaces(m, hasAdapter, powered)) < 0) break;
      // An adapter listed without a usable "Powered" counts as off, not as absent.
      if (hasAdapter && adapters.size() < kMaxAdapters) adapters[path] = powered.value_or(false);
      r = sd_bus_message_exit_container(m);
    }
    if (r < 0) {
      report("QVCore Bluetooth: BlueZ listed its objects in an unexpected form");
      objectsFailedRetry();
      return 0;
    }
    adapters_ = std::move(adapters);
    objectsKnown_ = true;
    objectsFailed_ = false;
    // A later failure gets the full number of retries again.
    objectRetries_ = 0;
    update();
    return 0;
  }

  int interfacesAdded(sd_bus_message* m) {
    if (!fromBlueZ(m)) return 0;
    const char* path = nullptr;
    bool hasAdapter = false;
    std::optional<bool> powered;
    if (sd_bus_message_read(m, "o", &path) < 0 || readInterfaces(m, hasAdapter, powered) < 0) return 0;
    if (!hasAdapter) return 0;
    // When the map is full a known adapter can still be updated; only new paths are turned away.
    if (adapters_.count(path) || adapters_.size() < kMaxAdapters) adapters_[path] = powered.value_or(false);
    update();
    return 0;
  }

  int interfacesRemoved(sd_bus_message* m) {
    if (!fromBlueZ(m)) return 0;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "s") < 0) return 0;
    const char* interface = nullptr;
    int r;
    bool adapterGone = false;
    while ((r = sd_bus_message_read(m, "s", &interface)) > 0)
      if (std::strcmp(interface, kAdapterInterface) == 0) adapterGone = true;
    // The removal may concern other interfaces of the same object; the adapter is dropped only
    // when its own interface is in a list that was read to the end.
    if (r < 0 || !adapterGone) return 0;
    adapters_.erase(path);
    update();
    return 0;
  }

  int propertiesChanged(sd_bus_message* m) {
    if (!fromBlueZ(m)) return 0;
    const char* path = sd_bus_message_get_path(m);
    const char* interface = nullptr;
    if (!path || sd_bus_message_read(m, "s", &interface) < 0) return 0;
    if (std::strcmp(interface, kAdapterInterface) != 0) return 0;
    std::optional<bool> powered;
    if (readAdapterProperties(m, powered) < 0) return 0;
    bool invalidated = false;
    if (sd_bus_message_enter_container(m, 'a', "s") >= 0) {
      const char* name = nullptr;
      while (sd_bus_message_read(m, "s", &name) > 0)
        if (std::strcmp(name, "Powered") == 0) invalidated = true;
    }
    // A change for a path not yet in the map adds it, within the limit; without a "Powered" in the
    // message the map is left alone.
    if (powered && (adapters_.count(path) || adapters_.size() < kMaxAdapters)) adapters_[path] = *powered;
    // An invalidated value is not sent: ask for the objects again.
    if (invalidated) requestObjects();
    update();
    return 0;
  }

  // The order of the cases matters: each one relies on those above having been ruled out. The
  // plain returns leave the state as it is while an answer is awaited. One powered adapter is
  // enough, so {off, on} gives PoweredOn and {off, off} PoweredOff.
  void update() {
    QVBluetoothManagerState computed;
    if (!loop_.bus()) {
      computed = QVBluetoothStateUnsupported;
    } else if (!ownerKnown_) {
      return;
    } else if (owner_name_.empty()) {
      computed = QVBluetoothStateUnsupported;
    } else if (accessDenied_) {
      computed = QVBluetoothStateUnauthorized;
    } else if (!objectsKnown_) {
      if (!objectsFailed_) return;  // the answer is on its way
      computed = QVBluetoothStateUnsupported;
    } else if (adapters_.empty()) {
      computed = QVBluetoothStateUnsupported;
    } else {
      const bool anyPowered = std::any_of(adapters_.begin(), adapters_.end(), [](auto& a) { return a.second; });
      computed = anyPowered ? QVBluetoothStatePoweredOn : QVBluetoothStatePoweredOff;
    }
    // Stored before the delegate is called, so a delegate that asks state() gets the new value.
    const QVBluetoothManagerState previous = state.exchange(computed, std::memory_order_acq_rel);
    if (previous == computed && reported_) return;
    reported_ = true;
    callDelegate();
  }

  void callDelegate() {
    const auto self = std::this_thread::get_id();
    IQVBluetoothPeripheralManagerDelegate* delegate;
    QVBluetoothPeripheralManager* owner;
    {
      // Checking the pointers and adding to calling_ happen under one lock: detach() either clears
      // them first, and no call is made, or sees the entry and waits.
      std::lock_guard lock(mutex_);
      if (!delegate_ || !owner_) return;
      delegate = delegate_;
      owner = owner_;
      calling_.push_back(self);
    }
    try {
      // Called without the lock, so the delegate may destroy its manager from here. After this,
      // neither `delegate` nor `owner` may be touched; the exception is caught so that the entry
      // in calling_ is still removed.
      delegate->peripheralManagerDidUpdateState(*owner);
    } catch (...) {
      report("QVCore Bluetooth: the state callback ended with an exception");
    }
    // Notified under the lock, so that a waiting detach() returns only after this has left.
    std::lock_guard lock(mutex_);
    calling_.erase(std::find(calling_.begin(), calling_.end(), self));
    idle_.notify_all();
  }
};

class BlueZPeripheralManager final : public QVBluetoothPeripheralManager {
 public:
  BlueZPeripheralManager(IQVBluetoothPeripheralManagerDelegate* delegate, std::uint64_t callTimeoutUsec)
      : core_(std::make_shared<BlueZCore>(callTimeoutUsec)) {
    // Before the task is queued, so start() finds the delegate in place. The task holds the core
    // and not the manager, which may be gone by the time it runs.
    core_->attach(delegate, this);
    QVMainQueue::main().async([core = core_] { core->start(); });
  }

  ~BlueZPeripheralManager() override {
    // Has to come before the next line, which moves core_ away; once it returns, the closing can
    // wait for the main queue.
    core_->detach();
    QVMainQueue::main().async([core = std::move(core_)] { core->shutdown(); });
  }

  QVBluetoothManagerState state() const override { return core_->state.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<BlueZCore> core_;
};

// The authorization question, on the caller's thread, over a short-lived connection driven by
// hand so that the whole exchange (connecting and authenticating included) is bounded.
class AuthorizationQuery {
 public:
  // One deadline is set here and shared by both calls, so a slow first answer leaves less time for
  // the second.
  explicit AuthorizationQuery(std::chrono::milliseconds budget)
      : deadline_(std::chrono::steady_clock::now() + budget) {}

  ~AuthorizationQuery() {
    if (bus_) sd_bus_close_unref(bus_);
  }

  QVBluetoothAuthorization run() {
    if (sd_bus_open_system(&bus_) < 0) return QVBluetoothAuthorizationNotDetermined;
    Answer owner = call(kBusName, kBusPath, kBusName, "GetNameOwner", true);
    if (!owner.answered || !owner.error.empty() || owner.text.empty()) return QVBluetoothAuthorizationNotDetermined;
    // Ping goes to the unique name just learnt, so it reaches that connection itself. A plain
    // answer shows that messages get through, and an access-denied error that the bus's policy
    // blocks them.
    Answer ping = call(owner.text.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", false);
    if (!ping.answered) return QVBluetoothAuthorizationNotDetermined;
    if (ping.error.empty()) return QVBluetoothAuthorizationAllowedAlways;
    if (ping.error == kAccessDenied) return QVBluetoothAuthorizationDenied;
    return QVBluetoothAuthorizationNotDetermined;
  }

 private:
  struct Answer {
    bool answered = false;
    std::string error;
    std::string text;
    bool wantText = false;
  };

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* answer = static_cast<Answer*>(userdata);
    answer->answered = true;
    const char* error = nullptr;
    if (isError(m, &error)) {
      answer->error = *error ? error : "error";
    } else if (answer->wantText) {
      const char* text = nullptr;
      if (sd_bus_message_read(m, "s", &text) >= 0 && text) answer->text = text;
    }
    return 0;
  }

  // `aboutBlueZ`: the call takes "org.bluez" as its one argument and answers a text.
  Answer call(const char* destination, const char* path, const char* interface, const char* member, bool aboutBlueZ) {
    // sd-bus holds this local's address until the slot is released, so the slot must be released
    // before returning.
    Answer answer;
    answer.wantText = aboutBlueZ;
    sd_bus_slot* slot = nullptr;
    int r = aboutBlueZ ? sd_bus_call_method_async(bus_, &slot, destination, path, interface, member, &onReply, &answer,
                                                "s", kBlueZ)
                     : sd_bus_call_method_async(bus_, &slot, destination, path, interface, member, &onReply, &answer, "");
    if (r < 0) return answer;
    while (!answer.answered) {
      r = sd_bus_process(bus_, nullptr);
      if (r < 0) break;
      // More may be ready after a processed message, so it goes round again before looking at the
      // clock or waiting.
      if (r > 0) continue;
      // With a one-second budget of which 300 ms are spent, 700000 microseconds are left to wait.
      // A signal that interrupts the wait only leads to another round with a fresh remainder.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      r = sd_bus_wait(bus_, static_cast<std::uint64_t>(left.count()));
      if (r < 0 && r != -EINTR) break;
    }
    sd_bus_slot_unref(slot);
    return answer;
  }

  std::chrono::steady_clock::time_point deadline_;
  sd_bus* bus_ = nullptr;
};

}  // namespace

QVBlueZBluetoothService::QVBlueZBluetoothService(std::chrono::milliseconds answerTimeout,
                                                 std::chrono::milliseconds callTimeout)
    : answerTimeout_(answerTimeout), callTimeout_(callTimeout) {}

QVBluetoothAuthorization QVBlueZBluetoothService::authorization() {
  try {
    return AuthorizationQuery(answerTimeout_).run();
  } catch (...) {
    return QVBluetoothAuthorizationNotDetermined;
  }
}

std::shared_ptr<QVBluetoothPeripheralManager> QVBlueZBluetoothService::makePeripheralManager(
    IQVBluetoothPeripheralManagerDelegate* delegate) {
  try {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(callTimeout_).count();
    // At least one millisecond: a zero or negative time-out becomes 1000, which also keeps a
    // negative number from turning into a huge unsigned one. Five seconds pass through as 5000000.
    return std::make_shared<BlueZPeripheralManager>(delegate, static_cast<std::uint64_t>(std::max<long long>(usec, 1000)));
  } catch (...) {
    return nullptr;
  }
}
