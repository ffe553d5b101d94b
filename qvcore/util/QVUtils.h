#pragma once
// Pattern tests, number reading, the dictionary setters and JSON to text. The setters decide how
// the core's JSON objects are built: a field is present only when it carries a value, and no
// setter ever removes a key. No state; all operations are safe from any thread (guarding the
// dictionary handed to a setter is its owner's concern). Nothing throws.
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QVUtils : public QVObject {
 public:
  using Text = std::optional<std::string>;

  // Unanchored, case-sensitive search with the ICU pattern; an absent text or an invalid
  // pattern gives false.
  static bool doesString_matchRegexp(const Text& text, std::string_view pattern);
  static bool matchDynamicVariableRegexp(const Text& text);
  static bool matchAppleLocaleRegexp(const Text& text);
  static bool matchIPRegexp(const Text& text);
  static bool matchSoftwareVersionRegexp(const Text& text);
  static bool matchScreenResolutionRegexp(const Text& text);
  static bool matchUUIDRegexp(const Text& text);
  // Every character is a Unicode decimal digit (category Nd); true for the empty text.
  static bool isNumeric(const Text& text);

  // The number the whole text spells in the current locale (digits, optional minus sign,
  // optional locale decimal separator and fraction), or absent.
  static std::optional<QVValue> nsNumberFromString(const Text& text);
  // nsNumberFromString as a signed 32-bit integer, the fraction cut toward zero; absent gives 0.
  static std::int32_t numberFromNSString(const Text& text);

  // Setters. A null `dict` makes each a no-op; when the condition fails the dictionary is left
  // exactly as it was.
  static void setString_forKey_onDict(const Text& value, std::string_view key, QVDictionary* dict);
  static void setBool_forKey_onDict(bool value, std::string_view key, QVDictionary* dict);
  static void setJson_forKey_onDict(const std::optional<QVValue>& value, std::string_view key, QVDictionary* dict);
  static void setString_forKey_onDict_withHash(const Text& value, std::string_view key, QVDictionary* dict,
                                               std::string_view hashName);
  static void setFloatFromString_forKey_onDict(const Text& value, std::string_view key, QVDictionary* dict);
  static void setFloat_forKey_onDict(const std::optional<QVValue>& value, std::string_view key, QVDictionary* dict);
  static void setArray_forKey_onDict(const std::optional<QVValue>& value, std::string_view key, QVDictionary* dict);

  // Compact JSON text of the object; on failure a line in the system log and the empty text.
  static std::string jsonDictionaryToString(const std::optional<QVValue>& object);
};
