/*
 * Pins down how the Quillmark text helpers behave at their edges: URL encoding, truth tests, JSON
 * parsing, digests and comma-joined lists. Input is passed as an optional string, and the tests
 * keep absent apart from empty: absent text gives an absent result, or false from the two
 * predicates, while empty text is still encoded, hashed or joined. Table-driven tests name the
 * current row with SCOPED_TRACE, so a failure shows its input. No test leaves state behind for
 * another, so they can run in any order.
 */
#include <qvcore/util/Quillmark.h>

#include <qvcore/core/QVJson.h>
#include <qvcore/util/QVUtils.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Text = std::optional<std::string>;
using namespace std::string_literals;

// A text with U+0000 in the middle: everything after it is invisible to the encoders.
const std::string kWithZero = "a b\0c d"s;

// A space becomes %20, not the form-style "+", and a real "+" becomes %2B, so the two stay
// distinguishable. Hex digits are upper case, and a multi-byte character is escaped byte by byte:
// C3 A9 gives %C3%A9.
TEST(QuillmarkURLEncoding, EscapesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09", "AZaz09"},
      {"-._~", "-._~"},
      {"a b", "a%20b"},
      {"a+b/c?d=e&f", "a%2Bb%2Fc%3Fd%3De%26f"},
      {"100%", "100%25"},
      {"*", "%2A"},
      {"\xC3\xA9", "%C3%A9"},  // 'é'
      {"Mozilla/5.0 (X11; Linux)", "Mozilla%2F5.0%20%28X11%3B%20Linux%29"},
      {kWithZero, "a%20b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Quillmark::QVURLEncodedString(c.text), Text(c.encoded));
  }
}

TEST(QuillmarkURLEncoding, AbsentTextGivesAbsent) { EXPECT_EQ(Quillmark::QVURLEncodedString(std::nullopt), std::nullopt); }

TEST(QuillmarkTestString, TrueForPresentNonEmptyTextWithoutTrimming) {
  EXPECT_FALSE(Quillmark::testString(std::nullopt));
  EXPECT_FALSE(Quillmark::testString(""s));
  EXPECT_TRUE(Quillmark::testString(" "s));
  EXPECT_TRUE(Quillmark::testString("x"s));
}

// The whole text has to equal 1, true or yes once lower-cased. Nothing is trimmed or read as a
// number, so " 1", "01" and "2" are all false.
TEST(QuillmarkIsTrueValue, ExactAfterLowerCasing) {
  struct Case {
    Text text;
    bool expected;
  } cases[] = {
      {"1", true},      {"true", true},  {"TRUE", true},   {"True", true},   {"yes", true},    {"Yes", true},
      {"YES", true},    {std::nullopt, false}, {"", false}, {"0", false},    {"2", false},     {"no", false},
      {"false", false}, {"y", false},    {"on", false},    {"01", false},    {" 1", false},    {" true", false},
      {"true ", false}, {"yes!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    EXPECT_EQ(Quillmark::isTrueValue(c.text), c.expected);
  }
}

TEST(QuillmarkParseToJson, ReturnsTopLevelObjectsAndArrays) {
  std::optional<QVValue> empty = Quillmark::parseToJson("{}"s);
  // ASSERT rather than EXPECT: the test must stop here if the result is absent, because the next
  // lines dereference it.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_object());
  EXPECT_TRUE(empty->empty());

  std::optional<QVValue> array = Quillmark::parseToJson("[1,2]"s);
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, QVValue::array({1, 2}));

  std::optional<QVValue> nested = Quillmark::parseToJson(R"({"a":{"b":[true,"\u00e9"]}})"s);
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)["a"]["b"][1], "\xC3\xA9");

  // The result is the caller's to change.
  (*nested)["c"] = 3;
  EXPECT_EQ(nested->size(), 2u);
}

TEST(QuillmarkParseToJson, AbsentForScalarsBrokenTextAndInvalidUTF8) {
  // The s suffix on the last two rows keeps the bytes from the zero onwards. As plain literals
  // they would shrink to "[1]", which is valid JSON and would not be rejected.
  const Text rejected[] = {
      std::nullopt, "", "1", "\"text\"", "true", "null", "{", "[1,]", "{} {}",
      "[\"\xFF\"]",      // a byte that is never UTF-8, inside a string
      "[\"\xC3\"]",      // a cut multi-byte sequence
      "[1]\0[2]"s,     // a raw zero byte is not JSON, wherever it stands
      "[1]\0"s,
  };
  for (const Text& text : rejected) {
    SCOPED_TRACE(text.value_or("(absent)"));
    EXPECT_EQ(Quillmark::parseToJson(text), std::nullopt);
  }
}

// A 100 KB text of 50,000 nested arrays, handed on as the core's callers do: stored in a
// dictionary and written out. Each of these recurses once per level of the value.
TEST(QuillmarkParseToJson, DeeplyNestedTextIsAbsentSoNothingDownstreamOverflows) {
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  std::optional<QVValue> parsed = Quillmark::parseToJson(deep);
  EXPECT_FALSE(parsed.has_value());
  QVDictionary record = QVDictionary::object();
  // Storing an absent value must add no key at all, not a null entry, which is why the record
  // still prints as {}.
  QVUtils::setArray_forKey_onDict(parsed, "nested", &record);
  EXPECT_EQ(QVUtils::jsonDictionaryToString(record), "{}");

  // The depth limit is inclusive: exactly kMaxJsonDepth nested arrays still parse.
  const std::string limit = std::string(qv::kMaxJsonDepth, '[') + std::string(qv::kMaxJsonDepth, ']');
  EXPECT_TRUE(Quillmark::parseToJson(limit).has_value());
}

TEST(QuillmarkDigests, KnownVectorsInTheirLetterCase) {
  struct Case {
    std::string text;
    std::string md5;
    std::string sha256;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc\0def"s, "900150983CD24FB0D6963F7D28E17F72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"\0abc"s, "D41D8CD98F00B204E9800998ECF8427E", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  // MD5 is expected in upper-case hex and SHA-256 in lower case. Hashing stops at the first zero
  // byte, so "abc\0def" shares the digests of "abc", and "\0abc" those of the empty text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Quillmark::MD5String(c.text), Text(c.md5));
    EXPECT_EQ(Quillmark::sha256Stirng(c.text), Text(c.sha256));
  }
}

TEST(QuillmarkDigests, AbsentTextGivesAbsent) {
  EXPECT_EQ(Quillmark::MD5String(std::nullopt), std::nullopt);
  EXPECT_EQ(Quillmark::sha256Stirng(std::nullopt), std::nullopt);
}

TEST(QuillmarkAddToStatString, JoinsWithACommaWithoutTrimming) {
  struct Case {
    std::string list;
    std::string item;
    std::string joined;
  } cases[] = {
      {"", "a", "a"}, {"a", "b", "a,b"}, {"a,", "b", "a,,b"}, {"a", "", "a,"}, {"", "", ""}, {" a ", " b", " a , b"},
  };
  // The comma depends on the list alone: a non-empty list gets one even if it already ends in a
  // comma ("a," and "b" give "a,,b") or the item is empty ("a" and "" give "a,").
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + "|" + c.item);
    EXPECT_EQ(Quillmark::addToStatString(c.list, c.item), Text(c.joined));
  }
}

TEST(QuillmarkAddToStatString, ItemIsWrittenInItsTextForm) {
  // The item need not be a string: true is written as 1, and both an absent text and nullptr as
  // (null), which is joined like other text.
  EXPECT_EQ(Quillmark::addToStatString("a"s, 42), Text("a,42"));
  EXPECT_EQ(Quillmark::addToStatString("a"s, QVValue(true)), Text("a,1"));
  EXPECT_EQ(Quillmark::addToStatString("a"s, Text()), Text("a,(null)"));
  EXPECT_EQ(Quillmark::addToStatString(""s, nullptr), Text("(null)"));
}

TEST(QuillmarkAddToStatString, AbsentListGivesAbsent) {
  EXPECT_EQ(Quillmark::addToStatString(std::nullopt, "b"), std::nullopt);
}

}  // namespace
