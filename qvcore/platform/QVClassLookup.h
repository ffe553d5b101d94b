#pragma once
// Lookup of a component by class name, the way the core tells whether an optional sibling
// module (the consent module, "QVMobileConsent") is linked into the app. Modules join the
// default registry by name when they start (QVClassRegistry::registerClass).
#include <qvcore/core/QVExport.h>

#include <string_view>

class QV_EXPORT QVClassLookup {
 public:
  virtual ~QVClassLookup() = default;
  // True when a component of that name is present. Safe from any thread.
  virtual bool classExists(std::string_view name) = 0;
};

// The default lookup: a process-wide registry of names.
class QV_EXPORT QVClassRegistry : public QVClassLookup {
 public:
  // Adds `name` to the process-wide registry (idempotent). Safe from any thread and from static
  // initialisers.
  static void registerClass(std::string_view name);
  static void unregisterClass(std::string_view name);
  bool classExists(std::string_view name) override;
};
