#pragma once
#include <qvcore/core/QVExport.h>
#include <string>

// The small root of the library's classes. `description()` is what a "%@" placeholder prints
// for an object (see QVFormat.h).
class QV_EXPORT QVObject {
 public:
  virtual ~QVObject() = default;
  // The default names the dynamic class and the address, "<QVLogger: 0x55d0c3a0>".
  virtual std::string description() const;
};
