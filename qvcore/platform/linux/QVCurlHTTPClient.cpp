#include <qvcore/platform/linux/QVCurlHTTPClient.h>

#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/internal/QVASCIICase.h>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

namespace {

// --- process-wide state ---

// libcurl's global set-up, once per process. Never undone: curl_global_cleanup at exit would
// pull the ground from under a worker still in an exchange.
bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// True when libcurl's TLS backend is OpenSSL, so that the SSL_CTX callback may treat its
// argument as an SSL_CTX.
bool tlsIsOpenSSL() {
  static const bool openssl = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version && std::string_view(info->ssl_version).substr(0, 7) == "OpenSSL";
  }();
  return openssl;
}

struct CABundleSetting {
  std::mutex mutex;
  std::optional<std::string> path;
};

// Never destroyed: read by workers that may outlive static destruction at exit.
CABundleSetting& caBundleSetting() {
  static CABundleSetting* setting = new CABundleSetting();
  return *setting;
}

// --- request checks ---

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(c); });
}

// A header value may hold any visible text, spaces and tabs, but no line break and no NUL: those
// would let a value end the header and start another.
bool isHeaderValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

long millisecondsOption(double seconds) {
  if (!(seconds > 0)) return 0;
  const double ms = std::ceil(seconds * 1000.0);
  return ms >= static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms);
}

long wholeSecondsOption(double seconds) {
  if (!(seconds > 0)) return 0;
  const double s = std::ceil(seconds);
  return s >= static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(s);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// --- the session ---

struct Receiver {
  CURL* handle = nullptr;
  std::string body;
  QVHTTPHeaders headers;
  // The URL whose answer the headers belong to. After a redirect that fails (refused, or its
  // server unreachable) libcurl's effective URL names the target, which never answered.
  std::string answeringURL;
  std::size_t maxBody = 0;
  std::size_t headerBytes = 0;
  bool bodyTooLarge = false;
  bool headersTooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Receiver*>(user);
  const size_t bytes = size * count;
  if (bytes > r.maxBody - r.body.size()) {
    r.bodyTooLarge = true;
    return 0;  // anything but `bytes` ends the transfer
  }
  r.body.append(data, bytes);
  return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Receiver*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or an interim 1xx): only the last one's headers count.
    r.headers.clear();
    r.headerBytes = 0;
    char* url = nullptr;
    if (curl_easy_getinfo(r.handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
      r.answeringURL.assign(url);
    else
      r.answeringURL.clear();
    return bytes;
  }
  r.headerBytes += bytes;
  if (r.headerBytes > QVCurlHTTPClient::kMaxResponseHeaderBytes) {
    r.headersTooLarge = true;
    return 0;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the previous header's value.
    std::string_view more = trim(line);
    if (!r.headers.empty() && !more.empty()) {
      r.headers.back().second.append(" ").append(more);
    }
    return bytes;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return bytes;  // the blank end line, or garbage
  r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return bytes;
}

// Clears the key-logging callback that libcurl installs when SSLKEYLOGFILE is set: the library
// reads no environment variables, and TLS secrets are never written out.
CURLcode onSSLContext(CURL*, void* sslContext, void*) {
  if (sslContext) SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(sslContext), nullptr);
  return CURLE_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The schemes a redirect of `url` may lead to. A request that starts on https stays on https, so
// that nothing it carries (a body, a query, a header) goes out in clear text; a plain request may
// also be upgraded. Anything that is not plainly http gets the strict set.
const char* redirectProtocolsFor(std::string_view url) {
  const std::size_t colon = url.find(':');
  return colon != std::string_view::npos && qv::detail::equalsIgnoringASCIICase(url.substr(0, colon), "http") ? "http,https" : "https";
}

// The handle is never reset between requests (curl_easy_reset and setting every option again
// cost several microseconds a hit). Instead the options are of two kinds:
// - the session's own (callbacks, error buffer, protocols, TLS verification, proxy, how many
//   redirects and that they keep the method), set once when the handle is made and never changed;
// - the request's (URL, the schemes its redirects may lead to, headers, method and body,
//   time-outs and limits, CA bundle), every one of them set at every request, to the request's
//   value or back to libcurl's default, so that nothing of one request reaches the next
//   whatever the two are.
// Between requests the handle points at nothing of the last one: its header list stays owned by
// the session until the next request replaces it, and its body pointer is cleared.
class CurlSession : public QVHTTPSession {
 public:
  explicit CurlSession(QVCurlHTTPClient::Options options)
      : options_(std::move(options)), handle_(curlReady() ? curl_easy_init() : nullptr) {
    if (handle_) setUpSession();
  }
  ~CurlSession() override {
    if (handle_) curl_easy_cleanup(handle_);
  }

  QVHTTPExchange send(const QVHTTPRequest& request) override { return send(QVHTTPRequest(request)); }

  // The request becomes the exchange's `sent`, and the handle sends its body from there.
  QVHTTPExchange send(QVHTTPRequest&& request) override {
    QVHTTPExchange exchange;
    exchange.sent = std::move(request);
    try {
      perform(exchange);
    } catch (...) {
      // Only allocation can fail here; report it like any transport failure.
      forgetBody();
      exchange.response.reset();
      exchange.body.reset();
      exchange.error = QVHTTPTransportError{QVCurlHTTPClient::kErrorDomain, CURLE_OUT_OF_MEMORY, "out of memory"};
    }
    return exchange;
  }

 private:
  // Why a request is not sent, or how an exchange failed.
  struct Failure {
    CURLcode code;
    std::string description;
  };

  static void fail(QVHTTPExchange& exchange, Failure failure) {
    exchange.error = QVHTTPTransportError{QVCurlHTTPClient::kErrorDomain, static_cast<long>(failure.code),
                                          std::move(failure.description)};
  }

  static Failure refusedOption(CURLcode code) {
    return {code, std::string("libcurl refused an option: ") + curl_easy_strerror(code)};
  }

  // The session's own options, once. A refusal makes every request of the session fail.
  void setUpSession() {
    CURL* h = handle_;
    auto must = [this](CURLcode code) {
      if (sessionSetup_ == CURLE_OK) sessionSetup_ = code;
    };
    receiver_.handle = h;
    must(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText_));
    must(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    must(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    must(curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L));
    must(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    must(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    if (tlsIsOpenSSL()) must(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext));
    if (options_.proxy && !options_.proxy->empty()) {
      must(curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy->c_str()));
      must(curl_easy_setopt(h, CURLOPT_NOPROXY, ""));
    } else {
      // An empty proxy turns proxies off, whatever the environment says.
      must(curl_easy_setopt(h, CURLOPT_PROXY, ""));
      must(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
    }
    must(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody));
    must(curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver_));
    must(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader));
    must(curl_easy_setopt(h, CURLOPT_HEADERDATA, &receiver_));
    if (options_.maxRedirects > 0) {
      must(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
      must(curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.maxRedirects));
      // A 301, 302 or 303 answer to a POST repeats the POST with its body, as 307 and 308 do:
      // libcurl's default turns it into a GET without the body, and the request would end as a
      // success at a server that never saw what it carried.
      must(curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL)));
    }
    // The built-in CA bundle, to go back to after a request that named another one.
    char* builtIn = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn) defaultCAInfo_ = builtIn;
    caInfo_ = defaultCAInfo_;
    // The header list of a request that names none: sent by most hits, made once.
    curl_slist* expectOnly = curl_slist_append(nullptr, "Expect:");
    if (!expectOnly) must(CURLE_OUT_OF_MEMORY);
    expectOnly_.reset(expectOnly);
  }

  // Sends exchange.sent and fills in the rest of `exchange`.
  void perform(QVHTTPExchange& exchange) {
    const QVHTTPRequest& request = exchange.sent;
    if (std::optional<Failure> refusal = refusalOf(request)) return fail(exchange, std::move(*refusal));
    curl_slist* headerList = nullptr;
    if (std::optional<Failure> refusal = headerListFor(request, &headerList)) return fail(exchange, std::move(*refusal));
    resetReceiver(request.maxResponseBytes);
    const char* redirectProtocols = redirectProtocolsFor(request.url);
    CURLcode setup = setRequestOptions(request, redirectProtocols, headerList);
    if (setup == CURLE_OK) setup = setMethodAndBody(request);
    if (setup != CURLE_OK) {
      forgetBody();
      return fail(exchange, refusedOption(setup));
    }

    const CURLcode result = curl_easy_perform(handle_);
    forgetBody();
    const long status = keepResponse(request.url, exchange);
    if (result == CURLE_OK) {
      exchange.body = std::move(receiver_.body);
      return;
    }
    fail(exchange, {result, failureText(result, status, request.maxResponseBytes, redirectProtocols)});
  }

  // What the session or the request itself rules out before anything is set.
  std::optional<Failure> refusalOf(const QVHTTPRequest& request) const {
    if (!handle_) return Failure{CURLE_FAILED_INIT, "libcurl could not make a handle"};
    if (sessionSetup_ != CURLE_OK) return refusedOption(sessionSetup_);
    if (request.url.find('\0') != std::string::npos) return Failure{CURLE_URL_MALFORMAT, "the URL holds a NUL character"};
    if (!isToken(request.method)) return Failure{CURLE_BAD_FUNCTION_ARGUMENT, "the method is not a valid HTTP token"};
    return std::nullopt;
  }

  // The header list the handle sends for `request`: "Expect:" alone when it names no header, else
  // its own headers followed by "Expect:" (unless it names Expect itself), kept by the session
  // until the next request replaces it, since the handle points at it meanwhile.
  std::optional<Failure> headerListFor(const QVHTTPRequest& request, curl_slist** list) {
    *list = expectOnly_.get();
    if (request.headers.empty()) return std::nullopt;
    bool namesExpect = false;
    Slist headers;
    auto append = [&headers](const std::string& line) -> bool {
      curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
      if (!longer) return false;
      headers.release();
      headers.reset(longer);
      return true;
    };
    const Failure outOfMemory{CURLE_OUT_OF_MEMORY, "out of memory"};
    std::string line;
    for (const auto& [name, value] : request.headers) {
      if (!isToken(name) || !isHeaderValue(value))
        return Failure{CURLE_BAD_FUNCTION_ARGUMENT, "the header \"" + name + "\" cannot be sent as given"};
      if (qv::detail::equalsIgnoringASCIICase(name, "Expect")) namesExpect = true;
      // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
      line.assign(name).append(value.empty() ? ";" : ": ").append(value);
      if (!append(line)) return outOfMemory;
    }
    if (!namesExpect && !append("Expect:")) return outOfMemory;
    requestHeaders_ = std::move(headers);
    *list = requestHeaders_.get();
    return std::nullopt;
  }

  void resetReceiver(std::size_t maxBody) {
    receiver_.body.clear();
    receiver_.headers.clear();
    receiver_.headers.reserve(16);
    receiver_.maxBody = maxBody;
    receiver_.headerBytes = 0;
    receiver_.answeringURL.clear();
    receiver_.bodyTooLarge = false;
    receiver_.headersTooLarge = false;
    errorText_[0] = '\0';
  }

  // Every option a request sets but the method and body, set now: to this request's value or to
  // libcurl's default. Returns the first refusal.
  CURLcode setRequestOptions(const QVHTTPRequest& request, const char* redirectProtocols, curl_slist* headerList) {
    CURL* h = handle_;
    CURLcode setup = CURLE_OK;
    auto must = [&setup](CURLcode code) {
      if (setup == CURLE_OK) setup = code;
    };
    must(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
    must(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocols));
    must(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList));
    std::optional<std::string> caBundle = options_.caBundlePath;
    if (!caBundle) caBundle = QVPlatform::caBundlePath();
    const std::optional<std::string>& caInfo = caBundle && !caBundle->empty() ? caBundle : defaultCAInfo_;
    if (caInfo != caInfo_) {
      must(curl_easy_setopt(h, CURLOPT_CAINFO, caInfo ? caInfo->c_str() : nullptr));
      caInfo_ = caInfo;
    }
    must(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millisecondsOption(request.timeoutSeconds)));
    must(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millisecondsOption(request.connectTimeoutSeconds)));
    long lowSpeedLimit = 0, lowSpeedTime = 0;
    if (long seconds = wholeSecondsOption(request.lowSpeedTimeSeconds);
        seconds > 0 && request.lowSpeedLimitBytesPerSecond > 0) {
      lowSpeedLimit = static_cast<long>(
          std::min<std::size_t>(request.lowSpeedLimitBytesPerSecond, static_cast<std::size_t>(LONG_MAX)));
      lowSpeedTime = seconds;
    }
    must(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimit));
    must(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, lowSpeedTime));
    // A declared length over the limit ends the exchange before the body is read; 0 is none.
    curl_off_t maxFileSize = 0;
    if (request.maxResponseBytes > 0 && request.maxResponseBytes < static_cast<std::size_t>(LLONG_MAX))
      maxFileSize = static_cast<curl_off_t>(request.maxResponseBytes);
    must(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, maxFileSize));
    return setup;
  }

  // First back to a plain GET without a body (HTTPGET also ends a HEAD's "no body" and any
  // upload), then what this request needs. The handle points at the request's body, in place.
  CURLcode setMethodAndBody(const QVHTTPRequest& request) {
    CURL* h = handle_;
    CURLcode setup = CURLE_OK;
    auto must = [&setup](CURLcode code) {
      if (setup == CURLE_OK) setup = code;
    };
    must(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr)));
    must(curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr)));
    must(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1)));
    must(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    const std::string& method = request.method;
    if (request.body) {
      // One buffer of the exact size: no read callback, embedded zero bytes allowed.
      must(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())));
      must(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data()));
      if (method != "POST") must(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
    } else if (method == "GET") {
      // Already so.
    } else if (method == "HEAD") {
      must(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
    } else if (method == "POST") {
      // An empty POST: a zero-length buffer, never libcurl's default of reading standard input.
      must(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
      must(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ""));
    } else {
      must(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
    }
    return setup;
  }

  // The response, when a status line arrived, into `exchange`; returns its status (0: none).
  long keepResponse(const std::string& requestURL, QVHTTPExchange& exchange) {
    long status = 0;
    if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    if (status <= 0) return 0;
    char* effectiveURL = nullptr;
    if (curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &effectiveURL) != CURLE_OK) effectiveURL = nullptr;
    QVHTTPResponse response;
    if (!receiver_.answeringURL.empty())
      response.url = std::move(receiver_.answeringURL);
    else
      response.url = effectiveURL ? std::string(effectiveURL) : requestURL;
    response.statusCode = status;
    response.headers = std::move(receiver_.headers);
    exchange.response = std::move(response);
    return status;
  }

  // The description of a failed exchange: our own for the limits and refused redirects, else
  // libcurl's.
  std::string failureText(CURLcode result, long status, std::size_t maxResponseBytes,
                          const char* redirectProtocols) const {
    if (receiver_.bodyTooLarge || result == CURLE_FILESIZE_EXCEEDED)
      return "the response body is larger than " + std::to_string(maxResponseBytes) + " bytes";
    if (result == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) {
      // The first URL was allowed, so a redirect led to a scheme this request may not go to.
      return std::strcmp(redirectProtocols, "https") == 0
                 ? "the redirect was refused: a request that starts on https is redirected to https only"
                 : "the redirect was refused: a request is redirected to http or https only";
    }
    if (receiver_.headersTooLarge)
      return "the response headers are larger than " + std::to_string(QVCurlHTTPClient::kMaxResponseHeaderBytes) +
             " bytes";
    if (errorText_[0] != '\0') return errorText_;
    return curl_easy_strerror(result);
  }

  // The request's body belongs to the caller: the handle must not keep pointing at it.
  void forgetBody() {
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  }

  const QVCurlHTTPClient::Options options_;
  CURL* const handle_;
  CURLcode sessionSetup_ = CURLE_OK;
  // What the handle's callbacks and error text write to.
  Receiver receiver_;
  char errorText_[CURL_ERROR_SIZE] = {};
  // libcurl's own CA bundle, and the one the handle holds now.
  std::optional<std::string> defaultCAInfo_;
  std::optional<std::string> caInfo_;
  // The header lists the handle may point at: "Expect:" alone, and the last request's own.
  Slist expectOnly_;
  Slist requestHeaders_;
};

}  // namespace

QVCurlHTTPClient::QVCurlHTTPClient() : QVCurlHTTPClient(Options{}) {}
QVCurlHTTPClient::QVCurlHTTPClient(Options options) : options_(std::move(options)) { curlReady(); }
QVCurlHTTPClient::~QVCurlHTTPClient() = default;

std::unique_ptr<QVHTTPSession> QVCurlHTTPClient::makeSession() { return std::make_unique<CurlSession>(options_); }

// The process-wide CA bundle of the default client lives here, beside its only reader.
std::optional<std::string> QVPlatform::caBundlePath() {
  auto& setting = caBundleSetting();
  std::lock_guard lock(setting.mutex);
  return setting.path;
}

void QVPlatform::setCABundlePath(std::optional<std::string> path) {
  auto& setting = caBundleSetting();
  std::lock_guard lock(setting.mutex);
  setting.path = std::move(path);
}
