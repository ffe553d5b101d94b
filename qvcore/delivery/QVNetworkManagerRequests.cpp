// Request records and request types: the answer names, the URL test, the numbering of requests
// and the posting of request events.
#include <qvcore/delivery/QVNetworkManager.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/delivery/internal/QVDeliveryDetail.h>

#include <curl/curl.h>

#include <utility>

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The scheme and the host, read on the text itself: a scheme ("http", "x-y+z.1"), then "://",
// then an authority whose host (after any "user:password@", before any ":port") is not empty.
// libcurl alone is not enough: it reads "https:///mobile/0/0/P.json" with the host "mobile".
bool hasSchemeAndHost(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  if (text.substr(colon + 1, 2) != "//") return false;
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    return close != std::string_view::npos && close > 1;
  }
  host = host.substr(0, host.find(':'));
  return !host.empty();
}

// The whole text parses as a URL with a host, by libcurl's URL parser (any scheme).
bool parsesWithHost(const std::string& text) {
  CURLU* url = curl_url();
  if (!url) return false;
  bool ok = false;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) ok = host[0] != '\0';
    curl_free(host);
  }
  curl_url_cleanup(url);
  return ok;
}

// Both tests on the text. The URL a thread accepted last is remembered and accepted again
// without parsing it (the answer depends on the text alone, and a sender's hits mostly go to
// one collector URL): libcurl's URL parser costs more than the rest of a hit's intake.
bool isValidURLText(const std::string& text) {
  constexpr std::size_t kLongestRemembered = 2048;
  thread_local std::string lastAccepted;
  if (!lastAccepted.empty() && text == lastAccepted) return true;
  // A zero byte would end the text early for the parser.
  if (text.find('\0') != std::string::npos) return false;
  if (!hasSchemeAndHost(text) || !parsesWithHost(text)) return false;
  if (text.size() <= kLongestRemembered) lastAccepted = text;
  return true;
}

}  // namespace

std::string QVNetworkManager::requestTypeForNotificationName(std::string_view name) {
  if (name == kQVNotification_HTTPRequest) return std::string(kQVNotification_HTTPResponse);
  if (name == kQVNotification_SegmentRequest) return std::string(kQVNotification_SegmentResponse);
  if (name == kQVNotification_DisclosuresRequest) return std::string(kQVNotification_DisclosuresResponse);
  if (name.starts_with(kQVNotification_ConfigurationRequest))
    return std::string(kQVNotification_ConfigurationResponse) + qv::detail::removeAll(name, kQVNotification_ConfigurationRequest);
  if (name.starts_with(kQVNotification_HTTPPartnerRequest))
    return std::string(kQVNotification_HTTPPartnerResponse) + qv::detail::removeAll(name, kQVNotification_HTTPPartnerRequest);
  return std::string(kUnknownRequestType);
}

bool QVNetworkManager::isValidURL(const std::optional<std::string>& url) { return url && isValidURLText(*url); }

bool QVNetworkManager::isValidURL(const QVValue* url) {
  return url && url->is_string() && isValidURLText(url->get_ref<const std::string&>());
}

std::uint32_t QVNetworkManager::nextRequestID() { return nextRequestID_.fetch_add(1, std::memory_order_acq_rel); }

void QVNetworkManager::setNextRequestID(std::uint32_t next) { nextRequestID_.store(next, std::memory_order_release); }

void QVNetworkManager::postNetworkNotification_withUserInfo(std::string_view name,
                                                           const std::optional<QVValue>& userInfo) {
  postNetworkNotification_withUserInfo(name, std::optional<QVValue>(userInfo));
}

void QVNetworkManager::postNetworkNotification_withUserInfo(std::string_view name, std::optional<QVValue>&& userInfo) {
  auto sender = senderDelegate();
  if (!sender) return;
  QVNotification notification{std::string(name), this, std::move(userInfo)};
  sender->send(notification);
}
