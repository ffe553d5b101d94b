#include <qvcore/delivery/QVHTTPOperation.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/core/QVUtf8.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/delivery/internal/QVDeliveryDetail.h>
#include <qvcore/delivery/internal/QVNetworkManagerLink.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/internal/QVASCIICase.h>
#include <qvcore/util/QVUserDefaults.h>
#include <qvcore/util/QVUtils.h>

#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

namespace {

constexpr std::string_view kRequestURLKey = "URL";
constexpr std::string_view kRequestMethodKey = "method";
constexpr std::string_view kRequestHeadersKey = "headers";
constexpr std::string_view kRequestBodyKey = "body";
constexpr std::string_view kResponseURLKey = "URL";
constexpr std::string_view kResponseStatusCodeKey = "statusCode";
constexpr std::string_view kResponseHeadersKey = "headers";
constexpr std::string_view kErrorDomainKey = "domain";
constexpr std::string_view kErrorCodeKey = "code";
constexpr std::string_view kErrorDescriptionKey = "description";

// 9999-12-31T23:59:59Z, the last second the HTTP date format can carry in four digits.
constexpr std::uint64_t kLatestHTTPDateSeconds = 253402300799ull;

// The record's text under `key`, or absent (also for a value of another kind).
std::optional<std::string> textEntry(const std::optional<QVValue>& record, std::string_view key) {
  if (!record || !record->is_object()) return std::nullopt;
  auto found = record->find(key);
  if (found == record->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string requestTypeOf(const std::optional<QVValue>& record) {
  std::optional<std::string> type = textEntry(record, kQVUserInfo_RequestType);
  return type ? std::move(*type) : std::string(QVNetworkManager::kUnknownRequestType);
}

QVValue headersDictionary(const QVHTTPHeaders& headers) {
  QVValue dictionary = QVValue::object();
  for (const auto& [name, value] : headers) {
    auto found = dictionary.find(name);
    if (found == dictionary.end())
      dictionary[name] = value;
    else
      *found = found->get<std::string>() + ", " + value;
  }
  return dictionary;
}

// The logger's filter, asked before a line is formatted: the "postData:" line of every hit would
// otherwise cost a copy of its body even when level 4 is not printed.
bool wouldLog(std::int32_t level) {
  const auto configured = static_cast<std::uint32_t>(QVDebug::getLogLevel());
  return configured != 6 && configured <= static_cast<std::uint32_t>(level);
}

// The stored last update: the leading decimal digits of a text (or an unsigned number), as an
// unsigned 64-bit number that saturates; 0 when missing or not a number.
std::uint64_t storedLastUpdate(std::string_view key) {
  std::optional<QVValue> stored = QVUserDefaults::retrieveInfoFromUserDefaults(key);
  if (!stored) return 0;
  if (stored->is_number_unsigned()) return stored->get<std::uint64_t>();
  if (stored->is_number_integer()) return std::max<std::int64_t>(0, stored->get<std::int64_t>());
  if (!stored->is_string()) return 0;
  std::uint64_t seconds = 0;
  for (char c : stored->get_ref<const std::string&>()) {
    if (c < '0' || c > '9') break;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::numeric_limits<std::uint64_t>::max();
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

// ---- HTTP dates ----------------------------------------------------------------------------

bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

int monthAt(std::string_view text, std::size_t at) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (at + 3 > text.size()) return 0;
  for (int m = 0; m < 12; ++m)
    if (text.substr(at, 3) == kMonths[m]) return m + 1;
  return 0;
}

bool isDayName(std::string_view name, bool full) {
  static constexpr std::string_view kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kFull[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  for (int d = 0; d < 7; ++d)
    if (name == (full ? kFull[d] : kShort[d])) return true;
  return false;
}

// "hh:mm:ss" at `at`.
bool timeAt(std::string_view text, std::size_t at, int* hour, int* minute, int* second) {
  return at + 8 <= text.size() && digitsAt(text, at, 2, hour) && text[at + 2] == ':' &&
         digitsAt(text, at + 3, 2, minute) && text[at + 5] == ':' && digitsAt(text, at + 6, 2, second);
}

// Seconds since 1970 of a date of the proleptic Gregorian calendar, or absent when a field is
// out of range or the date lies before 1970.
std::optional<std::uint64_t> secondsOfCivil(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  if (second == 60) second = 59;  // a leap second names the second before the next minute
  // Days from 1970-01-01 (Howard Hinnant's days_from_civil).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return static_cast<std::uint64_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

// An HTTP date in any of the three forms that a recipient must accept: the IMF-fixdate "Sun, 06
// Nov 1994 08:49:37 GMT", the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and the C library's
// "Sun Nov  6 08:49:37 1994". Anything else, or a date before 1970, is absent.
std::optional<std::uint64_t> secondsOfHTTPDate(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const std::size_t comma = text.find(',');
  if (comma == 3 && text.size() == 29) {
    if (!isDayName(text.substr(0, 3), false) || text[4] != ' ' || !digitsAt(text, 5, 2, &day) || text[7] != ' ' ||
        !(month = monthAt(text, 8)) || text[11] != ' ' || !digitsAt(text, 12, 4, &year) || text[16] != ' ' ||
        !timeAt(text, 17, &hour, &minute, &second) || text.substr(25) != " GMT")
      return std::nullopt;
  } else if (comma != std::string_view::npos && comma > 3 && text.size() == comma + 24) {
    const std::size_t at = comma + 2;
    if (!isDayName(text.substr(0, comma), true) || text[comma + 1] != ' ' || !digitsAt(text, at, 2, &day) ||
        text[at + 2] != '-' || !(month = monthAt(text, at + 3)) || text[at + 6] != '-' ||
        !digitsAt(text, at + 7, 2, &year) || text[at + 9] != ' ' || !timeAt(text, at + 10, &hour, &minute, &second) ||
        text.substr(at + 18) != " GMT")
      return std::nullopt;
    year += year < 70 ? 2000 : 1900;
  } else if (comma == std::string_view::npos && text.size() == 24) {
    if (!isDayName(text.substr(0, 3), false) || text[3] != ' ' || !(month = monthAt(text, 4)) || text[7] != ' ')
      return std::nullopt;
    if (text[8] == ' ') {
      if (!digitsAt(text, 9, 1, &day)) return std::nullopt;
    } else if (!digitsAt(text, 8, 2, &day)) {
      return std::nullopt;
    }
    if (text[10] != ' ' || !timeAt(text, 11, &hour, &minute, &second) || text[19] != ' ' ||
        !digitsAt(text, 20, 4, &year))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  return secondsOfCivil(year, month, day, hour, minute, second);
}

// The first value of the header `name` (any letter case), or absent.
std::optional<std::string_view> headerValue(const QVHTTPHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (qv::detail::equalsIgnoringASCIICase(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::uint64_t nowSeconds();

// The dictionary of a request as sent, with `body` (the request's, taken over) as its body.
QVValue requestDictionary(const QVHTTPRequest& request, std::optional<std::string>&& body) {
  QVValue dictionary = QVValue::object();
  dictionary[std::string(kRequestURLKey)] = request.url;
  dictionary[std::string(kRequestMethodKey)] = request.method;
  dictionary[std::string(kRequestHeadersKey)] = headersDictionary(request.headers);
  if (body) dictionary[std::string(kRequestBodyKey)] = std::move(*body);
  return dictionary;
}

// The server's own time of an answer: its Last-Modified, else its Date, else the device's clock.
// The next request sends it back as If-Modified-Since, which a server compares with its own
// times: the device's clock may run ahead or behind, and a change within the second of the
// device's last download would otherwise look old.
std::uint64_t serverTimeOf(const QVHTTPResponse& response) {
  for (std::string_view name : {"Last-Modified", "Date"}) {
    if (auto value = headerValue(response.headers, name))
      if (auto seconds = secondsOfHTTPDate(*value)) return *seconds;
  }
  return nowSeconds();
}

std::uint64_t nowSeconds() {
  const double now = QVPlatform::clock()->now();
  if (!(now > 0)) return 0;
  if (now >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(now);
}

}  // namespace

const QVOperationKind QVHTTPOperation::kKind{"QVHTTPOperation"};

QVHTTPOperation::QVHTTPOperation() : QVOperation(&kKind) {}

QVHTTPOperation::QVHTTPOperation(std::optional<QVValue> record) : QVOperation(&kKind) {
  keepRecordAndStamp(std::move(record));
}

QVHTTPOperation::QVHTTPOperation(std::optional<QVValue> record, std::shared_ptr<qv::detail::ManagerLink> link,
                                 bool urlValidated)
    : QVOperation(&kKind), link_(std::move(link)) {
  keepRecordAndStamp(std::move(record));
  urlValidated_.store(urlValidated, std::memory_order_release);
}

QVHTTPOperation::~QVHTTPOperation() = default;

QVHTTPOperation* QVHTTPOperation::initWithData(std::optional<QVValue> record) {
  keepRecordAndStamp(std::move(record));
  changedForQueue();
  return this;
}

void QVHTTPOperation::keepRecordAndStamp(std::optional<QVValue> record) {
  if (record && !record->is_object()) record.reset();
  {
    std::lock_guard lock(mutex_);
    userInfo_ = std::move(record);
  }
  urlValidated_.store(false, std::memory_order_release);
  const double now = QVPlatform::clock()->now();
  timestamp_.store(std::isfinite(now) ? static_cast<std::int64_t>(std::floor(now)) : 0, std::memory_order_release);
}

void QVHTTPOperation::setTimestamp(std::int64_t seconds) {
  timestamp_.store(seconds, std::memory_order_release);
  // The queue's room-making keeps an index of its hits' ages.
  changedForQueue();
}

// ---- While waiting ---------------------------------------------------------------------------

void QVHTTPOperation::addPostData(const std::optional<std::string>& text) {
  if (!text) return;
  std::lock_guard lock(mutex_);
  if (!userInfo_) return;
  QVValue& post = (*userInfo_)[std::string(kQVUserInfo_POSTData)];
  if (post.is_string())
    post.get_ref<std::string&>().append(*text);
  else
    post = *text;
}

void QVHTTPOperation::addQVUserData(const std::optional<QVValue>& userData) {
  replaceConsentPlaceholder(QVUtils::jsonDictionaryToString(userData));
}

void QVHTTPOperation::replaceConsentPlaceholder(const std::string& json) {
  std::lock_guard lock(mutex_);
  if (!userInfo_) return;
  auto found = userInfo_->find(kQVUserInfo_POSTData);
  if (found == userInfo_->end() || !found->is_string()) return;
  std::string& post = found->get_ref<std::string&>();
  if (post.find(QV_WAITING_FOR_CONSENT) == std::string::npos) return;
  std::string replaced;
  replaced.reserve(post.size() + json.size());
  std::size_t from = 0;
  for (std::size_t at = post.find(QV_WAITING_FOR_CONSENT); at != std::string::npos;
       at = post.find(QV_WAITING_FOR_CONSENT, from)) {
    replaced.append(post, from, at - from);
    replaced.append(json);
    from = at + QV_WAITING_FOR_CONSENT.size();
  }
  replaced.append(post, from, std::string::npos);
  post = std::move(replaced);
}

void QVHTTPOperation::didCancel() {
  // The cancel flag is already set: main() tests it under this lock before it begins, so either
  // the run sees the cancel and sends nothing, or this sees the run and leaves its record alone.
  std::optional<QVValue> released;  // freed after the lock is let go
  std::lock_guard lock(mutex_);
  if (!runBegun_) released.swap(userInfo_);
}

bool QVHTTPOperation::isDownload() const {
  std::lock_guard lock(mutex_);
  if (!userInfo_) return false;
  if (userInfo_->contains(kQVUserInfo_ResponseKey)) return true;
  auto type = userInfo_->find(kQVUserInfo_RequestType);
  return type != userInfo_->end() && type->is_string() &&
         type->get_ref<const std::string&>().starts_with(kQVNotification_ConfigurationResponse);
}

// ---- The run ---------------------------------------------------------------------------------

void QVHTTPOperation::main() {
  if (isCancelled() || QVDebug::areHitBlocked()) return;
  try {
    std::optional<std::string> url;
    std::string type;
    {
      std::lock_guard lock(mutex_);
      // Decided against a cancel under the lock (see didCancel()).
      if (isCancelled()) return;
      runBegun_ = true;
      url = textEntry(userInfo_, kQVUserInfo_URLKey);
      type = requestTypeOf(userInfo_);
    }
    const bool validated = urlValidated_.load(std::memory_order_acquire) && url;
    if (!validated && !QVNetworkManager::isValidURL(url)) {
      std::optional<QVValue> record;
      {
        std::lock_guard lock(mutex_);
        record = std::move(userInfo_);
        userInfo_.reset();
      }
      post(kQVNotification_HTTPRequestError, std::move(record));
      return;
    }

    std::string lastUpdateKey;
    if (type.starts_with(kQVNotification_ConfigurationResponse)) {
      lastUpdateKey = std::string(kQVConfigurationFilesLastUpdated) +
                      qv::detail::removeAll(type, kQVNotification_ConfigurationResponse);
      setIfModified(httpDateFromSeconds(storedLastUpdate(lastUpdateKey)));
    }

    std::optional<QVHTTPResponse> response;
    std::optional<QVHTTPTransportError> error;
    sendSynchronousRequest_withResponse_withError(*url, &response, &error);

    bool failed = checkRequestError_withResponse(error, response);
    if (ifModified()) {
      if (response && response->statusCode == 304) return;
      // Only a whole 2xx answer is a copy of the configuration: an error page (a 503 with its
      // HTML) is a failed download, and so is a body cut off or over the limit (a transport
      // error). The last update moves only with a copy that arrived, so that the next request
      // never claims one it did not receive.
      const bool success = response && response->statusCode >= 200 && response->statusCode <= 299;
      failed = failed || !success;
      if (!failed)
        QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue(std::to_string(serverTimeOf(*response))), lastUpdateKey);
    }

    if (failed)
      sendErrorWithUserInfo(packError_withResponse(error, response));
    else
      sendResponseNotification();
  } catch (const std::exception& e) {
    // Not expected (nothing below throws by contract), but a hit must not vanish silently.
    QVValue info = userInfo().value_or(QVValue::object());
    info[std::string(kQVUserInfo_ErrorKey)] =
        dictionaryFromError(QVHTTPTransportError{"QVHTTPOperation", -1, e.what()});
    post(kQVNotification_HTTPRequestError, std::move(info));
  } catch (...) {
    QVValue info = userInfo().value_or(QVValue::object());
    info[std::string(kQVUserInfo_ErrorKey)] =
        dictionaryFromError(QVHTTPTransportError{"QVHTTPOperation", -1, "unknown failure"});
    post(kQVNotification_HTTPRequestError, std::move(info));
  }
}

std::optional<QVHTTPResponse> QVHTTPOperation::sendSynchronousRequest_withResponse_withError(
    const std::string& url, std::optional<QVHTTPResponse>* response, std::optional<QVHTTPTransportError>* error) {
  QVHTTPRequest request;
  request.url = url;
  request.cachePolicy = kQVNetworkDefaultRequestCachePolicy.load(std::memory_order_relaxed);
  if (isDownload()) {
    request.timeoutSeconds = kDownloadMaxSeconds;
    request.connectTimeoutSeconds = kDownloadConnectTimeoutSeconds;
    request.lowSpeedTimeSeconds = kDownloadLowSpeedTimeSeconds;
    request.lowSpeedLimitBytesPerSecond = kDownloadLowSpeedLimitBytesPerSecond;
  } else {
    request.timeoutSeconds = kQVNetworkDefaultTimeout;
  }
  if (std::optional<std::string> since = ifModified()) request.headers.emplace_back("If-Modified-Since", std::move(*since));
  // The one copy of the body on its way: the record keeps its POST text, and this copy goes to
  // the socket and on into the record of what was sent.
  customizeRequest(request);

  // The worker's own session of the platform's client, kept from one request to the next so
  // that its connections stay alive. The request is handed over: it comes back as exchange.sent.
  QVHTTPExchange exchange = QVHTTPClient::sendOnCurrentThread(std::move(request));

  if (response) *response = exchange.response;
  if (error) *error = exchange.error;
  // The record of what was sent is built once, taking the body over; the Sent event and a
  // failure's "data" both show it. The request as kept goes without the body, which lives there.
  QVValue info = QVValue::object();
  info[std::string(kQVUserInfo_DataKey)] = requestDictionary(exchange.sent, std::move(exchange.sent.body));
  exchange.sent.body.reset();
  auto sent = std::make_unique<QVHTTPRequest>(std::move(exchange.sent));
  // The record travels in the event itself and comes back once the event has been delivered:
  // receivers see it as a copy would show it (nothing changes it while they run, and they keep
  // nothing of an event beyond their handler), and a hit saves one copy of its record.
  QVValue& content = info[std::string(kQVUserInfo_ContentKey)];
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(exchange.body);
    request_ = std::move(sent);
    sentRecord_.reset();
    if (userInfo_) content = std::move(*userInfo_);
    userInfo_.reset();
  }

  if (link_) {
    std::lock_guard lock(link_->mutex);
    ++link_->exchanges;
  }
  std::optional<QVValue> delivered = post(kQVNotification_HTTPRequestSent, std::move(info));
  if (delivered && delivered->is_object()) {
    auto record = delivered->find(kQVUserInfo_ContentKey);
    auto data = delivered->find(kQVUserInfo_DataKey);
    std::lock_guard lock(mutex_);
    if (record != delivered->end() && record->is_object()) userInfo_ = std::move(*record);
    if (data != delivered->end() && data->is_object()) sentRecord_ = std::move(*data);
  }
  return exchange.response;
}

QVHTTPRequest& QVHTTPOperation::customizeRequest(QVHTTPRequest& request) {
  std::optional<std::string> body;
  {
    std::lock_guard lock(mutex_);
    body = textEntry(userInfo_, kQVUserInfo_POSTData);
  }
  if (!body || body->empty()) return request;
  if (wouldLog(4)) QVLogger::sharedInstance()->logMessage_withLevel(qv::format("postData: %@", *body), 4);
  request.method = "POST";
  // A text of the record is already UTF-8: its bytes are the body.
  request.body = std::move(*body);
  return request;
}

bool QVHTTPOperation::checkRequestError_withResponse(const std::optional<QVHTTPTransportError>& error,
                                                     const std::optional<QVHTTPResponse>& response) const {
  bool haveResult;
  {
    std::lock_guard lock(mutex_);
    haveResult = result_.has_value();
  }
  if (!haveResult || error) return true;
  if (!response) return false;
  const long status = response->statusCode;
  return status == 500 || status == 404 || status == 403;
}

QVValue QVHTTPOperation::packError_withResponse(const std::optional<QVHTTPTransportError>& error,
                                                const std::optional<QVHTTPResponse>& response) {
  std::lock_guard lock(mutex_);
  if (!userInfo_) userInfo_ = QVValue::object();
  QVValue& record = *userInfo_;
  if (response) record[std::string(kQVUserInfo_ResponseKey)] = dictionaryFromResponse(*response);
  if (error) record[std::string(kQVUserInfo_ErrorKey)] = dictionaryFromError(*error);
  if (sentRecord_)
    record[std::string(kQVUserInfo_DataKey)] = *sentRecord_;
  else if (request_)
    record[std::string(kQVUserInfo_DataKey)] = dictionaryFromRequest(*request_);
  return record;
}

void QVHTTPOperation::sendErrorWithUserInfo(std::optional<QVValue> userInfo) {
  post(kQVNotification_HTTPRequestError, std::move(userInfo));
}

void QVHTTPOperation::sendResponseNotification() {
  std::optional<QVValue> record;
  std::string type;
  {
    std::lock_guard lock(mutex_);
    if (!userInfo_) userInfo_ = QVValue::object();
    (*userInfo_)[std::string(kQVUserInfo_ContentKey)] = getContentOfData(result_);
    type = requestTypeOf(userInfo_);
    // The record goes with the event: this operation is finished with it, and receivers get what
    // a copy would give them.
    record = std::move(userInfo_);
    userInfo_.reset();
  }
  post(type, std::move(record));
}

std::string QVHTTPOperation::getContentOfData(const std::optional<std::string>& data) {
  if (!data) return std::string();
  if (qv::isValidUtf8(*data)) return *data;
  // 7-bit ASCII is a subset of UTF-8, so bytes that failed above cannot pass as ASCII.
  return std::string();
}

// ---- Dictionaries and dates ------------------------------------------------------------------

QVValue QVHTTPOperation::dictionaryFromRequest(const QVHTTPRequest& request) {
  return requestDictionary(request, std::optional<std::string>(request.body));
}

QVValue QVHTTPOperation::dictionaryFromResponse(const QVHTTPResponse& response) {
  QVValue dictionary = QVValue::object();
  dictionary[std::string(kResponseURLKey)] = response.url;
  dictionary[std::string(kResponseStatusCodeKey)] = response.statusCode;
  dictionary[std::string(kResponseHeadersKey)] = headersDictionary(response.headers);
  return dictionary;
}

QVValue QVHTTPOperation::dictionaryFromError(const QVHTTPTransportError& error) {
  QVValue dictionary = QVValue::object();
  dictionary[std::string(kErrorDomainKey)] = error.domain;
  dictionary[std::string(kErrorCodeKey)] = error.code;
  dictionary[std::string(kErrorDescriptionKey)] = error.description;
  return dictionary;
}

std::string QVHTTPOperation::httpDateFromSeconds(std::uint64_t seconds) {
  if (seconds > kLatestHTTPDateSeconds) seconds = kLatestHTTPDateSeconds;
  // English names and the Gregorian calendar whatever the process's locale; GMT as the zone.
  static const UChar kPattern[] = u"EEE, dd MMM yyyy HH:mm:ss zzz";
  static const UChar kZone[] = u"GMT";
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, "en_US_POSIX@calendar=gregorian", kZone, -1,
                                  kPattern, -1, &status);
  std::string text;
  if (U_SUCCESS(status) && format) {
    UChar buffer[64];
    const int32_t length = udat_format(format, static_cast<UDate>(seconds) * 1000.0, buffer, 64, nullptr, &status);
    if (U_SUCCESS(status) && length > 0 && length < 64) {
      char utf8[192];
      int32_t utf8Length = 0;
      u_strToUTF8(utf8, sizeof utf8, &utf8Length, buffer, length, &status);
      if (U_SUCCESS(status) && utf8Length > 0 && utf8Length < static_cast<int32_t>(sizeof utf8)) text.assign(utf8, utf8Length);
    }
  }
  if (format) udat_close(format);
  return text;
}

// ---- Fields ----------------------------------------------------------------------------------

std::optional<QVValue> QVHTTPOperation::userInfo() const {
  std::lock_guard lock(mutex_);
  return userInfo_;
}

void QVHTTPOperation::setUserInfo(std::optional<QVValue> record) {
  if (record && !record->is_object()) record.reset();
  std::lock_guard lock(mutex_);
  userInfo_ = std::move(record);
  urlValidated_.store(false, std::memory_order_release);
}

std::optional<std::string> QVHTTPOperation::ifModified() const {
  std::lock_guard lock(mutex_);
  return ifModified_;
}

void QVHTTPOperation::setIfModified(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  ifModified_ = std::move(value);
}

std::optional<QVHTTPRequest> QVHTTPOperation::request() const {
  std::lock_guard lock(mutex_);
  if (!request_) return std::nullopt;
  std::optional<QVHTTPRequest> request(*request_);
  // The body lives in the record of what was sent.
  if (sentRecord_) {
    auto body = sentRecord_->find(kRequestBodyKey);
    if (body != sentRecord_->end() && body->is_string()) request->body = body->get<std::string>();
  }
  return request;
}

std::optional<std::string> QVHTTPOperation::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

std::optional<QVValue> QVHTTPOperation::post(std::string_view name, std::optional<QVValue>&& userInfo) {
  std::shared_ptr<QVEventSender> sender;
  const QVObject* object = nullptr;
  if (!link_) {
    QVNetworkManager* shared = QVNetworkManager::sharedInstance();
    sender = shared->senderDelegate();
    object = shared;
  } else {
    std::lock_guard lock(link_->mutex);
    if (QVNetworkManager* manager = link_->manager) {
      sender = manager->senderDelegate();
      object = manager;
    }
  }
  if (!sender) return std::move(userInfo);
  // No lock is held while receivers run.
  QVNotification notification{std::string(name), object, std::move(userInfo)};
  sender->send(notification);
  return std::move(notification.userInfo);
}
