#pragma once
// Letter case of the protocol texts (header names, URL schemes), which ignore the case of ASCII
// letters only: no locale takes part, so a process whose locale maps 'I' elsewhere (Turkish)
// reads "LAST-MODIFIED" as "Last-Modified" all the same.
#include <cstddef>
#include <string_view>

namespace qv::detail {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `a` and `b` are the same text but for the case of ASCII letters.
constexpr bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

}  // namespace qv::detail
