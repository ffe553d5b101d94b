#pragma once
// A connection to the system bus whose sd-event loop runs on the main queue: the loop's
// descriptor is watched there, and each time it is readable the owner runs what is due with
// runPending(). The owner's own matches, calls and timers live on bus() and event().
//
// Main thread only (the main queue's), from open() to close(). Every call reports failure as a
// negative errno, as sd-bus does; nothing throws.
#include <sys/types.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <functional>

#include <qvcore/platform/QVMainQueue.h>

namespace qv::detail {

class SdBusLoop {
 public:
  // Whether close() sends what is still queued on the connection before closing it.
  enum class Closing { flush, drop };

  explicit SdBusLoop(Closing closing) : closing_(closing) {}
  ~SdBusLoop() { close(); }
  SdBusLoop(const SdBusLoop&) = delete;
  SdBusLoop& operator=(const SdBusLoop&) = delete;

  // A new event loop and a connection to the system bus.
  int open();
  // Gives method calls `callTimeoutUsec` to be answered and attaches the connection to the loop.
  int attach(std::uint64_t callTimeoutUsec);
  // Watches the loop's descriptor on the main queue: `onReadable` runs there while it is.
  int watch(std::function<void()> onReadable);
  // Runs what is due, a bounded number of iterations: the watch is level-triggered, so the rest
  // waits for the next callback. Stops early when a handler closed the loop.
  void runPending();
  // True while the connection is open (false once the bus closed it, or before open()).
  bool busOpen() const { return bus_ && sd_bus_is_open(bus_) > 0; }
  // Stops watching, closes the connection and the loop. Release the slots and event sources
  // made on them first.
  void close();

  sd_bus* bus() const { return bus_; }
  sd_event* event() const { return event_; }

 private:
  const Closing closing_;
  sd_event* event_ = nullptr;
  sd_bus* bus_ = nullptr;
  QVMainQueue::WatchId watch_ = 0;
};

}  // namespace qv::detail
