#include <qvcore/core/QVJson.h>

#include <exception>

namespace qv {

bool jsonTextNestsWithin(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string ("\u" digits are no quotes either)
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // An unbalanced closer is a syntax error that the parser reports; it must not lower the
        // count below what the parser sees.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::optional<QVValue> parseJson(std::string_view text, std::size_t maxDepth) {
  // No JSON text holds a raw zero byte (not even inside a string), and a C-string consumer
  // downstream would stop at it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!jsonTextNestsWithin(text, maxDepth)) return std::nullopt;
  try {
    // The parser checks UTF-8 inside strings, rejects stray bytes elsewhere, and refuses numbers
    // beyond a double's range, so the value it returns can be written out again.
    QVValue parsed = QVValue::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory on a huge text
  }
}

}  // namespace qv
