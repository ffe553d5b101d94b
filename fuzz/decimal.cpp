// Number texts from outside: the decimal reader of setFloatFromString and the locale reader of
// nsNumberFromString take any text without undefined behaviour, and what they store is a
// number JSON can hold; the digits-only test agrees with what the locale reader makes of a text
// of ASCII digits, and takes any bytes.
#include <qvcore/core/QVDebug.h>
#include <qvcore/util/QVUtils.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (QVDebug::setDebugLevel(6), true);  // no "Please provide ..." lines
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  QVDictionary dict = QVDictionary::object();
  QVUtils::setFloatFromString_forKey_onDict(text, "k", &dict);
  if (dict.contains("k")) {
    const QVValue& n = dict["k"];
    if (!n.is_number() || (n.is_number_float() && !std::isfinite(n.get<double>()))) std::abort();
  }
  if (std::optional<QVValue> n = QVUtils::nsNumberFromString(text)) {
    if (!n->is_number() || (n->is_number_float() && !std::isfinite(n->get<double>()))) std::abort();
  }
  (void)QVUtils::numberFromNSString(text);
  const bool digits = QVUtils::isNumeric(text);
  const bool ascii = !text.empty() && text.size() < 19 &&
                     text.find_first_not_of("0123456789") == std::string::npos;
  if (ascii && (!digits || !QVUtils::nsNumberFromString(text))) std::abort();
  return 0;
}
