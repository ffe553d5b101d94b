#include <qvcore/platform/linux/QVLinuxIdentifiers.h>

#include <cerrno>
#include <openssl/rand.h>
#include <random>
#include <sys/random.h>
#include <systemd/sd-id128.h>

namespace {

// This library's application id for the machine-specific vendor identifier. Never change it:
// every vendor identifier handed out so far derives from it.
constexpr sd_id128_t kApplicationId = {{0x34, 0x7d, 0x7f, 0x17, 0x69, 0x16, 0x40, 0xa6, 0xb8, 0x8e, 0x2a, 0x1b,
                                        0xaf, 0x55, 0x1b, 0x1a}};

bool kernelRandom(std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::string QVLinuxIdentifiers::format(const std::array<std::uint8_t, 16>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string QVLinuxIdentifiers::newUUID() {
  std::array<std::uint8_t, 16> bytes{};
  if (!kernelRandom(bytes.data(), bytes.size()) && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Both generators failing is next to impossible; random_device still reads the kernel's pool.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return format(bytes);
}

std::optional<std::string> QVLinuxIdentifiers::vendorIdentifier() {
  sd_id128_t id{};
  if (sd_id128_get_machine_app_specific(kApplicationId, &id) < 0) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = id.bytes[i];
  return format(bytes);
}
