// Templates from outside: every placeholder costs a bounded amount, whatever its width,
// precision or argument, and no conversion is undefined.
#include <qvcore/core/QVFormat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first 8 bytes make a double argument (any bit pattern: NaN, infinities, huge values).
  double real = 0;
  if (size >= sizeof real) {
    std::memcpy(&real, data, sizeof real);
    data += sizeof real;
    size -= sizeof real;
  }
  const std::string tmpl(reinterpret_cast<const char*>(data), size);
  const QVValue value = std::isfinite(real) ? QVValue(real) : QVValue("text");
  const std::string out = qv::format(tmpl, real, value, "text", static_cast<long long>(real > 0 ? 1 : -1),
                                     std::numeric_limits<unsigned long long>::max(), QVValue::object({{"k", real}}));
  // At most a bounded field, plus the longest argument text or number, per template byte.
  if (out.size() > tmpl.size() * (qv::kMaxFormatField + 400)) std::abort();
  return 0;
}
