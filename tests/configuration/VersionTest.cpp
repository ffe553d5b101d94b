/*
 * Checks how a version is read from configuration JSON: numbers, booleans, digit strings and date
 * strings become a 32-bit integer, while other leaves and unreadable text give 0. A date counts as
 * whole days since 1970-01-01 in GMT. Hand-written tables fix the expected results, random dates
 * are compared with a separate calendar calculation, and randomly damaged texts are fed to the
 * parsers to see that they return. The generators have fixed seeds, so a failing input comes back
 * on the next run of the same build.
 */
#include "ConfigurationSupport.h"

#include <qvcore/configuration/internal/QVConfigurationJSON.h>

#include <unicode/locid.h>

#include <cstdio>
#include <random>
#include <thread>

namespace {

using qvtest::ConfigurationTest;

TEST_F(ConfigurationTest, VersionOfALeafByItsType) {
  struct Case {
    const char* json;
    std::int32_t version;
  } cases[] = {
      {R"({"v":3})", 3},
      {R"({"v":12.9})", 12},
      {R"({"v":-12.9})", -12},
      {R"({"v":0.99})", 0},
      {R"({"v":true})", 1},
      {R"({"v":false})", 0},
      {R"({"v":"12"})", 12},
      {R"({"v":"0012"})", 12},
      {R"({"v":""})", 0},
      {R"({"v":"1.2"})", 0},  // not only digits: read as a date, which it is not
      {R"({"v":"-1"})", 0},
      {R"({"v":" 12"})", 0},
      {R"({"v":"١٢"})", 12},   // Arabic-Indic digits are decimal digits
      {R"({"v":"１２"})", 12},  // so are full-width ones
      {R"({"v":"1٢"})", 12},
      {R"({"v":"2022-11-16T14:20:38+0000"})", 19312},
      {R"({"v":null})", 0},
      {R"({"v":{}})", 0},
      {R"({"v":[4]})", 0},
      // Outside the 32-bit range: clamped, never converted.
      {R"({"v":2147483647})", 2147483647},
      {R"({"v":2147483648})", 2147483647},
      {R"({"v":-2147483648})", -2147483647 - 1},
      {R"({"v":-2147483649})", -2147483647 - 1},
      {R"({"v":18446744073709551615})", 2147483647},
      {R"({"v":-9223372036854775808})", -2147483647 - 1},
      {R"({"v":99999999999999999999999})", 2147483647},
      {R"({"v":1e300})", 2147483647},
      {R"({"v":-1e300})", -2147483647 - 1},
      {R"({"v":2147483647.9})", 2147483647},
      {R"({"v":-2147483648.9})", -2147483647 - 1},
      {R"({"v":"2147483647"})", 2147483647},
      {R"({"v":"2147483648"})", 2147483647},
      {R"({"v":"99999999999999999999999999999999"})", 2147483647},
  };
  QVConfigurationFile file;
  file.setVersionPath("v");
  for (const auto& c : cases) {
    // The value has to be clamped before any cast, because converting a double such as 1e300 to a
    // 32-bit integer is undefined in C++. Fractions are cut toward zero: 12.9 gives 12 and -12.9
    // gives -12.
    EXPECT_EQ(file.getVersionFromJSONObject(qv::detail::parseConfigurationText(c.json)), c.version) << c.json;
  }
  // Leaves that give no version, such as null, an object or an array, yield 0 without printing a
  // message.
  EXPECT_EQ(out.takeLines(), std::vector<std::string>{});
}

TEST_F(ConfigurationTest, VersionWithoutAPathOrABranchIsZero) {
  QVConfigurationFile file;
  EXPECT_EQ(file.getVersionFromJSONObject(QVValue{{"v", 5}}), 0);  // no version path
  EXPECT_EQ(out.takeLines(), std::vector<std::string>{});
  file.setVersionPath("meta/version");
  EXPECT_EQ(file.getVersionFromJSONObject(QVValue{{"meta", {{"version", 5}}}}), 5);
  // Each failed look-up prints one message with the path part that could not be followed. That is
  // version when meta lacks it or is a plain 5, and meta when there is no document at all.
  EXPECT_EQ(file.getVersionFromJSONObject(QVValue{{"meta", {{"other", 5}}}}), 0);
  EXPECT_EQ(file.getVersionFromJSONObject(QVValue{{"meta", 5}}), 0);
  EXPECT_EQ(file.getVersionFromJSONObject(std::nullopt), 0);
  EXPECT_EQ(out.takeLines(), (std::vector<std::string>{"Error getting branch in JSON: version",
                                                       "Error getting branch in JSON: version",
                                                       "Error getting branch in JSON: meta"}));
}

// A result of 0 stands both for an unreadable text and for 1970-01-01 itself, so a row expecting 0
// cannot tell the two apart.
struct DateCase {
  const char* text;
  std::int32_t days;
};

// The zone is applied before days are counted. 00:30 on 17 November at +0200 is 22:30 GMT on the
// 16th, hence 19312; 22:00 on the 16th at -0500 is 03:00 GMT on the 17th, hence 19313. The
// rejected rows each depart from the accepted form in some detail, such as a stray blank, a short
// year or an impossible day.
const DateCase kDates[] = {
    {"2022-11-16T14:20:38+0000", 19312},
    {"2022-11-16T23:30:00+0000", 19312},
    {"2022-11-17T00:00:00+0000", 19313},
    {"2022-11-17T00:30:00+0200", 19312},
    {"1970-01-02T00:00:00+0000", 1},
    {"1970-01-01T00:00:00+0000", 0},
    {"1969-12-31T12:00:00+0000", 0},  // -0.5 days, cut toward zero
    {"1969-12-30T00:00:00+0000", -2},
    {"2022-11-16T22:00:00-0500", 19313},
    {"2022-11-16T14:20:38-0000", 19312},
    {"2024-02-29T12:00:00+0000", 19782},
    {"9999-12-31T23:59:59+0000", 2932896},
    {"0001-01-01T00:00:00+0000", -719162},
    {"1582-10-10T00:00:00+0000", -141432},  // proleptic: no Julian dates before 1582
    {"2022-11-16T14:20:38-2359", 19313},
    // ISO 8601 spellings of the zone that ICU's strict reading also takes: same instants.
    {"2022-11-16T14:20:38Z", 19312},
    {"2022-11-16T14:20:38+02:00", 19312},
    {"2022-11-17T00:30:00+02:00", 19312},
    {"2022-11-16T22:00:00-05:00", 19313},
    // Not such a date: 0.
    {"2022-11-16T14:20:38+0000garbage", 0},
    {"2022-11-16T14:20:38+0000 ", 0},
    {" 2022-11-16T14:20:38+0000", 0},
    {"2022-11-16T14:20:38", 0},
    {"2022-11-16", 0},
    {"2022-11-16T14:20:38.123+0000", 0},
    {"2022-11-16T14:20:38.123Z", 0},
    {"2022-11-16T14:20:38,5Z", 0},
    {"2022-11-16T14:20:38 +0000", 0},
    {"2022-11-16T14:20:38GMT", 0},
    {"2022-11-16T14:20:38UTC", 0},
    {"2022-11-16T14:20:38GMT+02:00", 0},
    {"2022-11-16T14:20:38z", 0},
    {"2022-11-16T14:20:38+02", 0},
    {"2022-11-16T14:20:38+020", 0},
    {"2022-11-16T14:20:38+02:0", 0},
    {"2022-11-16t14:20:38+0000", 0},
    {"2022-11-16 14:20:38+0000", 0},
    {"22-11-16T14:20:38+0000", 0},
    {"+2022-11-16T14:20:38+0000", 0},
    {"20221-11-16T14:20:38+0000", 0},
    {"2022-13-16T14:20:38+0000", 0},
    {"2022-00-16T14:20:38+0000", 0},
    {"2022-02-30T00:00:00+0000", 0},
    {"2023-02-29T00:00:00+0000", 0},
    {"2022-11-16T24:00:00+0000", 0},
    {"2022-11-16T14:60:00+0000", 0},
    {"2022-11-16T14:20:60+0000", 0},
    {"٢٠٢٢-١١-١٦T14:20:38+0000", 0},
    {"２０２２-11-16T14:20:38+0000", 0},
    {"2022-11-16T14:20:38+0000\n", 0},
    {"0000-01-01T00:00:00+0000", 0},
    {"2022-11-16T14:20:38+2400", 0},
    {"2022-11-16T14:20:38+0060", 0},
    {"", 0},
    {"1.2", 0},
};

TEST_F(ConfigurationTest, DatesReadAsWholeDaysSince1970InGmt) {
  for (const auto& c : kDates) EXPECT_EQ(QVConfigurationFile::parseDateString(c.text), c.days) << c.text;
  // The length of 25 covers the 24 characters of the date and the zero byte after them. That byte
  // must make the text invalid, not quietly end it.
  EXPECT_EQ(QVConfigurationFile::parseDateString(std::string_view("2022-11-16T14:20:38+0000\0", 25)), 0);
}

TEST_F(ConfigurationTest, DatesDoNotDependOnTheDefaultLocale) {
  UErrorCode status = U_ZERO_ERROR;
  // The default locale belongs to the whole process, so it is saved here and put back at the end
  // for the tests that follow.
  const icu::Locale saved = icu::Locale::getDefault();
  // These locales bring other calendars or digits. In the Buddhist calendar, for instance, the
  // year 2022 would mean 1479 in the Gregorian one, and every expected day count would be off.
  for (const char* locale : {"th_TH", "th_TH@calendar=buddhist", "ar_EG", "ja_JP@calendar=japanese", "fa_IR"}) {
    icu::Locale::setDefault(icu::Locale(locale), status);
    // A new thread builds its formatter under this default.
    std::thread reader([&] {
      for (const auto& c : kDates) EXPECT_EQ(QVConfigurationFile::parseDateString(c.text), c.days) << locale << " " << c.text;
    });
    // Joined inside the loop so that the default does not change while the thread is still
    // reading.
    reader.join();
  }
  icu::Locale::setDefault(saved, status);
}

TEST_F(ConfigurationTest, DateReadingIsSafeFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        for (const auto& c : kDates)
          if (QVConfigurationFile::parseDateString(c.text) != c.days) wrong.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the very end; January and February
  // belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // C++ division cuts toward zero, so a negative year is first lowered by 399 to land in the era
  // below: -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Numbers the months from March as 0 to February as 11; the -3 wraps around in unsigned
  // arithmetic and still gives the right index. The fraction yields the days before the month:
  // April has index 1, and 155 / 5 is 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 the days from 1 March of year
  // 0 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must lie between 1 and 12, since it indexes the table unchecked.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

TEST_F(ConfigurationTest, RandomDatesAgreeWithAProlepticGregorianReckoning) {
  std::mt19937 random(20221116);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  for (int i = 0; i < 5000; ++i) {
    // One date in ten comes from the years 1 to 1600, where a calendar that switched to Julian
    // dates before 1582 would give other results.
    const int year = i % 10 == 0 ? pick(1, 1600) : pick(1900, 2200);
    const int month = pick(1, 12);
    // Drawn last because its limit depends on the year and the month, so the test never produces
    // an impossible date.
    const int day = pick(1, daysInMonth(year, month));
    const int hour = pick(0, 23), minute = pick(0, 59), second = pick(0, 59);
    const int zoneHours = pick(0, 14), zoneMinutes = pick(0, 3) * 15;
    const bool west = pick(0, 1) == 1;
    const int spelling = pick(0, 2);  // +hhmm, +hh:mm, Z
    char text[64];
    if (spelling == 2) {
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
    } else {
      std::snprintf(text, sizeof text, spelling == 0 ? "%04d-%02d-%02dT%02d:%02d:%02d%c%02d%02d"
                                                     : "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d",
                    year, month, day, hour, minute, second, west ? '-' : '+', zoneHours, zoneMinutes);
    }
    std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // Local time east of GMT is ahead, so its offset is taken away, and a western one is added.
    // 00:30 at +0200 is 1800 - 7200 = -5400 seconds, which falls on the day before.
    if (spelling != 2) seconds -= (west ? -1 : 1) * (zoneHours * 3600 + zoneMinutes * 60);
    // A floor here would disagree with the parser by one day for nearly every instant before 1970.
    const auto expected = static_cast<std::int32_t>(static_cast<double>(seconds) / 86400.0);  // toward zero
    ASSERT_EQ(QVConfigurationFile::parseDateString(text), expected) << text;
  }
}

TEST_F(ConfigurationTest, MutatedDatesAndConfigurationsNeverCrash) {
  std::mt19937 random(7);
  const std::string dateSeed = "2022-11-16T14:20:38+0000";
  const std::string alphabet = "0123456789-+:TZtz .,\xd9\xa2\xef\xbc\x91\x00\xff";
  auto mutate = [&](std::string text) {
    const int edits = std::uniform_int_distribution<int>(1, 4)(random);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length, so an insertion can also append; erasing and
      // overwriting are then skipped. An empty text gives position 0.
      const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
      // Edits work on single bytes, some of them outside ASCII, so the text can stop being valid
      // UTF-8.
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    return text;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string text = mutate(dateSeed);
    const std::int32_t days = QVConfigurationFile::parseDateString(text);
    // Whatever the edit, a reading is either 0 or a day near the seed's or a plausible other date.
    EXPECT_TRUE(days == 0 || (days > -800000 && days < 3000000)) << text;
  }

  const std::string jsonSeed = R"({"meta":{"v":"2022-11-16T14:20:38+0000","n":[1,2.5,true,null]},"v":12})";
  const std::string jsonAlphabet = "{}[]\":,0123456789.eE-+tfn\\u/ \xff\x00";
  QVConfigurationFile file;
  file.setVersionPath("meta/v");
  for (int i = 0; i < 5000; ++i) {
    std::string text = jsonSeed;
    // Bytes are only overwritten here, never removed, so the text keeps its length and the modulus
    // cannot be zero.
    for (int e = 0; e < 3; ++e) {
      const std::size_t at = random() % text.size();
      text[at] = jsonAlphabet[random() % jsonAlphabet.size()];
    }
    // The text may no longer parse, and its outcome goes into both readers either way. Their
    // results are ignored, as coming back without a crash is what counts.
    auto parsed = qv::detail::parseConfigurationText(text);
    (void)file.getVersionFromJSONObject(parsed);
    (void)QVConfigurationFile::getJsonLeaf_fromPath(parsed, "meta/n/0");
  }
  out.takeLines();
}

}  // namespace
