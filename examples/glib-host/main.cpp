// A minimal host application: QVCore inside a GLib main loop, the commonest main loop of Linux
// desktop and embedded programs. It starts the core as an app does, posts one hit to a collector
// and ends when the answer (or the error event) comes, or after a time limit.
//
// Usage: glib-host URL [--library DIR] [--timeout SECONDS] [--assume-online]
//   URL              where the hit goes, e.g. http://127.0.0.1:8080/hit
//   --library DIR    the host's Library directory (default: <user data dir>/qvcore-glib-host/Library)
//   --timeout S      give up after S seconds without an answer (default 10)
//   --assume-online  treat the network as reachable (a scripted monitor instead of rtnetlink), for
//                    machines without a default route such as loopback-only containers
//
// Prints "glib-host: answered: <body>" and exits 0 when the collector answered; exits 1 on the
// error event, on the time limit or on SIGINT/SIGTERM, and 2 on a usage error.
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVCoreInitialisation.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/testing/QVScriptedReachability.h>

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Options {
  std::string url;
  std::string library;
  unsigned timeoutSeconds = 10;
  bool assumeOnline = false;
};

void usage(FILE* out) {
  std::fprintf(out, "usage: glib-host URL [--library DIR] [--timeout SECONDS] [--assume-online]\n");
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--library" && i + 1 < argc) {
      options.library = argv[++i];
    } else if (arg == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long seconds = std::strtoul(argv[++i], &end, 10);
      if (!end || *end || seconds == 0 || seconds > 3600) return false;
      options.timeoutSeconds = static_cast<unsigned>(seconds);
    } else if (arg == "--assume-online") {
      options.assumeOnline = true;
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    } else if (!arg.empty() && arg[0] != '-' && options.url.empty()) {
      options.url = arg;
    } else {
      return false;
    }
  }
  return !options.url.empty();
}

// The value under `key` of a dictionary, or nullptr.
const QVValue* entry(const QVValue* dictionary, const char* key) {
  if (!dictionary || !dictionary->is_object()) return nullptr;
  auto found = dictionary->find(key);
  return found == dictionary->end() ? nullptr : &*found;
}

// What became of the hit, handed from the queue's worker thread to the main thread.
struct Outcome {
  bool answered = false;
  std::string detail;
};

// The host's analytics module, as a sibling module of the kit is built: it owns a sender and a
// listener, posts its hit by event and hears the outcome by event. Outcomes arrive on the
// operation queue's worker thread; the module hands them to the main thread through the core's
// main queue, which the GLib loop drives, and ends the loop there.
class HitModule : public QVObject, public IQVEventSenderDelegate, public IQVEventListenerDelegate {
 public:
  HitModule(GMainLoop* loop, std::string url) : loop_(loop), url_(std::move(url)) {
    sender_.setParent(this);
    listener_.setParent(this);
    listener_.listen(kQVNotification_HTTPResponse);
    listener_.listen(kQVNotification_HTTPRequestError);
  }

  void sendHit() {
    QVValue record = {{kQVUserInfo_URLKey, url_},
                      {kQVUserInfo_POSTData, "event=start&host=glib&pid=" + std::to_string(::getpid())}};
    sender_.send(QVNotification{std::string(kQVNotification_HTTPRequest), this, std::move(record)});
  }

  // Runs on the worker thread. Answers to other hits (a previous run's, restored from the
  // offline file of the same Library directory) are not this module's concern.
  void onNotificationReceived(const QVNotification& n) override {
    const QVValue* url = n.userInfoValue(kQVUserInfo_URLKey);
    if (!url || !url->is_string() || url->get_ref<const std::string&>() != url_) return;
    Outcome outcome;
    if (n.name == kQVNotification_HTTPResponse) {
      const QVValue* content = n.userInfoValue(kQVUserInfo_ContentKey);
      outcome.answered = true;
      outcome.detail = content && content->is_string() ? content->get<std::string>() : std::string();
    } else {
      // A transport error, or else the answer that counts as a failure (403, 404, 500, no body).
      const QVValue* error = n.userInfoValue(kQVUserInfo_ErrorKey);
      const QVValue* response = n.userInfoValue(kQVUserInfo_ResponseKey);
      const QVValue* description = entry(error, "description");
      const QVValue* statusCode = entry(response, "statusCode");
      if (error && error->is_string())  // a request refused before it was queued
        outcome.detail = error->get<std::string>();
      else if (description && description->is_string())
        outcome.detail = description->get<std::string>();
      else if (statusCode && statusCode->is_number_integer())
        outcome.detail = "HTTP status " + std::to_string(statusCode->get<long long>());
      else
        outcome.detail = "(no detail)";
    }
    // The task runs only while the GLib loop runs, so never after this module is gone: main()
    // destroys it once the loop has ended, and nothing dispatches the main queue after that.
    QVMainQueue::main().async([this, outcome] { finish(outcome); });
  }

  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override {
    sender_.setNotificationCenter(center);
    listener_.setNotificationCenter(center);
  }
  std::string description() const override { return "HitModule"; }

  // Main thread only.
  void finish(const Outcome& outcome) {
    if (done_) return;
    done_ = true;
    outcome_ = outcome;
    g_main_loop_quit(loop_);
  }
  bool done() const { return done_; }
  const Outcome& outcome() const { return outcome_; }

 private:
  GMainLoop* loop_;
  const std::string url_;
  bool done_ = false;
  Outcome outcome_;
  QVEventSender sender_;
  QVEventListener listener_;
};

// The core's main queue as a GLib source: its descriptor is readable while tasks or watched
// descriptors are ready, and dispatchPending() runs them without blocking.
gboolean dispatchMainQueue(gint, GIOCondition, gpointer) {
  QVMainQueue::main().dispatchPending();
  return G_SOURCE_CONTINUE;
}

struct Stop {
  HitModule* module;
  const char* why;
};

gboolean stopWith(gpointer data) {
  auto* stop = static_cast<Stop*>(data);
  stop->module->finish(Outcome{false, stop->why});
  return G_SOURCE_REMOVE;
}

std::string defaultLibrary() {
  return std::string(g_get_user_data_dir()) + "/qvcore-glib-host/Library";
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keeps this program's lines in step with the logger's
  Options options;
  if (!parse(argc, argv, options)) {
    usage(stderr);
    return 2;
  }

  // The host says where its data lives before anything of the core starts.
  if (options.library.empty()) options.library = defaultLibrary();
  if (g_mkdir_with_parents(options.library.c_str(), 0700) != 0) {
    std::fprintf(stderr, "glib-host: cannot create %s: %s\n", options.library.c_str(), std::strerror(errno));
    return 1;
  }
  QVPlatform::setLibraryDirectory(options.library);
  if (options.assumeOnline)
    QVPlatform::setReachabilityFactory(std::make_shared<QVScriptedReachabilityFactory>(QVReachableViaWiFi));

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const guint queueSource = g_unix_fd_add(QVMainQueue::main().fd(), G_IO_IN, dispatchMainQueue, nullptr);

  // Logger, network manager (queues, reachability, the previous run's hits), core variables.
  QVCoreInitialisation start;

  int status = 1;
  {
    HitModule module(loop, options.url);
    Stop timeUp{&module, "no answer within the time limit"};
    Stop terminated{&module, "stopped by a signal"};
    const guint timeoutSource = g_timeout_add_seconds(options.timeoutSeconds, stopWith, &timeUp);
    const guint termSource = g_unix_signal_add(SIGTERM, stopWith, &terminated);
    const guint intSource = g_unix_signal_add(SIGINT, stopWith, &terminated);

    std::printf("glib-host: posting a hit to %s\n", options.url.c_str());
    module.sendHit();
    g_main_loop_run(loop);

    if (module.outcome().answered) {
      std::printf("glib-host: answered: %s\n", module.outcome().detail.c_str());
      status = 0;
    } else {
      std::printf("glib-host: not answered: %s\n", module.outcome().detail.c_str());
    }
    // A Linux process has no background state of its own: its end is the core's background
    // event, so that hits still waiting are saved and sent by the next run.
    QVNotificationCenter::defaultCenter()->post(
        QVNotification{std::string(kQVNotification_OnBackground), nullptr, std::nullopt});

    for (guint source : {timeoutSource, termSource, intSource})
      if (GSource* s = g_main_context_find_source_by_id(nullptr, source)) g_source_destroy(s);
  }
  g_source_remove(queueSource);
  g_main_loop_unref(loop);
  return status;
}
