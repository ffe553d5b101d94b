#pragma once
// Process-wide debug switches that the host sets at any time; each takes effect where it is
// next read. All are single atomic values, safe to read and write from any thread.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>

#include <atomic>
#include <cstdint>

class QV_EXPORT QVDebug : public QVObject {
 public:
  // The switches themselves, exported under the library's own class so that a program's own
  // globals of the same names (an app's `int logLevel`) neither clash with them nor share their
  // storage. The operations below read and write them.
  struct QV_EXPORT Switches {
    // The configured log level (0 prints everything, 6 silences the logger).
    static std::atomic<std::int32_t> logLevel;
    // While true, HTTP operations that run send nothing.
    static std::atomic<bool> blockHits;
    // When true, the core variables wait for the host's web process pool before reading the
    // user agent.
    static std::atomic<bool> customProcessPool;
  };

  static void setDebugLevel(std::int32_t level);
  static std::int32_t getLogLevel();
  // Switches the logger's verbose event trace (creates the shared logger when needed).
  static void setNotificationLog(bool on);
  static void blockHits(bool block);
  static bool areHitBlocked();
  static void useCustomWKProcessPool(bool use);
  static bool shouldUseCustomProcessPool();
};
