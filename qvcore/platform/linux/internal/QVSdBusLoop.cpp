/*
 * Drives a system-bus connection from the main queue, in the order open, attach, watch, then
 * repeated bounded runs. Closing copes with whichever of these steps succeeded, so it also cleans
 * up after a failed start.
 */
#include <qvcore/platform/linux/internal/QVSdBusLoop.h>

#include <cerrno>
#include <sys/epoll.h>
#include <utility>

namespace qv::detail {

namespace {

// sd_event iterations per main-queue callback.
constexpr int kMaxIterationsPerCallback = 64;

}  // namespace

int SdBusLoop::open() {
  int r = sd_event_new(&event_);
  if (r >= 0) r = sd_bus_open_system(&bus_);
  return r;
}

int SdBusLoop::attach(std::uint64_t callTimeoutUsec) {
  int r = sd_bus_set_method_call_timeout(bus_, callTimeoutUsec);
  if (r >= 0) r = sd_bus_attach_event(bus_, event_, SD_EVENT_PRIORITY_NORMAL);
  return r;
}

int SdBusLoop::watch(std::function<void()> onReadable) {
  const int fd = sd_event_get_fd(event_);
  if (fd < 0) return fd;
  watch_ = QVMainQueue::main().watch(fd, EPOLLIN, [onReadable = std::move(onReadable)](std::uint32_t) { onReadable(); });
  return watch_ == 0 ? -EBADF : 0;
}

void SdBusLoop::runPending() {
  for (int i = 0; i < kMaxIterationsPerCallback && event_; ++i) {
    int r = sd_event_prepare(event_);
    // Zero from prepare means nothing is due yet; the zero timeout then polls the sources without
    // blocking the main queue.
    if (r == 0) r = sd_event_wait(event_, 0);
    if (r <= 0) break;
    if (sd_event_dispatch(event_) < 0) break;
  }
}

void SdBusLoop::close() {
  // The watch goes first, while the loop's descriptor is still open. The unref calls return null,
  // so closing twice is harmless.
  if (watch_ != 0) QVMainQueue::main().unwatch(std::exchange(watch_, 0));
  if (bus_) {
    sd_bus_detach_event(bus_);
    bus_ = closing_ == Closing::flush ? sd_bus_flush_close_unref(bus_) : sd_bus_close_unref(bus_);
  }
  event_ = sd_event_unref(event_);
}

}  // namespace qv::detail
