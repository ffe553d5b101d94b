#pragma once
// The main thread's run loop, driven by the host. Reachability changes, Bluetooth callbacks and
// the web view's answers are delivered through it, and the platform services' file descriptors
// are watched by it, so the core starts no thread of its own for them.
//
// The host either calls run() on its main thread, or puts fd() into its own event loop (GLib,
// Qt, libuv, epoll) and calls dispatchPending() on the main thread whenever fd() is readable.
// Tests pump it by hand with dispatchPending().
//
// The main thread is the process's initial thread unless the host names another one with
// bindToCurrentThread() before start-up.
#include <cstdint>
#include <functional>
#include <memory>

class QVMainQueue {
 public:
  using Task = std::function<void()>;
  using WatchId = std::uint64_t;
  // Bits of `events` and of the callback's argument, as epoll's: EPOLLIN, EPOLLOUT, EPOLLERR, ...
  using FdCallback = std::function<void(std::uint32_t events)>;

  // The process's main queue, created on first use and never destroyed.
  static QVMainQueue& main();

  // Queues `task` to run on the main thread, after the tasks queued before it. Safe from any
  // thread, also from a task. Never runs the task inside the call.
  void async(Task task);
  // True on the main thread.
  bool isMainThread() const;
  // Makes the calling thread the main thread.
  void bindToCurrentThread();

  // Runs tasks and file-descriptor callbacks on the calling (main) thread until stop().
  void run();
  // Makes run() return once the task or callback under way has finished. Safe from any thread.
  void stop();

  // A descriptor that is readable while tasks or watched descriptors are ready.
  int fd() const;
  // Runs the tasks and callbacks that are ready now, without blocking; returns how many ran.
  // Tasks queued by these tasks run too, in the same call.
  int dispatchPending();
  // Waits up to `timeoutMs` (negative: without limit) for something to be ready, then
  // dispatches what is ready. Returns how many ran.
  int dispatchFor(int timeoutMs);

  // Calls `callback` on the main thread while `fd` has any of `events`. Returns an id for
  // unwatch(), or 0 when the descriptor cannot be watched.
  WatchId watch(int fd, std::uint32_t events, FdCallback callback);
  // Stops watching; the callback is not called again once this returns on the main thread.
  void unwatch(WatchId id);

  QVMainQueue(const QVMainQueue&) = delete;
  QVMainQueue& operator=(const QVMainQueue&) = delete;

 private:
  QVMainQueue();
  ~QVMainQueue();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
