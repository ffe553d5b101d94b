#include <qvcore/platform/QVPlatform.h>

#include <qvcore/core/internal/QVFailureReport.h>
#include <qvcore/platform/linux/QVCurlHTTPClient.h>
#include <qvcore/platform/linux/QVLinuxFileSystem.h>
#include <qvcore/platform/linux/QVLinuxIdentifiers.h>
#include <qvcore/platform/linux/QVSQLiteSettingsStore.h>
#include <qvcore/platform/linux/QVSyslog.h>

#include <mutex>
#include <utility>

#include <qvcore/platform/linux/QVBlueZBluetooth.h>
#include <qvcore/platform/linux/QVNetlinkReachability.h>

namespace {

struct Services {
  std::mutex mutex;
  // Connectivity services.
  std::shared_ptr<QVReachabilityFactory> reachabilityFactory;
  std::shared_ptr<QVBluetoothService> bluetooth;
  std::shared_ptr<QVClassLookup> classLookup;
  std::shared_ptr<QVDirectories> directories;
  std::shared_ptr<QVSettingsStore> settings;
  // True while `settings` is the default SQLite store, which follows the Library directory.
  bool settingsAreDefault = false;
  // Counts directory changes, so that a default store built outside the lock for an older
  // Library directory is not installed.
  unsigned long directoriesGeneration = 0;
  std::shared_ptr<QVSystemLog> systemLog;
  std::shared_ptr<QVConsole> console;
  std::shared_ptr<QVFileSystem> fileSystem;
  std::shared_ptr<QVClock> clock;
  std::shared_ptr<QVIdentifiers> identifiers;
  std::shared_ptr<QVWebViewFactory> webViewFactory;
  std::shared_ptr<QVHTTPClient> httpClient;
};

// Never destroyed, so services stay usable from static destructors and other threads at exit.
Services& services() {
  static Services* instance = new Services();
  return *instance;
}

template <typename T, typename Make>
std::shared_ptr<T> getOrCreate(std::shared_ptr<T> Services::*member, Make make) {
  auto& s = services();
  std::lock_guard lock(s.mutex);
  auto& current = s.*member;
  if (!current) current = make();
  return current;
}

template <typename T>
void replace(std::shared_ptr<T> Services::*member, std::shared_ptr<T> value) {
  auto& s = services();
  std::shared_ptr<T> previous;
  {
    std::lock_guard lock(s.mutex);
    previous = std::exchange(s.*member, std::move(value));
  }
  // `previous` is released here, outside the lock: its destructor may call back into the platform.
}

void installDirectories(std::shared_ptr<QVDirectories> directories) {
  auto& s = services();
  std::shared_ptr<QVDirectories> previousDirectories;
  std::shared_ptr<QVSettingsStore> previousSettings;
  {
    std::lock_guard lock(s.mutex);
    previousDirectories = std::exchange(s.directories, std::move(directories));
    ++s.directoriesGeneration;
    if (s.settingsAreDefault) {
      previousSettings = std::exchange(s.settings, nullptr);
      s.settingsAreDefault = false;
    }
  }
}

// The core's failures (an observer that threw, an operation or count observer that threw on a
// queue's worker) go to the system log. The core sits below this
// layer, so the platform installs its reporter when the library is loaded.
void reportToSystemLog(std::string_view line) noexcept {
  try {
    if (auto log = QVPlatform::systemLog()) log->write(line);
  } catch (...) {
    // Nowhere else to report to.
  }
}

[[maybe_unused]] const bool kFailureReporterInstalled = (qv::detail::setFailureReporter(&reportToSystemLog), true);

}  // namespace

// Connectivity services: reachability, Bluetooth, class lookup.

std::shared_ptr<QVReachabilityFactory> QVPlatform::reachabilityFactory() {
  return getOrCreate(&Services::reachabilityFactory, [] { return std::make_shared<QVNetlinkReachabilityFactory>(); });
}
void QVPlatform::setReachabilityFactory(std::shared_ptr<QVReachabilityFactory> factory) {
  replace(&Services::reachabilityFactory, std::move(factory));
}

std::shared_ptr<QVBluetoothService> QVPlatform::bluetooth() {
  return getOrCreate(&Services::bluetooth, [] { return std::make_shared<QVBlueZBluetoothService>(); });
}
void QVPlatform::setBluetooth(std::shared_ptr<QVBluetoothService> bluetooth) {
  replace(&Services::bluetooth, std::move(bluetooth));
}

std::shared_ptr<QVClassLookup> QVPlatform::classLookup() {
  return getOrCreate(&Services::classLookup, [] { return std::make_shared<QVClassRegistry>(); });
}
void QVPlatform::setClassLookup(std::shared_ptr<QVClassLookup> lookup) {
  replace(&Services::classLookup, std::move(lookup));
}

std::shared_ptr<QVDirectories> QVPlatform::directories() {
  return getOrCreate(&Services::directories, [] { return QVMakeDefaultDirectories(); });
}

void QVPlatform::setDirectories(std::shared_ptr<QVDirectories> directories) {
  installDirectories(std::move(directories));
}

void QVPlatform::setLibraryDirectory(const std::string& library, const std::string& mainBundle) {
  // An empty main bundle would find no shipped copy at all.
  const std::string bundle = mainBundle.empty() ? QVMakeDefaultDirectories()->mainBundleDirectory() : mainBundle;
  installDirectories(std::make_shared<QVFixedDirectories>(library, bundle));
}

std::shared_ptr<QVSettingsStore> QVPlatform::settings() {
  auto& s = services();
  for (;;) {
    unsigned long generation;
    {
      std::lock_guard lock(s.mutex);
      if (s.settings) return s.settings;
      generation = s.directoriesGeneration;
    }
    // The directories object is the host's: ask it outside the lock, it may use the platform.
    std::string library = directories()->libraryDirectory();
    auto store = std::make_shared<QVSQLiteSettingsStore>(QVSQLiteSettingsStore::pathInLibrary(library));
    std::lock_guard lock(s.mutex);
    if (s.settings) return s.settings;
    if (generation == s.directoriesGeneration) {
      s.settings = store;
      s.settingsAreDefault = true;
      return store;
    }
  }
}

void QVPlatform::setSettings(std::shared_ptr<QVSettingsStore> settings) {
  auto& s = services();
  std::shared_ptr<QVSettingsStore> previous;
  {
    std::lock_guard lock(s.mutex);
    previous = std::exchange(s.settings, std::move(settings));
    s.settingsAreDefault = false;
  }
}

std::shared_ptr<QVSystemLog> QVPlatform::systemLog() {
  return getOrCreate(&Services::systemLog, [] { return std::make_shared<QVSyslog>(); });
}
void QVPlatform::setSystemLog(std::shared_ptr<QVSystemLog> log) { replace(&Services::systemLog, std::move(log)); }

std::shared_ptr<QVConsole> QVPlatform::console() {
  return getOrCreate(&Services::console, [] { return std::make_shared<QVStandardOutput>(); });
}
void QVPlatform::setConsole(std::shared_ptr<QVConsole> console) { replace(&Services::console, std::move(console)); }

std::shared_ptr<QVFileSystem> QVPlatform::fileSystem() {
  return getOrCreate(&Services::fileSystem, [] { return std::make_shared<QVLinuxFileSystem>(); });
}
void QVPlatform::setFileSystem(std::shared_ptr<QVFileSystem> files) {
  replace(&Services::fileSystem, std::move(files));
}

std::shared_ptr<QVClock> QVPlatform::clock() {
  return getOrCreate(&Services::clock, [] { return std::make_shared<QVSystemClock>(); });
}
void QVPlatform::setClock(std::shared_ptr<QVClock> clock) { replace(&Services::clock, std::move(clock)); }

std::shared_ptr<QVIdentifiers> QVPlatform::identifiers() {
  return getOrCreate(&Services::identifiers, [] { return std::make_shared<QVLinuxIdentifiers>(); });
}
void QVPlatform::setIdentifiers(std::shared_ptr<QVIdentifiers> identifiers) {
  replace(&Services::identifiers, std::move(identifiers));
}

std::shared_ptr<QVWebViewFactory> QVPlatform::webViewFactory() {
  return getOrCreate(&Services::webViewFactory, [] { return QVMakeDefaultWebViewFactory(); });
}
void QVPlatform::setWebViewFactory(std::shared_ptr<QVWebViewFactory> factory) {
  replace(&Services::webViewFactory, std::move(factory));
}

std::shared_ptr<QVHTTPClient> QVPlatform::httpClient() {
  return getOrCreate(&Services::httpClient, [] { return std::make_shared<QVCurlHTTPClient>(); });
}
void QVPlatform::setHTTPClient(std::shared_ptr<QVHTTPClient> client) {
  replace(&Services::httpClient, std::move(client));
}

