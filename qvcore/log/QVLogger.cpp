#include <qvcore/log/QVLogger.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVUtf8.h>
#include <qvcore/platform/QVPlatform.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The events the logger listens to, in the order of registration.
constexpr std::string_view kLoggedEvents[] = {
    kQVNotification_HitSent,
    kQVNotification_HTTPRequest,
    kQVNotification_HTTPRequestSent,
    kQVNotification_HTTPResponse,
    kQVNotification_HTTPRequestError,
    kQVNotification_SegmentRequest,
    kQVNotification_SegmentResponse,
    kQVNotification_ConfigurationRequest,
    kQVNotification_DisclosuresRequest,
    kQVNotification_ConfigurationResponse,
    kQVNotification_InternetUp,
    kQVNotification_InternetDown,
    kQVNotification_InternetChanged,
    kQVNotification_UserAgentAvailable,
    kQVNotification_Unknown,
    kQVNotification_OnBackground,
    kQVNotification_OnForeground,
    kQVNotification_EnablingTheServerSide,
    kQVNotification_StoppingTheServerSide,
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded as UTF-8; absent when an escape is malformed or the bytes are not UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!qv::isValidUtf8(out)) return std::nullopt;
  return out;
}


// Creates `path` and any missing parents with mode 0700; the outcome is left to the caller's
// later use of the directory.
void createDirectoryWithParents(const std::string& path) {
  auto files = QVPlatform::fileSystem();
  if (path.empty() || files->exists(path)) return;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) createDirectoryWithParents(path.substr(0, slash));
  files->createDirectory(path, 0700);
}

// The Library directory with a leading tilde expanded, without trailing separators; empty when
// there is none, also when the tilde stands for the home of a user who has none.
std::string expandedLibraryDirectory() {
  auto directories = QVPlatform::directories();
  std::string library = directories->libraryDirectory();
  if (library == "~" || library.rfind("~/", 0) == 0) {
    std::string home = directories->homeDirectory();
    if (home.empty()) return std::string();
    library = home + library.substr(1);
  }
  while (library.size() > 1 && library.back() == '/') library.pop_back();
  return library;
}

}  // namespace

QVLogger::QVLogger() = default;

QVLogger::~QVLogger() {
  std::shared_ptr<QVEventListener> listener;
  std::shared_ptr<QVEventSender> sender;
  {
    std::lock_guard lock(endsMutex_);
    listener.swap(listenerDelegate_);
    sender.swap(senderDelegate_);
  }
}

QVLogger* QVLogger::init() {
  if (!QV_INIT_STATE.begin()) return this;

  auto sender = std::make_shared<QVEventSender>();
  sender->setParent(this);
  auto listener = std::make_shared<QVEventListener>();
  listener->setParent(this);
  std::shared_ptr<QVEventListener> oldListener;
  std::shared_ptr<QVEventSender> oldSender;
  {
    std::lock_guard lock(endsMutex_);
    oldListener = std::exchange(listenerDelegate_, listener);
    oldSender = std::exchange(senderDelegate_, sender);
  }
  // Outside the lock: ending registrations waits for deliveries under way on other threads, and
  // those may call back into the logger.
  retire(std::move(oldListener), std::move(oldSender));

  setDebugVerboseNotificationLog(false);
  for (std::string_view name : kLoggedEvents) listener->listen(std::string(name));

  QV_INIT_STATE.markInitialised();
  return this;
}

void QVLogger::retire(std::shared_ptr<QVEventListener> listener, std::shared_ptr<QVEventSender> sender) {
  // Another component may still hold the old ends (a configuration file keeps the listener it
  // registered its names on): releasing our reference would leave their registrations alive and
  // every event handled twice. The old listener stops here, whoever else holds it, and no longer
  // calls the logger even from a registration on a center it has since left.
  if (listener && listener->parent() == this) {
    listener->setParent(nullptr);
    listener->stopListening();
  }
  if (sender && sender->parent() == this) sender->setParent(nullptr);
}

std::shared_ptr<QVEventListener> QVLogger::listenerDelegate() const {
  std::lock_guard lock(endsMutex_);
  return listenerDelegate_;
}

std::shared_ptr<QVEventSender> QVLogger::senderDelegate() const {
  std::lock_guard lock(endsMutex_);
  return senderDelegate_;
}

void QVLogger::setListenerDelegate(std::shared_ptr<QVEventListener> listener) {
  std::shared_ptr<QVEventListener> old;
  {
    std::lock_guard lock(endsMutex_);
    if (listener == listenerDelegate_) return;
    old = std::exchange(listenerDelegate_, std::move(listener));
  }
  retire(std::move(old), nullptr);
}

void QVLogger::setSenderDelegate(std::shared_ptr<QVEventSender> sender) {
  std::shared_ptr<QVEventSender> old;
  {
    std::lock_guard lock(endsMutex_);
    if (sender == senderDelegate_) return;
    old = std::exchange(senderDelegate_, std::move(sender));
  }
  retire(nullptr, std::move(old));
}

void QVLogger::logMessage_withLevel(const qv::FormatArg& text, std::int32_t level) {
  const auto configured = static_cast<std::uint32_t>(QVDebug::getLogLevel());
  if (configured == 6) return;
  if (configured > static_cast<std::uint32_t>(level)) return;
  writeToConsole(text, level);
}

void QVLogger::logToConsole(const qv::FormatArg& text) { writeToConsole(text, QVConsole::kUnfilteredLineLevel); }

void QVLogger::writeToConsole(const qv::FormatArg& text, std::int32_t level) {
  try {
    std::string line = text.describe();
    QVPlatform::console()->writeLine(line, level);
  } catch (...) {
    // A host's console that throws (or no memory for the line): the line is lost, the caller
    // carries on.
  }
}

std::string QVLogger::privateQVDirectory() {
  std::string library = expandedLibraryDirectory();
  if (library == "/") library.clear();  // joined below with its one separator
  return qv::format("%@/%@", library, kQVFilePrivateDocuments);
}

std::string QVLogger::getPrivatePathToFile(std::string_view fileName) {
  std::string directory = privateQVDirectory();
  // Without a Library directory (none set, or "~" for a user with no home) the path would sit at
  // the file-system root: nothing is created there, and the caller's read or write fails on its
  // own terms.
  const bool haveLibrary = !expandedLibraryDirectory().empty();
  if (haveLibrary) {
    auto files = QVPlatform::fileSystem();
    if (!files->exists(directory))
      createDirectoryWithParents(directory);
    else
      // A folder that an earlier version, the user or a umask left open to others becomes
      // private again (only the owner can change it; another user's folder is left as it is, and
      // the readers of its files refuse them).
      files->restrictDirectory(directory, 0700);
  }
  while (!fileName.empty() && fileName.front() == '/') fileName.remove_prefix(1);
  return directory + "/" + std::string(fileName);
}

void QVLogger::onNotificationReceived(const QVNotification& notification) {
  verboseNotificationLog(notification);
  const std::string& name = notification.name;
  if (name == kQVNotification_StoppingTheServerSide) {
    if (auto listener = listenerDelegate()) listener->stopListening();
    return;
  }
  if (name == kQVNotification_HitSent) {
    logHitSent(notification);
    return;
  }
  if (name == kQVNotification_InternetUp || name == kQVNotification_InternetDown) {
    logMessage_withLevel(name, 2);
  } else if (name == kQVNotification_HTTPRequestError) {
    logMessage_withLevel(qv::format("%@: ID: %@, Request Type: %@, URL: %@", name,
                                    notification.userInfoValue(kQVUserInfo_RequestID),
                                    notification.userInfoValue(kQVUserInfo_RequestType),
                                    notification.userInfoValue(kQVUserInfo_URLKey)),
                         2);
  }
}

void QVLogger::logHitSent(const QVNotification& notification) {
  std::optional<std::string> shown;
  if (const QVValue* url = notification.userInfoValue(kQVUserInfo_URLKey)) {
    shown = url->is_string() ? removingPercentEncoding(url->get_ref<const std::string&>())
                             : std::optional<std::string>(qv::describe(*url));
  } else if (const QVValue* data = notification.userInfoValue(kQVUserInfo_DataKey)) {
    shown = qv::describe(*data);
  }
  logMessage_withLevel(qv::format("Hit sent: %@: %@", notification.object, shown), 2);
}

void QVLogger::verboseNotificationLog(const QVNotification& notification) {
  if (!debugVerboseNotificationLog()) return;
  logMessage_withLevel(qv::format("%@ | (%@)", notification.name, notification.object), 0);
}

void QVLogger::changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) {
  if (auto listener = listenerDelegate()) listener->setNotificationCenter(center);
  if (auto sender = senderDelegate()) sender->setNotificationCenter(center);
}

void QVDebug::setNotificationLog(bool on) { QVLogger::sharedInstance()->setDebugVerboseNotificationLog(on); }
