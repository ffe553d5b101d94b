#include <qvcore/util/Quillmark.h>

#include <qvcore/core/QVJson.h>
#include <qvcore/util/internal/QVPercentEncoding.h>

#include <openssl/evp.h>

#include <cstddef>
#include <string_view>

namespace {

// The encodings and digests stop at the first zero byte, so that a text carrying U+0000 reads
// the same here as it does to C-string consumers downstream.
std::string_view bytesBeforeZero(const std::string& text) {
  std::string_view view(text);
  return view.substr(0, view.find('\0'));
}

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Hex of the digest, or absent when libcrypto cannot compute it (a FIPS-only provider set, for
// one, refuses MD5).
std::optional<std::string> hexDigest(const EVP_MD* md, std::string_view bytes, const char* digits) {
  if (md == nullptr) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) != 1) return std::nullopt;
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

Quillmark::Text Quillmark::QVURLEncodedString(const Text& text) {
  if (!text) return std::nullopt;
  return qv::detail::percentEncoded(bytesBeforeZero(*text));
}

bool Quillmark::testString(const Text& text) { return text.has_value() && !text->empty(); }

bool Quillmark::isTrueValue(const Text& text) {
  if (!text || text->empty()) return false;
  if (*text == "1") return true;
  std::string lower = asciiLower(*text);
  return lower == "true" || lower == "yes";
}

std::optional<QVValue> Quillmark::parseToJson(const Text& text) {
  if (!text) return std::nullopt;
  // The shared reader of outside JSON: bounded nesting, strict UTF-8, no zero byte.
  std::optional<QVValue> parsed = qv::parseJson(*text);
  if (!parsed || (!parsed->is_object() && !parsed->is_array())) return std::nullopt;
  return parsed;
}

Quillmark::Text Quillmark::MD5String(const Text& text) {
  if (!text) return std::nullopt;
  return hexDigest(EVP_md5(), bytesBeforeZero(*text), "0123456789ABCDEF");
}

Quillmark::Text Quillmark::sha256Stirng(const Text& text) {
  if (!text) return std::nullopt;
  return hexDigest(EVP_sha256(), bytesBeforeZero(*text), "0123456789abcdef");
}

Quillmark::Text Quillmark::addToStatString(const Text& list, const qv::FormatArg& item) {
  if (!list) return std::nullopt;
  if (list->empty()) return item.describe();
  return *list + "," + item.describe();
}
