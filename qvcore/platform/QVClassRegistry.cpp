#include <qvcore/platform/QVClassLookup.h>

#include <mutex>
#include <set>
#include <string>

namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};

// Created on first use and never destroyed: modules register from their static initialisers,
// in any order, and may look up from static destructors.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace

void QVClassRegistry::registerClass(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  try {
    if (r.names.find(name) == r.names.end()) r.names.emplace(name);
  } catch (...) {
    // Out of memory: the name is simply not registered.
  }
}

void QVClassRegistry::unregisterClass(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.names.find(name);
  if (found != r.names.end()) r.names.erase(found);
}

bool QVClassRegistry::classExists(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.names.find(name) != r.names.end();
}
