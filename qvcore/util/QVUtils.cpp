#include <qvcore/util/QVUtils.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/util/Quillmark.h>

#include <unicode/decimfmt.h>
#include <unicode/fmtable.h>
#include <unicode/localpointer.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/parsepos.h>
#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::int32_t kLevelWarning = 3;
constexpr std::int32_t kLevelError = 4;

bool fitsInt32Length(std::size_t size) { return size <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()); }

bool isWritable(const QVDictionary* dict) { return dict != nullptr && dict->is_object(); }

// A double as the JSON number that keeps it best: an integer when it has no fraction and fits
// in 64 bits, otherwise the double.
QVValue numberFromDouble(double d) {
  // 2^63 is exact as a double; the range check keeps the cast defined.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::trunc(d) == d && d >= -kTwo63 && d < kTwo63) return QVValue(static_cast<std::int64_t>(d));
  return QVValue(d);
}

void logNumberError(const QVUtils::Text& text, UErrorCode status, const char* step) {
  QVValue detail = {{"code", static_cast<std::int64_t>(status)},
                    {"locale", icu::Locale::getDefault().getName()},
                    {"step", step}};
  QVLogger::sharedInstance()->logMessage_withLevel(
      qv::format("Invalid value when converting to number: %@, %@, %@", text, u_errorName(status), detail),
      kLevelWarning);
}

// The parts of a decimal number as written: sign, digits before and after the '.', exponent.
struct DecimalText {
  bool negative = false;
  std::string_view integerDigits, fractionDigits;
  std::int64_t exponent = 0;
};

bool isDecimalDigit(std::string_view text, std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; }

// The exponent after the mantissa, which ends at `i`: 'e' or 'E', an optional sign, digits. It
// counts only with at least one digit ("1e" is the number 1 followed by 'e'); 0 otherwise.
std::int64_t readExponent(std::string_view text, std::size_t i) {
  if (i >= text.size() || (text[i] != 'e' && text[i] != 'E')) return 0;
  ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Saturated far beyond the number of digits any text can have, so that the exponent still
  // decides the magnitude against millions of leading zeros, in exact arithmetic.
  constexpr std::int64_t kExponentLimit = 1'000'000'000'000'000;
  std::int64_t exponent = 0;
  for (; isDecimalDigit(text, i); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentLimit);
  return negative ? -exponent : exponent;
}

// The leading decimal number of `text`; false when it does not start with one.
bool scanDecimal(std::string_view text, DecimalText& number) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) number.negative = text[i++] == '-';
  std::size_t start = i;
  while (isDecimalDigit(text, i)) ++i;
  number.integerDigits = text.substr(start, i - start);
  if (i < text.size() && text[i] == '.') {
    start = ++i;
    while (isDecimalDigit(text, i)) ++i;
    number.fractionDigits = text.substr(start, i - start);
  }
  if (number.integerDigits.empty() && number.fractionDigits.empty()) return false;
  number.exponent = readExponent(text, i);
  return true;
}

// An integral value `digits` * 10^scale (scale >= 0) as the integer it is, when 64 bits hold it.
std::optional<QVValue> exactInteger(bool negative, const std::string& digits, std::int64_t scale) {
  if (scale < 0 || static_cast<std::int64_t>(digits.size()) + scale > 20) return std::nullopt;
  const std::string integral = (negative ? "-" : "") + digits + std::string(static_cast<std::size_t>(scale), '0');
  const char* first = integral.data();
  const char* last = integral.data() + integral.size();
  if (negative) {
    std::int64_t value = 0;
    if (auto r = std::from_chars(first, last, value); r.ec == std::errc() && r.ptr == last) return QVValue(value);
    return std::nullopt;
  }
  std::uint64_t value = 0;
  if (auto r = std::from_chars(first, last, value); r.ec == std::errc() && r.ptr == last) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return QVValue(static_cast<std::int64_t>(value));
    return QVValue(value);
  }
  return std::nullopt;
}

// The double nearest to `digits` * 10^scale, read from the significant digits alone: JSON
// writes it back in the shortest form that reads as the same double, so 12.50 comes out as
// 12.5. Absent beyond what a double holds.
std::optional<QVValue> nearestDouble(bool negative, const std::string& digits, std::int64_t scale) {
  // The value lies in [10^(magnitude - 1), 10^magnitude). Far outside a double's range the
  // magnitude alone decides, whatever the digits: too large is refused, too small is zero.
  const std::int64_t magnitude = static_cast<std::int64_t>(digits.size()) + scale;
  if (magnitude > 310) return std::nullopt;
  if (magnitude < -330) return QVValue(negative ? -0.0 : 0.0);

  const std::string normalized = digits + "e" + std::to_string(scale);
  double value = 0;
  auto r = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude > 0) return std::nullopt;
    value = 0;  // below the smallest double: zero is the nearest value
  } else if (r.ec != std::errc() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return QVValue(negative ? -value : value);
}

// The decimal-number reader behind setFloatFromString: an optional sign, digits, an optional
// '.' and fraction digits (at least one digit in all), then an optional exponent ('e' or 'E',
// an optional sign, digits). '.' is the separator in every locale. The leading number is read
// and whatever follows it is ignored; a text that does not start with a number (leading spaces
// included) gives absent, and so does a magnitude beyond what a double holds.
std::optional<QVValue> readDecimalNumber(std::string_view text) {
  DecimalText number;
  if (!scanDecimal(text, number)) return std::nullopt;

  // The significant digits and the power of ten they are scaled by.
  std::string digits;
  digits.reserve(number.integerDigits.size() + number.fractionDigits.size());
  digits.append(number.integerDigits).append(number.fractionDigits);
  std::int64_t scale = number.exponent - static_cast<std::int64_t>(number.fractionDigits.size());
  const std::size_t firstNonZero = digits.find_first_not_of('0');
  if (firstNonZero == std::string::npos) return QVValue(static_cast<std::int64_t>(0));
  digits.erase(0, firstNonZero);
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }

  // An integral value is kept exactly as an integer when 64 bits hold it.
  if (std::optional<QVValue> integer = exactInteger(number.negative, digits, scale)) return integer;
  return nearestDouble(number.negative, digits, scale);
}

// Why dump() would write `value` as something other than what it holds, or null when it
// would not. JSON has no NaN or infinity (dump() writes null for them), and a failed parse's
// leftover is no value at all. Walks without recursion, whatever the nesting.
const char* unwritableValue(const QVValue& value) {
  std::vector<const QVValue*> pending{&value};
  while (!pending.empty()) {
    const QVValue* v = pending.back();
    pending.pop_back();
    switch (v->type()) {
      case QVValue::value_t::number_float:
        if (!std::isfinite(v->get<double>())) return "a number is not finite (NaN or infinity), which JSON cannot hold";
        break;
      case QVValue::value_t::discarded:
        return "a value inside is the result of a failed parse";
      case QVValue::value_t::object:
      case QVValue::value_t::array:
        for (const auto& child : *v) pending.push_back(&child);
        break;
      default:
        break;
    }
  }
  return nullptr;
}

}  // namespace

bool QVUtils::doesString_matchRegexp(const Text& text, std::string_view pattern) {
  if (!text) return false;
  UErrorCode status = U_ZERO_ERROR;
  // Both texts outlive the expression that reads them. Ill-formed UTF-8 reads as U+FFFD, so the
  // rest of such a text can still match.
  icu::LocalUTextPointer patternText(
      utext_openUTF8(nullptr, pattern.data(), static_cast<std::int64_t>(pattern.size()), &status));
  icu::LocalUTextPointer input(utext_openUTF8(nullptr, text->data(), static_cast<std::int64_t>(text->size()), &status));
  if (U_FAILURE(status)) return false;
  UParseError parseError;
  icu::LocalURegularExpressionPointer regex(uregex_openUText(patternText.getAlias(), 0, &parseError, &status));
  if (U_FAILURE(status)) return false;
  uregex_setUText(regex.getAlias(), input.getAlias(), &status);
  if (U_FAILURE(status)) return false;
  const bool found = uregex_find(regex.getAlias(), 0, &status);
  return U_SUCCESS(status) && found;
}

bool QVUtils::matchDynamicVariableRegexp(const Text& text) { return doesString_matchRegexp(text, kQVRegexpDynamicVariable); }
bool QVUtils::matchAppleLocaleRegexp(const Text& text) { return doesString_matchRegexp(text, kQVRegexpAppleLocale); }
bool QVUtils::matchIPRegexp(const Text& text) { return doesString_matchRegexp(text, kQVRegexpIP); }
bool QVUtils::matchSoftwareVersionRegexp(const Text& text) { return doesString_matchRegexp(text, kQVRegexpSoftwareVersion); }
bool QVUtils::matchScreenResolutionRegexp(const Text& text) { return doesString_matchRegexp(text, kQVRegexpScreenResolution); }
bool QVUtils::matchUUIDRegexp(const Text& text) { return doesString_matchRegexp(text, kQVRegexpUUID); }

bool QVUtils::isNumeric(const Text& text) {
  if (!text) return false;
  const char* s = text->data();
  const std::int64_t length = static_cast<std::int64_t>(text->size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return false;
  }
  return true;
}

std::optional<QVValue> QVUtils::nsNumberFromString(const Text& text) {
  if (!text || !fitsInt32Length(text->size())) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> formatter(icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !formatter) {
    logNumberError(text, U_FAILURE(status) ? status : U_MEMORY_ALLOCATION_ERROR, "createInstance");
    return std::nullopt;
  }
  // A formatter without a style: no grouping separators, no exponent, exact symbols only.
  formatter->setLenient(false);
  formatter->setGroupingUsed(false);
  if (auto* decimal = dynamic_cast<icu::DecimalFormat*>(formatter.get())) decimal->setParseNoExponent(true);

  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(*text);
  icu::Formattable result;
  icu::ParsePosition position(0);
  formatter->parse(unicode, result, position);
  if (position.getErrorIndex() >= 0 || position.getIndex() != unicode.length() || unicode.isEmpty()) return std::nullopt;

  switch (result.getType()) {
    case icu::Formattable::kLong:
      return QVValue(static_cast<std::int64_t>(result.getLong()));
    case icu::Formattable::kInt64:
      return QVValue(static_cast<std::int64_t>(result.getInt64()));
    default: {
      double value = result.getDouble(status);
      if (U_FAILURE(status)) {
        logNumberError(text, status, "getDouble");
        return std::nullopt;
      }
      // The locale's "NaN" and infinity symbols are not numbers a JSON value can hold.
      if (!std::isfinite(value)) return std::nullopt;
      return numberFromDouble(value);
    }
  }
}

std::int32_t QVUtils::numberFromNSString(const Text& text) {
  std::optional<QVValue> number = nsNumberFromString(text);
  if (!number) return 0;
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // Beyond the 32-bit range the result saturates rather than wrapping into a different number.
  if (number->is_number_integer()) {
    std::int64_t value = number->get<std::int64_t>();
    return value < kMin ? kMin : value > kMax ? kMax : static_cast<std::int32_t>(value);
  }
  double value = std::trunc(number->get<double>());
  return value < kMin ? kMin : value > kMax ? kMax : static_cast<std::int32_t>(value);
}

void QVUtils::setString_forKey_onDict(const Text& value, std::string_view key, QVDictionary* dict) {
  if (!isWritable(dict) || !Quillmark::testString(value)) return;
  (*dict)[std::string(key)] = *value;
}

void QVUtils::setBool_forKey_onDict(bool value, std::string_view key, QVDictionary* dict) {
  if (!isWritable(dict)) return;
  (*dict)[std::string(key)] = value;
}

void QVUtils::setJson_forKey_onDict(const std::optional<QVValue>& value, std::string_view key, QVDictionary* dict) {
  if (!isWritable(dict) || !value || !value->is_object() || value->empty()) return;
  (*dict)[std::string(key)] = *value;
}

void QVUtils::setString_forKey_onDict_withHash(const Text& value, std::string_view key, QVDictionary* dict,
                                               const Text& hashName) {
  if (!isWritable(dict) || !Quillmark::testString(value)) return;
  (*dict)[qv::format("%@_%@", key, hashName)] = *value;
}

void QVUtils::setFloatFromString_forKey_onDict(const Text& value, std::string_view key, QVDictionary* dict) {
  if (!isWritable(dict) || !value) return;
  std::optional<QVValue> number = readDecimalNumber(*value);
  if (!number) {
    QVLogger::sharedInstance()->logMessage_withLevel(qv::format("Please provide right object type for the key : %@", key),
                                                     kLevelError);
    return;
  }
  (*dict)[std::string(key)] = std::move(*number);
}

void QVUtils::setFloat_forKey_onDict(const std::optional<QVValue>& value, std::string_view key, QVDictionary* dict) {
  // A JSON null is how an absent value travels inside a QVValue; it is not stored either.
  if (!isWritable(dict) || !value || value->is_null() || value->is_discarded()) return;
  (*dict)[std::string(key)] = *value;
}

void QVUtils::setArray_forKey_onDict(const std::optional<QVValue>& value, std::string_view key, QVDictionary* dict) {
  if (!isWritable(dict) || !value || !value->is_array() || value->empty()) return;
  (*dict)[std::string(key)] = *value;
}

std::string QVUtils::jsonDictionaryToString(const std::optional<QVValue>& object) {
  if (!object) return std::string();
  try {
    // Only a dictionary or an array makes a JSON text that every reader takes (a bare scalar is
    // refused by the default reader); dump() would write either of the others without a word.
    if (!object->is_object() && !object->is_array()) {
      throw std::invalid_argument(object->is_discarded() ? "the value is the result of a failed parse"
                                                         : "the top-level value is neither a dictionary nor an array");
    }
    if (const char* problem = unwritableValue(*object)) throw std::invalid_argument(problem);
    return object->dump();
  } catch (const std::exception& error) {
    try {
      if (auto log = QVPlatform::systemLog()) log->write(qv::format("couldn't parse json cause of : %@", error.what()));
    } catch (...) {
      // Nothing may leave this operation, not even a failure to reach the system log.
    }
    return std::string();
  }
}
