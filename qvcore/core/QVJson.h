#pragma once
// The one reader of JSON text that comes from outside the process: strings handed to the string
// helpers, stored settings, configuration files and HTTP bodies all go through parseJson.
//
// Many operations on a parsed value (writing it out, copying it, comparing it) recurse once per
// level of nesting, so a short text of a few tens of thousands of nested brackets would overflow
// the stack long after the parse itself succeeded. parseJson therefore refuses texts nested
// deeper than kMaxJsonDepth, before the parser allocates anything, exactly as it refuses a
// syntax error. Anything it returns can be written out again (valid UTF-8, finite numbers).
// Safe from any thread; never throws.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVValue.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv {

// Objects and arrays nested within one another: "[]" is one level, "[{}]" two.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The value the whole text holds (RFC 8259: any value at top level, surrounding white space
// allowed), or absent: for a syntax error, a text that is not valid UTF-8, a zero byte anywhere,
// a number too large for a double, or nesting deeper than `maxDepth` levels.
QV_EXPORT std::optional<QVValue> parseJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// True when the JSON text nests no deeper than `maxDepth`. A linear scan that counts brackets
// outside strings; it does not check the syntax (parseJson does).
QV_EXPORT bool jsonTextNestsWithin(std::string_view text, std::size_t maxDepth);

}  // namespace qv
