#pragma once
// One object that holds the core for an app: it starts the core from one options value, sends
// hits with a completion per hit, posts the app's consent and life-cycle events, waits for the
// queues to drain, tells what the core holds and why, and ends cleanly. It sits beside the
// published classes and changes none of them: everything it does, an app could do with
// QVPlatform, QVCoreInitialisation, QVNetworkManager and the published events, and those keep
// working alone, also while a QVCore lives.
//
//   QVCore::Options options;
//   options.libraryDirectory = "/var/lib/myapp/Library";
//   QVCore core(options);
//   for (const auto& problem : core.startProblems()) std::fprintf(stderr, "%s\n", problem.message.c_str());
//   core.send(QVCore::Hit::post(url, {{"event", "start"}, {"consent", QVCore::consentPlaceholder()}}),
//             [](const QVCore::HitOutcome& outcome) { ... });
//   core.flush(std::chrono::seconds(5));
//
// Lifetime. The core's shared instances (logger, network manager, core variables) live for the
// whole process; a QVCore does not own them. One QVCore at a time: constructing a second one
// while another lives is allowed but the second only reports kAnotherCoreLives among its start
// problems and does nothing else (every call is a no-op and every completion is called at once
// with Refused). A QVCore made after an earlier one was destroyed in the same process takes the
// core back to the foreground, so the hits the earlier one left waiting (held in the queue and
// saved in the offline hits file) go out; in a new process, start-up restores them from the file.
// The platform services the options installed stay installed after the destructor: the shared
// instances go on using them.
//
// Threads. Every call is safe from any thread, except the destructor, which must not race with
// other calls on the same object and must not run inside a completion or the log sink. No lock
// of QVCore is held while a completion, the log sink or an event receiver runs.
//
// Errors. Nothing throws (an exception from a completion or the log sink is caught and dropped).
// Start-up problems are returned by startProblems(); a hit's failure comes to its completion.
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVValue.h>
#include <qvcore/platform/QVBluetooth.h>
#include <qvcore/platform/QVClassLookup.h>
#include <qvcore/platform/QVHTTPClient.h>
#include <qvcore/platform/QVReachability.h>
#include <qvcore/platform/QVSettingsStore.h>
#include <qvcore/platform/QVWebView.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QV_EXPORT QVCore {
 public:
  // The log sink: each line the logger writes, with its level (0 verbose trace, 1 debug,
  // 2 information, 3 warning, 4 error). A line the logger hands over without a level (an
  // unfiltered line) comes with level 2. Called on whatever thread logs, also on several at
  // once; `line` is valid for the call only. Never called once the destructor has returned.
  using LogSink = std::function<void(std::int32_t level, std::string_view line)>;

  struct Options {
    // The app's Library directory (settings, offline hits) and main bundle directory (shipped
    // configuration files). Empty: the platform's current directories (by default
    // <home>/.local/share/<program>/Library).
    std::string libraryDirectory;
    std::string bundleDirectory;
    // PEM file of the certificate authorities the default HTTP client trusts instead of the
    // system's; absent: the system's.
    std::optional<std::string> caBundlePath;
    // The configuration CDN host; absent: left as it is (no download leaves the process until
    // one is set).
    std::optional<std::string> cdnHost;
    // The configured log level (0 prints everything, 6 nothing); absent: left as it is.
    std::optional<std::int32_t> logLevel;
    // Where the logger's lines go; empty: the platform's console (standard output by default).
    LogSink logSink;
    // Platform services to install before start-up; nullptr leaves the current one.
    struct Services {
      std::shared_ptr<QVSettingsStore> settings;
      std::shared_ptr<QVHTTPClient> httpClient;
      std::shared_ptr<QVReachabilityFactory> reachabilityFactory;
      std::shared_ptr<QVWebViewFactory> webViewFactory;
      std::shared_ptr<QVClassLookup> classLookup;
      std::shared_ptr<QVBluetoothService> bluetooth;
    } services;
  };

  // What start-up found wrong. The core runs all the same: a Library directory that cannot be
  // written loses the offline hits at the next background event; a settings store that cannot
  // open keeps nothing across runs.
  struct Problem {
    enum Kind {
      kLibraryDirectory,  // the Library (or its private storage directory) cannot be made or written
      kSettingsStore,     // the settings store wrote to the system log during start-up: it
                          // cannot open, cannot store, or found its file damaged (`message` is
                          // that line)
      kSystemLog,         // another message the core wrote to the system log during start-up
                          // (a reachability monitor that cannot start, ...)
      kAnotherCoreLives,  // another QVCore lives: this one does nothing
    };
    Kind kind;
    std::string path;     // the directory or file concerned, when known
    std::string message;  // one line for a person
  };

  // A hit to send: the URL, the request event it stands for and an optional JSON body.
  struct Hit {
    std::string url;
    // The body, sent as POST with its JSON text; absent: GET without a body. A text value equal
    // to consentPlaceholder() is filled with the consent when it is given.
    std::optional<QVValue> postJSON;
    // The name of the request event the hit stands for: it decides the request type, that is
    // the name of the answer event ("QVNotification: HTTP Request" is answered by
    // "QVNotification: HTTP Response"; "QVNotification: Segment Request",
    // "QVNotification: Privacy Disclosures Request" and "QVNotification: Partner Request: <name>"
    // likewise). Any other name is refused, a configuration request too: that is a configuration
    // file's own download, whose answer would be taken as a configuration.
    std::string requestName = std::string(kQVNotification_HTTPRequest);

    static Hit get(std::string url);
    static Hit post(std::string url, QVValue json);
  };

  // The JSON value that the consent replaces: the text "{waiting_for_consent}", whose JSON form
  // with its double quotes is QV_WAITING_FOR_CONSENT.
  static QVValue consentPlaceholder();

  // How one hit ended. Every hit sent through send() gets exactly one.
  struct HitOutcome {
    enum Kind {
      kAnswered,  // the server answered and the exchange counts as a success (any status with a
                  // body but 403, 404, 500): `answer` is the body as text
      kFailed,    // the exchange failed (no answer, a transport error, or 403, 404, 500)
      kRefused,   // not queued: its URL is not valid or its request name is unknown; nothing sent
      kDropped,   // queued but never sent: cancelled (a full queue made room, consent withdrawn
                  // while it waited) or run while hits were blocked
      kSaved,     // still waiting when the QVCore was destroyed: saved in the offline hits file
                  // with the queue, and sent by a later QVCore or a later start of the app
    };
    Kind kind;
    // The hit's number ("ID"): unique among the hits the core holds while it is sent. Hits
    // restored from the offline file keep the number of the run that sent them first.
    std::uint32_t id = 0;
    // The HTTP status, when a status line arrived.
    std::optional<long> status;
    // The body as text (answered hits).
    std::string answer;
    // kFailed: the published "error" (transport error dictionary) when there was one, else the
    // "HTTPURLResponse" dictionary; kRefused: the reason as a text.
    std::optional<QVValue> error;
  };
  // Called exactly once per hit. The thread: the operation queue's worker for kAnswered and
  // kFailed (inside the answer event, before the next hit is sent); the thread that called
  // send() for kRefused, before send() returns; for kDropped, the thread that finds it: flush(),
  // snapshot(), a later send() into a full queue or with hits blocked, or the one that posts
  // "QVNotification: Stopping SDK" (withdrawConsent()'s caller); the destructor's thread for
  // kSaved (and for drops it finds). Never after the destructor has returned.
  using Completion = std::function<void(const HitOutcome&)>;

  // What the core holds and why.
  struct Snapshot {
    struct Queue {
      std::size_t operations = 0;  // waiting, running and cancelled-not-yet-reached
      bool held = false;
    };
    Queue hits;     // the operation queue (ordinary hits)
    Queue consent;  // the consent queue (configuration downloads)
    // The holds in force.
    bool consentAwaited = false;    // consent module present, no decision yet
    bool noNetwork = false;         // the reachability monitor says unreachable
    bool userAgentAwaited = false;  // waitForUserAgent() until the user agent arrives
    bool background = false;        // the last life-cycle event was the background, background mode off
    bool stopped = false;           // the delivery was stopped ("Stopping SDK", changingSDKBehaviour(false))
    std::size_t completionsPending = 0;  // hits of this QVCore whose outcome has not come
    // One line: "hits 3 (held: consent awaited, no network), consent queue 0 (running),
    // 3 completions pending".
    std::string describe() const;
  };

  struct FlushResult {
    bool idle = false;  // both queues were empty before the time-out
    Snapshot snapshot;  // what was still waiting, and why
  };

  // Installs the options' directories, services, settings and log sink, starts the core
  // (QVCoreInitialisation: the logger, the network manager, which restores the hits of the
  // previous run, and the core variables), and checks the Library directory. Runs on the
  // caller's thread; a previous run's hits may be answered before it returns.
  explicit QVCore(const Options& options = Options());
  // Posts "QVNotification On Background" (the queues are held and the waiting hits saved; in
  // background mode the hits are saved directly), ends every registration of this object, calls
  // each pending completion (kSaved, or kDropped for a hit found cancelled), and stops calling
  // the log sink. A hit being sent at that moment goes on in the worker; its completion gets
  // kSaved (it was saved with the queue, so it may arrive twice).
  ~QVCore();
  QVCore(const QVCore&) = delete;
  QVCore& operator=(const QVCore&) = delete;

  // What start-up found wrong; empty when all is well.
  const std::vector<Problem>& startProblems() const;

  // Numbers the hit and queues it on the operation queue, as the network manager does with a
  // request event (the record: "url", "POSTData", "RequestType", "ID"), so that it is held,
  // completed with the consent and the user agent, saved and restored like every hit. The request
  // event itself is not posted. Returns the hit's number (its "ID"); `completion` may be empty.
  std::uint32_t send(const Hit& hit, Completion completion = nullptr);

  // "QVNotification: Starting SDK" with the consent categories under "POSTData": the waiting
  // hits get the consent in place of the placeholder and the operation queue is released.
  void giveConsent(const QVValue& categories);
  // "QVNotification: Stopping SDK": while consent is awaited the waiting hits are cancelled
  // (their completions get kDropped before this returns); otherwise the delivery stops.
  void withdrawConsent();
  // "QVNotification On Background" / "QVNotification On Foreground".
  void background();
  void foreground();

  // Waits until both queues hold no operation, or `timeout` has passed. On the main thread it
  // runs the main queue while it waits (reachability changes and the user agent arrive there).
  // It releases no hold: a held queue with hits waits out the time-out, and the snapshot says why.
  FlushResult flush(std::chrono::milliseconds timeout);

  Snapshot snapshot() const;

  struct QV_NO_EXPORT State;

 private:
  std::shared_ptr<State> state_;
};
