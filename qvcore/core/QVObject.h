#pragma once
#include <string>

// The small root of the library's classes. `description()` is what a "%@" placeholder prints
// for an object (see QVFormat.h).
class QVObject {
 public:
  virtual ~QVObject() = default;
  // The default names the dynamic class and the address, "<QVLogger: 0x55d0c3a0>".
  virtual std::string description() const;
};
