#include <qvcore/platform/linux/QVLinuxLifeCycle.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/internal/QVSdBusLoop.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGHUP};

void report(const std::string& line) {
  try {
    if (auto log = QVPlatform::systemLog()) log->write(line);
  } catch (...) {
  }
}

}  // namespace

struct QVLinuxLifeCycle::Impl {
  QVLinuxLifeCycle* owner = nullptr;
  Options options;
  std::shared_ptr<QVNotificationCenter> center;
  // Cleared by the destructor; a dispatch under way checks it after each event it posts, since
  // a receiver may have destroyed the component.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Signals.
  bool masked = false;
  sigset_t previousMask{};
  int signalFd = -1;
  QVMainQueue::WatchId signalWatch = 0;

  // logind.
  // Flushed when closed, so that a call already queued still reaches the bus.
  qv::detail::SdBusLoop loop{qv::detail::SdBusLoop::Closing::flush};
  std::vector<sd_bus_slot*> matches;
  sd_bus_slot* inhibitCall = nullptr;
  sd_event_source* answerTimer = nullptr;
  std::string logindName;  // the unique name that answered the inhibitor request
  int inhibitor = -1;
  bool logindAnswered = false;
  bool saidUnavailable = false;
  bool backgroundByLogind = false;
  bool closeWanted = false;
  // What the bus's handlers found, acted on once sd-event has returned: posting may destroy the
  // component, which must not happen inside its own dispatch.
  std::vector<bool> prepares;  // the boolean of each PrepareFor* signal, in order

  ~Impl() { teardownBus(); }

  void post(std::string_view name) {
    center->post(QVNotification{std::string(name), owner, std::nullopt});
  }

  // ---- signals

  void startSignals() {
    sigset_t mask;
    sigemptyset(&mask);
    for (int number : kHandledSignals) sigaddset(&mask, number);
    if (pthread_sigmask(SIG_BLOCK, &mask, &previousMask) != 0) {
      report("QVCore life cycle: cannot block the termination signals; they keep their default action");
      return;
    }
    masked = true;
    signalFd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd >= 0) {
      signalWatch = QVMainQueue::main().watch(signalFd, EPOLLIN, [this](std::uint32_t) { readSignals(); });
    }
    if (signalWatch == 0) {
      report(std::string("QVCore life cycle: cannot watch the termination signals: ") + std::strerror(errno));
      stopSignals();
    }
  }

  void stopSignals() {
    if (signalWatch != 0) QVMainQueue::main().unwatch(std::exchange(signalWatch, 0));
    if (signalFd >= 0) {
      // Whatever is pending is consumed here, so that unblocking does not end the process.
      signalfd_siginfo info;
      while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      ::close(std::exchange(signalFd, -1));
    }
    if (masked) {
      // Only the signals this component blocked are unblocked: a mask the host changed in the
      // meantime stays as the host left it.
      sigset_t unblock;
      sigemptyset(&unblock);
      for (int number : kHandledSignals)
        if (!sigismember(&previousMask, number)) sigaddset(&unblock, number);
      pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
      masked = false;
    }
  }

  void readSignals() {
    signalfd_siginfo info;
    ssize_t got = ::read(signalFd, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) return;
    const int number = static_cast<int>(info.ssi_signo);
    const std::shared_ptr<bool> stillAlive = alive;
    // The waiting hits are in the offline hits file when the post returns.
    post(kQVNotification_OnBackground);
    if (!*stillAlive) return;
    if (std::function<void(int)> after = options.afterSignal) {
      after(number);  // may destroy the component: nothing of it is touched afterwards
    } else {
      QVMainQueue::main().stop();
    }
  }

  // ---- logind

  void startLogind() {
    int r = loop.open();
    if (r < 0) {
      unavailable(std::string("no system bus: ") + std::strerror(-r));
      teardownBus();
      return;
    }
    const auto timeoutUsec = static_cast<std::uint64_t>(
        std::max<long long>(1000, std::chrono::duration_cast<std::chrono::microseconds>(options.answerTimeout).count()));
    if (r >= 0) r = loop.attach(timeoutUsec);
    // The matches go first: the bus handles a connection's messages in order, so a signal sent
    // after logind's answer is not missed.
    for (const char* member : {"PrepareForSleep", "PrepareForShutdown"}) {
      if (r < 0) break;
      sd_bus_slot* slot = nullptr;
      r = sd_bus_match_signal_async(loop.bus(), &slot, kLogind, kLogindPath, kLogindManager, member, &Impl::onPrepare,
                                    &Impl::onMatchInstalled, this);
      if (r >= 0) matches.push_back(slot);
    }
    if (r >= 0) r = requestInhibitor();
    // A bus that accepts the connection but never answers (sd-bus's own time-outs do not run
    // while it authenticates) must not leave the question open.
    if (r >= 0)
      r = sd_event_add_time_relative(loop.event(), &answerTimer, CLOCK_MONOTONIC, timeoutUsec, 0, &Impl::onAnswerTimeout, this);
    if (r >= 0) r = loop.watch([this] { pump(); });
    if (r < 0) {
      unavailable(std::string("the system bus cannot be used: ") + std::strerror(-r));
      teardownBus();
      return;
    }
    pump();
  }

  int requestInhibitor() {
    inhibitCall = sd_bus_slot_unref(inhibitCall);
    const std::string who = options.who.empty() ? std::string(program_invocation_short_name) : options.who;
    return sd_bus_call_method_async(loop.bus(), &inhibitCall, kLogind, kLogindPath, kLogindManager, "Inhibit",
                                    &Impl::onInhibitAnswer, this, "ssss", kInhibitWhat, who.c_str(), kInhibitWhy,
                                    "delay");
  }

  void releaseInhibitor() {
    if (inhibitor >= 0) ::close(std::exchange(inhibitor, -1));
  }

  void unavailable(const std::string& why) {
    if (saidUnavailable) return;
    saidUnavailable = true;
    report("QVCore life cycle: logind is not available (" + why + "); sleep and shutdown are not followed");
  }

  static int onMatchInstalled(sd_bus_message* m, void*, sd_bus_error*) {
    if (sd_bus_message_is_method_error(m, nullptr)) {
      const sd_bus_error* error = sd_bus_message_get_error(m);
      report(std::string("QVCore life cycle: the bus refused a match: ") + (error && error->name ? error->name : ""));
    }
    return 0;
  }

  static int onInhibitAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    try {
      self->inhibitCall = sd_bus_slot_unref(self->inhibitCall);
      self->answerTimer = sd_event_source_disable_unref(self->answerTimer);
      if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(m);
        self->unavailable(error && error->name ? error->name : "an error");
        return 0;
      }
      int fd = -1;
      if (sd_bus_message_read(m, "h", &fd) < 0 || fd < 0) {
        self->unavailable("an answer without a descriptor");
        return 0;
      }
      const char* sender = sd_bus_message_get_sender(m);
      if (sender) self->logindName = sender;
      self->logindAnswered = true;
      self->releaseInhibitor();
      // The message owns the descriptor it carries.
      self->inhibitor = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    } catch (...) {
    }
    return 0;
  }

  static int onAnswerTimeout(sd_event_source*, std::uint64_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    self->answerTimer = sd_event_source_unref(self->answerTimer);
    if (!self->logindAnswered) self->unavailable("no answer in time");
    self->inhibitCall = sd_bus_slot_unref(self->inhibitCall);
    return 0;
  }

  static int onPrepare(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    try {
      // Only logind itself, not another client of the bus, announces sleep and shutdown.
      const char* sender = sd_bus_message_get_sender(m);
      if (!sender || self->logindName.empty() || self->logindName != sender) return 0;
      int starting = 0;
      if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
      self->prepares.push_back(starting != 0);
    } catch (...) {
    }
    return 0;
  }

  void pump() {
    loop.runPending();
    if (loop.bus() && !loop.busOpen()) closeWanted = true;
    std::vector<bool> found = std::exchange(prepares, {});
    const std::shared_ptr<bool> stillAlive = alive;
    for (bool starting : found) {
      if (starting) {
        post(kQVNotification_OnBackground);  // the hits are saved when this returns
        if (!*stillAlive) return;
        backgroundByLogind = true;
        releaseInhibitor();  // the system may go on
      } else {
        if (backgroundByLogind) {
          backgroundByLogind = false;
          post(kQVNotification_OnForeground);
          if (!*stillAlive) return;
        }
        if (inhibitor < 0 && loop.bus() && !inhibitCall) requestInhibitor();
      }
    }
    if (closeWanted) {
      report("QVCore life cycle: the system bus closed the connection; sleep and shutdown are no longer followed");
      teardownBus();
    }
  }

  void teardownBus() {
    answerTimer = sd_event_source_disable_unref(answerTimer);
    inhibitCall = sd_bus_slot_unref(inhibitCall);
    for (sd_bus_slot* slot : matches) sd_bus_slot_unref(slot);
    matches.clear();
    loop.close();
    releaseInhibitor();
    closeWanted = false;
  }
};

QVLinuxLifeCycle::QVLinuxLifeCycle() : QVLinuxLifeCycle(Options{}) {}

QVLinuxLifeCycle::QVLinuxLifeCycle(Options options) {
  try {
    impl_ = std::make_shared<Impl>();
    impl_->owner = this;
    impl_->options = std::move(options);
    impl_->center = impl_->options.center ? impl_->options.center : QVNotificationCenter::defaultCenter();
    if (impl_->options.handleSignals) impl_->startSignals();
    if (impl_->options.followLogind) impl_->startLogind();
  } catch (...) {
    report("QVCore life cycle: not enough memory to start");
  }
}

QVLinuxLifeCycle::~QVLinuxLifeCycle() {
  if (!impl_) return;
  *impl_->alive = false;
  impl_->stopSignals();
  impl_->teardownBus();
}

bool QVLinuxLifeCycle::handlingSignals() const { return impl_ && impl_->signalWatch != 0; }
bool QVLinuxLifeCycle::holdingInhibitor() const { return impl_ && impl_->inhibitor >= 0; }
bool QVLinuxLifeCycle::logindAvailable() const { return impl_ && impl_->logindAnswered && impl_->loop.bus(); }

std::string QVLinuxLifeCycle::description() const { return "QVLinuxLifeCycle"; }
