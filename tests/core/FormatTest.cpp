#include <qvcore/core/QVFormat.h>

#include <gtest/gtest.h>

namespace {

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

TEST(Format, TextsThatAreNotUtf8NeverThrow) {
  QVValue object = {{"k", std::string("\xff\xfe")}};
  EXPECT_NO_THROW((void)qv::format("%@", object));
  EXPECT_EQ(qv::format("%@", std::string("\xff")), "\xff");
}

}  // namespace
