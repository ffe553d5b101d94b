// Request records from the sibling modules: the URL test and the request type take any text.
// - isValidURL gives the same answer for a text and for the record value holding it, never
//   accepts a text with a zero byte, and accepts only a scheme, "://" and a non-empty host;
// - requestTypeForNotificationName follows its table exactly (checked against a plain
//   restatement of it here), so that no name yields an answer event it should not.
#include <qvcore/core/QVConstants.h>
#include <qvcore/delivery/QVNetworkManager.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string withoutEvery(std::string_view text, std::string_view part) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, from)) {
    out.append(text.substr(from, at - from));
    from = at + part.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string expectedType(std::string_view name) {
  if (name == kQVNotification_HTTPRequest) return std::string(kQVNotification_HTTPResponse);
  if (name == kQVNotification_SegmentRequest) return std::string(kQVNotification_SegmentResponse);
  if (name == kQVNotification_DisclosuresRequest) return std::string(kQVNotification_DisclosuresResponse);
  if (name.substr(0, kQVNotification_ConfigurationRequest.size()) == kQVNotification_ConfigurationRequest)
    return std::string(kQVNotification_ConfigurationResponse) + withoutEvery(name, kQVNotification_ConfigurationRequest);
  if (name.substr(0, kQVNotification_HTTPPartnerRequest.size()) == kQVNotification_HTTPPartnerRequest)
    return std::string(kQVNotification_HTTPPartnerResponse) + withoutEvery(name, kQVNotification_HTTPPartnerRequest);
  return "QVUnknownRequestType";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const bool valid = QVNetworkManager::isValidURL(std::optional<std::string>(text));
  const QVValue value(text);
  if (QVNetworkManager::isValidURL(&value) != valid) std::abort();
  if (valid) {
    if (text.find('\0') != std::string::npos) std::abort();
    const std::size_t separator = text.find("://");
    if (separator == std::string::npos || separator == 0) std::abort();
    const std::size_t hostStart = separator + 3;
    if (hostStart >= text.size() || text[hostStart] == '/' || text[hostStart] == '?' || text[hostStart] == '#')
      std::abort();
  }

  if (QVNetworkManager::requestTypeForNotificationName(text) != expectedType(text)) std::abort();
  // The same for the names that begin with a known prefix, which most random texts never reach.
  for (std::string_view prefix : {kQVNotification_ConfigurationRequest, kQVNotification_HTTPPartnerRequest}) {
    const std::string name = std::string(prefix) + text;
    if (QVNetworkManager::requestTypeForNotificationName(name) != expectedType(name)) std::abort();
  }
  return 0;
}
