/*
 * Exercises the static QVUtils helpers: pattern matching, reading numbers from text, setters that
 * fill a dictionary and JSON output. Most tests loop over a table of inputs and expected results,
 * with a trace that names the failing row. Two kinds of process-wide state are changed on the way,
 * ICU's default locale and the platform's system log, and the fixtures that change them put the
 * former value back. Messages are checked in two separate places: captured standard output and the
 * recorded system log.
 */
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/util/QVUtils.h>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/RecordingSystemLog.h"
#include "support/StdoutCapture.h"

namespace {

using Text = std::optional<std::string>;
using namespace std::string_literals;

// --- Pattern tests -------------------------------------------------------------------------

TEST(QVUtilsRegexp, SearchesUnanchoredCaseSensitiveWithICUSyntax) {
  // A row either searches or fails quietly: an absent text and a pattern that does not compile
  // both give false rather than an error. In the \p{L}{3} row three letters are found in four
  // bytes, so matching counts code points.
  struct Case {
    Text text;
    std::string pattern;
    bool expected;
  } cases[] = {
      {"abc", "b", true},
      {"ABC", "b", false},
      {"abc", "^b", false},
      {"abc", "c$", true},
      {"a\nb", "a.b", false},         // the dot stops at line ends
      {"\xC3\xA9", "^.$", true},      // one code point, two bytes
      {"x\xC3\xA9y", "\\p{L}{3}", true},
      {"abc", "[", false},            // does not compile
      {"abc", "(", false},
      {std::nullopt, ".*", false},
      {"abc", "", false},             // ICU refuses an empty pattern
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)") + " ~ " + c.pattern);
    EXPECT_EQ(QVUtils::doesString_matchRegexp(c.text, c.pattern), c.expected);
  }
}

TEST(QVUtilsRegexp, TextThatIsNotUTF8StillMatchesAroundTheBadBytes) {
  // The literal is split because \xFFcd would be read as one long hex escape. The bad byte sits
  // between good letters, and "cd" after it must still be found.
  EXPECT_TRUE(QVUtils::doesString_matchRegexp("ab\xFF" "cd"s, "cd"));
  EXPECT_FALSE(QVUtils::doesString_matchRegexp("\xFF"s, "x"));
}

// Holding the matcher as a function pointer lets one test body serve all the named patterns.
struct PatternCase {
  const char* test;
  bool (*match)(const Text&);
  Text text;
  bool expected;
};

// Keeps the test names (and what CTest lists) readable: match<Test>("text").
void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << "match" << c.test << "(" << (c.text ? "\"" + *c.text + "\"" : "absent") << ")";
}

// GoogleTest needs a unique name for each case, without spaces or punctuation, so the tested text
// cannot be part of it. The index makes it unique: the first case becomes
// DynamicVariable_Matches_0.
std::string patternCaseName(const ::testing::TestParamInfo<PatternCase>& info) {
  return std::string(info.param.test) + (info.param.expected ? "_Matches_" : "_Rejects_") + std::to_string(info.index);
}

class QVUtilsNamedPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(QVUtilsNamedPattern, MatchesAnywhereInTheText) {
  const PatternCase& c = GetParam();
  EXPECT_EQ(c.match(c.text), c.expected) << c.test << "(" << c.text.value_or("(absent)") << ")";
}

const std::string kUUID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

INSTANTIATE_TEST_SUITE_P(
    Cases, QVUtilsNamedPattern,
    ::testing::Values(
        PatternCase{"DynamicVariable", QVUtils::matchDynamicVariableRegexp, "#QV_UNIQUEID#", true},
        PatternCase{"DynamicVariable", QVUtils::matchDynamicVariableRegexp, "x#a b#y", true},
        PatternCase{"DynamicVariable", QVUtils::matchDynamicVariableRegexp, "##", false},
        PatternCase{"DynamicVariable", QVUtils::matchDynamicVariableRegexp, "a#b", false},
        PatternCase{"AppleLocale", QVUtils::matchAppleLocaleRegexp, "en_US", true},
        PatternCase{"AppleLocale", QVUtils::matchAppleLocaleRegexp, "EN_us", false},
        PatternCase{"AppleLocale", QVUtils::matchAppleLocaleRegexp, "e_US", false},
        PatternCase{"IP", QVUtils::matchIPRegexp, "10.0.0.1", true},
        PatternCase{"IP", QVUtils::matchIPRegexp, "1.2.3", false},
        PatternCase{"IP", QVUtils::matchIPRegexp, "a1.2.3.4b", true},
        PatternCase{"IP", QVUtils::matchIPRegexp, "999.999.999.999", true},
        PatternCase{"IP", QVUtils::matchIPRegexp, "1.2.3.4.5", true},
        PatternCase{"IP", QVUtils::matchIPRegexp, "1x2x3x4", false},  // the dot sits in a class
        PatternCase{"SoftwareVersion", QVUtils::matchSoftwareVersionRegexp, "1.2", true},
        PatternCase{"SoftwareVersion", QVUtils::matchSoftwareVersionRegexp, "1-2", true},  // unescaped dot
        PatternCase{"SoftwareVersion", QVUtils::matchSoftwareVersionRegexp, "12", false},
        PatternCase{"SoftwareVersion", QVUtils::matchSoftwareVersionRegexp, "v10.3.1", true},
        PatternCase{"ScreenResolution", QVUtils::matchScreenResolutionRegexp, "1920x1080", true},
        PatternCase{"ScreenResolution", QVUtils::matchScreenResolutionRegexp, "1920X1080", false},
        PatternCase{"ScreenResolution", QVUtils::matchScreenResolutionRegexp, "x1080", false},
        PatternCase{"ScreenResolution", QVUtils::matchScreenResolutionRegexp, "12345x67890", true},
        PatternCase{"UUID", QVUtils::matchUUIDRegexp, kUUID, true},
        PatternCase{"UUID", QVUtils::matchUUIDRegexp, "{" + kUUID + "}", true},
        PatternCase{"UUID", QVUtils::matchUUIDRegexp, "6f9619ff-8b86-d011-b42d-00c04fc964ff", false},
        PatternCase{"UUID", QVUtils::matchUUIDRegexp, std::nullopt, false}),
    patternCaseName);

TEST(QVUtilsIsNumeric, EveryCodePointIsAUnicodeDecimalDigit) {
  // An empty text passes because no character in it breaks the rule. In the U+0000 row the literal
  // is split so that \0 does not swallow the 2 as an octal digit, and the s suffix keeps the
  // length, which a plain C string would lose at the zero byte.
  struct Case {
    Text text;
    bool expected;
  } cases[] = {
      {"0123", true},
      {"", true},
      {"\xD9\xA1\xD9\xA2\xD9\xA3", true},  // Arabic-Indic one, two, three (U+0661..U+0663)
      {"\xEF\xBC\x91\xEF\xBC\x92", true},  // full-width one, two
      {"1\xD9\xA1", true},                 // scripts may mix
      {"-1", false},
      {"1.5", false},
      {"1 2", false},
      {"+1", false},
      {"1e3", false},
      {"\xC2\xB2", false},  // superscript two is a number, but not a decimal digit
      {"\xE2\x85\xA0", false},  // Roman numeral one
      {"12\xFF", false},    // not UTF-8
      {"\xD9", false},      // a cut sequence
      {"1\0" "2"s, false},  // U+0000 is not a digit
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    EXPECT_EQ(QVUtils::isNumeric(c.text), c.expected);
  }
}

// --- Number reading ------------------------------------------------------------------------

// Sets ICU's default locale for one test and puts the previous one back.
class QVUtilsNumberReading : public ::testing::Test {
 protected:
  // ICU calls do nothing when handed a status that already holds an error, so it must start as
  // U_ZERO_ERROR. The ASSERT leaves only this function; the test that called it goes on, with the
  // failure recorded.
  void useLocale(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
  }

 private:
  // Read when the fixture is constructed, before a test body can call useLocale, so it holds the
  // locale to go back to.
  icu::Locale saved_ = icu::Locale::getDefault();
};

struct NumberCase {
  Text text;
  std::optional<QVValue> number;
};

// Presence is compared first, since a missing number has no type or value to look at; a mismatch
// there ends the loop and skips the remaining rows.
void expectNumbers(const std::vector<NumberCase>& cases) {
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    std::optional<QVValue> number = QVUtils::nsNumberFromString(c.text);
    ASSERT_EQ(number.has_value(), c.number.has_value()) << (number ? number->dump() : "absent");
    if (!number) continue;
    // The type is checked apart from the value, because an integer 1 and a floating 1.0 can
    // compare equal and the difference shows when the number is written out.
    EXPECT_EQ(number->type(), c.number->type()) << number->dump();
    EXPECT_EQ(*number, *c.number);
  }
}

TEST_F(QVUtilsNumberReading, ReadsTheWholeTextInTheCurrentLocale) {
  useLocale("en_US");
  // A whole value becomes an integer even when written with a fraction, so "1.0" gives 1. Twenty
  // nines exceed the 64-bit range and become a double, which holds them only approximately.
  expectNumbers({
      {"42", QVValue(std::int64_t{42})},
      {"-7", QVValue(std::int64_t{-7})},
      {"1.5", QVValue(1.5)},
      {"-0.25", QVValue(-0.25)},
      {"1.0", QVValue(std::int64_t{1})},
      {"007", QVValue(std::int64_t{7})},
      {"\xD9\xA1\xD9\xA2", QVValue(std::int64_t{12})},             // Arabic-Indic digits
      {"99999999999999999999", QVValue(99999999999999999999.0)},  // beyond 64 bits
  });
}

TEST_F(QVUtilsNumberReading, AbsentUnlessTheWholeTextIsANumber) {
  useLocale("en_US");
  // Reading must consume the entire text, so a good start as in "12a" or "5 " is not enough.
  // Spaces, a leading plus, grouping and exponents are refused as well, although number formats
  // often allow them.
  expectNumbers({
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"1.5.5", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+5", std::nullopt},
      {"1,234", std::nullopt},  // no grouping separators
      {"1e5", std::nullopt},    // no exponent
      {"NaN", std::nullopt},
      {"\xE2\x88\x9E", std::nullopt},  // infinity
      {"1\0" "2"s, std::nullopt},
      {"1\xFF", std::nullopt},
  });
}

// The same text changes meaning with the locale: "1,5" is 1.5 here but would be refused under
// en_US, and "1.5" is the other way round.
TEST_F(QVUtilsNumberReading, UsesTheLocaleDecimalSeparator) {
  useLocale("de_DE");
  expectNumbers({
      {"1,5", QVValue(1.5)},
      {"-2,25", QVValue(-2.25)},
      {"1.5", std::nullopt},
      {"42", QVValue(std::int64_t{42})},
  });
}

// Text from outside is often no number, so both readers answer quietly: one with an absent value,
// the other with 0.
TEST_F(QVUtilsNumberReading, UnreadableTextLogsNothing) {
  useLocale("en_US");
  qvtest::StdoutCapture capture;
  EXPECT_EQ(QVUtils::nsNumberFromString("abc"s), std::nullopt);
  EXPECT_EQ(QVUtils::numberFromNSString("abc"s), 0);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(QVUtilsNumberReading, ThirtyTwoBitResultCutsTowardZeroAndSaturates) {
  useLocale("en_US");
  // The fraction is dropped, not rounded, so -2.9 gives -2 rather than -3. Values past either end
  // stop at the limit: 3000000000 becomes 2147483647 instead of wrapping to a negative number. The
  // result 0 does not tell "abc" from "0".
  struct Case {
    Text text;
    std::int32_t expected;
  } cases[] = {
      {"42", 42},
      {"abc", 0},
      {std::nullopt, 0},
      {"2.9", 2},
      {"-2.9", -2},
      {"2147483647", std::numeric_limits<std::int32_t>::max()},
      {"3000000000", std::numeric_limits<std::int32_t>::max()},
      {"-3000000000", std::numeric_limits<std::int32_t>::min()},
      {"99999999999999999999", std::numeric_limits<std::int32_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    EXPECT_EQ(QVUtils::numberFromNSString(c.text), c.expected);
  }
}

// --- Setters -------------------------------------------------------------------------------

class QVUtilsSetters : public ::testing::Test {
 protected:
  // Each test starts with one entry, so a setter that should refuse can be seen to leave "old" in
  // place, and one that should store can be seen to overwrite it.
  QVDictionary dict = {{"kept", "old"}};
};

TEST_F(QVUtilsSetters, StringIsStoredOnlyWhenPresentAndNotEmpty) {
  QVUtils::setString_forKey_onDict(""s, "kept", &dict);
  QVUtils::setString_forKey_onDict(std::nullopt, "kept", &dict);
  EXPECT_EQ(dict["kept"], "old");

  QVUtils::setString_forKey_onDict("x"s, "kept", &dict);
  // A single space counts as content; the setter does not trim.
  QVUtils::setString_forKey_onDict(" "s, "space", &dict);
  EXPECT_EQ(dict, QVDictionary({{"kept", "x"}, {"space", " "}}));
}

// False is a real answer and not a missing one, so it gets an entry, unlike an empty text.
TEST_F(QVUtilsSetters, BoolIsAlwaysStoredFalseIncluded) {
  QVUtils::setBool_forKey_onDict(false, "off", &dict);
  QVUtils::setBool_forKey_onDict(true, "kept", &dict);
  ASSERT_TRUE(dict.contains("off"));
  EXPECT_EQ(dict["off"], QVValue(false));
  EXPECT_EQ(dict["kept"], QVValue(true));
}

TEST_F(QVUtilsSetters, JsonAndArrayAreStoredOnlyWhenTheyHoldSomething) {
  // Each setter is given an empty container, an absent one and one of the other kind. All six
  // calls aim at the existing key, so any that stored or erased something would show in the
  // comparison.
  QVUtils::setJson_forKey_onDict(QVValue::object(), "kept", &dict);
  QVUtils::setJson_forKey_onDict(std::nullopt, "kept", &dict);
  QVUtils::setJson_forKey_onDict(QVValue::array({1}), "kept", &dict);  // not a dictionary
  QVUtils::setArray_forKey_onDict(QVValue::array(), "kept", &dict);
  QVUtils::setArray_forKey_onDict(std::nullopt, "kept", &dict);
  QVUtils::setArray_forKey_onDict(QVValue::object({{"a", 1}}), "kept", &dict);  // not an array
  EXPECT_EQ(dict, QVDictionary({{"kept", "old"}}));

  QVUtils::setJson_forKey_onDict(QVValue::object({{"a", {{"b", 1}}}}), "json", &dict);
  QVUtils::setArray_forKey_onDict(QVValue::array({"x", 2}), "array", &dict);
  EXPECT_EQ(dict["json"], QVValue::object({{"a", {{"b", 1}}}}));
  EXPECT_EQ(dict["array"], QVValue::array({"x", 2}));
}

// The entry's name is the key, an underscore and the hash name, so two hashes of one email stand
// side by side. An empty text adds no entry under any name.
TEST_F(QVUtilsSetters, HashVariantStoresTheTextUnderKeyAndHashName) {
  QVUtils::setString_forKey_onDict_withHash("d41d8cd9"s, "email", &dict, "md5");
  QVUtils::setString_forKey_onDict_withHash("e3b0c442"s, "email", &dict, "sha256");
  QVUtils::setString_forKey_onDict_withHash(""s, "phone", &dict, "md5");
  EXPECT_EQ(dict, QVDictionary({{"kept", "old"}, {"email_md5", "d41d8cd9"}, {"email_sha256", "e3b0c442"}}));
}

TEST_F(QVUtilsSetters, HashVariantTakesAnAbsentHashNameAsAnyAbsentText) {
  // An absent hash name is written into the key as "(null)", while an empty one adds nothing after
  // the underscore. The two therefore give different entries, and neither stops the text from
  // being stored.
  QVUtils::setString_forKey_onDict_withHash("d41d8cd9"s, "email", &dict, std::nullopt);
  QVUtils::setString_forKey_onDict_withHash("x"s, "email", &dict, ""s);
  EXPECT_EQ(dict, QVDictionary({{"kept", "old"}, {"email_(null)", "d41d8cd9"}, {"email_", "x"}}));
}

TEST_F(QVUtilsSetters, FloatStoresAnyPresentValueOfItsOwnKind) {
  QVUtils::setFloat_forKey_onDict(std::nullopt, "kept", &dict);
  // A JSON null counts as absent here, just like nullopt.
  QVUtils::setFloat_forKey_onDict(QVValue(nullptr), "kept", &dict);
  EXPECT_EQ(dict["kept"], "old");

  QVUtils::setFloat_forKey_onDict(QVValue(3), "int", &dict);
  QVUtils::setFloat_forKey_onDict(QVValue(2.5), "double", &dict);
  QVUtils::setFloat_forKey_onDict(QVValue(true), "bool", &dict);
  // The kind is checked as well as the value: despite the setter's name, 3 stays an integer and
  // true stays a boolean.
  EXPECT_TRUE(dict["int"].is_number_integer());
  EXPECT_EQ(dict["int"], 3);
  EXPECT_TRUE(dict["double"].is_number_float());
  EXPECT_EQ(dict["double"], 2.5);
  EXPECT_EQ(dict["bool"], true);
}

TEST_F(QVUtilsSetters, FloatFromStringKeepsTheDecimalValue) {
  // Whole results are stored as integers, so "12.00" gives 12 and "1e3" gives 1000. They stay
  // exact up to 18446744073709551615, the largest unsigned 64-bit value, and one more turns into a
  // double. A value too small for a double becomes a floating zero that keeps its sign, while "-0"
  // is the integer 0. Reading stops at the first character that does not fit: "3.25abc" gives
  // 3.25, and "1e" gives 1 because the exponent has no digits. With 400 zeros after the point, the
  // 5 stands for 5e-401, and e401 brings it back to 5.
  struct Case {
    std::string text;
    std::string json;  // how the stored number is written
  } cases[] = {
      {"3.25", "3.25"},   {"12.50", "12.5"}, {"42", "42"},        {"-7", "-7"},        {"+7", "7"},
      {"0.1", "0.1"},     {".5", "0.5"},     {"5.", "5"},         {"12.00", "12"},     {"1e3", "1000"},
      {"2.5E-1", "0.25"}, {"-0", "0"},       {"1e-400", "0.0"},   {"3.25abc", "3.25"}, {"1e", "1"},
      {"1,5", "1"},  // '.' is the separator in every locale
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      // The exponent weighs against the zeros before the first digit, in exact arithmetic.
      {"0." + std::string(400, '0') + "5e401", "5"},
      {"1" + std::string(400, '0') + "e-400", "1"},
      {"0." + std::string(400, '0') + "25e400", "0.25"},
      {"0.1e-99999999999999999999", "0.0"},
      {"-1e-400", "-0.0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QVDictionary target = QVDictionary::object();
    QVUtils::setFloatFromString_forKey_onDict(c.text, "value", &target);
    ASSERT_TRUE(target.contains("value"));
    // Comparing the written form separates 5 from 5.0 and 0.0 from -0.0, which a comparison of
    // values could miss.
    EXPECT_EQ(target["value"].dump(), c.json);
  }
}

TEST_F(QVUtilsSetters, FloatFromStringThatIsNotANumberLogsAndStoresNothing) {
  qvtest::StdoutCapture capture;
  // The last: a decimal number of 10^12999999, two million zeros after the point and an exponent
  // that outweighs them; it must be refused as too large, not read as zero.
  for (const std::string& text : {"abc"s, ""s, " 1"s, "-"s, "."s, "e5"s, "1e400"s, "1.8e308"s, "1e99999999999999999999"s,
                                  "0." + std::string(1999999, '0') + "1e15000000"}) {
    // The last text is about two million characters long, so the trace shows only its beginning.
    SCOPED_TRACE(text.substr(0, 40));
    QVUtils::setFloatFromString_forKey_onDict(text, "kept", &dict);
    EXPECT_EQ(dict, QVDictionary({{"kept", "old"}}));
    // The captured lines are taken out each time round, so every text must cause exactly one
    // message of its own. Too large is refused this way, while too small, as in 1e-400 above, is
    // stored as zero.
    EXPECT_EQ(capture.takeLines(), std::vector<std::string>{"Please provide right object type for the key : kept"});
  }
}

// Absent differs from empty: an empty text is reported as a wrong type, but no text at all is
// passed over in silence.
TEST_F(QVUtilsSetters, FloatFromAbsentStringDoesNothingSilently) {
  qvtest::StdoutCapture capture;
  QVUtils::setFloatFromString_forKey_onDict(std::nullopt, "kept", &dict);
  EXPECT_EQ(dict, QVDictionary({{"kept", "old"}}));
  EXPECT_EQ(capture.text(), "");
}

TEST(QVUtilsSettersTarget, NullOrNonObjectDictionaryIsLeftAlone) {
  qvtest::StdoutCapture capture;
  // A null, an array, a text and a number can each sit in a QVDictionary variable without being an
  // object. Adding a key to them would either fail or replace what they hold.
  QVDictionary notObjects[] = {QVValue(), QVValue::array({1}), QVValue("text"), QVValue(3)};
  for (QVDictionary& target : notObjects) {
    SCOPED_TRACE(target.dump());
    // A copy is needed because the setters receive a pointer to the element itself.
    const QVDictionary before = target;
    QVUtils::setString_forKey_onDict("x"s, "k", &target);
    QVUtils::setBool_forKey_onDict(true, "k", &target);
    QVUtils::setJson_forKey_onDict(QVValue::object({{"a", 1}}), "k", &target);
    QVUtils::setString_forKey_onDict_withHash("x"s, "k", &target, "md5");
    QVUtils::setFloatFromString_forKey_onDict("1.5"s, "k", &target);
    QVUtils::setFloat_forKey_onDict(QVValue(1), "k", &target);
    QVUtils::setArray_forKey_onDict(QVValue::array({1}), "k", &target);
    EXPECT_EQ(target, before);
  }
  QVUtils::setString_forKey_onDict("x"s, "k", nullptr);
  QVUtils::setBool_forKey_onDict(true, "k", nullptr);
  QVUtils::setJson_forKey_onDict(QVValue::object({{"a", 1}}), "k", nullptr);
  QVUtils::setString_forKey_onDict_withHash("x"s, "k", nullptr, "md5");
  // The text is no number, which would be reported for a real dictionary; with no dictionary there
  // must be no message either. The capture started at the top covers the loop as well.
  QVUtils::setFloatFromString_forKey_onDict("abc"s, "k", nullptr);
  QVUtils::setFloat_forKey_onDict(QVValue(1), "k", nullptr);
  QVUtils::setArray_forKey_onDict(QVValue::array({1}), "k", nullptr);
  EXPECT_EQ(capture.text(), "");
}

// --- JSON to text --------------------------------------------------------------------------

class QVUtilsJsonToString : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever log was installed before is kept and put back in TearDown, so these tests leave the
    // process-wide setting as they found it.
    previous_ = QVPlatform::systemLog();
    QVPlatform::setSystemLog(systemLog);
  }
  void TearDown() override { QVPlatform::setSystemLog(previous_); }

  std::shared_ptr<qvtest::RecordingSystemLog> systemLog = std::make_shared<qvtest::RecordingSystemLog>();

 private:
  std::shared_ptr<QVSystemLog> previous_;
};

TEST_F(QVUtilsJsonToString, WritesCompactJson) {
  EXPECT_EQ(QVUtils::jsonDictionaryToString(QVValue::object()), "{}");
  EXPECT_EQ(QVUtils::jsonDictionaryToString(QVValue::object({{"a", QVValue::array({1, 2.5, "x"})}})),
            R"({"a":[1,2.5,"x"]})");
  EXPECT_EQ(QVUtils::jsonDictionaryToString(QVValue::object({{"k", "\xC3\xA9\n"}})), "{\"k\":\"\xC3\xA9\\n\"}");
  EXPECT_TRUE(systemLog->messages().empty());
}

TEST_F(QVUtilsJsonToString, FailureGoesToTheSystemLogNotTheLogger) {
  qvtest::StdoutCapture capture;
  EXPECT_EQ(QVUtils::jsonDictionaryToString(QVValue::object({{"k", "ab\xFF"}})), "");
  std::vector<std::string> messages = systemLog->messages();
  ASSERT_EQ(messages.size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this prefix.
  EXPECT_EQ(messages[0].rfind("couldn't parse json cause of : ", 0), 0u) << messages[0];
  // This is the JSON library's identifier for text that is not valid UTF-8, so the message carries
  // the real cause.
  EXPECT_NE(messages[0].find("type_error.316"), std::string::npos) << messages[0];
  // The failure must not show on standard output as well.
  EXPECT_EQ(capture.text(), "");
}

TEST_F(QVUtilsJsonToString, LeftoverOfAFailedParseIsAFailure) {
  // Parsing "{" without exceptions yields a discarded value, which is present as an optional but
  // holds no JSON. It has to be reported, unlike an absent object.
  EXPECT_EQ(QVUtils::jsonDictionaryToString(QVValue::parse("{", nullptr, false)), "");
  ASSERT_EQ(systemLog->messages().size(), 1u);
  EXPECT_EQ(systemLog->messages()[0].rfind("couldn't parse json cause of : ", 0), 0u);
}

// JSON has no NaN or infinity, and the default writer takes only a dictionary or an array at the
// top: anything else is a failed conversion, reported, never written as something else.
TEST_F(QVUtilsJsonToString, NonFiniteNumbersAndBareScalarsAreFailures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The third value hides its infinity inside an array in an object in an array, so a check of the
  // top level alone would let it through. The bare scalars are refused although each would be
  // valid JSON by itself.
  const std::optional<QVValue> failures[] = {
      QVValue::object({{"n", nan}}),
      QVValue::object({{"i", inf}}),
      QVValue::array({1, QVValue::object({{"deep", QVValue::array({-inf})}})}),
      QVValue("text"), QVValue(1), QVValue(2.5), QVValue(true), QVValue(nullptr), QVValue(nan),
  };
  for (const auto& value : failures) {
    SCOPED_TRACE(value->dump());
    // Emptied for each value, so the count of one below belongs to this conversion alone.
    systemLog->clear();
    EXPECT_EQ(QVUtils::jsonDictionaryToString(value), "");
    std::vector<std::string> messages = systemLog->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("couldn't parse json cause of : ", 0), 0u) << messages[0];
  }
  // The largest double and the smallest one in magnitude are still finite and must be written, so
  // the refusal above may not rest on size.
  EXPECT_EQ(QVUtils::jsonDictionaryToString(QVValue::object({{"max", 1.7976931348623157e308}, {"min", -5e-324}})),
            R"({"max":1.7976931348623157e+308,"min":-5e-324})");
  EXPECT_EQ(QVUtils::jsonDictionaryToString(QVValue::array()), "[]");
}

// An absent object gives the same empty text as a failed conversion; the system log is what tells
// the two apart.
TEST_F(QVUtilsJsonToString, AbsentObjectGivesEmptyTextSilently) {
  EXPECT_EQ(QVUtils::jsonDictionaryToString(std::nullopt), "");
  EXPECT_TRUE(systemLog->messages().empty());
}

}  // namespace
