#pragma once
// Identifiers on Linux.
//
// newUUID(): 16 bytes from the kernel's CSPRNG (getrandom(2), with OpenSSL's generator as the
// fallback), version 4 and RFC 4122 variant bits set.
// vendorIdentifier(): the machine id hashed with this library's fixed application id
// (sd_id128_get_machine_app_specific), so it is stable for this library on this machine, the
// same for every app using the library, and does not reveal /etc/machine-id. std::nullopt when
// the machine has no machine id.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVIdentifiers.h>

#include <array>
#include <cstdint>

class QV_EXPORT QVLinuxIdentifiers : public QVIdentifiers {
 public:
  std::string newUUID() override;
  std::optional<std::string> vendorIdentifier() override;

  // 16 bytes as upper-case 8-4-4-4-12 text.
  static std::string format(const std::array<std::uint8_t, 16>& bytes);
};
