#include <qvcore/core/QVJson.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string nestedObjects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) text += "{\"k\":";
  text += "{}";
  return text + std::string(levels - 1, '}');
}

TEST(Json, ParsesAnyValueOfTheWholeText) {
  struct Case {
    std::string text;
    QVValue expected;
  } cases[] = {
      {R"({"a":[1,2.5,"x",true,null]})", QVValue::parse(R"({"a":[1,2.5,"x",true,null]})")},
      {" [1] \n", QVValue::array({1})},
      {"7", 7},
      {R"("text")", "text"},
      {"null", nullptr},
      {R"(["\u00e9"])", QVValue::array({"\xC3\xA9"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<QVValue> parsed = qv::parseJson(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(Json, RefusesWhatCannotBeWrittenOutAgain) {
  const std::string refused[] = {
      "", "{", "[1,]", "[1] [2]", "[\"\xFF\"]", "[\"\xC3\"]",
      "[1]\0"s, "[\"a\0b\"]"s,  // a raw zero byte, even inside a string
      "[1e400]", "[-1e400]",   // beyond a double
      "[NaN]", "[Infinity]",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(qv::parseJson(text), std::nullopt);
  }
}

TEST(Json, NestingIsBoundedAtTheLimit) {
  EXPECT_TRUE(qv::parseJson(nestedArrays(qv::kMaxJsonDepth)));
  EXPECT_TRUE(qv::parseJson(nestedObjects(qv::kMaxJsonDepth)));
  EXPECT_FALSE(qv::parseJson(nestedArrays(qv::kMaxJsonDepth + 1)));
  EXPECT_FALSE(qv::parseJson(nestedObjects(qv::kMaxJsonDepth + 1)));
  EXPECT_FALSE(qv::parseJson("[{\"a\":[{\"b\":[]}]}]", 4));
  EXPECT_TRUE(qv::parseJson("[{\"a\":[{\"b\":[]}]}]", 5));
  // Depth counts containers open at once, not containers in all.
  std::string wide = "[";
  for (std::size_t i = 0; i < 10 * qv::kMaxJsonDepth; ++i) wide += "[[]],";
  wide += "[]]";
  EXPECT_TRUE(qv::parseJson(wide));
}

// 100 KB of brackets: the parser accepts it, but copying, comparing or writing the value
// recurses once per level and overflows the stack.
TEST(Json, DeepTextIsRefusedBeforeAnythingRecursesOverIt) {
  for (const std::string& text : {nestedArrays(50000), nestedObjects(50000), "["s + nestedArrays(50000)}) {
    std::optional<QVValue> parsed = qv::parseJson(text);
    EXPECT_FALSE(parsed.has_value());
    if (parsed) {
      QVValue copy = *parsed;  // what a caller does next
      EXPECT_FALSE(copy.dump().empty());
    }
  }
}

TEST(Json, BracketsInsideStringsDoNotCount) {
  const std::string inString = "[\"" + std::string(10000, '[') + "\"]";
  ASSERT_TRUE(qv::parseJson(inString));
  EXPECT_EQ((*qv::parseJson(inString))[0].get_ref<const std::string&>().size(), 10000u);
  // An escaped quote does not end the string; an escaped backslash does not escape the quote.
  EXPECT_TRUE(qv::parseJson(R"(["\"[[[[", "\\", {"k\"{{{":"]]]"}])", 3));
  EXPECT_FALSE(qv::parseJson(R"(["\\", [[[]]]])", 3));
}

TEST(Json, PreScanMatchesTheParserOnUnbalancedText) {
  // Closers beyond the openers do not give room for more nesting later on.
  EXPECT_FALSE(qv::jsonTextNestsWithin("]]]][[[[", 3));
  EXPECT_TRUE(qv::jsonTextNestsWithin("[[[]]][[[]]]", 3));
}

}  // namespace
