#pragma once
// Internal: percent-encoding of bytes for URLs.
#include <string>
#include <string_view>

namespace qv::detail {

// `bytes` with every byte but the unreserved characters of URLs (A-Z a-z 0-9 - . _ ~) written as
// "%XX" in upper-case hexadecimal; a zero byte too.
inline std::string percentEncoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      encoded.push_back(ch);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0x0F]);
    }
  }
  return encoded;
}

}  // namespace qv::detail
