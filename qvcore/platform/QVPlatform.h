#pragma once
// The operating-system services the core uses, one small interface each, held as one current
// set. The host (or a test) replaces any of them before start-up; every getter hands out the
// current implementation, creating the Linux default on first use.
//
// Setting a service to nullptr brings back the default on the next get.
//
// All getters and setters are safe from any thread. A service replaced while the core runs is
// picked up by the next caller that asks for it; callers must not cache what they get across
// calls unless they own it.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVBluetooth.h>
#include <qvcore/platform/QVClassLookup.h>
#include <qvcore/platform/QVClock.h>
#include <qvcore/platform/QVConsole.h>
#include <qvcore/platform/QVDirectories.h>
#include <qvcore/platform/QVFileSystem.h>
#include <qvcore/platform/QVHTTPClient.h>
#include <qvcore/platform/QVIdentifiers.h>
#include <qvcore/platform/QVReachability.h>
#include <qvcore/platform/QVSettingsStore.h>
#include <qvcore/platform/QVSystemLog.h>
#include <qvcore/platform/QVWebView.h>

#include <memory>
#include <optional>
#include <string>

class QV_EXPORT QVPlatform {
 public:
  static std::shared_ptr<QVDirectories> directories();
  static void setDirectories(std::shared_ptr<QVDirectories> directories);
  // Convenience: fixed Library and main bundle directories. Without a main bundle (or with the
  // empty text) the main bundle is the directory of the running program (from /proc/self/exe),
  // as the default directories have it: an app's own resources ship beside it.
  static void setLibraryDirectory(const std::string& library, const std::string& mainBundle = std::string());

  // The persistent settings. The default store is a SQLite file under the Library directory;
  // replacing the directories makes the default store reopen under the new Library directory.
  static std::shared_ptr<QVSettingsStore> settings();
  static void setSettings(std::shared_ptr<QVSettingsStore> settings);

  static std::shared_ptr<QVSystemLog> systemLog();
  static void setSystemLog(std::shared_ptr<QVSystemLog> log);

  // Where the logger writes its lines (default: standard output).
  static std::shared_ptr<QVConsole> console();
  static void setConsole(std::shared_ptr<QVConsole> console);

  static std::shared_ptr<QVFileSystem> fileSystem();
  static void setFileSystem(std::shared_ptr<QVFileSystem> files);

  static std::shared_ptr<QVClock> clock();
  static void setClock(std::shared_ptr<QVClock> clock);

  static std::shared_ptr<QVIdentifiers> identifiers();
  static void setIdentifiers(std::shared_ptr<QVIdentifiers> identifiers);

  static std::shared_ptr<QVWebViewFactory> webViewFactory();
  static void setWebViewFactory(std::shared_ptr<QVWebViewFactory> factory);

  // The HTTP client of hits and downloads (default: libcurl).
  static std::shared_ptr<QVHTTPClient> httpClient();
  static void setHTTPClient(std::shared_ptr<QVHTTPClient> client);
  // The PEM file of certificate authorities that the default (libcurl) client trusts instead
  // of the system's, read at every request; absent (the default): the system's bundle. For a
  // host that runs its own CA; a client made with its own QVCurlHTTPClient::Options wins.
  static std::optional<std::string> caBundlePath();
  static void setCABundlePath(std::optional<std::string> path);

  // Where reachability monitors come from (default: rtnetlink).
  static std::shared_ptr<QVReachabilityFactory> reachabilityFactory();
  static void setReachabilityFactory(std::shared_ptr<QVReachabilityFactory> factory);

  // Bluetooth permission and power state (default: BlueZ over the system D-Bus).
  static std::shared_ptr<QVBluetoothService> bluetooth();
  static void setBluetooth(std::shared_ptr<QVBluetoothService> bluetooth);

  // Lookup of optional components by class name (default: QVClassRegistry).
  static std::shared_ptr<QVClassLookup> classLookup();
  static void setClassLookup(std::shared_ptr<QVClassLookup> lookup);
};
