#include <qvcore/configuration/QVConfigurationFile.h>

#include <qvcore/configuration/internal/QVConfigurationJSON.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/util/QVUserDefaults.h>
#include <qvcore/util/QVUtils.h>
#include <qvcore/util/internal/QVPercentEncoding.h>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>
#include <utility>

namespace {

void log(const std::string& text, std::int32_t level) { QVLogger::sharedInstance()->logMessage_withLevel(text, level); }

// ---- The CDN host ---------------------------------------------------------------------------

struct HostSetting {
  std::mutex mutex;
  std::optional<std::string> host;
};

HostSetting& hostSetting() {
  static auto* setting = new HostSetting();  // never destroyed: set-ups may run at exit
  return *setting;
}

// The name as one path segment of the download URL: every byte but the unreserved characters
// of URLs is percent-encoded, so that "?", "#", "/", "%" or a space in a name stay part of it.
// Unlike Quillmark::QVURLEncodedString, a zero byte is encoded too rather than ending the text,
// so that no name is sent as the URL of another.
std::string pathSegmentOf(std::string_view name) { return qv::detail::percentEncoded(name); }

// ---- The update lock ------------------------------------------------------------------------

// One decision of the replacement rule at a time, for every configuration file of the process:
// reading the stored copy, comparing and storing form one step, so that two answers for the
// same name (a set-up on one thread, a download on the consent queue's worker, two files of
// the same name) never store an older copy over a newer one. Held across parsing and the
// durable save; never across a post, a hook or the destruction of an end.
std::mutex& updateMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::optional<std::string> storedText(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto value = QVUserDefaults::retrieveInfoFromUserDefaults(*key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get_ref<const std::string&>();
}

// ---- Versions -------------------------------------------------------------------------------

constexpr std::int32_t kMaxVersion = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMinVersion = std::numeric_limits<std::int32_t>::min();

// A double cut toward zero, clamped to the 32-bit range (a plain conversion of a value outside
// it is undefined behaviour).
std::int32_t clampToVersion(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(kMaxVersion)) return kMaxVersion;
  if (value <= static_cast<double>(kMinVersion)) return kMinVersion;
  return static_cast<std::int32_t>(std::trunc(value));
}

// The value of a text made only of decimal digits (any script), clamped at the 32-bit maximum.
std::int32_t valueOfDigits(const std::string& text) {
  std::int64_t value = 0;
  const char* s = text.data();
  const std::int32_t length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), kMaxVersion));
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    const std::int32_t digit = c < 0 ? -1 : u_charDigitValue(c);
    if (digit < 0) return 0;  // not reached for a text that passed isNumeric
    value = value * 10 + digit;
    if (value >= kMaxVersion) return kMaxVersion;
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t versionOfLeaf(const QVValue& leaf) {
  switch (leaf.type()) {
    case QVValue::value_t::boolean:
      return leaf.get<bool>() ? 1 : 0;
    case QVValue::value_t::number_unsigned: {
      const auto v = leaf.get<std::uint64_t>();
      return v >= static_cast<std::uint64_t>(kMaxVersion) ? kMaxVersion : static_cast<std::int32_t>(v);
    }
    case QVValue::value_t::number_integer: {
      const auto v = leaf.get<std::int64_t>();
      if (v >= kMaxVersion) return kMaxVersion;
      if (v <= kMinVersion) return kMinVersion;
      return static_cast<std::int32_t>(v);
    }
    case QVValue::value_t::number_float:
      return clampToVersion(leaf.get<double>());
    case QVValue::value_t::string: {
      const auto& text = leaf.get_ref<const std::string&>();
      if (QVUtils::isNumeric(text)) return valueOfDigits(text);
      return QVConfigurationFile::parseDateString(text);
    }
    default:
      // null, an object or an array: not a version.
      return 0;
  }
}

// ---- Dates ----------------------------------------------------------------------------------

bool asciiDigits(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// "yyyy-MM-ddTHH:mm:ss" in ASCII digits, then "Z", "+hhmm", "-hhmm", "+hh:mm" or "-hh:mm", and
// nothing else. ICU's strict reading checks the ranges and does the calendar.
bool hasDateShape(std::string_view t) {
  if (t.size() < 20) return false;
  if (!(asciiDigits(t, 0, 4) && t[4] == '-' && asciiDigits(t, 5, 2) && t[7] == '-' && asciiDigits(t, 8, 2) &&
        t[10] == 'T' && asciiDigits(t, 11, 2) && t[13] == ':' && asciiDigits(t, 14, 2) && t[16] == ':' &&
        asciiDigits(t, 17, 2))) {
    return false;
  }
  const std::string_view zone = t.substr(19);
  if (zone == "Z") return true;
  if (zone[0] != '+' && zone[0] != '-') return false;
  if (zone.size() == 5) return asciiDigits(zone, 1, 4);
  if (zone.size() == 6) return asciiDigits(zone, 1, 2) && zone[3] == ':' && asciiDigits(zone, 4, 2);
  return false;
}

// One strict formatter per thread (an ICU formatter is not safe for concurrent use): the POSIX
// locale, so that neither the default locale's digits nor its calendar apply; the proleptic
// Gregorian calendar; GMT; no leniency of any kind. The whole text must be consumed.
class DateReader {
 public:
  DateReader() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale posix("en_US_POSIX");
    auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"yyyy-MM-dd'T'HH:mm:ssZ"), posix, status);
    if (U_FAILURE(status)) return;
    std::unique_ptr<icu::GregorianCalendar> calendar(
        new icu::GregorianCalendar(icu::TimeZone::getGMT()->clone(), posix, status));
    if (U_FAILURE(status)) return;
    // Proleptic, as ISO 8601 dates are: no switch to the Julian calendar before 1582.
    calendar->setGregorianChange(-std::numeric_limits<double>::max(), status);
    if (U_FAILURE(status)) return;
    calendar->setLenient(false);
    format->adoptCalendar(calendar.release());
    format->setTimeZone(*icu::TimeZone::getGMT());
    format->setLenient(false);
    format->setBooleanAttribute(UDAT_PARSE_ALLOW_WHITESPACE, false, status);
    format->setBooleanAttribute(UDAT_PARSE_ALLOW_NUMERIC, false, status);
    format->setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
    format->setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
    if (U_FAILURE(status)) return;
    format_ = std::move(format);
  }

  // Milliseconds since 1970, or absent when the whole text is not such a date.
  std::optional<double> read(std::string_view text) {
    if (!format_) return std::nullopt;
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    icu::ParsePosition position(0);
    const UDate date = format_->parse(unicode, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != unicode.length()) return std::nullopt;
    return date;
  }

 private:
  std::unique_ptr<icu::SimpleDateFormat> format_;
};

// This thread's reader. ICU fills caches of its own on first use, with synchronisation that
// ThreadSanitizer cannot see in an uninstrumented ICU; one reader built and used under a
// once-flag first does that work before any thread builds its own.
DateReader& threadDateReader() {
  static std::once_flag warmed;
  std::call_once(warmed, [] {
    DateReader first;
    (void)first.read("1970-01-01T00:00:00+0000");
    (void)first.read("1970-01-01T00:00:00+00:00");
    (void)first.read("1970-01-01T00:00:00Z");
  });
  thread_local DateReader reader;
  return reader;
}

std::string responseNameOf(const std::string& name) { return std::string(kQVNotification_ConfigurationResponse) + name; }
std::string requestNameOf(const std::string& name) { return std::string(kQVNotification_ConfigurationRequest) + name; }
std::string changedNameOf(const std::string& name) { return std::string(kQVNotification_ConfigurationChanged) + name; }

}  // namespace

// ---- The relay ------------------------------------------------------------------------------

namespace qv::detail {

// The parent of a configuration file's listeners. It decides whether the file may be called
// without touching the file itself beyond its shared-ownership link (no virtual call, no field),
// so that an event arriving while a specialised file is being destroyed on another thread reads
// nothing that the destruction writes; the file's destructor then waits for that call to leave.
class ConfigurationFileRelay final : public IQVEventListenerDelegate {
 public:
  explicit ConfigurationFileRelay(QVConfigurationFile* file) : file_(file) {}

  void onNotificationReceived(const QVNotification& notification) override {
    const std::weak_ptr<QVConfigurationFile> weak = file_->weak_from_this();
    const std::weak_ptr<QVConfigurationFile> none;
    const bool shared = weak.owner_before(none) || none.owner_before(weak);
    // Keeps the file alive while it handles the event: its hook may release the last other owner.
    const std::shared_ptr<QVConfigurationFile> self = weak.lock();
    if (shared && !self) return;  // the last owner has let go: the file is going
    file_->onNotificationReceived(notification);
  }

  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override {
    const std::shared_ptr<QVConfigurationFile> self = file_->weak_from_this().lock();
    if (self) self->changeNotificationCenter(std::move(center));
  }

 private:
  QVConfigurationFile* const file_;
};

}  // namespace qv::detail

// ---- Construction and teardown --------------------------------------------------------------

QVConfigurationFile::QVConfigurationFile() : relay_(std::make_unique<qv::detail::ConfigurationFileRelay>(this)) {}

IQVEventListenerDelegate* QVConfigurationFile::listenerParent() const { return relay_.get(); }

QVConfigurationFile::~QVConfigurationFile() {
  // The listeners go first, before any other member: each one's destruction ends its
  // registrations and waits for deliveries under way on other threads.
  std::unique_ptr<QVEventListener> listener;
  std::vector<std::unique_ptr<QVEventListener>> retired;
  {
    std::lock_guard lock(mutex_);
    listener = std::move(listenerDelegate_);
    retired = std::move(retiredListeners_);
  }
  if (listener) listener->setParent(nullptr);
  listener.reset();
  retired.clear();
}

// ---- The CDN host ---------------------------------------------------------------------------

void QVConfigurationFile::setConfigurationCDNHost(Text host) {
  auto& setting = hostSetting();
  std::lock_guard lock(setting.mutex);
  setting.host = std::move(host);
}

QVConfigurationFile::Text QVConfigurationFile::configurationCDNHost() {
  auto& setting = hostSetting();
  std::lock_guard lock(setting.mutex);
  return setting.host;
}

// ---- Set-up ---------------------------------------------------------------------------------

void QVConfigurationFile::setSiteID_fileID_fileName_versionPath_andURL(std::int32_t siteID, std::int32_t fileID,
                                                                      const std::string& name, const Text& versionPath,
                                                                      const Text& url) {
  try {
    setSiteID(siteID);
    setFileID(fileID);

    auto sender = std::make_unique<QVEventSender>();
    sender->setParent(this);
    auto listener = std::make_unique<QVEventListener>();
    listener->setParent(relay_.get());
    QVEventListener* ownListener = listener.get();  // stays valid for the file's life

    QVEventSender* oldSender = nullptr;
    QVEventListener* oldListener = nullptr;
    {
      std::lock_guard lock(mutex_);
      offlineName_ = name;
      versionPath_ = versionPath;
      sharedName_ = std::string(kQVConfigurationFilesPrefix) + name;
      oldSender = senderDelegate_.get();
      oldListener = listenerDelegate_.get();
      retireEndsLocked();
      senderDelegate_ = std::move(sender);
      listenerDelegate_ = std::move(listener);
    }
    if (oldSender) oldSender->setParent(nullptr);
    if (oldListener) {
      oldListener->setParent(nullptr);
      oldListener->stopListening();
    }

    const std::string responseName = responseNameOf(name);
    const std::string requestName = requestNameOf(name);
    const std::string changedName = changedNameOf(name);

    ownListener->listen(responseName);
    if (auto managerListener = QVNetworkManager::sharedInstance()->listenerDelegate()) {
      managerListener->listen(requestName);
    }
    if (auto loggerListener = QVLogger::sharedInstance()->listenerDelegate()) {
      loggerListener->listen(requestName);
      loggerListener->listen(responseName);
      loggerListener->listen(changedName);
    }

    if (url) {
      setBaseURL(url);
    } else {
      const std::string host = configurationCDNHost().value_or(std::string());
      std::string built = "https://" + host + qv::format("/mobile/%d/%d/%@%s", siteID, fileID, pathSegmentOf(name), ".json");
      // The URL and whether it lacks a host change together: a download on another thread sees
      // either both old or both new.
      std::lock_guard lock(mutex_);
      baseURL_ = std::move(built);
      cdnHostMissing_ = host.empty();
    }

    preSaveOfflineJSON();
    downloadConfigurationUpdate();
  } catch (...) {
    // Only allocation can fail above; the file is left as far as it got.
  }
}

void QVConfigurationFile::setSiteID_fileID_fileName_andVersionPath(std::int32_t siteID, std::int32_t fileID,
                                                                  const std::string& name, const Text& versionPath) {
  setSiteID_fileID_fileName_versionPath_andURL(siteID, fileID, name, versionPath, std::nullopt);
}

void QVConfigurationFile::setSiteID_fileID_andFileName(std::int32_t siteID, std::int32_t fileID, const std::string& name) {
  setSiteID_fileID_fileName_versionPath_andURL(siteID, fileID, name, std::nullopt, std::nullopt);
}

void QVConfigurationFile::setFilename_versionPath_andURL(const std::string& name, const Text& versionPath,
                                                        const Text& url) {
  setSiteID_fileID_fileName_versionPath_andURL(0, 0, name, versionPath, url);
}

// ---- Copies and versions --------------------------------------------------------------------

void QVConfigurationFile::preSaveOfflineJSON() {
  try {
    Text name;
    Text key;
    std::shared_ptr<QVBundle> chosen;
    {
      std::lock_guard lock(mutex_);
      name = offlineName_;
      key = sharedName_;
      chosen = bundle_;
    }
    if (!name || !key) return;  // not set up
    if (!chosen) chosen = QVBundle::mainBundle();

    std::string readError;
    const Text shipped = chosen->textOfResource_ofType(*name, "json", &readError);

    Outcome outcome;
    Text stored;
    {
      std::lock_guard lock(updateMutex());
      stored = storedText(key);
      if (stored && !stored->empty()) {
        if (shipped) outcome = compareAndStoreLocked(*stored, *shipped);
      } else if (!shipped) {
        log(qv::format("Couldn't find configuration %@ in assets: %@", *name, readError), 2);
      } else {
        saveLocked(*shipped);
      }
    }
    if (stored && shipped) finish(outcome, *stored, *shipped);
  } catch (...) {
  }
}

void QVConfigurationFile::downloadConfigurationUpdate() {
  try {
    Text name;
    Text url;
    QVEventSender* sender = nullptr;
    bool hostMissing = false;
    {
      std::lock_guard lock(mutex_);
      name = offlineName_;
      url = baseURL_;
      sender = senderDelegate_.get();
      hostMissing = cdnHostMissing_;
    }
    if (!name || !sender) return;  // not set up
    if (hostMissing) {
      // A URL without a host can only fail, and its error event would count as a failed
      // request in every app that counts them.
      log(qv::format("Configuration %@ is not downloaded: no configuration CDN host is set", *name), 2);
      return;
    }

    log(qv::format("Checking for update in privacy configuration: %@", *name), 2);
    QVValue record = QVValue::object();
    if (url) record[std::string(kQVUserInfo_URLKey)] = *url;
    record[std::string(kQVUserInfo_ResponseKey)] = "configuration";
    sender->send(QVNotification{requestNameOf(*name), this, std::move(record)});
  } catch (...) {
  }
}

void QVConfigurationFile::updateConfigurationFromOldConf_toNew(const std::string& oldText, const std::string& newText) {
  try {
    Outcome outcome;
    {
      std::lock_guard lock(updateMutex());
      outcome = compareAndStoreLocked(oldText, newText);
    }
    finish(outcome, oldText, newText);
  } catch (...) {
  }
}

QVConfigurationFile::Outcome QVConfigurationFile::compareAndStoreLocked(const std::string& oldText,
                                                                       const std::string& newText) {
  Outcome outcome;
  if (oldText == newText) {
    updateConfigurationAttributes(oldText);
    return outcome;
  }
  const auto oldObject = qv::detail::parseConfigurationText(oldText);
  const auto newObject = qv::detail::parseConfigurationText(newText);
  const std::int32_t oldVersion = getVersionFromJSONObject(oldObject);
  const std::int32_t newVersion = getVersionFromJSONObject(newObject);
  if (oldVersion < newVersion) {
    saveLocked(newText);
    outcome.replaced = true;
  } else {
    updateConfigurationAttributes(oldText);
  }
  outcome.invalid = !oldObject || !newObject;
  return outcome;
}

void QVConfigurationFile::finish(const Outcome& outcome, const std::string& oldText, const std::string& newText) {
  if (outcome.replaced) {
    try {
      specificUpdate_and(oldText, newText);
    } catch (...) {
      // A specialised file's hook must not reach the consent queue's worker or the poster.
    }
  }
  if (outcome.invalid) {
    log("Either the offline or the new configuration is not valid", 4);
    log(qv::format("Saved one: %@", oldText), 4);
    log(qv::format("New one: %@", newText), 4);
  }
}

bool QVConfigurationFile::specificUpdate_and(const std::string&, const std::string&) { return false; }

void QVConfigurationFile::saveConfIntoSDK(const std::string& text) {
  try {
    std::lock_guard lock(updateMutex());
    saveLocked(text);
  } catch (...) {
  }
}

void QVConfigurationFile::saveLocked(const std::string& text) {
  updateConfigurationAttributes(text);
  if (auto key = sharedName()) QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue(text), *key);
}

void QVConfigurationFile::updateConfigurationAttributes(const std::string& text) {
  try {
    setVersion(getVersionFromJSONObject(qv::detail::parseConfigurationText(text)));
  } catch (...) {
  }
}

std::int32_t QVConfigurationFile::getVersionFromJSONObject(const std::optional<QVValue>& object) {
  try {
    return versionOfLeaf(getJsonLeaf_fromPath(object, versionPath()));
  } catch (...) {
    return 0;
  }
}

std::int32_t QVConfigurationFile::parseDateString(std::string_view text) {
  try {
    if (!hasDateShape(text)) return 0;
    const auto milliseconds = threadDateReader().read(text);
    if (!milliseconds) return 0;
    const double seconds = *milliseconds / 1000.0;
    return clampToVersion(seconds / 86400.0);
  } catch (...) {
    return 0;
  }
}

QVValue QVConfigurationFile::getJsonLeaf_fromPath(const std::optional<QVValue>& object, const Text& path) {
  try {
    if (!path) return QVValue("0");
    const QVValue* current = object ? &*object : nullptr;
    std::string_view rest = *path;
    for (;;) {
      const std::size_t slash = rest.find('/');
      const std::string_view component = rest.substr(0, slash);
      const QVValue* next = nullptr;
      if (current && current->is_object()) {
        auto it = current->find(std::string(component));
        if (it != current->end()) next = &*it;
      }
      if (!next) {
        log(qv::format("Error getting branch in JSON: %@", component), 4);
        return QVValue("");
      }
      current = next;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return *current;
  } catch (...) {
    return QVValue("");
  }
}

// ---- Reading the stored copy ----------------------------------------------------------------

QVConfigurationFile::Text QVConfigurationFile::getFullJSON() const {
  try {
    return storedText(sharedName());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<QVValue> QVConfigurationFile::getJSONDictionary() const {
  try {
    const Text text = getFullJSON();
    const Text name = offlineName();
    if (!text || text->empty()) {
      log(qv::format("Error configuration is empty : %@", name), 4);
      return std::nullopt;
    }
    std::string error;
    auto parsed = qv::detail::parseConfigurationText(*text, &error);
    if (!parsed) {
      log(qv::format("Error parsing dictionnary from configuration : %@ with error: %@", name, error), 4);
      return std::nullopt;
    }
    return parsed;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<QVValue> QVConfigurationFile::getJSONDictionaryFromString(const Text& text) const {
  try {
    if (!text || text->empty()) {
      log(qv::format("Error configuration is empty : %@", text), 4);
      return std::nullopt;
    }
    return qv::detail::parseConfigurationText(*text);
  } catch (...) {
    return std::nullopt;
  }
}

QVValue QVConfigurationFile::getJsonLeafFromPath(const Text& path) const {
  return getJsonLeaf_fromPath(getJSONDictionary(), path);
}

// ---- Events ---------------------------------------------------------------------------------

void QVConfigurationFile::onNotificationReceived(const QVNotification& notification) {
  try {
    const Text name = offlineName();
    if (!name || notification.name != responseNameOf(*name)) return;

    Text downloaded;
    if (const QVValue* content = notification.userInfoValue(kQVUserInfo_ContentKey); content && content->is_string()) {
      downloaded = content->get_ref<const std::string&>();
    }

    Outcome outcome;
    Text stored;
    {
      std::lock_guard lock(updateMutex());
      stored = storedText(sharedName());
      if (stored && !stored->empty()) {
        if (downloaded) outcome = compareAndStoreLocked(*stored, *downloaded);
      } else if (downloaded) {
        saveLocked(*downloaded);
      }
    }
    if (stored && downloaded) finish(outcome, *stored, *downloaded);
  } catch (...) {
  }
}

void QVConfigurationFile::changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) {
  QVEventSender* sender = nullptr;
  QVEventListener* listener = nullptr;
  {
    std::lock_guard lock(mutex_);
    sender = senderDelegate_.get();
    listener = listenerDelegate_.get();
  }
  if (sender) sender->setNotificationCenter(center);
  if (listener) listener->setNotificationCenter(std::move(center));
}

// ---- Fields ---------------------------------------------------------------------------------

QVConfigurationFile::Text QVConfigurationFile::offlineName() const {
  std::lock_guard lock(mutex_);
  return offlineName_;
}
void QVConfigurationFile::setOfflineName(Text name) {
  std::lock_guard lock(mutex_);
  offlineName_ = std::move(name);
}
QVConfigurationFile::Text QVConfigurationFile::sharedName() const {
  std::lock_guard lock(mutex_);
  return sharedName_;
}
void QVConfigurationFile::setSharedName(Text name) {
  std::lock_guard lock(mutex_);
  sharedName_ = std::move(name);
}
QVConfigurationFile::Text QVConfigurationFile::baseURL() const {
  std::lock_guard lock(mutex_);
  return baseURL_;
}
void QVConfigurationFile::setBaseURL(Text url) {
  std::lock_guard lock(mutex_);
  baseURL_ = std::move(url);
  cdnHostMissing_ = false;
}
QVConfigurationFile::Text QVConfigurationFile::versionPath() const {
  std::lock_guard lock(mutex_);
  return versionPath_;
}
void QVConfigurationFile::setVersionPath(Text path) {
  std::lock_guard lock(mutex_);
  versionPath_ = std::move(path);
}
std::shared_ptr<QVBundle> QVConfigurationFile::bundle() const {
  std::lock_guard lock(mutex_);
  return bundle_;
}
void QVConfigurationFile::setBundle(std::shared_ptr<QVBundle> bundle) {
  std::shared_ptr<QVBundle> previous;
  std::lock_guard lock(mutex_);
  previous = std::exchange(bundle_, std::move(bundle));
}
QVEventSender* QVConfigurationFile::senderDelegate() const {
  std::lock_guard lock(mutex_);
  return senderDelegate_.get();
}
QVEventListener* QVConfigurationFile::listenerDelegate() const {
  std::lock_guard lock(mutex_);
  return listenerDelegate_.get();
}

void QVConfigurationFile::setSenderDelegate(std::unique_ptr<QVEventSender> sender) {
  QVEventSender* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = senderDelegate_.get();
    if (senderDelegate_) retiredSenders_.push_back(std::move(senderDelegate_));
    senderDelegate_ = std::move(sender);
  }
  if (old) old->setParent(nullptr);
}

void QVConfigurationFile::setListenerDelegate(std::unique_ptr<QVEventListener> listener) {
  QVEventListener* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = listenerDelegate_.get();
    if (listenerDelegate_) retiredListeners_.push_back(std::move(listenerDelegate_));
    listenerDelegate_ = std::move(listener);
  }
  if (old) {
    old->setParent(nullptr);
    old->stopListening();
  }
}

void QVConfigurationFile::retireEndsLocked() {
  if (senderDelegate_) retiredSenders_.push_back(std::move(senderDelegate_));
  if (listenerDelegate_) retiredListeners_.push_back(std::move(listenerDelegate_));
}
