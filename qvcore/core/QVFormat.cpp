#include <qvcore/core/QVFormat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qv {
namespace {

// A floating number as an integer of type T: cut toward zero, saturated at the ends of T's
// range, NaN as 0. A plain conversion of a value outside the range is undefined behaviour.
template <class T>
T saturatingInteger(double d) {
  if (std::isnan(d)) return 0;
  // Both limits are powers of two (or zero), exact as doubles.
  constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double kHigh = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  if (d <= kLow) return std::numeric_limits<T>::min();
  if (d >= kHigh) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

std::string describeNumber(double d) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("nan");
}

}  // namespace

std::string describe(const QVValue& value) {
  switch (value.type()) {
    case QVValue::value_t::string:
      return value.get_ref<const std::string&>();
    case QVValue::value_t::boolean:
      return value.get<bool>() ? "1" : "0";
    case QVValue::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case QVValue::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case QVValue::value_t::number_float:
      return describeNumber(value.get<double>());
    case QVValue::value_t::null:
    case QVValue::value_t::discarded:
      return "(null)";
    default:
      // Texts that are not valid UTF-8 must not make the dump throw.
      return value.dump(-1, ' ', false, QVValue::error_handler_t::replace);
  }
}

std::string FormatArg::describe() const {
  switch (kind_) {
    case Kind::Missing: return "(null)";
    case Kind::Text: return std::string(text_);
    case Kind::Value: return qv::describe(*value_);
    case Kind::Object: return object_->description();
    case Kind::Signed: return std::to_string(signed_);
    case Kind::Unsigned:
    case Kind::Boolean: return std::to_string(unsigned_);
    case Kind::Floating: return describeNumber(floating_);
  }
  return "(null)";
}

bool FormatArg::isFloating() const {
  if (kind_ == Kind::Floating) return true;
  return kind_ == Kind::Value && value_->is_number_float();
}

std::int64_t FormatArg::asSigned() const {
  switch (kind_) {
    case Kind::Signed: return signed_;
    case Kind::Unsigned:
    case Kind::Boolean: return static_cast<std::int64_t>(unsigned_);
    case Kind::Floating: return saturatingInteger<std::int64_t>(floating_);
    case Kind::Value:
      if (value_->is_number_unsigned()) return static_cast<std::int64_t>(value_->get<std::uint64_t>());
      if (value_->is_number_integer()) return value_->get<std::int64_t>();
      if (value_->is_number_float()) return saturatingInteger<std::int64_t>(value_->get<double>());
      if (value_->is_boolean()) return value_->get<bool>() ? 1 : 0;
      return 0;
    default: return 0;
  }
}

double FormatArg::asFloating() const {
  if (kind_ == Kind::Floating) return floating_;
  if (kind_ == Kind::Value && value_->is_number()) return value_->get<double>();
  return static_cast<double>(asSigned());
}

namespace {

// "%d" and "%i": a signed 32-bit number. An integer argument keeps its low 32 bits, as the C
// conversion does; a floating one is cut toward zero and saturated at the ends of the range.
int asInt32(const FormatArg& a) {
  if (a.isFloating()) return saturatingInteger<std::int32_t>(a.asFloating());
  return static_cast<std::int32_t>(a.asSigned());
}

// "%u", "%x", "%X", "%o": the 64-bit pattern of an integer argument; a floating one is cut
// toward zero and saturated at the ends of the 64-bit range (a negative one as the signed value).
unsigned long long asUnsigned64(const FormatArg& a) {
  if (a.isFloating()) {
    const double d = a.asFloating();
    if (d >= 0) return saturatingInteger<std::uint64_t>(d);
    return static_cast<unsigned long long>(saturatingInteger<std::int64_t>(d));
  }
  return static_cast<unsigned long long>(a.asSigned());
}

// Digits of a width or precision, saturated at kMaxFormatField.
std::size_t readField(std::string_view tmpl, std::size_t& i) {
  std::size_t value = 0;
  while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') {
    value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(tmpl[i] - '0'), kMaxFormatField + 1);
    ++i;
  }
  return std::min(value, kMaxFormatField);
}

// One printf conversion of a number, whatever its length: width and precision are bounded, so
// the result is too.
template <class T>
void appendPrintf(std::string& out, const std::string& spec, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, spec.c_str(), value);
  out.resize(at + static_cast<std::size_t>(n));
}

// The length of the longest prefix of `text` of at most `limit` bytes that does not end inside
// a UTF-8 sequence.
std::size_t utf8Prefix(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t end = limit;
  // Step back over continuation bytes to the lead byte of the cut character, then decide
  // whether that whole character fits.
  std::size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 3) --lead;
  return lead;
}

// One placeholder: %[flags][width][.precision][length]conversion.
struct Placeholder {
  std::string flags;  // each flag once, in the order first written
  bool leftAlign = false;
  bool hasWidth = false;
  std::size_t width = 0;
  bool hasPrecision = false;
  std::size_t precision = 0;
  char conversion = 0;

  // The printf spec of the flags, width and precision, for `conversion` (with its length).
  std::string spec(std::string_view conversion) const {
    std::string spec = "%" + flags;
    if (hasWidth) spec += std::to_string(width);
    if (hasPrecision) spec += "." + std::to_string(precision);
    spec += conversion;
    return spec;
  }
};

// Reads the placeholder whose '%' is at `i`, leaving `i` on its conversion; false when the
// template ends before one.
bool readPlaceholder(std::string_view tmpl, std::size_t& i, Placeholder& p) {
  ++i;
  while (i < tmpl.size() && std::string_view("-+ #0").find(tmpl[i]) != std::string_view::npos) {
    if (tmpl[i] == '-') p.leftAlign = true;
    if (p.flags.find(tmpl[i]) == std::string::npos) p.flags += tmpl[i];
    ++i;
  }
  p.hasWidth = i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9';
  p.width = readField(tmpl, i);
  if (i < tmpl.size() && tmpl[i] == '.') {
    ++i;
    p.hasPrecision = true;
    p.precision = readField(tmpl, i);
  }
  while (i < tmpl.size() && std::string_view("hlqzjtL").find(tmpl[i]) != std::string_view::npos) ++i;
  if (i >= tmpl.size()) return false;
  p.conversion = tmpl[i];
  return true;
}

// "%@" and "%s": texts never go through a buffer of fixed size: the precision takes at most that
// many bytes (never half a character), the width pads with spaces.
void appendText(std::string& out, const Placeholder& p, const std::string& text) {
  const std::size_t length = p.hasPrecision ? utf8Prefix(text, p.precision) : text.size();
  const std::size_t pad = p.width > length ? p.width - length : 0;
  if (!p.leftAlign) out.append(pad, ' ');
  out.append(text, 0, length);
  if (p.leftAlign) out.append(pad, ' ');
}

// "%c": the low 8 bits, as C takes them, name a character: bytes above 127 are Latin-1
// characters and go out in UTF-8, so that a line stays valid UTF-8.
void appendCharacter(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The conversion of one placeholder. `take` gives the next argument; false when the conversion
// is unknown (%n and %p among them) and takes none.
template <class Take>
bool appendConversion(std::string& out, const Placeholder& p, Take take) {
  switch (p.conversion) {
    case '%':
      out.push_back('%');
      return true;
    case '@':
    case 's':
      appendText(out, p, take().describe());
      return true;
    case 'd':
    case 'i':
      appendPrintf(out, p.spec("d"), asInt32(take()));
      return true;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      appendPrintf(out, p.spec(std::string("ll") + p.conversion), asUnsigned64(take()));
      return true;
    case 'c':
      appendCharacter(out, static_cast<unsigned char>(take().asSigned()));
      return true;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      appendPrintf(out, p.spec(std::string(1, p.conversion)), take().asFloating());
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string formatArgs(std::string_view tmpl, std::initializer_list<FormatArg> args) {
  static const FormatArg kMissing(nullptr);
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  auto next = args.begin();
  auto take = [&]() -> const FormatArg& { return next == args.end() ? kMissing : *next++; };

  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%') {
      out.push_back(tmpl[i]);
      continue;
    }
    const std::size_t start = i;
    Placeholder placeholder;
    if (!readPlaceholder(tmpl, i, placeholder)) {
      out.append(tmpl.substr(start));  // cut by the end of the template: kept as written
      break;
    }
    if (!appendConversion(out, placeholder, take)) out.append(tmpl.substr(start, i - start + 1));
  }
  return out;
}

}  // namespace qv
