#pragma once
// Small operations on a text that the core and the sibling modules share. Each takes the text
// as its first argument; an absent text (std::nullopt, not the empty text) is accepted by all
// and yields the absent or false result. None keeps state; all are safe from any thread.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/core/QVValue.h>

#include <optional>
#include <string>

struct QV_EXPORT Quillmark {
  using Text = std::optional<std::string>;

  // Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper case), over the UTF-8
  // bytes before the first zero byte. Absent for an absent text.
  static Text QVURLEncodedString(const Text& text);
  // The text is present and not empty (no trimming).
  static bool testString(const Text& text);
  // "1", or "true" / "yes" in any letter case.
  static bool isTrueValue(const Text& text);
  // The JSON object or array the text holds, or absent: also for a bare scalar at top level, for
  // a text that is not valid UTF-8 and for one nested deeper than qv::kMaxJsonDepth (see
  // QVJson.h), so whatever is returned can be written out, copied and stored again.
  static std::optional<QVValue> parseToJson(const Text& text);
  // 32 upper-case hexadecimal digits of the MD5 digest of the bytes before the first zero byte.
  // Absent also when libcrypto refuses the digest (a FIPS-only configuration refuses MD5).
  static Text MD5String(const Text& text);
  // 64 lower-case hexadecimal digits of the SHA-256 digest of the bytes before the first zero byte.
  static Text sha256Stirng(const Text& text);
  // The list so far, a comma and the item's "%@" text ("(null)" for a missing item); the item
  // alone on the empty text. Nothing is trimmed and empty items are kept.
  static Text addToStatString(const Text& list, const qv::FormatArg& item);
};
