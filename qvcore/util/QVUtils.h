#pragma once
// Pattern tests, number reading, the dictionary setters and JSON to text. The setters decide how
// the core's JSON objects are built: a field is present only when it carries a value, and no
// setter ever removes a key. No state; all operations are safe from any thread (guarding the
// dictionary handed to a setter is its owner's concern). Nothing throws.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QV_EXPORT QVUtils : public QVObject {
 public:
  using Text = std::optional<std::string>;

  // Unanchored, case-sensitive search with the ICU pattern, compiled at every call with no
  // flags; an absent text or an invalid pattern gives false.
  static bool doesString_matchRegexp(const Text& text, std::string_view pattern);
  static bool matchDynamicVariableRegexp(const Text& text);
  static bool matchAppleLocaleRegexp(const Text& text);
  static bool matchIPRegexp(const Text& text);
  static bool matchSoftwareVersionRegexp(const Text& text);
  static bool matchScreenResolutionRegexp(const Text& text);
  static bool matchUUIDRegexp(const Text& text);
  // Every character is a Unicode decimal digit (category Nd); true for the empty text, false for
  // an absent text and for a text that is not valid UTF-8.
  static bool isNumeric(const Text& text);

  // The number the whole text spells in ICU's default locale (digits of any script, optional
  // minus sign, optional locale decimal separator and fraction), or absent. Not accepted: spaces,
  // a plus sign, grouping separators, an exponent, "NaN" and infinity. An integer when it has no
  // fraction and fits in 64 bits, otherwise a double. An ICU failure other than an unreadable
  // text is logged as a warning.
  static std::optional<QVValue> nsNumberFromString(const Text& text);
  // nsNumberFromString as a signed 32-bit integer, the fraction cut toward zero, saturating at
  // the ends of the 32-bit range; absent gives 0.
  static std::int32_t numberFromNSString(const Text& text);

  // Setters. A null `dict`, or one that is not a JSON object (a null QVValue included), makes
  // each a no-op; when the condition fails the dictionary is left exactly as it was.
  //   setJson stores a non-empty object, setArray a non-empty array, setFloat any value but null;
  //   the hash variant computes no hash, it stores under "<key>_<hashName>" (an absent hash name
  //   reads "(null)", as "%@" writes it).
  //   setFloatFromString reads the leading decimal number ('.' in every locale, optional sign,
  //   fraction and exponent; what follows the number is ignored) and stores it as an integer
  //   when it is integral and fits, otherwise as the nearest double (zero below the smallest
  //   one). A text that does not start with a number, or whose magnitude no double holds (however
  //   many zeros its exponent has to make up for), is logged at level 4 and not stored.
  static void setString_forKey_onDict(const Text& value, std::string_view key, QVDictionary* dict);
  static void setBool_forKey_onDict(bool value, std::string_view key, QVDictionary* dict);
  static void setJson_forKey_onDict(const std::optional<QVValue>& value, std::string_view key, QVDictionary* dict);
  static void setString_forKey_onDict_withHash(const Text& value, std::string_view key, QVDictionary* dict,
                                               const Text& hashName);
  static void setFloatFromString_forKey_onDict(const Text& value, std::string_view key, QVDictionary* dict);
  static void setFloat_forKey_onDict(const std::optional<QVValue>& value, std::string_view key, QVDictionary* dict);
  static void setArray_forKey_onDict(const std::optional<QVValue>& value, std::string_view key, QVDictionary* dict);

  // Compact JSON text of a dictionary or an array. On failure a line in the system log and the
  // empty text: a top-level value that is neither (a bare scalar, JSON null, the leftover of a
  // failed parse), a number that is NaN or infinite anywhere inside (JSON has none), a text that
  // is not valid UTF-8. An absent object gives the empty text silently.
  static std::string jsonDictionaryToString(const std::optional<QVValue>& object);
};
