// The shared library as a program linked against it meets it: the library's state is its own,
// and a shared instance is one object whether the program or the library asks for it.
#include "AppGlobals.h"

#include <qvcore/core/QVDebug.h>
#include <qvcore/log/QVLogger.h>

#include <gtest/gtest.h>

namespace {

TEST(DebugSwitches, KeepTheirOwnStorageBesideAnAppsGlobalsOfTheSameNames) {
  QVDebug::setDebugLevel(5);
  QVDebug::blockHits(true);
  QVDebug::useCustomWKProcessPool(true);
  EXPECT_EQ(appLogLevel(), 0) << "the library wrote into the app's own logLevel";
  EXPECT_FALSE(appBlockHits()) << "the library wrote into the app's own blockHits";
  EXPECT_FALSE(appCustomProcessPool()) << "the library wrote into the app's own customProcessPool";

  appLogLevel() = 1;
  appBlockHits() = false;
  appCustomProcessPool() = false;
  EXPECT_EQ(QVDebug::getLogLevel(), 5);
  EXPECT_TRUE(QVDebug::areHitBlocked());
  EXPECT_TRUE(QVDebug::shouldUseCustomProcessPool());
  EXPECT_EQ(QVDebug::Switches::logLevel.load(), 5);
}

TEST(SharedInstance, IsOneObjectForTheProgramAndTheLibrary) {
  // The library creates the logger inside setNotificationLog; the program's own (inline) call of
  // sharedInstance() must find that one, not make a second.
  QVDebug::setNotificationLog(true);
  QVLogger* logger = QVLogger::sharedInstance();
  ASSERT_NE(logger, nullptr);
  EXPECT_TRUE(logger->debugVerboseNotificationLog());
  EXPECT_EQ(QVLogger::existingInstance(), logger);
  EXPECT_EQ(QVLogger::QV_INIT_STATE.load(), QVInitState::kInitialised);
}

}  // namespace
