// The URL of a hit as the logger shows it: "Hit sent: %@: %@" with the URL's percent escapes
// decoded. The URL comes from whoever posted the hit, so any bytes may arrive:
// - the line is always written, and is valid UTF-8 (a URL that does not decode to UTF-8 shows
//   as "(null)");
// - percent-encoding a valid UTF-8 text (Quillmark's QVURLEncodedString) and decoding it again
//   gives the text back, byte for byte;
// - user info of any shape (a JSON object read from the input) is logged without failing, also
//   by the error line of a request.
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVJson.h>
#include <qvcore/core/QVUtf8.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/util/Quillmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

class CapturingConsole : public QVConsole {
 public:
  void writeLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

CapturingConsole* console() {
  static CapturingConsole* made = [] {
    auto c = std::make_shared<CapturingConsole>();
    QVPlatform::setConsole(c);
    QVLogger::sharedInstance()->init();
    return c.get();  // the platform keeps it for the process
  }();
  return made;
}

std::string logged(const QVValue& userInfo, std::string_view name = kQVNotification_HitSent) {
  CapturingConsole* out = console();
  out->lines.clear();
  QVNotification notification{std::string(name), nullptr, userInfo};
  QVLogger::sharedInstance()->onNotificationReceived(notification);
  if (name == kQVNotification_HitSent && out->lines.size() != 1) std::abort();
  return out->lines.empty() ? std::string() : out->lines.back();
}

constexpr std::string_view kPrefix = "Hit sent: (null): ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string line = logged(QVValue::object({{"url", text}}));
  if (line.rfind(kPrefix, 0) != 0 || !qv::isValidUtf8(line)) std::abort();

  if (qv::isValidUtf8(text) && text.find('\0') == std::string::npos) {
    std::optional<std::string> encoded = Quillmark::QVURLEncodedString(text);
    if (!encoded) std::abort();
    for (char c : *encoded) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~' || c == '%';
      if (!plain) std::abort();
    }
    if (logged(QVValue::object({{"url", *encoded}})) != std::string(kPrefix) + text) std::abort();
  }

  if (std::optional<QVValue> info = qv::parseJson(text); info && info->is_object()) {
    (void)logged(*info);
    (void)logged(*info, kQVNotification_HTTPRequestError);
  }
  return 0;
}
