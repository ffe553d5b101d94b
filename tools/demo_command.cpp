// qvcore demo: the core started as an app starts it, against an embedded collector, in a short
// session shown as it happens; and `--crash-test`, which kills the app with SIGKILL while its
// hits wait and shows that background mode lets the next start deliver every one of them.
//
// The demo itself runs the collector and the console; the app is this same program started as
// `qvcore demo-app` (once per run of the app, so that one run's offline hits are restored by the
// next). Its standard output carries the core's own log lines and the app's messages (see
// demo_protocol.h), which the demo shows beside what the collector receives.
#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "cli.h"
#include "commands.h"
#include "demo_certificates.h"
#include "demo_collector.h"
#include "demo_protocol.h"
#include "offline_hits.h"

namespace qvtool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultHits = 2000;
constexpr std::uint64_t kDefaultCrashHits = 400;
constexpr std::uint64_t kMaxHits = 100000;
// The operation queue keeps at most this many hits; the crash test keeps all of its hits waiting.
constexpr std::uint64_t kMaxCrashHits = 2000;
// Output without a newline is handed on as a line once it passes this size, so that the buffer of
// an unfinished line cannot keep growing.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Further core lines during the load are only counted, and the total left out is printed at its
// end.
constexpr int kCoreLinesShownDuringLoad = 6;

// Set by SIGINT or SIGTERM: the demo ends its app and cleans up instead of leaving them behind.
volatile std::sig_atomic_t interrupted = 0;
// Only sets a flag, since very little else is allowed inside a signal handler. runApp() looks at
// it after each wait for output, about every 100 ms at the longest, and then kills the app.
extern "C" void onInterrupt(int) { interrupted = 1; }

// The option names must match those runDemo() looks up, and the hit counts quoted in the help text
// must be kept in step with the constants above.
CommandSpec demoSpec() {
  CommandSpec spec;
  spec.name = "demo";
  spec.usage = "demo [--hits N] [--https] [--collector URL] [--library DIR] [--crash-test]";
  spec.description =
      "Starts the core exactly as an app does (the Library directory set, QVCoreInitialisation, the\n"
      "main queue run on the main thread) against an embedded HTTP collector on 127.0.0.1, and plays\n"
      "a short session, shown as it happens: consent awaited then given, hits posted and answered,\n"
      "the network lost and back (scripted), the app ended in the background with hits waiting and\n"
      "started again (the hits restored and delivered), a configuration shipped, downloaded newer\n"
      "over TLS and then answered 304, and a load of N hits. The core's own log lines are shown as\n"
      "it prints them. Ends with a summary; exits with 1 if any hit was lost.\n"
      "\n"
      "With --crash-test: an app in background mode posts hits while the collector cannot be\n"
      "reached, is killed with SIGKILL mid-way and started again; every hit posted before the kill\n"
      "must be restored and delivered.";
  spec.options = {
      {"--hits", "N", "hits of the load (default 2000; the crash test: 400, at most 2000)"},
      {"--https", "", "send the hits over TLS too (the configuration always goes over TLS)"},
      {"--collector", "URL", "send the hits to URL instead of the embedded collector (the CDN stays embedded)"},
      {"--library", "DIR", "the app's Library directory, kept afterwards (default: a temporary one)"},
      {"--crash-test", "", "the crash test instead of the session"},
  };
  spec.epilogue =
      "The network loss is scripted (QVScriptedReachability): the machine's network is not touched.\n"
      "Every part is bounded in time: a collector that does not answer makes the demo fail, not hang.";
  return spec;
}

// Makes twelve hex digits from six bytes; the byte 0xa7 becomes "a7". The token only has to differ
// from run to run, so the low 48 bits of the clock will do when RAND_bytes() fails.
std::string randomToken() {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    const auto now = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

// If the link cannot be read, the link itself is returned: execv() in the child follows it to the
// same program.
std::string programPath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("/proc/self/exe") : path.string();
}

// One run of the app: `qvcore demo-app ...` with its standard output and error on pipes.
class AppProcess {
 public:
  // pid_ is positive only for a process that has not been reaped. Waiting for it after the kill
  // leaves no zombie behind.
  ~AppProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
    closeFds();
  }

  bool start(const std::vector<std::string>& args, std::string* error) {
    int out[2], err[2];
    // The original descriptors close at execv(), while the copies that dup2() puts on standard
    // output and error do not carry the flag and stay open in the app.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
    std::vector<std::string> argv{programPath(), "demo-app"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Everything that allocates is done before fork(): the demo has other threads, and the child
    // of a threaded process may make only async-signal-safe calls until it execs. The pointers
    // refer into argv, which must not change after this.
    std::vector<char*> cargv;
    for (std::string& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    // Taken before fork() for the comparison in the child. The death signal is tied to the thread
    // that forks, so start() belongs on a thread that lives as long as the demo.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The app goes with the demo, whatever ends the demo.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the demo died before prctl() took effect, no death signal will come; a changed parent
      // pid shows that this happened.
      if (::getppid() != parent) ::_exit(127);
      // The app must not take input typed at the demo's terminal.
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The demo's own write ends are closed by now. If one stayed open, read() would never report
    // the end of the app's output and runApp() would wait until its deadline.
    if (pid_ < 0) {
      ::close(out[0]);
      ::close(err[0]);
      *error = std::string("fork: ") + std::strerror(errno);
      return false;
    }
    fds_[0] = out[0];
    fds_[1] = err[0];
    // drain() reads until nothing is left while its caller holds the console lock, so a read must
    // return with EAGAIN instead of waiting.
    for (int fd : fds_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Reads what is available; calls `line(stream, text)` for every complete line (stream 0:
  // standard output, 1: standard error). False once both streams are closed.
  bool drain(const std::function<void(int, const std::string&)>& line) {
    // Standard output is emptied before standard error, so the order of lines between the two
    // streams is not kept. An unfinished line stays in pending_ for the next call: "ab\ncd"
    // reports "ab", and a later "e\n" reports "cde".
    for (int stream = 0; stream < 2; ++stream) {
      while (fds_[stream] >= 0) {
        char buffer[65536];
        const ssize_t n = ::read(fds_[stream], buffer, sizeof buffer);
        if (n > 0) {
          pending_[stream].append(buffer, static_cast<std::size_t>(n));
          std::size_t start = 0;
          for (std::size_t end; (end = pending_[stream].find('\n', start)) != std::string::npos; start = end + 1)
            line(stream, pending_[stream].substr(start, end - start));
          pending_[stream].erase(0, start);
          if (pending_[stream].size() > kMaxLineBytes) {
            line(stream, pending_[stream]);
            pending_[stream].clear();
          }
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // Reached at the end of the stream or on a read error. A last line without a newline is
        // still reported before the descriptor is closed.
        if (!pending_[stream].empty()) line(stream, pending_[stream]);
        pending_[stream].clear();
        ::close(fds_[stream]);
        fds_[stream] = -1;
      }
    }
    return fds_[0] >= 0 || fds_[1] >= 0;
  }

  // Waits up to `timeout` for output (or its end).
  void waitForOutput(std::chrono::milliseconds timeout) {
    // Only open streams are polled, and poll() also wakes when the other end closes. A signal may
    // end the wait early, which does no harm because runApp() calls this in a loop.
    pollfd fds[2];
    int count = 0;
    for (int fd : fds_)
      if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    if (count == 0) return;
    ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(timeout.count()));
  }

  // The check matters after reap() has set pid_ to -1: kill() with -1 would signal every process
  // the user may signal. The process still has to be reaped afterwards.
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // The wait status once the process has ended (waiting for it when `block`), or -1.
  int reap(bool block) {
    // Once the process has been collected its status is kept, so later calls return it without
    // waiting on a pid the system may have given to another process.
    if (pid_ <= 0) return status_;
    int status = 0;
    pid_t done;
    // The demo's signal handlers can interrupt waitpid(), in which case the wait is simply
    // repeated.
    do {
      done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) {
      status_ = status;
      pid_ = -1;
    }
    return pid_ > 0 ? -1 : status_;
  }

 private:
  void closeFds() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  // The unfinished last line of each stream, kept between calls of drain().
  std::string pending_[2];
  int status_ = -1;
};

// Takes a status as AppProcess::reap() returns it, not an exit code: -1 means that the process has
// not ended, and the macros decode the rest.
std::string describeStatus(int status) {
  if (status < 0) return "still running";
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return WTERMSIG(status) == SIGKILL ? std::string("was killed (SIGKILL)")
                                       : "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// Keeps trailing zeros, so fixed(1.5, 3) gives "1.500".
std::string fixed(double value, int decimals) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(decimals);
  out << value;
  return out.str();
}

// The demo's standard output, written by a thread of its own: whoever prints (the collector's
// handlers among them) only queues the text, so a terminal or pipe that reads slowly delays the
// output but never the hits.
class Output {
 public:
  Output() : writer_([this] { loop(); }) {}
  // loop() returns only when the queue is empty, so text already queued is still written before
  // join() returns.
  ~Output() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    writer_.join();
  }
  void push(std::string text) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(text));
    }
    ready_.notify_all();
  }
  // Returns once everything pushed so far is written (or the output is gone).
  void flush() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: loop() takes the text out before writing it, and writing_
    // covers the time until that write has finished.
    drained_.wait(lock, [&] { return queue_.empty() && !writing_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string text;
      // Everything queued is joined into one write, so a burst of lines does not cost one system
      // call each.
      while (!queue_.empty()) {
        text += queue_.front();
        queue_.pop_front();
      }
      writing_ = true;
      // The write happens without the lock; otherwise push() would wait for a slow terminal, and
      // with it the collector's handlers.
      lock.unlock();
      writeAll(STDOUT_FILENO, text);  // a closed output (| head) drops the rest
      lock.lock();
      writing_ = false;
      drained_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool stopping_ = false;
  // Declared last because its thread starts in the constructor and uses the members above at once.
  std::thread writer_;
};

struct DemoOptions {
  std::uint64_t hits = kDefaultHits;
  bool https = false;
  std::optional<std::string> collector;
  std::optional<std::string> library;
  bool crashTest = false;
};

// Runs the app's processes from the main thread while the collector's threads come in through
// collectorLine(). Both take console_ before they drain the app's pipes or print a line, so app
// output is handled on whichever thread gets there first. Methods whose names end in Locked expect
// the caller to hold console_, which is not recursive: calling print() or tagged() from them would
// deadlock.
class Demo {
 public:
  explicit Demo(DemoOptions options)
      : options_(std::move(options)),
        interactive_(::isatty(STDOUT_FILENO) == 1),
        token_(randomToken()),
        collector_(token_, [this](const std::string& line) { collectorLine(line); }) {}

  // The servers are stopped before their files are removed. Only root_ is deleted, so a directory
  // given with --library stays.
  ~Demo() {
    collector_.stop();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  int run() {
    started_ = Clock::now();
    // A failed prepare() skips both tests; the destructor still removes whatever it had created.
    int code = !prepare() ? kExitFailure : options_.crashTest ? crashTest() : session();
    output_.flush();
    // An interrupted run returns 130, 128 plus SIGINT's 2, whatever result the session or the
    // crash test came to.
    if (interrupted) {
      std::fprintf(stderr, "qvcore demo: interrupted\n");
      code = 128 + SIGINT;
    }
    return code;
  }

 private:
  // ---- Output --------------------------------------------------------------------------------

  void writeOut(std::string text) { output_.push(std::move(text)); }

  // With the console lock held.
  void printLocked(const std::string& text) {
    // The progress bar has no newline, so it is erased first, the text takes its place and the bar
    // is drawn again on the line below.
    std::string out;
    if (progressShown_) out += "\r\x1b[K";
    out += text;
    out += '\n';
    if (progressShown_) out += progressText_;
    writeOut(out);
  }

  void print(const std::string& text) {
    std::lock_guard lock(console_);
    // Lines the app has already written are shown before the demo's own, which keeps the output in
    // the order of events.
    drainLocked();
    printLocked(text);
  }
  void tagged(const char* tag, const std::string& text) { print(taggedText(tag, text)); }
  // Pads the tag to a column of 13 characters, its two leading spaces included, so the bars line
  // up. A tag of more than 11 characters would be cut.
  static std::string taggedText(const char* tag, const std::string& text) {
    std::string prefix = std::string("  ") + tag;
    prefix.resize(13, ' ');
    return prefix + "| " + text;
  }

  // Runs inside the request handler, before the response is sent, so the app cannot yet have
  // printed anything that depends on the answer.
  void collectorLine(const std::string& line) {
    std::lock_guard lock(console_);
    // What the app wrote before its hit reached the collector comes first.
    drainLocked();
    printLocked(taggedText(line.find("/mobile/") != std::string::npos ? "cdn" : "collector", line));
  }

  void drainLocked() {
    // No app is attached before, between and after the runs, and the collector may still report a
    // request then.
    if (app_ == nullptr) return;
    app_->drain([this](int stream, const std::string& line) { appLineLocked(stream, line); });
  }

  // ---- What the app says ---------------------------------------------------------------------

  void appLineLocked(int stream, const std::string& line) {
    // Limited to 40 lines over the whole demo, both runs together, so that a failing app cannot
    // flood the console.
    if (stream == 1) {
      if (++stderrLines_ <= 40) printLocked(taggedText("app stderr", printable(line)));
      return;
    }
    // The app and the core share standard output: a line that starts with the marker is a message
    // for the demo, and anything else is shown as the core's own log.
    if (line.empty() || line[0] != demo::kMarker) {
      if (inLoad_ && ++coreLinesInLoad_ > kCoreLinesShownDuringLoad) return;
      printLocked(taggedText("core", printable(line)));
      return;
    }
    // Splits the message at its first space: "stat restored 5" gives the kind "stat" and the text
    // "restored 5". Without a space the text is empty, and a kind not listed below is ignored.
    const std::string body = line.substr(1);
    const auto space = body.find(' ');
    const std::string kind = body.substr(0, space);
    const std::string text = space == std::string::npos ? std::string() : body.substr(space + 1);
    if (kind == "step") {
      printLocked("");
      printLocked("== " + printable(text));
    } else if (kind == "say") {
      printLocked(taggedText("app", printable(text)));
    } else if (kind == "posted") {
      // A set, so an id announced twice counts as one hit in the summary.
      posted_.insert(text);
      if (onPosted_) onPosted_(text);
    } else if (kind == "posted-range") {
      // Announces many hits in one line: "p 1 3" adds p1, p2 and p3. The second loop condition
      // stops after kMaxHits ids, so a malformed range cannot fill the memory.
      std::istringstream in(text);
      std::string prefix;
      std::uint64_t first = 0, last = 0;
      if (in >> prefix >> first >> last)
        for (std::uint64_t i = first; i <= last && i - first < kMaxHits; ++i)
          posted_.insert(prefix + std::to_string(i));
    } else if (kind == "stat") {
      // Values are added up, because several runs of the app may report the same name and the
      // summary shows one total.
      std::istringstream in(text);
      std::string name;
      std::uint64_t value = 0;
      if (in >> name >> value) stats_[name] += value;
    } else if (kind == "load-begin") {
      inLoad_ = true;
      coreLinesInLoad_ = 0;
      loadTotal_ = std::strtoull(text.c_str(), nullptr, 10);
      loadStarted_ = Clock::now();
      nextPlainProgress_ = 1;
      // This takes the collector's mutex while console_ is held. The reverse order must not occur,
      // which is why the collector calls its reporter only after releasing that mutex.
      collector_.setQuietPrefix(std::string(demo::kLoadPrefix));
    } else if (kind == "load-progress") {
      std::istringstream in(text);
      std::uint64_t answered = 0, failed = 0;
      in >> answered >> failed;
      progressLocked(answered, failed);
    } else if (kind == "load-end") {
      std::istringstream in(text);
      std::uint64_t micros = 0, answered = 0, failed = 0;
      in >> micros >> answered >> failed;
      clearProgressLocked();
      inLoad_ = false;
      loadMicros_ = micros;
      loadAnswered_ = answered;
      loadFailed_ = failed;
      // With 10 core lines during the load, 6 were shown and this reports the other 4.
      if (coreLinesInLoad_ > kCoreLinesShownDuringLoad)
        printLocked(taggedText("core", "(" + std::to_string(coreLinesInLoad_ - kCoreLinesShownDuringLoad) +
                                           " more lines during the load, not shown)"));
      const double seconds = static_cast<double>(micros) / 1e6;
      printLocked(taggedText("app", std::to_string(loadAnswered_) + " answered, " + std::to_string(loadFailed_) +
                                        " failed, in " + fixed(seconds, 3) + " s"));
    }
  }

  void progressLocked(std::uint64_t answered, std::uint64_t failed) {
    // A load announced as 0, or with text that is not a number, must not lead to a division by
    // zero below.
    const std::uint64_t total = std::max<std::uint64_t>(loadTotal_, 1);
    const double seconds = std::chrono::duration<double>(Clock::now() - loadStarted_).count();
    const double rate = seconds > 0 ? static_cast<double>(answered + failed) / seconds : 0;
    if (!interactive_) {
      // A plain line when a quarter is passed, for logs and pipes.
      const std::uint64_t quarter = (answered + failed) * 4 / total;
      // With 1100 of 2000 hits done the quarter is 2: one line is printed and the next waits for
      // quarter 3, even if quarter 1 was skipped. The fourth is left to the result line at the end
      // of the load.
      if (quarter >= nextPlainProgress_ && quarter < 4) {
        printLocked(taggedText("app", "load: " + std::to_string(answered + failed) + "/" + std::to_string(total) +
                                          " answered, " + std::to_string(static_cast<std::uint64_t>(rate)) +
                                          " hits/s so far"));
        nextPlainProgress_ = quarter + 1;
      }
      return;
    }
    constexpr int kWidth = 30;
    // 500 of 2000 hits fill 7 of the 30 places. The cap keeps the number of dots from going
    // negative if more hits are reported than were announced.
    const int filled = static_cast<int>(std::min<std::uint64_t>(kWidth, (answered + failed) * kWidth / total));
    progressText_ = "  load       [" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(kWidth - filled), '.') + "] " +
                    std::to_string(answered + failed) + "/" + std::to_string(total) + "  " +
                    std::to_string(static_cast<std::uint64_t>(rate)) + " hits/s" +
                    (failed > 0 ? "  " + std::to_string(failed) + " failed" : std::string());
    // The bar is redrawn in place, and its text is kept so that printLocked() can restore it after
    // a line.
    writeOut("\r\x1b[K" + progressText_);
    progressShown_ = true;
  }

  void clearProgressLocked() {
    if (progressShown_) writeOut("\r\x1b[K");
    progressShown_ = false;
    progressText_.clear();
  }

  // ---- Set-up --------------------------------------------------------------------------------

  bool prepare() {
    // mkdtemp() replaces the X's in this string, so it must be writable. root_ is set only on
    // success, and the destructor removes nothing while it is empty.
    std::string pattern = (std::filesystem::temp_directory_path() / "qvcore-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail(std::string("cannot make a temporary directory: ") + std::strerror(errno));
    root_ = pattern;
    bundle_ = root_ + "/Bundle";
    if (options_.library) {
      std::error_code error;
      // Made absolute so that it means the same directory wherever it is used. Trailing slashes
      // are removed because lstat() would follow a symbolic link written with one.
      library_ = std::filesystem::absolute(*options_.library, error).lexically_normal().string();
      while (library_.size() > 1 && library_.back() == '/') library_.pop_back();
      struct stat info {};
      // lstat() looks at the link and not at its target, so a symbolic link is refused below as
      // not being a directory.
      if (::lstat(library_.c_str(), &info) == 0) {
        // The core keeps the user's waiting hits and settings here: only in a directory of the
        // user's own.
        if (!S_ISDIR(info.st_mode)) return fail(printable(library_) + " is not a directory");
        if (info.st_uid != ::geteuid()) return fail(printable(library_) + " belongs to another user");
      } else if (!std::filesystem::create_directories(library_, error) || ::chmod(library_.c_str(), 0700) != 0) {
        return fail("cannot create " + printable(library_));
      }
    } else {
      library_ = root_ + "/Library";
      if (::mkdir(library_.c_str(), 0700) != 0) return fail("cannot create " + library_);
    }
    if (::mkdir(bundle_.c_str(), 0700) != 0 || ::mkdir((root_ + "/tls").c_str(), 0700) != 0)
      return fail("cannot create the demo's directories in " + root_);

    std::string error;
    auto certificates = makeDemoCertificates(root_ + "/tls", &error);
    if (!certificates) return fail("TLS set-up: " + error);
    caPath_ = certificates->caPath;
    // Only binds the ports, which the URLs below need. Nothing is answered before serve(), and the
    // crash test depends on that for its unreachable collector.
    if (!collector_.start(certificates->certificatePath, certificates->keyPath, &error)) return fail(error);

    // The configuration: version 1 ships with the app, version 2 is on the CDN, published a
    // minute ago.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(bundle_ + "/privacy.json") << R"({"version": 1, "categories": ["PRIVACY_CAT_analytics"]})" << '\n';
    collector_.publish({"/mobile/1234/1/privacy.json",
                        R"({"version": 2, "categories": ["PRIVACY_CAT_analytics", "PRIVACY_CAT_advertising"]})",
                        now - 60});
    // Extends whatever query the URL already has: "/x" gets "?run=" and "/x?a=1" gets "&run=". The
    // id comes last, so a hit's id is everything after the final "&id=", which is how crashTest()
    // reads it back.
    if (options_.collector) {
      hitURL_ = *options_.collector + (options_.collector->find('?') == std::string::npos ? "?" : "&") +
                "run=" + token_ + "&id=";
    } else {
      hitURL_ = collector_.hitURL(options_.https);
    }
    // The TLS port is used here even when the hits go over plain HTTP.
    cdnHost_ = "127.0.0.1:" + std::to_string(collector_.httpsPort());
    return true;
  }

  // Returns false so that prepare() can report and leave in one statement; elsewhere it is called
  // just for the message.
  bool fail(const std::string& message) {
    output_.flush();  // after what led to it
    std::fprintf(stderr, "qvcore demo: %s\n", message.c_str());
    return false;
  }

  void header(const std::string& title) {
    print(title);
    if (options_.collector) {
      tagged("collector", "hits    " + printable(*options_.collector) + "  (given with --collector)");
    } else {
      tagged("collector", std::string("hits    ") + (options_.https ? "https" : "http") + "://127.0.0.1:" +
                              std::to_string(options_.https ? collector_.httpsPort() : collector_.httpPort()) +
                              "/hit  (cpp-httplib, TCP_NODELAY, unlimited keep-alive)");
    }
    tagged("cdn", "https://" + cdnHost_ + "/mobile/...  (TLS: a certificate from a CA made for this run, trusted");
    tagged("cdn", "through the library's CA-bundle setting, QVPlatform::setCABundlePath)");
    tagged("app", "Library " + printable(library_) +
                      (options_.library ? std::string("  (kept)") : std::string("  (temporary, removed at the end)")));
    tagged("app",
           "network scripted (QVScriptedReachability): the demo turns it off and on; the machine's own "
           "network is not touched");
  }

  std::vector<std::string> appArgs(const std::string& phase, std::uint64_t hits) {
    std::vector<std::string> args{
        "--phase", phase,       "--library", library_,     "--bundle", bundle_,  "--ca",
        caPath_,   "--hit-url", hitURL_,     "--cdn-host", cdnHost_,   "--hits", std::to_string(hits)};
    if (options_.collector) args.push_back("--external");
    return args;
  }

  // Runs one app process to its end (at most `deadline`); its wait status.
  int runApp(const std::string& phase, std::uint64_t hits, std::chrono::milliseconds deadline) {
    // Lives only for this call, while server threads reach it through app_. That pointer must
    // therefore be cleared, under the lock, before the function returns.
    AppProcess process;
    std::string error;
    if (!process.start(appArgs(phase, hits), &error)) {
      fail(error);
      return -1;
    }
    {
      std::lock_guard lock(console_);
      app_ = &process;
    }
    // One deadline covers both reading the output and waiting for the exit.
    const auto end = Clock::now() + deadline;
    bool open = true, timedOut = false;
    while (open) {
      // Waits without the lock, so the collector's threads can print meanwhile. The short limit
      // lets an interrupt or the deadline be noticed even when the app is silent.
      process.waitForOutput(100ms);
      std::lock_guard lock(console_);
      open = app_->drain([this](int stream, const std::string& line) { appLineLocked(stream, line); });
      // The request may have been made on a server thread that was draining the pipes; the kill
      // itself is done here. The loop then goes on until both pipes end, so what the app wrote
      // before it died is still read.
      if (killRequested_ || interrupted) {
        killRequested_ = false;
        process.kill();
      }
      if (open && Clock::now() > end) {
        timedOut = true;
        process.kill();
      }
    }
    // The output has ended: the app is ending too. Wait for it within the same deadline.
    int status = process.reap(false);
    // Closed pipes do not prove that the process has ended, so it is polled every 5 ms rather than
    // waited for without a limit.
    while (status < 0 && Clock::now() < end) {
      ::poll(nullptr, 0, 5);
      status = process.reap(false);
    }
    if (status < 0) {
      timedOut = true;
      process.kill();
      status = process.reap(true);
    }
    {
      // From here a late collector line finds no app to drain. An app killed during its load sent
      // no closing message, so the bar and the load state are reset for it.
      std::lock_guard lock(console_);
      clearProgressLocked();
      inLoad_ = false;
      app_ = nullptr;
    }
    if (timedOut) tagged("app", "did not end within " + std::to_string(deadline.count() / 1000) + " s: killed");
    return status;
  }

  // ---- The session ---------------------------------------------------------------------------

  int session() {
    header("qvcore demo - QVCore " + std::string(kQVCoreVersion) + ": a session of the core, then " +
           std::to_string(options_.hits) + " hits");
    collector_.serve();
    print("");
    print("######## First run of the app");
    const int first = runApp("first", 0, 60s);
    // Stays -1 when the first run fails, since the second has nothing to continue from.
    int second = -1;
    if (WIFEXITED(first) && WEXITSTATUS(first) == 0) {
      print("");
      print("######## Second run of the app (started again)");
      // The time allowed grows with the load: 2000 hits give 90 s plus 10 s.
      second = runApp("second", options_.hits, std::chrono::milliseconds(90000 + options_.hits * 5));
    }
    // Joins the server threads, so the counts are final and summary() can read posted_ and stats_
    // without the lock.
    collector_.stop();
    if (interrupted) return kExitFailure;
    bool ok = true;
    for (auto [name, status] : {std::pair<const char*, int>{"first", first}, {"second", second}}) {
      if (status < 0 || !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        fail(std::string("the ") + name + " run of the app " + (status < 0 ? "did not run" : describeStatus(status)));
        ok = false;
        break;
      }
    }
    return summary(ok);
  }

  int summary(bool appsOk) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    std::vector<std::string> lost;
    std::uint64_t delivered = 0;
    const bool embedded = !options_.collector;
    if (embedded) {
      // Goes by id, not by totals, so a hit delivered twice cannot hide one that never arrived.
      for (const std::string& id : posted_) {
        if (collector_.deliveries(id) == 0) {
          lost.push_back(id);
        } else {
          ++delivered;
        }
      }
    } else {
      // Another collector's ids cannot be looked up, so the app's own count of answers is used.
      // With 2000 posted and 1998 answered, two nameless entries stand for the lost hits.
      delivered = stats_["answered"];
      if (delivered < posted_.size()) lost.resize(posted_.size() - delivered, "?");
    }
    print("");
    print("== Summary");
    auto row = [&](const std::string& name, const std::string& value, const std::string& note = {}) {
      std::string text = name;
      text.resize(17, ' ');
      text += value;
      if (!note.empty()) {
        // Pads short values so that the notes line up. Taking the larger size keeps a long value
        // from being cut.
        text.resize(std::max<std::size_t>(text.size(), 25), ' ');
        text += "  " + note;
      }
      tagged("summary", text);
    };
    row("hits posted", std::to_string(posted_.size()));
    row("delivered", std::to_string(delivered),
        embedded ? "hits whose id reached the collector" : "hits answered (the collector is not the demo's own)");
    row("failed", std::to_string(stats_["failed"]), "\"" + std::string(kQVNotification_HTTPRequestError) + "\" events");
    if (options_.crashTest) {
      row("in the file", std::to_string(stats_["in-file"]), "records in the offline hits file after the kill");
    } else {
      row("saved", std::to_string(stats_["saved"]), "into the offline hits file at the background event");
    }
    row("restored", std::to_string(stats_["restored"]), "queued again from the file when the app started again");
    row("duplicates", embedded ? std::to_string(collector_.duplicates()) : std::string("n/a"),
        "deliveries of a hit after its first");
    if (collector_.foreignHits() > 0)
      row("other runs", std::to_string(collector_.foreignHits()), "hits of an earlier demo");
    row("lost", std::to_string(lost.size()));
    row("elapsed", fixed(elapsed, 2) + " s");
    // Without a finished load both the rate and its divisor would be zero, so the row is left out.
    if (loadMicros_ > 0 && loadTotal_ > 0) {
      const double seconds = static_cast<double>(loadMicros_) / 1e6;
      row("hits per second", std::to_string(static_cast<std::uint64_t>(static_cast<double>(loadAnswered_) / seconds)),
          std::to_string(loadAnswered_) + " hits answered in " + fixed(seconds, 3) + " s, one serial queue" +
              (embedded ? ", loopback" : ""));
    }
    // Lost hits decide the result first, so they are reported even when an app run failed as well.
    if (!lost.empty()) {
      std::string list;
      for (std::size_t i = 0; i < lost.size() && i < 10; ++i) list += (i ? ", " : "") + lost[i];
      if (lost.size() > 10) list += ", ...";
      fail(std::to_string(lost.size()) + " hits lost" + (embedded ? ": " + list : std::string()));
      return kExitFailure;
    }
    // The caller has already said which run failed; only the exit code is left to give.
    if (!appsOk) return kExitFailure;
    print("");
    print(options_.crashTest ? "qvcore demo --crash-test: every hit posted before the kill was delivered"
                             : "qvcore demo: every hit delivered, nothing lost");
    return kExitSuccess;
  }

  // ---- The crash test ------------------------------------------------------------------------

  int crashTest() {
    header("qvcore demo --crash-test - QVCore " + std::string(kQVCoreVersion) + ": background mode survives kill -9");
    // Half of the hits, but at least one: 400 gives 200, and a single hit still gives 1.
    const std::uint64_t killAfter = std::max<std::uint64_t>(1, options_.hits / 2);
    if (!options_.collector) tagged("collector", "down: it answers nothing until the app has been killed");
    print("");
    print("######## Child 1: posts " + std::to_string(options_.hits) + " hits, killed with SIGKILL after " +
          std::to_string(killAfter));
    std::size_t confirmed = 0;
    // Called with console_ held, so it only raises the flag and leaves the kill to runApp(). The
    // test is for equality because further hits may be confirmed before the kill lands, and they
    // must not ask for another one.
    onPosted_ = [&](const std::string&) {
      if (++confirmed == killAfter) killRequested_ = true;
    };
    const int writer = runApp("crash-writer", options_.hits, 60s);
    // The function refers to local variables, so it must not outlive this call, nor count the
    // second child's hits.
    onPosted_ = nullptr;
    // A copy, because the second child may add ids to posted_. It can hold more than killAfter
    // ids, as the app goes on posting until the signal reaches it.
    std::set<std::string> postedBeforeKill = posted_;
    tagged("demo", "child 1 " + describeStatus(writer) + " after " + std::to_string(postedBeforeKill.size()) +
                       " hits were posted (each posted hit's request event had returned)");

    const std::string file =
        library_ + "/" + std::string(kQVFilePrivateDocuments) + "/" + std::string(kQVFileOfflineHits);
    OfflineHitsFile saved = readOfflineHitsFile(file);
    std::set<std::string> inFile;
    for (const QVValue& record : saved.records) {
      // A record without a URL string has no id to compare and is left out of the count.
      if (!record.is_object() || !record.contains("url") || !record["url"].is_string()) continue;
      const std::string url = record["url"].get<std::string>();
      if (auto at = url.rfind("&id="); at != std::string::npos) inFile.insert(url.substr(at + 4));
    }
    std::size_t missing = 0;
    // Adds one for each id that was posted but is not in the file.
    for (const std::string& id : postedBeforeKill) missing += inFile.count(id) == 0;
    stats_["in-file"] = inFile.size();
    // Background mode appends each change to a journal beside the file; the file holds the hits
    // as of the journal's last fold, and the next start applies the journal to it.
    bool journal = false;
    for (int slot = 0; slot < 8; ++slot)
      journal = journal || std::filesystem::exists(file.substr(0, file.find_last_of('/') + 1) + ".offlineHits.journal-" +
                                                   std::to_string(slot));
    if (saved.error) {
      tagged("demo", "offline hits file: " + *saved.error);
    } else {
      tagged("demo", "offline hits file after the kill: " + std::to_string(saved.records.size()) + " records" +
                         (journal ? " and a journal of the changes since" : "") + "; " +
                         (missing == 0 ? std::string("every posted hit is in it")
                          : journal    ? std::to_string(missing) + " posted hits are in the journal only"
                                       : std::to_string(missing) + " posted hits are NOT in it"));
    }
    if (journal) missing = 0;  // the restart's deliveries tell whether the journal held them

    if (interrupted) return kExitFailure;
    print("");
    print("######## Child 2: started again, the collector up");
    // Answers on the ports bound in prepare(), so the hit URLs saved by the first child are still
    // right.
    collector_.serve();
    if (!options_.collector) tagged("collector", "up");
    // The restored hits are counted but not printed one by one.
    collector_.setQuietPrefix(std::string(demo::kCrashPrefix));
    const int restart = runApp("crash-restart", 0, 90s);
    collector_.stop();
    if (interrupted) return kExitFailure;
    // Only what was posted before the kill counts: a hit whose confirmation the kill cut off may
    // or may not have been saved.
    posted_ = postedBeforeKill;
    // The first child must have died from SIGKILL: had it ended in any other way, nothing would
    // have been shown about surviving a kill. The restart must also exit with 0.
    const bool ok = WIFSIGNALED(writer) && WTERMSIG(writer) == SIGKILL && WIFEXITED(restart) &&
                    WEXITSTATUS(restart) == 0 && missing == 0;
    if (!(WIFSIGNALED(writer) && WTERMSIG(writer) == SIGKILL))
      fail("child 1 " + describeStatus(writer) + ", not killed");
    if (!(WIFEXITED(restart) && WEXITSTATUS(restart) == 0)) fail("child 2 " + describeStatus(restart));
    return summary(ok);
  }

  const DemoOptions options_;
  const bool interactive_;
  Output output_;
  const std::string token_;
  Clock::time_point started_;
  // Written by prepare() before an app or a server runs and left unchanged afterwards, so they are
  // read without the console lock.
  std::string root_, library_, bundle_, caPath_, hitURL_, cdnHost_;

  std::mutex console_;  // guards the output and everything below
  // Set only while runApp() has a process; not owned.
  AppProcess* app_ = nullptr;
  std::set<std::string> posted_;
  std::map<std::string, std::uint64_t> stats_;
  // Called with console_ held, possibly on a server thread.
  std::function<void(const std::string&)> onPosted_;
  bool killRequested_ = false;
  int stderrLines_ = 0;
  bool inLoad_ = false;
  int coreLinesInLoad_ = 0;
  std::uint64_t loadTotal_ = 0, loadMicros_ = 0, loadAnswered_ = 0, loadFailed_ = 0;
  Clock::time_point loadStarted_;
  std::uint64_t nextPlainProgress_ = 1;
  bool progressShown_ = false;
  std::string progressText_;

  // Declared last: its threads call back into the members above until it is stopped.
  DemoCollector collector_;
};

}  // namespace

int runDemo(const std::vector<std::string>& args) {
  const CommandSpec spec = demoSpec();
  auto parsed = parseArgs(spec, args);
  if (!parsed) return kExitUsage;
  if (parsed->help) return printHelp(spec);
  DemoOptions options;
  options.crashTest = parsed->flag("--crash-test");
  options.https = parsed->flag("--https");
  // The default depends on the mode, so the mode is read before --hits can replace it.
  options.hits = options.crashTest ? kDefaultCrashHits : kDefaultHits;
  if (auto hits = parsed->value("--hits")) {
    const std::uint64_t limit = options.crashTest ? kMaxCrashHits : kMaxHits;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(hits->c_str(), &end, 10);
    // strtoull() would accept leading spaces and a sign, and turn "-1" into a huge number, so the
    // first character must be a digit. Then "12x" fails on the leftover text and an overflow on
    // errno. "5000" is within the session's limit but above the crash test's 2000.
    if (hits->empty() || !std::isdigit(static_cast<unsigned char>((*hits)[0])) || *end != '\0' || errno != 0 || n < 1 ||
        n > limit)
      return usageError(spec, "--hits takes a whole number from 1 to " + std::to_string(limit) +
                                  (options.crashTest ? " (the crash test keeps every hit waiting in one queue)" : ""));
    options.hits = n;
  }
  if (auto collector = parsed->value("--collector")) {
    // Validity alone is not enough: the text must also begin with one of the two schemes, which
    // rfind() from position 0 checks.
    if (!QVNetworkManager::isValidURL(std::optional<std::string>(*collector)) ||
        !(collector->rfind("http://", 0) == 0 || collector->rfind("https://", 0) == 0))
      return usageError(spec, "--collector takes an http:// or https:// URL");
    options.collector = *collector;
  }
  if (auto library = parsed->value("--library")) {
    if (library->empty()) return usageError(spec, "--library needs a directory");
    options.library = *library;
  }
  // Output goes to a closed pipe (| head): end quietly rather than by SIGPIPE in the middle.
  std::signal(SIGPIPE, SIG_IGN);
  // The flags stay zero, so there is no SA_RESTART: a signal ends a waiting poll() at once, and
  // runApp() sees the interrupt without delay.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  Demo demo(std::move(options));
  return demo.run();
}

}  // namespace qvtool
