/*
 * Tests the Linux identifier source and the clocks by properties, since UUIDs and the system time
 * differ from run to run. Identifiers must match upper-case UUID patterns and repeat or differ
 * across calls and instances, while the system clock is bracketed by two std::time readings. Exact
 * numbers are expected of the settable clock alone.
 */
#include <qvcore/platform/QVClock.h>
#include <qvcore/platform/linux/QVLinuxIdentifiers.h>
#include <qvcore/testing/QVSettableClock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>

namespace {

const std::regex kVersion4("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
const std::regex kUpperCaseUUID("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

TEST(LinuxIdentifiersTest, NewUUIDsAreDistinctUpperCaseVersion4) {
  QVLinuxIdentifiers identifiers;
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string uuid = identifiers.newUUID();
    ASSERT_TRUE(std::regex_match(uuid, kVersion4)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(LinuxIdentifiersTest, VendorIdentifierIsStableAndHidesTheMachineId) {
  QVLinuxIdentifiers identifiers;
  auto vendor = identifiers.vendorIdentifier();
  if (!vendor) GTEST_SKIP() << "this machine has no machine id";
  EXPECT_TRUE(std::regex_match(*vendor, kUpperCaseUUID)) << *vendor;
  EXPECT_EQ(identifiers.vendorIdentifier(), vendor);
  EXPECT_EQ(QVLinuxIdentifiers().vendorIdentifier(), vendor);

  std::string machineId;
  std::ifstream("/etc/machine-id") >> machineId;
  std::string plain = *vendor;
  // A machine id is written as lower-case hex without dashes, so the UUID is brought into that
  // form first; otherwise the two would differ by format alone.
  plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
  std::transform(plain.begin(), plain.end(), plain.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(plain, machineId);
}

TEST(ClockTest, SystemClockShowsTheCurrentTimeWithAFraction) {
  QVSystemClock clock;
  double before = static_cast<double>(std::time(nullptr));
  double now = clock.now();
  double after = static_cast<double>(std::time(nullptr));
  EXPECT_GE(now, before);
  // std::time drops the fraction: with 100.7 on the clock, before and after can both be 100, so
  // the upper bound has to be 101.
  EXPECT_LT(now, after + 1);
}

TEST(ClockTest, SettableClockShowsWhatItIsSetToAndAdvances) {
  QVSettableClock clock(0.9876);
  EXPECT_EQ(clock.now(), 0.9876);
  clock.advance(200000);
  EXPECT_DOUBLE_EQ(clock.now(), 200000.9876);
  clock.set(5);
  EXPECT_EQ(clock.now(), 5);
}

}  // namespace
