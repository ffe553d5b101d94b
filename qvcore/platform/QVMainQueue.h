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
#include <qvcore/core/QVExport.h>
#include <cstdint>
#include <functional>
#include <memory>

class QV_EXPORT QVMainQueue {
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
  // Makes run() return once the task or callback under way has finished; the tasks not yet run
  // stay queued. Safe from any thread. A stop() made while run() is not running makes the next
  // run() return at once.
  void stop();

  // A descriptor that is readable while tasks or watched descriptors are ready.
  int fd() const;
  // Runs the tasks and callbacks that are ready now, without blocking; returns how many ran.
  // Ready descriptor callbacks run first, then the queued tasks. Tasks queued by these tasks run
  // too, in the same call, in rounds: each round runs what was queued when it began, for at most
  // kMaxDispatchRounds rounds, so a task that keeps queueing itself cannot hold the thread;
  // whatever is left stays queued and fd() stays readable. A task or callback that throws is
  // reported to the system log and the dispatch goes on.
  int dispatchPending();
  static constexpr int kMaxDispatchRounds = 64;
  // Waits up to `timeoutMs` (negative: without limit) for something to be ready, then
  // dispatches what is ready. Returns how many ran.
  int dispatchFor(int timeoutMs);

  // Calls `callback` on the main thread while `fd` has any of `events` (level-triggered).
  // Returns an id for unwatch(), or 0 when the descriptor cannot be watched (a regular file, a
  // closed descriptor). The queue watches a duplicate of `fd`, so the same descriptor may be
  // watched more than once; the caller still owns `fd` and closes it after unwatch(). Safe from
  // any thread.
  WatchId watch(int fd, std::uint32_t events, FdCallback callback);
  // Stops watching; the callback is not called again once this returns on the main thread,
  // also when called from inside a callback. Called from another thread, a callback already
  // under way may still finish. An unknown id is ignored.
  void unwatch(WatchId id);

  QVMainQueue(const QVMainQueue&) = delete;
  QVMainQueue& operator=(const QVMainQueue&) = delete;

 private:
  QVMainQueue();
  ~QVMainQueue();
  struct QV_NO_EXPORT Impl;
  std::unique_ptr<Impl> impl_;
};
