/*
 * Checks that values stored as a keyed archive read back unchanged, and that damaged or hostile
 * bytes give an absent result. Values go through the archiver and back; archives the archiver
 * would not write are built from libplist nodes, or byte by byte where even those cannot express
 * them. Two failures are kept apart: bytes that are no archive make valid() false, while a bad
 * entry in a sound archive leaves it true and decodes as absent. In the built archives objects
 * count from 1, since slot 0 holds "$null".
 */
#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// An absent result means that either the encoding was refused or the decoding failed. Tests that
// have to tell the two apart use the archiver and the unarchiver directly.
std::optional<QVValue> roundTrip(const QVValue& value) {
  QVKeyedArchiver archiver;
  if (!archiver.encodeObject_forKey(value, "root")) return std::nullopt;
  QVKeyedUnarchiver unarchiver(archiver.encodedData());
  return unarchiver.decodeObjectForKey("root");
}

// Owns a libplist node for the tests that build archives by hand.
struct Node {
  plist_t p;
  // Takes over the whole tree below the node. Nodes placed inside a container are freed with that
  // container, so only a root is wrapped.
  explicit Node(plist_t node) : p(node) {}
  ~Node() { plist_free(p); }
  // A copy would free the same tree twice.
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
};

std::string toBinary(plist_t root) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  // Copied with its length, because the bytes contain zeros. The buffer belongs to libplist and
  // goes back through its own function, while the tree stays with the caller.
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  return out;
}

// The description of a class that an object's "$class" refers to: its name and the chain of its
// ancestors. The chain is shortened to the class and NSObject. The node has no owner until it is
// placed in an archive.
plist_t classObject(const char* name) {
  plist_t cls = plist_new_dict();
  plist_dict_set_item(cls, "$classname", plist_new_string(name));
  plist_t chain = plist_new_array();
  plist_array_append_item(chain, plist_new_string(name));
  plist_array_append_item(chain, plist_new_string("NSObject"));
  plist_dict_set_item(cls, "$classes", chain);
  return cls;
}

// References in a keyed archive are UIDs, the positions of other objects in "$objects".
plist_t uids(std::initializer_list<std::uint64_t> list) {
  plist_t array = plist_new_array();
  for (auto uid : list) plist_array_append_item(array, plist_new_uid(uid));
  return array;
}

// The references are not checked, which lets a test point them at a missing object or at the array
// itself.
plist_t arrayObject(std::initializer_list<std::uint64_t> refs, std::uint64_t cls) {
  plist_t object = plist_new_dict();
  plist_dict_set_item(object, "NS.objects", uids(refs));
  plist_dict_set_item(object, "$class", plist_new_uid(cls));
  return object;
}

// A keyed archive with the given "$objects" (after "$null") whose root entry "root" refers to
// `rootUid`.
std::string keyedArchive(std::vector<plist_t> objects, std::uint64_t rootUid) {
  // Owns the finished tree, including the nodes passed in, which become part of it below. A node
  // can therefore be used in one archive only.
  Node root(plist_new_dict());
  plist_dict_set_item(root.p, "$version", plist_new_uint(100000));
  plist_dict_set_item(root.p, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(rootUid));
  plist_dict_set_item(root.p, "$top", top);
  plist_t list = plist_new_array();
  // Takes slot 0, so the first element of the vector gets UID 1, the second UID 2 and so on. The
  // numbers in the tests count on this.
  plist_array_append_item(list, plist_new_string("$null"));
  for (plist_t o : objects) plist_array_append_item(list, o);
  plist_dict_set_item(root.p, "$objects", list);
  return toBinary(root.p);
}

// A binary property list written byte by byte, for structures no writer produces: object i is an
// array whose elements are the references refs[i].
std::string rawBinaryPlist(const std::vector<std::vector<std::uint32_t>>& refs) {
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  // Binary property lists store numbers with the highest byte first: 258 is written as 00 00 01
  // 02.
  auto be32 = [&](std::uint64_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  for (const auto& list : refs) {
    // Offsets count from the start of the file, so the first object lies at 8, right behind the
    // header.
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    // The low half of the marker byte holds a count up to 14. The value 15 announces that the
    // count follows as an integer object, whose marker 0x12 means four bytes. Sixteen elements
    // become AF 12 00 00 00 10.
    if (list.size() < 15) {
      out.push_back(static_cast<char>(0xA0 | list.size()));
    } else {
      out.push_back(static_cast<char>(0xAF));
      out.push_back(static_cast<char>(0x12));
      be32(list.size());
    }
    for (auto r : list) be32(r);
  }
  std::uint64_t table = out.size();
  for (auto o : offsets) be32(o);
  // The trailer is 32 bytes long: six zeros, the two sizes, then three numbers of eight bytes
  // each. Both sizes are 4 because offsets and references are written with four bytes above.
  out.append(6, '\0');
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  auto be64 = [&](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  be64(refs.size());
  // The index of the root object: reading starts at refs[0].
  be64(0);
  be64(table);
  return out;
}

// Counts the outermost array as the first level, so nested(1) is [] and nested(3) is [[[]]]. Zero
// also gives one level, because the loop does not run.
QVValue nested(std::size_t levels) {
  QVValue v = QVValue::array();
  for (std::size_t i = 1; i < levels; ++i) v = QVValue::array({std::move(v)});
  return v;
}

TEST(QVKeyedArchiver, RoundTripKeepsEveryKindOfValue) {
  struct Case {
    const char* name;
    QVValue value;
  };
  // Many cases sit next to something they could be confused with: the text "$null" and the null
  // value, true and 1, the real 2.0 and the integer 2, empty containers and absent ones.
  const Case cases[] = {
      {"text", "hello"},
      {"empty text", ""},
      {"unicode text", "h\u00e9llo \U0001F600 \u65e5\u672c"},
      {"the $null text is a text", "$null"},
      {"text with a NUL", std::string("a\0b", 3)},
      {"invalid UTF-8", std::string("bad \xff\xfe \xe6\x97")},
      {"zero", 0},
      {"negative", -42},
      {"int64 minimum", std::numeric_limits<std::int64_t>::min()},
      {"int64 maximum", std::numeric_limits<std::int64_t>::max()},
      {"real", 3.25},
      {"integral real", 2.0},
      {"true", true},
      {"false", false},
      {"null", nullptr},
      {"binary", QVValue::binary({0, 1, 2, 255})},
      {"empty dictionary", QVValue::object()},
      {"empty array", QVValue::array()},
      {"nested", QVValue::parse(R"({"url":"https://h/p?q=1","ID":7,"flags":[true,false,null],
                                    "inner":{"a":[],"b":{},"c":[1.5,"x",{"d":"\u00fc"}]},
                                    "same1":"shared","same2":"shared"})")},
      {"array of dictionaries", QVValue::parse(R"([{"url":"a"},{"url":"b"},{}])")},
      {"unicode keys", QVValue::parse(R"({"\u00e9t\u00e9":1,"\ud83d\ude00":2,"":3})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<QVValue> back = roundTrip(c.value);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value) << back->dump();
    // Compared separately because equality looks at the numeric value: an integer 2 equals a real
    // 2.0, and a change of kind would pass the check above.
    EXPECT_EQ(back->type(), c.value.type());
  }
}

// The archive's bytes for values of every kind, under two root keys, are fixed: the offline
// file of one version reads the same as the next one's, and a change to how objects are
// numbered or laid out shows here first. (FNV-1a of the bytes, and their length.)
TEST(QVKeyedArchiver, TheBytesWrittenForEveryKindOfValueAreStable) {
  const QVValue all = QVValue::parse(R"({"text":"hello","empty":"","unicode":"h\u00e9llo \ud83d\ude00","null":null,
      "zero":0,"negative":-42,"min":-9223372036854775808,"max":9223372036854775807,"huge":18446744073709551615,
      "real":3.25,"integral":2.0,"yes":true,"no":false,"list":[1,"x",[],{}],"inner":{"a":{"b":["shared","shared"]}},
      "\u00e9t\u00e9":"shared"})");
  // The binary value and the invalid UTF-8 have no form in JSON text, so they are added to a copy
  // by code.
  QVValue withBytes = all;
  withBytes["binary"] = QVValue::binary({0, 1, 2, 255});
  withBytes["nul"] = std::string("a\0b", 3);
  withBytes["bad"] = std::string("bad \xff\xfe");
  QVKeyedArchiver archiver;
  ASSERT_TRUE(archiver.encodeObject_forKey(withBytes, "root"));
  // Uses the writing path for arrays as well, so the fixed bytes cover both. A present zero is the
  // expected result, where a refused key would give an absent one.
  ASSERT_EQ(archiver.encodeArray_forKey({QVValue::parse(R"({"url":"a","ID":1})"), QVValue("b"), QVValue(2.5)}, "offlineHits"),
            std::optional<std::size_t>(0));
  const std::string bytes = archiver.encodedData();
  std::uint64_t hash = 0xcbf29ce484222325u;
  // The byte is folded in before the multiplication, and the product wraps at 64 bits. The loop
  // variable is unsigned, since a negative char would change the upper bits of the hash.
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3u;
  // The length is checked on its own: it tells a change of size from a change of content. A
  // deliberate change of the layout has to update both constants.
  EXPECT_EQ(bytes.size(), 1164u);
  EXPECT_EQ(hash, 16679814624012133778u);
}

TEST(QVKeyedArchiver, IntegerTypesSurviveTheRoundTrip) {
  // The two numbers are equal in value, so the test asks for their kinds rather than comparing
  // them.
  std::optional<QVValue> back = roundTrip(QVValue::parse(R"({"i":5,"r":5.0})"));
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)["i"].is_number_integer());
  EXPECT_TRUE((*back)["r"].is_number_float());
}

TEST(QVKeyedArchiver, UnsignedBeyondTheSignedRangeIsKeptAsTheNearestReal) {
  std::optional<QVValue> back = roundTrip(QVValue(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->is_number_float());
  // The value does not fit a signed 64-bit integer. The nearest real is 2 to the power of 64, one
  // more than the input, and the literal here rounds to that same real.
  EXPECT_DOUBLE_EQ(back->get<double>(), 18446744073709551615.0);
}

TEST(QVKeyedArchiver, WritesTheFoundationKeyedArchiveLayout) {
  QVKeyedArchiver archiver;
  ASSERT_TRUE(archiver.encodeObject_forKey(QVValue::parse(R"({"k":"v"})"), "dict"));
  ASSERT_TRUE(archiver.encodeObject_forKey(QVValue::parse(R"(["v"])"), "list"));
  std::string bytes = archiver.encodedData();
  ASSERT_EQ(bytes.compare(0, 8, "bplist00"), 0);

  plist_t raw = nullptr;
  // Read with libplist instead of the unarchiver, so that a mistake shared by writer and reader
  // cannot hide.
  plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  ASSERT_NE(raw, nullptr);
  // Owns the tree from here on, also when a later fatal assertion leaves the test early.
  Node root(raw);
  std::uint64_t version = 0;
  plist_get_uint_val(plist_dict_get_item(root.p, "$version"), &version);
  EXPECT_EQ(version, 100000u);
  EXPECT_EQ(plist_string_val_compare(plist_dict_get_item(root.p, "$archiver"), "NSKeyedArchiver"), 0);
  plist_t objects = plist_dict_get_item(root.p, "$objects");
  EXPECT_EQ(plist_string_val_compare(plist_array_get_item(objects, 0), "$null"), 0);

  // Follows a reference: takes the number out of the UID node and returns the object at that
  // position. The node returned is borrowed from the tree and must not be freed.
  auto objectAt = [&](plist_t uidNode) {
    std::uint64_t uid = 0;
    plist_get_uid_val(uidNode, &uid);
    return plist_array_get_item(objects, static_cast<std::uint32_t>(uid));
  };
  plist_t top = plist_dict_get_item(root.p, "$top");
  plist_t dict = objectAt(plist_dict_get_item(top, "dict"));
  plist_t dictClass = objectAt(plist_dict_get_item(dict, "$class"));
  EXPECT_EQ(plist_string_val_compare(plist_dict_get_item(dictClass, "$classname"), "NSMutableDictionary"), 0);
  plist_t chain = plist_dict_get_item(dictClass, "$classes");
  // A mutable class is written with its full chain, so a reader that knows just the immutable
  // parent can still recognise it. The entry at index 1 is that parent.
  ASSERT_EQ(plist_array_get_size(chain), 3u);
  EXPECT_EQ(plist_string_val_compare(plist_array_get_item(chain, 1), "NSDictionary"), 0);
  // Keys and values sit in two parallel lists, where equal positions belong together.
  EXPECT_EQ(plist_string_val_compare(objectAt(plist_array_get_item(plist_dict_get_item(dict, "NS.keys"), 0)), "k"), 0);
  EXPECT_EQ(plist_string_val_compare(objectAt(plist_array_get_item(plist_dict_get_item(dict, "NS.objects"), 0)), "v"), 0);

  plist_t list = objectAt(plist_dict_get_item(top, "list"));
  plist_t listClass = objectAt(plist_dict_get_item(list, "$class"));
  EXPECT_EQ(plist_string_val_compare(plist_dict_get_item(listClass, "$classname"), "NSMutableArray"), 0);
  // libplist gives null for a missing key. Having no key list is what sets the array's layout
  // apart from the dictionary's.
  EXPECT_EQ(plist_dict_get_item(list, "NS.keys"), nullptr);
}

TEST(QVKeyedArchiver, SeveralRootKeysAndALaterEncodingReplacesTheEntry) {
  QVKeyedArchiver archiver;
  EXPECT_TRUE(archiver.encodeObject_forKey("first", "a"));
  EXPECT_TRUE(archiver.encodeObject_forKey(QVValue::array({1, 2}), "b"));
  // The second encoding under "a" must win, and "b", encoded between the two, must survive it.
  EXPECT_TRUE(archiver.encodeObject_forKey("second", "a"));
  QVKeyedUnarchiver unarchiver(archiver.encodedData());
  ASSERT_TRUE(unarchiver.valid());
  EXPECT_EQ(unarchiver.decodeObjectForKey("a"), QVValue("second"));
  EXPECT_EQ(unarchiver.decodeObjectForKey("b"), QVValue::array({1, 2}));
  EXPECT_FALSE(unarchiver.containsValueForKey("c"));
  EXPECT_EQ(unarchiver.decodeObjectForKey("c"), std::nullopt);
}

TEST(QVKeyedArchiver, AnArchiveWithoutEntriesIsValidAndEmpty) {
  // Without an encoding the "$top" dictionary is there but empty, which is enough for a valid
  // archive.
  QVKeyedUnarchiver unarchiver(QVKeyedArchiver().encodedData());
  EXPECT_TRUE(unarchiver.valid());
  EXPECT_EQ(unarchiver.decodeObjectForKey("anything"), std::nullopt);
}

TEST(QVKeyedArchiver, NestingIsBoundedTheSameWayOnBothSides) {
  // The deepest value that is accepted must also be readable. A lower limit in the reader would
  // lose data that the writer had taken.
  EXPECT_EQ(roundTrip(nested(QVKeyedArchiver::kMaxDepth)), nested(QVKeyedArchiver::kMaxDepth));

  QVKeyedArchiver archiver;
  EXPECT_TRUE(archiver.encodeObject_forKey("kept", "k"));
  EXPECT_FALSE(archiver.encodeObject_forKey(nested(QVKeyedArchiver::kMaxDepth + 1), "k"));
  // The refused encoding used a key that already had an entry, and that entry must remain as it
  // was.
  EXPECT_EQ(QVKeyedUnarchiver(archiver.encodedData()).decodeObjectForKey("k"), QVValue("kept"));
}

TEST(QVKeyedUnarchiver, BytesThatAreNoKeyedArchiveAreInvalid) {
  // A well-formed property list, but in the XML form. The unarchiver takes the binary form only.
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                    R"(<key>$archiver</key><string>NSKeyedArchiver</string></dict></plist>)";
  Node array(plist_new_array());
  plist_array_append_item(array.p, plist_new_string("x"));
  // Everything except the archiver's name is in place, so this case fails for that one reason. The
  // next one has the right name and lacks "$top".
  Node wrongArchiver(plist_new_dict());
  plist_dict_set_item(wrongArchiver.p, "$archiver", plist_new_string("SomethingElse"));
  plist_dict_set_item(wrongArchiver.p, "$objects", plist_new_array());
  plist_dict_set_item(wrongArchiver.p, "$top", plist_new_dict());
  Node noTop(plist_new_dict());
  plist_dict_set_item(noTop.p, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(noTop.p, "$objects", plist_new_array());

  // The trailer is the last 32 bytes of the file, so cutting five bytes from the end already makes
  // it unusable.
  std::string valid = QVKeyedArchiver().encodedData();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"no bytes", ""},
      {"text", "hello, world"},
      {"magic only", "bplist00"},
      {"magic and junk", "bplist00" + std::string(64, '\x5a')},
      {"truncated archive", valid.substr(0, valid.size() - 5)},
      {"xml plist", xml},
      {"a plist that is an array", toBinary(array.p)},
      {"another archiver", toBinary(wrongArchiver.p)},
      {"no $top", toBinary(noTop.p)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVKeyedUnarchiver unarchiver(c.bytes);
    EXPECT_FALSE(unarchiver.valid());
    // Decoding is allowed after a failed construction and reports absence, so callers need not ask
    // valid() first.
    EXPECT_EQ(unarchiver.decodeObjectForKey("root"), std::nullopt);
  }
}

TEST(QVKeyedUnarchiver, HostileArchivesDecodeAsAbsent) {
  auto text = [](const char* s) { return plist_new_string(s); };
  auto number = [](std::uint64_t v) { return plist_new_uint(v); };
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  // 1: the class, 2: the object under test.
  cases.push_back({"root UID out of range", keyedArchive({text("x")}, 99)});
  // UID 1 is the class and UID 2 the array, whose single element points at a slot 42 that does not
  // exist.
  cases.push_back({"element UID out of range", keyedArchive({classObject("NSArray"), arrayObject({42}, 1)}, 2)});
  // The array itself is UID 1 here, since no class object comes before it, and its class reference
  // leads nowhere.
  cases.push_back({"class UID out of range", keyedArchive({arrayObject({}, 77)}, 1)});
  // The array is UID 2 and so is its element. Following it without a check would never end.
  cases.push_back({"array containing itself", keyedArchive({classObject("NSMutableArray"), arrayObject({2}, 1)}, 2)});
  cases.push_back({"unknown class", keyedArchive({classObject("NSURL"), arrayObject({}, 1)}, 2)});
  cases.push_back({"class object is a text", keyedArchive({text("NSArray"), arrayObject({}, 1)}, 2)});
  {
    plist_t dict = plist_new_dict();
    // UID 3 is the number 5, used both as the key and as the value. As a value it would be fine;
    // as a key it is not a text.
    plist_dict_set_item(dict, "NS.keys", uids({3}));
    plist_dict_set_item(dict, "NS.objects", uids({3}));
    plist_dict_set_item(dict, "$class", plist_new_uid(1));
    cases.push_back({"dictionary key is a number", keyedArchive({classObject("NSDictionary"), dict, number(5)}, 2)});
  }
  {
    plist_t dict = plist_new_dict();
    // Two keys face one object, so the second key has no partner.
    plist_dict_set_item(dict, "NS.keys", uids({3, 3}));
    plist_dict_set_item(dict, "NS.objects", uids({3}));
    plist_dict_set_item(dict, "$class", plist_new_uid(1));
    cases.push_back({"keys and objects of unequal length", keyedArchive({classObject("NSDictionary"), dict, text("k")}, 2)});
  }
  {
    plist_t dict = plist_new_dict();
    // A text stands where the list of references belongs, so its type has to be checked before it
    // is walked.
    plist_dict_set_item(dict, "NS.keys", text("k"));
    plist_dict_set_item(dict, "NS.objects", uids({}));
    plist_dict_set_item(dict, "$class", plist_new_uid(1));
    cases.push_back({"keys that are no list", keyedArchive({classObject("NSDictionary"), dict}, 2)});
  }
  {
    plist_t list = plist_new_dict();
    plist_t elements = plist_new_array();
    // The text is stored in the list itself, whereas an element has to be a reference to an entry
    // in "$objects".
    plist_array_append_item(elements, text("not a UID"));
    plist_dict_set_item(list, "NS.objects", elements);
    plist_dict_set_item(list, "$class", plist_new_uid(1));
    cases.push_back({"element that is no UID", keyedArchive({classObject("NSArray"), list}, 2)});
  }
  // A valid property-list type for which the decoded values have no counterpart.
  cases.push_back({"a date", keyedArchive({plist_new_date(0, 0)}, 1)});
  {
    // Every level refers twice to the next: 2^200 elements if expanded.
    std::vector<plist_t> objects{classObject("NSArray")};
    const std::uint64_t levels = 200;
    for (std::uint64_t i = 0; i < levels; ++i) {
      // The class is UID 1, so the object made in round i has UID i + 2 and refers to i + 3. Round
      // 0 makes UID 2, which names UID 3 twice.
      std::uint64_t next = i + 3;
      objects.push_back(i + 1 == levels ? text("leaf") : arrayObject({next, next}, 1));
    }
    cases.push_back({"shared references that expand exponentially", keyedArchive(objects, 2)});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVKeyedUnarchiver unarchiver(c.bytes);
    // Each archive is sound as a container. The fault lies in its objects and is found when the
    // entry is decoded, not when the archive is opened.
    EXPECT_TRUE(unarchiver.valid());
    EXPECT_EQ(unarchiver.decodeObjectForKey("root"), std::nullopt);
  }
}

TEST(QVKeyedUnarchiver, ReadsFoundationFormsOfStringsDataAndNull) {
  // Foundation can store a text as an object with a class instead of a plain string, and likewise
  // data and null. The archiver's own output does not cover these forms.
  plist_t string = plist_new_dict();
  plist_dict_set_item(string, "NS.string", plist_new_string("boxed"));
  plist_dict_set_item(string, "$class", plist_new_uid(1));
  plist_t data = plist_new_dict();
  plist_dict_set_item(data, "NS.bytes", plist_new_data("\x01\x02", 2));
  plist_dict_set_item(data, "$class", plist_new_uid(2));
  plist_t null = plist_new_dict();
  plist_dict_set_item(null, "$class", plist_new_uid(3));
  // The order fixes the numbers: classes are 1 to 3, the text is 4, the data 5, the null object 6,
  // the array's class 7 and the root array 8.
  std::string bytes = keyedArchive({classObject("NSMutableString"), classObject("NSData"), classObject("NSNull"), string,
                                    data, null, classObject("NSArray"), arrayObject({4, 5, 6, 0}, 7)},
                                   8);
  std::optional<QVValue> back = QVKeyedUnarchiver(bytes).decodeObjectForKey("root");
  ASSERT_TRUE(back);
  // Both forms of null come out alike: the third element is an NSNull object, and the fourth is a
  // reference to slot 0.
  EXPECT_EQ(*back, QVValue::array({"boxed", QVValue::binary({1, 2}), nullptr, nullptr}));
}

TEST(QVKeyedUnarchiver, HostileBinaryStructureIsRejectedBeforeParsing) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint32_t>> refs;
  };
  std::vector<Case> cases;
  {
    // Deep enough to exhaust the stack of a recursive reader.
    std::vector<std::vector<std::uint32_t>> chain(300000);
    // Each array holds the next one, and the last stays empty. The bound is written as i + 1 so
    // that the last has no successor to name.
    for (std::uint32_t i = 0; i + 1 < chain.size(); ++i) chain[i] = {i + 1};
    cases.push_back({"deeply nested arrays", std::move(chain)});
  }
  cases.push_back({"an array containing itself", {{0}}});
  // Object 0 leads to 1, 1 to 2, and 2 back to 0, so a check for an array that names itself
  // directly would miss it.
  cases.push_back({"a longer cycle", {{1}, {2}, {0}}});
  // There are two objects, and the second refers to number 7.
  cases.push_back({"a reference out of range", {{1}, {7}}});
  {
    std::vector<std::vector<std::uint32_t>> laughs(60);
    // Sixteen references to the next level in 59 of the 60 arrays: a file of a few kilobytes would
    // unfold to 16 to the power of 59 leaves. Sixteen elements also need the long form of the
    // count.
    for (std::uint32_t i = 0; i + 1 < laughs.size(); ++i) laughs[i] = std::vector<std::uint32_t>(16, i + 1);
    cases.push_back({"shared arrays that expand exponentially", std::move(laughs)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVKeyedUnarchiver unarchiver(rawBinaryPlist(c.refs));
    // Refused at construction already, unlike the archives whose objects are bad: no later call
    // gets to walk such a structure.
    EXPECT_FALSE(unarchiver.valid());
  }
}

TEST(QVKeyedUnarchiver, CorruptedArchivesNeverCrash) {
  QVKeyedArchiver archiver;
  archiver.encodeObject_forKey(QVValue::parse(R"({"offline":[{"url":"https://a/b","ID":1},{"url":"c","POSTData":"x=1"}],
                                                  "n":-3,"r":0.5,"t":true,"e":{}})"),
                               "root");
  const std::string good = archiver.encodedData();
  // The fixed seed repeats the same sequence of damage on each run, so a crash can be reproduced.
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    int flips = 1 + static_cast<int>(random() % 4);
    // Overwrites one to four positions with random bytes. A round may by chance leave a valid
    // archive, which is why the results below are not compared with anything.
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<char>(random() & 0xFF);
    // Every seventh round, beginning with the first, also cuts the file to a random shorter
    // length, possibly to nothing.
    if (round % 7 == 0) bytes.resize(random() % bytes.size());
    QVKeyedUnarchiver unarchiver(bytes);
    (void)unarchiver.valid();
    (void)unarchiver.decodeObjectForKey("root");
    (void)unarchiver.decodeArrayForKey("root");
    (void)QVKeyedUnarchiver::unarchivedArrayFromData_forKey(bytes, "root");
  }
  SUCCEED();
}

}  // namespace

namespace {

// --- Root keys ---------------------------------------------------------------------------------

// A key that no property-list reader takes unchanged used to be accepted, and then either came
// back under another name or made the whole archive unreadable, losing the other entries too.
TEST(QVKeyedArchiver, RootKeysThatAreNotValidUtf8AreRefusedAndTheArchiveStaysIntact) {
  // One key for each way to break UTF-8: bytes that never occur, a sequence cut short, an overlong
  // zero, an encoded surrogate and a code point above U+10FFFF. The last key is valid UTF-8 but
  // contains a zero byte, and is refused as well.
  const std::string refused[] = {
      "\xFF", "bad \xFE key", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", std::string("a\0b", 3),
  };
  for (const std::string& key : refused) {
    SCOPED_TRACE(::testing::PrintToString(key));
    QVKeyedArchiver archiver;
    ASSERT_TRUE(archiver.encodeObject_forKey("kept", "other"));
    // The single value, the array and the static function are three ways to add an entry, and each
    // has to refuse the key by itself.
    EXPECT_FALSE(archiver.encodeObject_forKey("lost", key));
    EXPECT_EQ(archiver.encodeArray_forKey(std::vector<QVValue>{1}, key), std::nullopt);
    EXPECT_FALSE(QVKeyedArchiver::archivedDataWithArray_forKey(std::vector<QVValue>{1}, key).data);
    QVKeyedUnarchiver unarchiver(archiver.encodedData());
    ASSERT_TRUE(unarchiver.valid());
    EXPECT_EQ(unarchiver.decodeObjectForKey("other"), QVValue("kept"));
    // Asking for the refused key must work too and report that it is absent.
    EXPECT_FALSE(unarchiver.containsValueForKey(key));
  }
}

TEST(QVKeyedArchiver, UnicodeRootKeysRoundTrip) {
  QVKeyedArchiver archiver;
  // The empty key is allowed. "$top" and "$objects" are names the archive uses itself; root keys
  // live one level below, inside the "$top" dictionary, so they do not collide.
  const std::string keys[] = {"", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "\xE6\x97\xA5\xE6\x9C\xAC", "$top", "$objects"};
  for (std::size_t i = 0; i < std::size(keys); ++i) ASSERT_TRUE(archiver.encodeObject_forKey(QVValue(i), keys[i]));
  QVKeyedUnarchiver unarchiver(archiver.encodedData());
  ASSERT_TRUE(unarchiver.valid());
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_TRUE(unarchiver.containsValueForKey(keys[i]));
    // Each key stores its own index, so an entry that came back under another key would be
    // noticed.
    EXPECT_EQ(unarchiver.decodeObjectForKey(keys[i]), QVValue(i));
  }
}

// --- The offline hits file: arrays written and read element by element ---------------------

std::vector<QVValue> requestRecords(int count) {
  // Depends on the count alone, so two calls with the same count give equal records and a test can
  // build its expected value anew. The post data repeats after 26 records: records 0 and 26 carry
  // the same 400 letters.
  std::vector<QVValue> records;
  for (int i = 0; i < count; ++i) {
    records.push_back({{"url", "https://h.example/hit?n=" + std::to_string(i)},
                       {"POSTData", std::string(400, static_cast<char>('a' + i % 26))},
                       {"RequestType", "QVNotification: HTTP Response"},
                       {"ID", i},
                       {"consent", i % 2 == 0},
                       {"headers", {{"Content-Type", "text/plain"}}},
                       {"tags", QVValue::array({"x", 1.5})}});
  }
  return records;
}

TEST(QVKeyedArchiver, ArrayOfRecordsRoundTripsInOrder) {
  const std::vector<QVValue> records = requestRecords(50);
  QVKeyedArchiver::ArchivedArray archived = QVKeyedArchiver::archivedDataWithArray_forKey(records, "offlineHits");
  ASSERT_TRUE(archived.data);
  EXPECT_EQ(archived.skipped, 0u);
  QVKeyedUnarchiver::UnarchivedArray restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(*archived.data, "offlineHits");
  EXPECT_TRUE(restored.isArchive);
  EXPECT_EQ(restored.dropped, 0u);
  ASSERT_TRUE(restored.array);
  // Compared as a whole, which covers the order of the records as well as their content.
  EXPECT_EQ(*restored.array, QVValue(records));
  // The same entry read whole.
  EXPECT_EQ(QVKeyedUnarchiver(*archived.data).decodeObjectForKey("offlineHits"), QVValue(records));
}

// Records that share hundreds of different short keys and values (texts the archiver writes
// once and refers to from every record, in ASCII and in UTF-16), in an order that mixes them:
// each reference reads back as its own text, and the budget still stops what would expand.
TEST(QVKeyedUnarchiver, RecordsThatRepeatManyDifferentTextsReadBackExactly) {
  std::vector<QVValue> records;
  for (int i = 0; i < 500; ++i) {
    QVValue record = QVValue::object();
    for (int j = 0; j < 12; ++j) {
      // Spreads the keys over 300 names, with twelve different ones in each record. For i = 1 and
      // j = 2 the result is (7 + 62) % 300 = 69. As 69 is divisible by 3, the value gets the
      // accented prefix and is stored as UTF-16: "é" followed by (69 * 13 + 1) % 250 = 148.
      const int n = (i * 7 + j * 31) % 300;
      record["k" + std::to_string(n)] = (n % 3 == 0 ? "\u00e9" : "v") + std::to_string((n * 13 + i) % 250);
    }
    // Uses texts of the same form as the keys, now as values, so one shared text can be referred
    // to from both places.
    record["list"] = QVValue::array({"k" + std::to_string(i % 300), "v" + std::to_string(i % 250)});
    records.push_back(std::move(record));
  }
  auto saved = QVKeyedArchiver::archivedDataWithArray_forKey(records, "offlineHits");
  ASSERT_TRUE(saved.data);
  auto restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(*saved.data, "offlineHits");
  ASSERT_TRUE(restored.array);
  EXPECT_EQ(restored.dropped, 0u);
  EXPECT_EQ(*restored.array, QVValue(records));
  QVKeyedUnarchiver unarchiver(*saved.data);
  // A second reading through an unarchiver object must agree with the static function.
  EXPECT_EQ(unarchiver.decodeArrayForKey("offlineHits"), QVValue(records));
}

TEST(QVKeyedArchiver, EmptyArrayIsWrittenAndReadAsAnEmptyList) {
  QVKeyedArchiver::ArchivedArray archived = QVKeyedArchiver::archivedDataWithArray_forKey({}, "offlineHits");
  ASSERT_TRUE(archived.data);
  QVKeyedUnarchiver::UnarchivedArray restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(*archived.data, "offlineHits");
  EXPECT_TRUE(restored.isArchive);
  // The list is present and empty. An absent one would mean that the entry was missing.
  EXPECT_EQ(restored.array, QVValue::array());
  EXPECT_EQ(restored.dropped, 0u);
}

// One record that cannot be archived used to fail the whole save.
TEST(QVKeyedArchiver, ARecordThatCannotBeArchivedIsSkippedAndTheOthersSaved) {
  std::vector<QVValue> records = requestRecords(3);
  records.insert(records.begin() + 1, nested(QVKeyedArchiver::kMaxDepth));  // with the array, one level too deep
  records.push_back(nested(QVKeyedArchiver::kMaxDepth - 1));                // just fits
  QVKeyedArchiver::ArchivedArray archived = QVKeyedArchiver::archivedDataWithArray_forKey(records, "offlineHits");
  ASSERT_TRUE(archived.data);
  EXPECT_EQ(archived.skipped, 1u);
  QVKeyedUnarchiver::UnarchivedArray restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(*archived.data, "offlineHits");
  ASSERT_TRUE(restored.array);
  // The refused record sat at position 1. With it removed, the input is exactly what should have
  // been saved, in the same order.
  records.erase(records.begin() + 1);
  EXPECT_EQ(*restored.array, QVValue(records));
}

TEST(QVKeyedArchiver, EncodeArrayReplacesTheEntryAndKeepsTheOthers) {
  QVKeyedArchiver archiver;
  ASSERT_TRUE(archiver.encodeObject_forKey("old", "offlineHits"));
  ASSERT_TRUE(archiver.encodeObject_forKey("other", "other"));
  // The entry under this key was a text before, and writing an array replaces it whatever its
  // kind.
  EXPECT_EQ(archiver.encodeArray_forKey(requestRecords(2), "offlineHits"), std::optional<std::size_t>(0));
  QVKeyedUnarchiver unarchiver(archiver.encodedData());
  EXPECT_EQ(unarchiver.decodeArrayForKey("offlineHits"), QVValue(requestRecords(2)));
  EXPECT_EQ(unarchiver.decodeObjectForKey("other"), QVValue("other"));
}

TEST(QVKeyedUnarchiver, ArrayReadingTellsNoArchiveFromNoEntry) {
  QVKeyedArchiver archiver;
  archiver.encodeObject_forKey(QVValue::object({{"url", "u"}}), "dictionary");
  // A null value is an entry of its own and can be looked up, but it is not an array.
  archiver.encodeObject_forKey(nullptr, "null");
  const std::string archive = archiver.encodedData();
  struct Case {
    const char* name;
    std::string bytes;
    const char* key;
    bool isArchive;
  } cases[] = {
      {"no bytes", "", "offlineHits", false},
      {"text", "not an archive at all", "offlineHits", false},
      {"truncated", archive.substr(0, archive.size() / 2), "offlineHits", false},
      {"no such entry", archive, "offlineHits", true},
      {"a dictionary", archive, "dictionary", true},
      {"the null reference", archive, "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVKeyedUnarchiver::UnarchivedArray restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(c.bytes, c.key);
    // The array is absent in all these cases, so this flag alone tells a caller whether the bytes
    // were unusable or the archive merely has no array under the key.
    EXPECT_EQ(restored.isArchive, c.isArchive);
    EXPECT_EQ(restored.array, std::nullopt);
    EXPECT_EQ(restored.dropped, 0u);
  }
}

// One bad element used to make the whole array absent: every restored hit was lost.
TEST(QVKeyedUnarchiver, OneBadElementCostsOnlyItself) {
  auto text = [](const char* s) { return plist_new_string(s); };
  // 1: NSArray, 2: NSDictionary, 3: "url", 4: "a", 5: {url: a}, 6: NSURL, 7: an NSURL object,
  // 8: an array containing itself, 9: a date, 10: a dictionary with a number for a key.
  auto build = [&](std::initializer_list<std::uint64_t> elements) {
    // The nodes are made anew on each call, because the archive built from them takes them over
    // and frees them.
    plist_t good = plist_new_dict();
    plist_dict_set_item(good, "NS.keys", uids({3}));
    plist_dict_set_item(good, "NS.objects", uids({4}));
    plist_dict_set_item(good, "$class", plist_new_uid(2));
    plist_t url = plist_new_dict();
    plist_dict_set_item(url, "$class", plist_new_uid(6));
    plist_t numberKey = plist_new_dict();
    // UID 12 is the number 5 at the end of the list of objects, which makes this dictionary
    // undecodable while its value is fine.
    plist_dict_set_item(numberKey, "NS.keys", uids({12}));
    plist_dict_set_item(numberKey, "NS.objects", uids({4}));
    plist_dict_set_item(numberKey, "$class", plist_new_uid(2));
    plist_t list = plist_new_dict();
    plist_t refs = plist_new_array();
    for (auto e : elements) plist_array_append_item(refs, plist_new_uid(e));
    plist_dict_set_item(list, "NS.objects", refs);
    plist_dict_set_item(list, "$class", plist_new_uid(1));
    // The position in this list gives each node its UID. The root array comes eleventh, so moving
    // an entry means renumbering the references above and the cases below.
    return keyedArchive({classObject("NSArray"), classObject("NSDictionary"), text("url"), text("a"), good,
                         classObject("NSURL"), url, arrayObject({8}, 1), plist_new_date(0, 0), numberKey, list,
                         plist_new_uint(5)},
                        11);
  };
  struct Case {
    const char* name;
    std::uint64_t bad;
  } cases[] = {
      {"an unknown class", 7}, {"a cycle", 8}, {"a date", 9}, {"a number as a key", 10},
      {"a UID out of range", 99}, {"the array itself", 11},
  };
  const QVValue good = QVValue::object({{"url", "a"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Good and bad elements alternate. The second good one shows that a failure does not end the
    // reading, and the repeated bad one that each occurrence counts as dropped.
    const std::string bytes = build({5, c.bad, 5, c.bad});
    QVKeyedUnarchiver unarchiver(bytes);
    ASSERT_TRUE(unarchiver.valid());
    std::size_t dropped = 0;
    EXPECT_EQ(unarchiver.decodeArrayForKey("root", &dropped), QVValue::array({good, good}));
    EXPECT_EQ(dropped, 2u);
    // Read whole, the entry is still all or nothing.
    EXPECT_EQ(unarchiver.decodeObjectForKey("root"), std::nullopt);
  }
  // Starts at a value that cannot be right, to show that the call sets the counter to zero rather
  // than leaving it alone.
  std::size_t dropped = 7;
  // UID 0 is the null reference. As an element it is a proper value and stays in the array instead
  // of being dropped.
  EXPECT_EQ(QVKeyedUnarchiver(build({5, 0, 5})).decodeArrayForKey("root", &dropped), QVValue::array({good, nullptr, good}));
  EXPECT_EQ(dropped, 0u);
}

// Texts the property list holds in a form that is not well-formed: a lone UTF-16 surrogate, a
// byte above 0x7F in an ASCII string. They are refused rather than passed on as invalid UTF-8.
TEST(QVKeyedUnarchiver, MalformedTextsAreRefused) {
  // The callers replace bytes by the same number of bytes. Counts and offsets in the file
  // therefore stay correct, and the text is the only thing wrong with the archive.
  auto patched = [](const std::string& archive, const std::string& from, const std::string& to) {
    std::string bytes = archive;
    const std::size_t at = bytes.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
  };
  const QVValue records = QVValue::array({"ascii-marker", "\xC3\xA9t\xC3\xA9", "ok"});
  QVKeyedArchiver archiver;
  ASSERT_TRUE(archiver.encodeObject_forKey(records, "root"));
  const std::string archive = archiver.encodedData();
  // The accented text as the property list stores it, two bytes per character with the high byte
  // first. The length is given because the literal contains zeros.
  const std::string utf16 = std::string("\x00\xE9\x00t\x00\xE9", 6);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a byte above 0x7F in an ASCII string", patched(archive, "ascii-marker", "ascii\xE9marker")},
      {"a lone high surrogate", patched(archive, utf16, std::string("\xD8\x00\x00t\x00\xE9", 6))},
      {"a lone low surrogate", patched(archive, utf16, std::string("\x00\xE9\xDC\x00\x00\xE9", 6))},
      {"a high surrogate at the end", patched(archive, utf16, std::string("\x00\xE9\x00t\xDB\xFF", 6))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVKeyedUnarchiver unarchiver(c.bytes);
    // The damaged text is no fault of the container, so the archive still opens.
    ASSERT_TRUE(unarchiver.valid());
    EXPECT_EQ(unarchiver.decodeObjectForKey("root"), std::nullopt);
    std::size_t dropped = 0;
    std::optional<QVValue> array = unarchiver.decodeArrayForKey("root", &dropped);
    ASSERT_TRUE(array);
    // One of the three texts is spoilt in each case. Read as a whole the array is lost, read by
    // element it keeps the other two.
    EXPECT_EQ(array->size(), 2u);
    EXPECT_EQ(dropped, 1u);
    // The last element lies behind both texts that are damaged in turn, so finding it shows that
    // the reading went on.
    EXPECT_EQ(array->back(), "ok");
  }
}

// An archive whose one dictionary is referred to many times. A budget that counted nodes let a
// 1 MB archive of this shape through to gigabytes of values; this 100 KB one, 200 copies of
// 5,000 entries, passed it at 100 MB. The budget is in bytes of the result now.
// One short text referred to a million times: each reference is paid for as the text it
// decodes to, however cheap it is to read again, so the array is over the budget.
TEST(QVKeyedUnarchiver, EachReferenceToASharedTextIsPaidFor) {
  constexpr std::uint64_t kReferences = 1000000;
  // 1: NSArray, 2: the text, 3: the array of references to it.
  std::vector<plist_t> objects{classObject("NSArray"), plist_new_string(std::string(64, 'x').c_str())};
  plist_t array = plist_new_dict();
  plist_t refs = plist_new_array();
  // A million references to one object: the archive spends a few bytes on each, while the decoded
  // array would hold a text for each.
  for (std::uint64_t i = 0; i < kReferences; ++i) plist_array_append_item(refs, plist_new_uid(2));
  plist_dict_set_item(array, "NS.objects", refs);
  plist_dict_set_item(array, "$class", plist_new_uid(1));
  objects.push_back(array);
  const std::string bytes = keyedArchive(objects, 3);
  // What the decoded array would hold: a slot and a text of 64 bytes per reference.
  const std::uint64_t budget = QVKeyedUnarchiver::kBudgetFloor + QVKeyedUnarchiver::kBudgetPerInputByte * bytes.size();
  // Checks the premise of the test. A reference costs at least 16 bytes for the slot, 32 for the
  // string object and 65 for the text with its end, together 113, or 113 million for all. Should
  // the budget grow beyond that, the test fails here rather than further down.
  ASSERT_GT(kReferences * (16 + 32 + 65), budget) << bytes.size() << " bytes";

  QVKeyedUnarchiver unarchiver(bytes);
  ASSERT_TRUE(unarchiver.valid());
  EXPECT_EQ(unarchiver.decodeObjectForKey("root"), std::nullopt);
  std::size_t dropped = 0;
  std::optional<QVValue> texts = unarchiver.decodeArrayForKey("root", &dropped);
  ASSERT_TRUE(texts);
  EXPECT_GT(dropped, 0u);
  // Each reference is either kept or counted as dropped, so nothing disappears unreported.
  EXPECT_EQ(texts->size() + dropped, kReferences);
  // Leaves out the slot and counts 97 bytes per text, a cautious estimate of what was kept.
  EXPECT_LE(texts->size() * (32 + 65), budget);
}

TEST(QVKeyedUnarchiver, SharedReferencesCannotExpandBeyondTheByteBudget) {
  constexpr std::uint64_t kEntries = 5000;
  constexpr std::uint64_t kCopies = 200;
  // 1: NSArray, 2: NSDictionary, 3: the number 1, 4: the dictionary, 5: the array of copies,
  // then the keys.
  std::vector<plist_t> objects{classObject("NSArray"), classObject("NSDictionary"), plist_new_uint(1)};
  plist_t dict = plist_new_dict();
  plist_t keys = plist_new_array();
  plist_t values = plist_new_array();
  for (std::uint64_t i = 0; i < kEntries; ++i) {
    // The keys follow the first five objects, so key i has UID 6 + i. All values share the number
    // at UID 3, which keeps the archive small.
    plist_array_append_item(keys, plist_new_uid(6 + i));
    plist_array_append_item(values, plist_new_uid(3));
  }
  plist_dict_set_item(dict, "NS.keys", keys);
  plist_dict_set_item(dict, "NS.objects", values);
  plist_dict_set_item(dict, "$class", plist_new_uid(2));
  objects.push_back(dict);
  plist_t copies = plist_new_dict();
  plist_t refs = plist_new_array();
  // The same dictionary 200 times: 200 times 5,000 makes a million entries from one stored copy.
  for (std::uint64_t i = 0; i < kCopies; ++i) plist_array_append_item(refs, plist_new_uid(4));
  plist_dict_set_item(copies, "NS.objects", refs);
  plist_dict_set_item(copies, "$class", plist_new_uid(1));
  objects.push_back(copies);
  // Has to come last and in this order, because the dictionary already refers to these positions.
  for (std::uint64_t i = 0; i < kEntries; ++i) objects.push_back(plist_new_string(("k" + std::to_string(i)).c_str()));
  const std::string bytes = keyedArchive(objects, 5);

  QVKeyedUnarchiver unarchiver(bytes);
  ASSERT_TRUE(unarchiver.valid());
  // Read whole: a million entries, beyond what the archive's size allows.
  EXPECT_EQ(unarchiver.decodeObjectForKey("root"), std::nullopt);
  // Read element by element: as many copies as the budget holds, the rest dropped.
  std::size_t dropped = 0;
  std::optional<QVValue> array = unarchiver.decodeArrayForKey("root", &dropped);
  ASSERT_TRUE(array);
  EXPECT_GT(array->size(), 0u);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(array->size() + dropped, kCopies);
  const std::uint64_t budget = QVKeyedUnarchiver::kBudgetFloor + QVKeyedUnarchiver::kBudgetPerInputByte * bytes.size();
  // Assumes at least 64 bytes for an entry, so one copy counts as 320,000 bytes. The copies that
  // were kept must fit the budget by that measure.
  EXPECT_LE(array->size() * kEntries * 64, budget) << array->size() << " copies of " << kEntries << " entries";
  // A dictionary read once decodes in full.
  EXPECT_EQ((*array)[0].size(), kEntries);
}

// The archiver shares texts only up to kMaxSharedText bytes, so that whatever it writes decodes
// within the unarchiver's budget: here records of nothing but shared keys and values of the
// longest shared length, each value written once and referred to 200,000 times.
TEST(QVKeyedArchiver, ArchivesOfSharedTextsStayWithinTheReadersBudget) {
  std::vector<QVValue> records;
  const std::string text(QVKeyedArchiver::kMaxSharedText, 'v');
  QVValue record = QVValue::object();
  // One less than the limit plus a single digit gives keys of exactly the longest shared length.
  // Ten keys in each of 20,000 records make the 200,000 references.
  for (int k = 0; k < 10; ++k) record[std::string(QVKeyedArchiver::kMaxSharedText - 1, 'k') + std::to_string(k)] = text;
  for (int i = 0; i < 20000; ++i) records.push_back(record);
  QVKeyedArchiver::ArchivedArray archived = QVKeyedArchiver::archivedDataWithArray_forKey(records, "offlineHits");
  ASSERT_TRUE(archived.data);
  // Makes sure that the part of the budget that grows with the file exceeds the fixed floor.
  // Otherwise the floor alone might let the archive pass and the ratio would go untested.
  ASSERT_GT(archived.data->size() * QVKeyedUnarchiver::kBudgetPerInputByte, QVKeyedUnarchiver::kBudgetFloor);
  QVKeyedUnarchiver::UnarchivedArray restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(*archived.data, "offlineHits");
  EXPECT_EQ(restored.dropped, 0u);
  ASSERT_TRUE(restored.array);
  EXPECT_EQ(*restored.array, QVValue(records));

  // A longer text is written at each occurrence: the archive grows with what it holds.
  QVKeyedArchiver::ArchivedArray longer = QVKeyedArchiver::archivedDataWithArray_forKey(
      std::vector<QVValue>(100, QVValue(std::string(QVKeyedArchiver::kMaxSharedText + 1, 'v'))), "texts");
  ASSERT_TRUE(longer.data);
  // One byte above the limit, a hundred equal texts take at least a hundred times their length, so
  // none of them was shared.
  EXPECT_GT(longer.data->size(), 100 * (QVKeyedArchiver::kMaxSharedText + 1));
}

// One unarchiver, read from several threads at once (the caches and budgets are per call).
TEST(QVKeyedUnarchiver, ReadsFromSeveralThreadsAtOnce) {
  const std::vector<QVValue> records = requestRecords(200);
  QVKeyedArchiver::ArchivedArray archived = QVKeyedArchiver::archivedDataWithArray_forKey(records, "offlineHits");
  ASSERT_TRUE(archived.data);
  // One const object for all threads: the reading methods must not change anything they share.
  const QVKeyedUnarchiver unarchiver(*archived.data);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        // Begins with a wrong value, so a call that failed to write the counter would be counted
        // as a mismatch.
        std::size_t dropped = 1;
        // Differences are counted in the threads and asserted once after they have been joined.
        if (unarchiver.decodeArrayForKey("offlineHits", &dropped) != QVValue(records) || dropped != 0) ++mismatches;
        if (unarchiver.decodeObjectForKey("offlineHits") != QVValue(records)) ++mismatches;
        if (!unarchiver.containsValueForKey("offlineHits") || !unarchiver.valid()) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// --- Independent readers and writers --------------------------------------------------------

// libplist reads what the archiver writes, and writes it again in its own layout (objects shared
// by value, other reference sizes): the unarchiver reads that back to the same values.
TEST(QVKeyedArchiver, LibplistReadsAndRewritesTheArchive) {
  // The integers sit at the edges of the storage widths: 255, 65535 and 4294967295 are the largest
  // for one, two and four bytes, and 4294967296 needs eight. The long text has more than 14
  // characters, so its count no longer fits the marker byte.
  const QVValue value = QVValue::parse(R"({"ascii":"text","unicode":"\u00e9\ud83d\ude00\u65e5","empty":"",
      "small":7,"byte":255,"short":65535,"word":4294967295,"big":4294967296,"negative":-1,"min":-9223372036854775808,
      "max":9223372036854775807,"real":-0.125,"yes":true,"no":false,"null":null,"list":[[],{},[1,[2,[3]]]],
      "long":"0123456789012345678901234567890123456789012345678901234567890123456789"})");
  QVValue withBoxes = value;
  withBoxes["nul"] = std::string("a\0b", 3);
  withBoxes["invalid"] = std::string("\xFF\xFE");
  withBoxes["data"] = QVValue::binary({0, 1, 2, 255});
  QVKeyedArchiver archiver;
  ASSERT_TRUE(archiver.encodeObject_forKey(withBoxes, "root"));
  const std::string ours = archiver.encodedData();

  plist_t tree = nullptr;
  plist_from_bin(ours.data(), static_cast<std::uint32_t>(ours.size()), &tree);
  ASSERT_NE(tree, nullptr);
  Node root(tree);
  EXPECT_EQ(plist_array_get_size(plist_dict_get_item(root.p, "$objects")) > 20, true);
  const std::string rewritten = toBinary(root.p);
  // The rewritten file has to differ, or reading it back would only repeat the check on the
  // archiver's own bytes.
  EXPECT_NE(rewritten, ours);
  EXPECT_EQ(QVKeyedUnarchiver(rewritten).decodeObjectForKey("root"), withBoxes);
  EXPECT_EQ(QVKeyedUnarchiver(ours).decodeObjectForKey("root"), withBoxes);
}

TEST(QVKeyedArchiver, LargeArchivesUseWideReferencesAndOffsets) {
  // More than 65,536 objects and more than 16 MB: four-byte references and offsets.
  std::vector<QVValue> records;
  // The number at the end makes each body unique. The 40,000 bodies alone take more than 18
  // million bytes, above the 16,777,216 tested below. Dictionary, number and body give at least
  // three objects per record, 120,000 in all, more than two-byte references can address.
  for (int i = 0; i < 40000; ++i) records.push_back({{"n", i}, {"body", std::string(450, 'x') + std::to_string(i)}});
  QVKeyedArchiver::ArchivedArray archived = QVKeyedArchiver::archivedDataWithArray_forKey(records, "offlineHits");
  ASSERT_TRUE(archived.data);
  ASSERT_GT(archived.data->size(), 16u << 20);
  const std::string& bytes = *archived.data;
  // The trailer fills the last 32 bytes. Its first six are skipped, so the offset size lies 26
  // bytes before the end and the reference size 25.
  EXPECT_EQ(bytes[bytes.size() - 26], 4);  // offset size
  EXPECT_EQ(bytes[bytes.size() - 25], 4);  // reference size
  QVKeyedUnarchiver::UnarchivedArray restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(bytes, "offlineHits");
  ASSERT_TRUE(restored.array);
  EXPECT_EQ(*restored.array, QVValue(records));
  plist_t tree = nullptr;
  // A second, independent reader must accept the wide layout too, in case the archiver and the
  // unarchiver agree on a wrong one.
  plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &tree);
  ASSERT_NE(tree, nullptr);
  plist_free(tree);
}

}  // namespace
