/*
 * Checks qv::format by tables of rows that pair a formatted text with the text expected. The rows
 * cover the text form of values under %@, the numeric and text conversions with flags, width and
 * precision, and templates that are malformed or have too few arguments. Others pin down the
 * limits: bounded fields, whole UTF-8 characters, and numbers outside the range of their
 * conversion. The rows are formatted while a table is built, and the loop after it then compares
 * each one, going on after a mismatch.
 */
#include <qvcore/core/QVFormat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

// An object given by pointer is printed through description(), so %@ shows "Named" for it.
class Named : public QVObject {
 public:
  std::string description() const override { return "Named"; }
};

TEST(Format, TextFormOfValues) {
  const Named named;
  const QVValue text = "a text";
  const QVValue integer = 42;
  const QVValue negative = -7;
  const QVValue real = 3.25;
  const QVValue yes = true;
  const QVValue no = false;
  const QVValue null = nullptr;
  const QVValue object = {{"k", "v"}};
  const QVValue array = QVValue::array({1, "two"});
  // A null value, an empty optional and a null object pointer are three ways to have nothing, and
  // the rows expect "(null)" for each of them.
  const std::optional<std::string> absentText;
  const std::optional<QVValue> absentValue;
  const QVObject* noObject = nullptr;

  struct Case {
    std::string actual;
    std::string expected;
  } cases[] = {
      {qv::format("%@", text), "a text"},  // never quoted
      {qv::format("%@", integer), "42"},
      {qv::format("%@", negative), "-7"},
      {qv::format("%@", real), "3.25"},
      {qv::format("%@", QVValue(12.5)), "12.5"},
      {qv::format("%@", QVValue(1.0)), "1"},
      {qv::format("%@|%@", yes, no), "1|0"},
      {qv::format("%@", null), "(null)"},
      {qv::format("%@", object), R"({"k":"v"})"},
      {qv::format("%@", array), R"([1,"two"])"},
      {qv::format("%@", absentText), "(null)"},
      {qv::format("%@", absentValue), "(null)"},
      {qv::format("%@", noObject), "(null)"},
      {qv::format("%@", &named), "Named"},
      {qv::format("%@ and %@", "one"), "one and (null)"},  // a missing argument
      {qv::format("no placeholder", "extra"), "no placeholder"},
      {qv::format("100%%"), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// An integer wraps to the size of its conversion: 4294967295 has all 32 bits set, which %d reads
// as -1. In "%%%02X" the first two signs give a literal percent and the rest gives "0A".
TEST(Format, NumericConversions) {
  struct Case {
    std::string actual;
    std::string expected;
  } cases[] = {
      {qv::format("Saving %i offline Hits", 3), "Saving 3 offline Hits"},
      {qv::format("%d", -12), "-12"},
      {qv::format("%d", 4294967295u), "-1"},  // %d is a signed 32-bit number
      {qv::format("%llu", 18446744073709551615ull), "18446744073709551615"},
      {qv::format("%llu", 1700000000ull), "1700000000"},
      {qv::format("%%%02X", 0x0A), "%0A"},
      {qv::format("%02x%02X", 0xAB, 0xCD), "abCD"},
      {qv::format("%d", QVValue(7)), "7"},
      {qv::format("%s", "c"), "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// The placeholder grammar (flags, width, precision, length modifiers, conversion) and what
// stays in the line as written: a placeholder cut by the end of the template, an unknown
// conversion, the ones that would read or write memory.
TEST(Format, PlaceholderGrammarAndTheTextsKeptAsWritten) {
  // Precision sets the least number of digits and width then pads: "%5.2d" of 3 gives "03" and
  // then "   03", while "%.0d" of 0 gives no digits at all. For %c, 0x141 keeps its low byte 0x41,
  // "A". The expected text there is split into two literals because a hex escape would otherwise
  // take the following "A" as one more digit.
  struct Case {
    std::string actual;
    std::string expected;
  } cases[] = {
      {qv::format("%+d|% d|%05d|%-5d|", 7, 7, 7, 7), "+7| 7|00007|7    |"},
      {qv::format("%#x|%#o|%08.3f|%+.1e", 255u, 8u, 3.14159, 1234.5), "0xff|010|0003.142|+1.2e+03"},
      {qv::format("%g|%G|%F|%E", 0.0001, 1e-10, 2.5, 2.5), "0.0001|1E-10|2.500000|2.500000E+00"},
      {qv::format("%ld|%lld|%hhd|%zu|%qd|%Lf", 1, 2, 3, 4u, 5, 6.0), "1|2|3|4|5|6.000000"},
      {qv::format("%u|%o|%x", -1), "18446744073709551615|0|0"},  // a missing number is 0
      {qv::format("%5.2d|%.0d|", 3, 0), "   03||"},
      {qv::format("%c%c%c", 'A', 0xE9, 0x141), "A\xC3\xA9" "A"},  // the low 8 bits, Latin-1 in UTF-8
      {qv::format("%5%|%-%"), "%|%"},
      {qv::format("%n|%p|%5y|%-08.3k", 1, 2, 3, 4), "%n|%p|%5y|%-08.3k"},
      {qv::format("%@ %n %@", "a", "b"), "a %n b"},  // an unknown conversion takes no argument
      {qv::format("cut %"), "cut %"},
      {qv::format("cut %-08.3l", 1), "cut %-08.3l"},
      {qv::format("%s%", "x"), "x%"},
      {qv::format(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(Format, TextsThatAreNotUtf8NeverThrow) {
  // JSON text has to be UTF-8, so writing out this string inside an object needs a tolerant way. A
  // plain string argument is passed on byte for byte.
  QVValue object = {{"k", std::string("\xff\xfe")}};
  EXPECT_NO_THROW((void)qv::format("%@", object));
  EXPECT_EQ(qv::format("%@", std::string("\xff")), "\xff");
}

// Found by fuzzing: placeholders whose width or precision asked for gigabytes, texts cut at a
// fixed buffer, and floating arguments whose conversion to an integer was undefined.
TEST(Format, WidthAndPrecisionAreBounded) {
  const std::string huge = qv::format("%2000000000d", 7);
  EXPECT_EQ(huge.size(), qv::kMaxFormatField);
  // The width is cut to the limit, but the number still stands at the right end of the field.
  EXPECT_EQ(huge.substr(huge.size() - 2), " 7");
  const std::string precise = qv::format("%.1842161921f", 1.5);
  // The limit applies to the digits after the point; "1." in front adds the 2.
  EXPECT_EQ(precise.size(), 2 + qv::kMaxFormatField);
  EXPECT_EQ(precise.substr(0, 4), "1.50");
  // The number itself overflows an integer type here, and still ends as the same limit rather than
  // as a wrapped small width.
  EXPECT_EQ(qv::format("%99999999999999999999999999x", 255u).size(), qv::kMaxFormatField);
  // For text, precision is only an upper bound, so a huge one adds nothing. In the next row the
  // extra character is the "|" after the field.
  EXPECT_EQ(qv::format("%.99999999999999999999999999s|", "abc"), "abc|");
  EXPECT_EQ(qv::format("%9999999@|", "x").size(), qv::kMaxFormatField + 1);
  // Flags may repeat without end. Plus wins over space, and with no width neither minus nor zero
  // has anything to pad.
  EXPECT_EQ(qv::format("%-+ #0-+ #0-+ #0d", 5), "+5");
}

// A width below the length of the text never shortens it; only precision does. With 300
// characters, a width of 400 adds 100 spaces, on the left or, with the minus flag, on the right.
TEST(Format, TextsAreNeverCutByABuffer) {
  const std::string text(300, 'a');
  EXPECT_EQ(qv::format("%5@", text), text);
  EXPECT_EQ(qv::format("%5s", text), text);
  EXPECT_EQ(qv::format("%.250s", text), std::string(250, 'a'));
  EXPECT_EQ(qv::format("%400s", text), std::string(100, ' ') + text);
  EXPECT_EQ(qv::format("%-400@|", text), text + std::string(100, ' ') + "|");
}

// Precision counts bytes but cuts only between characters. The two-byte character gives nothing at
// precision 1 and is whole at 2; "a" with a four-byte character needs 5, so precision 3 leaves
// just "a".
TEST(Format, TextWidthAndPrecision) {
  struct Case {
    std::string actual;
    std::string expected;
  } cases[] = {
      {qv::format("%5s|", "ab"), "   ab|"},
      {qv::format("%-5@|", "ab"), "ab   |"},
      {qv::format("%.3s", "abcdef"), "abc"},
      {qv::format("%.0@|", "abc"), "|"},
      {qv::format("%6.2@|", "abc"), "    ab|"},
      {qv::format("%.1s|", "\xC3\xA9"), "|"},              // never half a character
      {qv::format("%.2s|", "\xC3\xA9x"), "\xC3\xA9|"},
      {qv::format("%.3s|", "a\xF0\x9F\x98\x80"), "a|"},
      {qv::format("%.5s|", "a\xF0\x9F\x98\x80"), "a\xF0\x9F\x98\x80|"},
      {qv::format("%5@|", std::optional<std::string>()), "(null)|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Under UndefinedBehaviorSanitizer's float-cast-overflow check these conversions trap unless
// they are done by range.
TEST(Format, FloatingArgumentsOfIntegerConversionsSaturate) {
  // A floating number is first cut towards zero and held within range, and NaN counts as 0. For
  // %llu a negative one goes through the signed 64-bit range: -1e300 stops at the lowest value,
  // whose bits read as 9223372036854775808 without a sign. For %c, -2.125 becomes -2, whose low
  // byte is 0xFE.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string actual;
    std::string expected;
  } cases[] = {
      {qv::format("%d", 1e300), "2147483647"},
      {qv::format("%d", -1e19), "-2147483648"},
      {qv::format("%i", QVValue(1e300)), "2147483647"},
      {qv::format("%d", QVValue(-1e19)), "-2147483648"},
      {qv::format("%d", inf), "2147483647"},
      {qv::format("%d", -inf), "-2147483648"},
      {qv::format("%d", nan), "0"},
      {qv::format("%d", 2147483647.9), "2147483647"},
      {qv::format("%d", -2.9), "-2"},
      {qv::format("%llu", 1e300), "18446744073709551615"},
      {qv::format("%llu", QVValue(1e19)), "10000000000000000000"},
      {qv::format("%llu", -1e300), "9223372036854775808"},
      {qv::format("%llu", -1.0), "18446744073709551615"},  // as the integer -1
      {qv::format("%x", nan), "0"},
      {qv::format("%llu", QVValue(-1e19)), "9223372036854775808"},
      {qv::format("%c", 65.7), "A"},
      {qv::format("%c", 0xE9), "\u00e9"},  // a byte above 127 is its Latin-1 character, in UTF-8
      {qv::format("%c", -2.125), "\u00fe"},
      {qv::format("%c", 0x141), "A"},  // the low 8 bits, as in C
      {qv::format("%d", 4294967296.0), "2147483647"},  // a floating number saturates, an integer wraps:
      {qv::format("%d", 4294967296ll), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
