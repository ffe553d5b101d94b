// Templates from outside: every placeholder costs a bounded amount, whatever its width,
// precision or argument, no conversion is undefined, and a precision never cuts a UTF-8
// character in half (a valid template with valid texts gives a valid line).
//
// Input: eight bytes of a double argument (any bit pattern: NaN, infinities, huge values), one
// byte giving the length of a text argument, that text, then the template.
#include <qvcore/core/QVFormat.h>
#include <qvcore/core/QVUtf8.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  double real = 0;
  if (size >= sizeof real) {
    std::memcpy(&real, data, sizeof real);
    data += sizeof real;
    size -= sizeof real;
  }
  std::string text = "text";
  if (size >= 1) {
    const std::size_t length = std::min<std::size_t>(data[0], size - 1);
    text.assign(reinterpret_cast<const char*>(data) + 1, length);
    data += 1 + length;
    size -= 1 + length;
  }
  const std::string tmpl(reinterpret_cast<const char*>(data), size);
  const QVValue value = std::isfinite(real) ? QVValue(real) : QVValue(text);
  const QVValue object = QVValue::object({{"k", std::isfinite(real) ? QVValue(real) : QVValue(nullptr)}});
  const std::string out =
      qv::format(tmpl, real, value, text, static_cast<long long>(real > 0 ? 1 : -1),
                 std::numeric_limits<unsigned long long>::max(), object, std::optional<std::string>(), true);
  // At most a bounded field, plus the longest argument text or number, per template byte.
  if (out.size() > tmpl.size() * (qv::kMaxFormatField + 400 + text.size())) std::abort();
  // Numbers print as ASCII; texts are never cut inside a character.
  if (qv::isValidUtf8(tmpl) && qv::isValidUtf8(text) && !qv::isValidUtf8(out)) std::abort();
  return 0;
}
