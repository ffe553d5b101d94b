/*
 * Builds an object's default text from its demangled run-time type name and its address.
 */
#include <qvcore/core/QVObject.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

std::string QVObject::description() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                  std::free);
  // When demangling fails, the raw mangled name is used.
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + name + ": " + address + ">";
}
