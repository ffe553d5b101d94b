#include <qvcore/core/QVDebug.h>

std::atomic<std::int32_t> logLevel{0};
std::atomic<bool> blockHits{false};
std::atomic<bool> customProcessPool{false};

void QVDebug::setDebugLevel(std::int32_t level) { logLevel.store(level, std::memory_order_relaxed); }
std::int32_t QVDebug::getLogLevel() { return logLevel.load(std::memory_order_relaxed); }
void QVDebug::blockHits(bool block) { ::blockHits.store(block, std::memory_order_relaxed); }
bool QVDebug::areHitBlocked() { return ::blockHits.load(std::memory_order_relaxed); }
void QVDebug::useCustomWKProcessPool(bool use) { customProcessPool.store(use, std::memory_order_relaxed); }
bool QVDebug::shouldUseCustomProcessPool() { return customProcessPool.load(std::memory_order_relaxed); }
// setNotificationLog is defined beside the logger (log/QVLogger.cpp): it creates the logger.
