/*
 * Saves, removes and reads values by key through the static QVUserDefaults calls, and checks both
 * the immediate result and what a newly opened store finds. The calls take no store, so they act
 * on process-wide state in QVPlatform: the library directory and the system log. The fixture
 * installs a recording log before each test and removes it afterwards.
 */
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/util/QVUserDefaults.h>

#include "support/RecordingSystemLog.h"
#include "support/TempLibrary.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

class QVUserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { QVPlatform::setSystemLog(log); }
  // The log setting outlives the fixture, so it is cleared to keep later tests from writing into
  // this test's recorder.
  void TearDown() override { QVPlatform::setSystemLog(nullptr); }

  // A new default store on the same file, as the next launch of the app opens it.
  void relaunch() { QVPlatform::setLibraryDirectory(temp.library(), temp.bundle()); }

  qvtest::TempLibrary temp;
  std::shared_ptr<qvtest::RecordingSystemLog> log = std::make_shared<qvtest::RecordingSystemLog>();
};

TEST_F(QVUserDefaultsTest, SavedValueReadsBackAtOnceAndInALaterLaunch) {
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("3F2504E0-4F89-41D3-9A0C-0305E82C3301"), "#QV_SDK_ID#");
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults("#QV_SDK_ID#"),
            QVValue("3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
  // After this the value has to come from the file, not from anything the first store kept in
  // memory.
  relaunch();
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults("#QV_SDK_ID#"),
            QVValue("3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
}

// Saving nullopt acts as a delete. The second check, after the relaunch, shows that the removal
// reached the file too.
TEST_F(QVUserDefaultsTest, AbsentValueRemovesTheKey) {
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("1700000000"), "qv_last_update_for_configuration_privacy");
  QVUserDefaults::saveInfoToUserDefaults_forLabel(std::nullopt, "qv_last_update_for_configuration_privacy");
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults("qv_last_update_for_configuration_privacy"), std::nullopt);
  relaunch();
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults("qv_last_update_for_configuration_privacy"), std::nullopt);
}

TEST_F(QVUserDefaultsTest, KeyNeverSavedIsAbsent) {
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults("configuration_never"), std::nullopt);
}

// An empty text is a value and differs from an absent one, which would read back as nullopt.
TEST_F(QVUserDefaultsTest, EmptyKeyAndEmptyTextAreOrdinary) {
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("under the empty key"), "");
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue(""), "empty text");
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults(""), QVValue("under the empty key"));
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults("empty text"), QVValue(""));
}

TEST_F(QVUserDefaultsTest, TextNotValidUtf8IsKeptByteForByte) {
  // E9 opens a three-byte sequence in UTF-8 and FF is never valid, so any conversion on the way
  // would change the text or fail.
  const std::string bytes = "caf\xe9\xff";
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue(bytes), "latin1");
  relaunch();
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults("latin1"), QVValue(bytes));
  EXPECT_TRUE(log->messages().empty());
}

TEST_F(QVUserDefaultsTest, UnusableStoreNeitherThrowsNorInventsValues) {
  // No directory can be made beneath a regular file, so opening the store fails whatever rights
  // the user running the test has.
  std::ofstream(temp.root() + "/plain-file") << "x";
  QVPlatform::setLibraryDirectory(temp.root() + "/plain-file/Library", temp.bundle());
  EXPECT_NO_THROW(QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("v"), "k"));
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults("k"), std::nullopt);
  // Since neither call reports an error, the system log is where the failure shows, with the path
  // in it.
  EXPECT_TRUE(log->contains("plain-file"));
}

}  // namespace
