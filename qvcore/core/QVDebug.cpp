/*
 * Keeps each debug switch in its own atomic, written and read by a pair of static functions.
 * Relaxed order makes a single switch consistent across threads but publishes nothing else: a
 * thread that sees a new value may not yet see other data written before it.
 */
#include <qvcore/core/QVDebug.h>

std::atomic<std::int32_t> QVDebug::Switches::logLevel{0};
std::atomic<bool> QVDebug::Switches::blockHits{false};
std::atomic<bool> QVDebug::Switches::customProcessPool{false};

void QVDebug::setDebugLevel(std::int32_t level) { Switches::logLevel.store(level, std::memory_order_relaxed); }
std::int32_t QVDebug::getLogLevel() { return Switches::logLevel.load(std::memory_order_relaxed); }
void QVDebug::blockHits(bool block) { Switches::blockHits.store(block, std::memory_order_relaxed); }
bool QVDebug::areHitBlocked() { return Switches::blockHits.load(std::memory_order_relaxed); }
void QVDebug::useCustomWKProcessPool(bool use) { Switches::customProcessPool.store(use, std::memory_order_relaxed); }
bool QVDebug::shouldUseCustomProcessPool() { return Switches::customProcessPool.load(std::memory_order_relaxed); }
// setNotificationLog is defined beside the logger (log/QVLogger.cpp): it creates the logger.
