#pragma once
#include <qvcore/core/QVExport.h>
#include <optional>
#include <string>

// Identifiers the device provides.
class QV_EXPORT QVIdentifiers {
 public:
  virtual ~QVIdentifiers() = default;
  // A new random (version 4) UUID from a cryptographically secure source, in canonical upper-case
  // text form (36 characters).
  virtual std::string newUUID() = 0;
  // A stable UUID for this app on this machine that does not reveal the machine's own identifier,
  // upper case; std::nullopt when the machine has none.
  virtual std::optional<std::string> vendorIdentifier() = 0;
};
