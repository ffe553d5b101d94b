/*
 * Checks that values written by QVKeyedArchiver come back equal from QVKeyedUnarchiver, and that
 * malformed input gives a defined failure. An archive is a binary property list: "$objects" is an
 * array of objects that refer to each other by UID, an index into that array, and "$top" maps the
 * root keys to UIDs. Inputs come from the archiver itself, from libplist nodes put together by the
 * helpers, or from bytes laid out by hand. Two failures are kept apart: valid() is false when the
 * container is unusable, while a readable container with a bad object graph stays valid and only
 * decodeObjectForKey gives nullopt.
 */
#include <qvcore/platform/QVKeyedArchiver.h>
#include <qvcore/platform/QVKeyedUnarchiver.h>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Gives nullopt both when the archiver refuses the value and when the reader cannot decode it, so
// a caller cannot tell the two apart.
std::optional<QVValue> roundTrip(const QVValue& value) {
  QVKeyedArchiver archiver;
  if (!archiver.encodeObject_forKey(value, "root")) return std::nullopt;
  QVKeyedUnarchiver unarchiver(archiver.encodedData());
  return unarchiver.decodeObjectForKey("root");
}

// Owns a libplist node for the tests that build archives by hand.
struct Node {
  plist_t p;
  explicit Node(plist_t node) : p(node) {}
  ~Node() { plist_free(p); }
  // Not copyable, because two owners would free the same tree twice. plist_free releases the
  // children too, so only a root may be wrapped, never a node already placed in a parent.
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
};

std::string toBinary(plist_t root) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  // Built with the explicit length, since a binary property list contains NUL bytes.
  std::string out(bytes, length);
  // The buffer was allocated by libplist and has to go back through its own function. The tree
  // itself still belongs to the caller.
  plist_to_bin_free(bytes);
  return out;
}

// Describes a class the way an archive does: its name and the chain of its ancestors. The chain
// here is shortened to the class and NSObject, so NSMutableString appears without NSString. The
// caller owns the node until it is put into a parent.
plist_t classObject(const char* name) {
  plist_t cls = plist_new_dict();
  plist_dict_set_item(cls, "$classname", plist_new_string(name));
  plist_t chain = plist_new_array();
  plist_array_append_item(chain, plist_new_string(name));
  plist_array_append_item(chain, plist_new_string("NSObject"));
  plist_dict_set_item(cls, "$classes", chain);
  return cls;
}

// UID nodes are a type of their own in a property list, distinct from integers, and references
// between archived objects have to use them.
plist_t uids(std::initializer_list<std::uint64_t> list) {
  plist_t array = plist_new_array();
  for (auto uid : list) plist_array_append_item(array, plist_new_uid(uid));
  return array;
}

// Both refs and cls are indexes into "$objects". They are not checked here, which lets the tests
// pass indexes that lead nowhere.
plist_t arrayObject(std::initializer_list<std::uint64_t> refs, std::uint64_t cls) {
  plist_t object = plist_new_dict();
  plist_dict_set_item(object, "NS.objects", uids(refs));
  plist_dict_set_item(object, "$class", plist_new_uid(cls));
  return object;
}

// A keyed archive with the given "$objects" (after "$null") whose root entry "root" refers to
// `rootUid`.
std::string keyedArchive(std::vector<plist_t> objects, std::uint64_t rootUid) {
  Node root(plist_new_dict());
  plist_dict_set_item(root.p, "$version", plist_new_uint(100000));
  plist_dict_set_item(root.p, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(rootUid));
  plist_dict_set_item(root.p, "$top", top);
  plist_t list = plist_new_array();
  // "$null" takes index 0, so the first element of objects has UID 1, the second UID 2 and so on.
  // The UIDs written in the tests count on this.
  plist_array_append_item(list, plist_new_string("$null"));
  // The nodes become children of root and are freed with it on return, so a caller must not use or
  // free them afterwards.
  for (plist_t o : objects) plist_array_append_item(list, o);
  plist_dict_set_item(root.p, "$objects", list);
  return toBinary(root.p);
}

// A binary property list written byte by byte, for structures no writer produces: object i is an
// array whose elements are the references refs[i].
std::string rawBinaryPlist(const std::vector<std::vector<std::uint32_t>>& refs) {
  // Lays out the magic, the objects, the offset table and the 32-byte trailer, in that order.
  // Nothing checks the references, so cycles and indexes out of range can be written.
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  auto be32 = [&](std::uint64_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  for (const auto& list : refs) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    // The low half of the marker byte holds counts up to 14, so three elements give 0xA3. The
    // value 15 there means that an integer object with the count follows, and 0x12 marks a 4-byte
    // integer: 16 elements give AF 12 00 00 00 10.
    if (list.size() < 15) {
      out.push_back(static_cast<char>(0xA0 | list.size()));
    } else {
      out.push_back(static_cast<char>(0xAF));
      out.push_back(static_cast<char>(0x12));
      be32(list.size());
    }
    for (auto r : list) be32(r);
  }
  // Taken before the offsets are written, because the trailer has to point at the start of the
  // table.
  std::uint64_t table = out.size();
  for (auto o : offsets) be32(o);
  // The trailer begins with six bytes left at zero. With the two size bytes and the three 8-byte
  // numbers that makes 6 + 2 + 24 = 32.
  out.append(6, '\0');
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  auto be64 = [&](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  be64(refs.size());
  // The index of the top object, so refs[0] is where a reader starts.
  be64(0);
  be64(table);
  return out;
}

// Counts the innermost empty array as a level, which is why the loop starts at 1: nested(1) is []
// and nested(3) is [[[]]].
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
  // Several cases sit next to a value they could be mistaken for: the text "$null" and the
  // placeholder at index 0, 2.0 and the integer 2, true and 1, an empty text and null. Texts with
  // a NUL or invalid UTF-8 have to come back byte for byte.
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
    // Checked apart from equality, so that 2.0 coming back as the integer 2 fails even if the two
    // compare equal.
    EXPECT_EQ(back->type(), c.value.type());
  }
}

TEST(QVKeyedArchiver, IntegerTypesSurviveTheRoundTrip) {
  std::optional<QVValue> back = roundTrip(QVValue::parse(R"({"i":5,"r":5.0})"));
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)["i"].is_number_integer());
  EXPECT_TRUE((*back)["r"].is_number_float());
}

TEST(QVKeyedArchiver, UnsignedBeyondTheSignedRangeIsKeptAsTheNearestReal) {
  std::optional<QVValue> back = roundTrip(QVValue(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->is_number_float());
  // 2^64 - 1 has no exact double; the nearest is 2^64, and the literal here rounds to that same
  // value.
  EXPECT_DOUBLE_EQ(back->get<double>(), 18446744073709551615.0);
}

TEST(QVKeyedArchiver, WritesTheFoundationKeyedArchiveLayout) {
  QVKeyedArchiver archiver;
  ASSERT_TRUE(archiver.encodeObject_forKey(QVValue::parse(R"({"k":"v"})"), "dict"));
  ASSERT_TRUE(archiver.encodeObject_forKey(QVValue::parse(R"(["v"])"), "list"));
  std::string bytes = archiver.encodedData();
  ASSERT_EQ(bytes.compare(0, 8, "bplist00"), 0);

  plist_t raw = nullptr;
  plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  ASSERT_NE(raw, nullptr);
  // Takes ownership only after the null check, so the tree is freed even if a later assertion ends
  // the test early.
  Node root(raw);
  std::uint64_t version = 0;
  plist_get_uint_val(plist_dict_get_item(root.p, "$version"), &version);
  EXPECT_EQ(version, 100000u);
  EXPECT_EQ(plist_string_val_compare(plist_dict_get_item(root.p, "$archiver"), "NSKeyedArchiver"), 0);
  plist_t objects = plist_dict_get_item(root.p, "$objects");
  EXPECT_EQ(plist_string_val_compare(plist_array_get_item(objects, 0), "$null"), 0);

  // Follows a UID node to the object it stands for. Values are never stored inline in "$top",
  // "NS.keys" or "NS.objects", so each of the checks below goes through this.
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
  // The chain runs from the class itself to the root class: index 0 is the mutable class, index 1
  // its immutable parent, and one more entry follows.
  ASSERT_EQ(plist_array_get_size(chain), 3u);
  EXPECT_EQ(plist_string_val_compare(plist_array_get_item(chain, 1), "NSDictionary"), 0);
  // "NS.keys" and "NS.objects" are parallel lists: the key at index 0 belongs to the object at
  // index 0.
  EXPECT_EQ(plist_string_val_compare(objectAt(plist_array_get_item(plist_dict_get_item(dict, "NS.keys"), 0)), "k"), 0);
  EXPECT_EQ(plist_string_val_compare(objectAt(plist_array_get_item(plist_dict_get_item(dict, "NS.objects"), 0)), "v"), 0);

  plist_t list = objectAt(plist_dict_get_item(top, "list"));
  plist_t listClass = objectAt(plist_dict_get_item(list, "$class"));
  EXPECT_EQ(plist_string_val_compare(plist_dict_get_item(listClass, "$classname"), "NSMutableArray"), 0);
  // An array object has only "NS.objects"; the absence of keys sets its layout apart from that of
  // a dictionary.
  EXPECT_EQ(plist_dict_get_item(list, "NS.keys"), nullptr);
}

TEST(QVKeyedArchiver, SeveralRootKeysAndALaterEncodingReplacesTheEntry) {
  QVKeyedArchiver archiver;
  EXPECT_TRUE(archiver.encodeObject_forKey("first", "a"));
  EXPECT_TRUE(archiver.encodeObject_forKey(QVValue::array({1, 2}), "b"));
  EXPECT_TRUE(archiver.encodeObject_forKey("second", "a"));
  QVKeyedUnarchiver unarchiver(archiver.encodedData());
  ASSERT_TRUE(unarchiver.valid());
  EXPECT_EQ(unarchiver.decodeObjectForKey("a"), QVValue("second"));
  // Replacing "a" adds objects after those of "b", and the references of "b" must still lead to
  // the right ones.
  EXPECT_EQ(unarchiver.decodeObjectForKey("b"), QVValue::array({1, 2}));
  EXPECT_FALSE(unarchiver.containsValueForKey("c"));
  // An absent key gives nullopt, which stays distinct from a stored null.
  EXPECT_EQ(unarchiver.decodeObjectForKey("c"), std::nullopt);
}

// Encoding nothing still has to write a complete container, with "$top" present, or the reader
// would call it invalid.
TEST(QVKeyedArchiver, AnArchiveWithoutEntriesIsValidAndEmpty) {
  QVKeyedUnarchiver unarchiver(QVKeyedArchiver().encodedData());
  EXPECT_TRUE(unarchiver.valid());
  EXPECT_EQ(unarchiver.decodeObjectForKey("anything"), std::nullopt);
}

TEST(QVKeyedArchiver, NestingIsBoundedTheSameWayOnBothSides) {
  // Exactly at the limit both writer and reader accept the value, so nothing the archiver agrees
  // to write is too deep to be read back.
  EXPECT_EQ(roundTrip(nested(QVKeyedArchiver::kMaxDepth)), nested(QVKeyedArchiver::kMaxDepth));

  QVKeyedArchiver archiver;
  EXPECT_TRUE(archiver.encodeObject_forKey("kept", "k"));
  // One level more is refused, and the entry already stored under the same key has to survive. The
  // old entry may therefore be replaced only once the new value is known to fit.
  EXPECT_FALSE(archiver.encodeObject_forKey(nested(QVKeyedArchiver::kMaxDepth + 1), "k"));
  EXPECT_EQ(QVKeyedUnarchiver(archiver.encodedData()).decodeObjectForKey("k"), QVValue("kept"));
}

TEST(QVKeyedUnarchiver, BytesThatAreNoKeyedArchiveAreInvalid) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                    R"(<key>$archiver</key><string>NSKeyedArchiver</string></dict></plist>)";
  Node array(plist_new_array());
  plist_array_append_item(array.p, plist_new_string("x"));
  // Has every part of an archive and differs only in the archiver name, so it tests that check
  // alone. In the same way, noTop lacks nothing but "$top".
  Node wrongArchiver(plist_new_dict());
  plist_dict_set_item(wrongArchiver.p, "$archiver", plist_new_string("SomethingElse"));
  plist_dict_set_item(wrongArchiver.p, "$objects", plist_new_array());
  plist_dict_set_item(wrongArchiver.p, "$top", plist_new_dict());
  Node noTop(plist_new_dict());
  plist_dict_set_item(noTop.p, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(noTop.p, "$objects", plist_new_array());

  // Serves as the base for the truncated case: a binary property list is read from the trailer at
  // its end, so cutting off 5 bytes makes it unreadable.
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
    // Decoding from an invalid archive is allowed and gives nullopt, so a caller may skip the
    // valid() check.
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
  // Each container is a well-formed archive, so valid() stays true; the fault appears only when
  // the objects are followed from "root".
  std::vector<Case> cases;
  // 1: the class, 2: the object under test.
  cases.push_back({"root UID out of range", keyedArchive({text("x")}, 99)});
  // The list holds "$null" and two objects, so index 42 lies past its end.
  cases.push_back({"element UID out of range", keyedArchive({classObject("NSArray"), arrayObject({42}, 1)}, 2)});
  cases.push_back({"class UID out of range", keyedArchive({arrayObject({}, 77)}, 1)});
  // The array is object 2 and lists UID 2 as its element, so a reader that followed references
  // blindly would recurse without end.
  cases.push_back({"array containing itself", keyedArchive({classObject("NSMutableArray"), arrayObject({2}, 1)}, 2)});
  cases.push_back({"unknown class", keyedArchive({classObject("NSURL"), arrayObject({}, 1)}, 2)});
  cases.push_back({"class object is a text", keyedArchive({text("NSArray"), arrayObject({}, 1)}, 2)});
  {
    plist_t dict = plist_new_dict();
    // UID 3 is the number 5, used here as key and as value. As a value it would be fine; as a key
    // it has to be a text.
    plist_dict_set_item(dict, "NS.keys", uids({3}));
    plist_dict_set_item(dict, "NS.objects", uids({3}));
    plist_dict_set_item(dict, "$class", plist_new_uid(1));
    cases.push_back({"dictionary key is a number", keyedArchive({classObject("NSDictionary"), dict, number(5)}, 2)});
  }
  {
    plist_t dict = plist_new_dict();
    // Two keys against one object: pairing them up by index would read past the end of the shorter
    // list.
    plist_dict_set_item(dict, "NS.keys", uids({3, 3}));
    plist_dict_set_item(dict, "NS.objects", uids({3}));
    plist_dict_set_item(dict, "$class", plist_new_uid(1));
    cases.push_back({"keys and objects of unequal length", keyedArchive({classObject("NSDictionary"), dict, text("k")}, 2)});
  }
  {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "NS.keys", text("k"));
    plist_dict_set_item(dict, "NS.objects", uids({}));
    plist_dict_set_item(dict, "$class", plist_new_uid(1));
    cases.push_back({"keys that are no list", keyedArchive({classObject("NSDictionary"), dict}, 2)});
  }
  {
    plist_t list = plist_new_dict();
    plist_t elements = plist_new_array();
    // The text stands in the list itself where a UID is required, so it must not be taken for the
    // element.
    plist_array_append_item(elements, text("not a UID"));
    plist_dict_set_item(list, "NS.objects", elements);
    plist_dict_set_item(list, "$class", plist_new_uid(1));
    cases.push_back({"element that is no UID", keyedArchive({classObject("NSArray"), list}, 2)});
  }
  // A date is a valid property list type, but the reader gives no value for it.
  cases.push_back({"a date", keyedArchive({plist_new_date(0, 0)}, 1)});
  {
    // Every level refers twice to the next: 2^200 elements if expanded.
    std::vector<plist_t> objects{classObject("NSArray")};
    const std::uint64_t levels = 200;
    for (std::uint64_t i = 0; i < levels; ++i) {
      // The class has UID 1 and level i has UID i + 2, so the level below it is i + 3. Level 0 is
      // object 2, the root, and refers twice to object 3.
      std::uint64_t next = i + 3;
      objects.push_back(i + 1 == levels ? text("leaf") : arrayObject({next, next}, 1));
    }
    // The file stays small, with 202 entries in "$objects", so its size gives no hint of the work.
    // The reader has to bound what it expands as it goes.
    cases.push_back({"shared references that expand exponentially", keyedArchive(objects, 2)});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVKeyedUnarchiver unarchiver(c.bytes);
    EXPECT_TRUE(unarchiver.valid());
    EXPECT_EQ(unarchiver.decodeObjectForKey("root"), std::nullopt);
  }
}

TEST(QVKeyedUnarchiver, ReadsFoundationFormsOfStringsDataAndNull) {
  plist_t string = plist_new_dict();
  plist_dict_set_item(string, "NS.string", plist_new_string("boxed"));
  plist_dict_set_item(string, "$class", plist_new_uid(1));
  plist_t data = plist_new_dict();
  // The length is given because the data is raw bytes, not a text.
  plist_dict_set_item(data, "NS.bytes", plist_new_data("\x01\x02", 2));
  plist_dict_set_item(data, "$class", plist_new_uid(2));
  plist_t null = plist_new_dict();
  plist_dict_set_item(null, "$class", plist_new_uid(3));
  // By position: 1 to 3 are the classes of the text, the data and the null, 4 to 6 the three
  // objects, 7 the array class and 8 the root array.
  std::string bytes = keyedArchive({classObject("NSMutableString"), classObject("NSData"), classObject("NSNull"), string,
                                    data, null, classObject("NSArray"), arrayObject({4, 5, 6, 0}, 7)},
                                   8);
  std::optional<QVValue> back = QVKeyedUnarchiver(bytes).decodeObjectForKey("root");
  ASSERT_TRUE(back);
  // The last two elements are null in both of its forms: an NSNull object at UID 6 and a direct
  // reference to "$null" at UID 0.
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
    // Each array holds just the next one, and the last stays empty, which ends the chain.
    for (std::uint32_t i = 0; i + 1 < chain.size(); ++i) chain[i] = {i + 1};
    cases.push_back({"deeply nested arrays", std::move(chain)});
  }
  // Object 0 is the top object and its only reference is 0, itself.
  cases.push_back({"an array containing itself", {{0}}});
  cases.push_back({"a longer cycle", {{1}, {2}, {0}}});
  // There are only two objects, so index 7 leads outside the offset table.
  cases.push_back({"a reference out of range", {{1}, {7}}});
  {
    std::vector<std::vector<std::uint32_t>> laughs(60);
    // Each of the first 59 arrays names the next one 16 times. That is 59 * 16 = 944 references in
    // the file, but 16^59 empty arrays if each were expanded.
    for (std::uint32_t i = 0; i + 1 < laughs.size(); ++i) laughs[i] = std::vector<std::uint32_t>(16, i + 1);
    cases.push_back({"shared arrays that expand exponentially", std::move(laughs)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVKeyedUnarchiver unarchiver(rawBinaryPlist(c.refs));
    // Unlike the bad object graphs above, these faults lie in the property list itself, so valid()
    // must already be false.
    EXPECT_FALSE(unarchiver.valid());
  }
}

TEST(QVKeyedUnarchiver, CorruptedArchivesNeverCrash) {
  QVKeyedArchiver archiver;
  archiver.encodeObject_forKey(QVValue::parse(R"({"offline":[{"url":"https://a/b","ID":1},{"url":"c","POSTData":"x=1"}],
                                                  "n":-3,"r":0.5,"t":true,"e":{}})"),
                               "root");
  const std::string good = archiver.encodedData();
  // The fixed seed gives the same sequence on each run, so a failing round can be reproduced.
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    // Between 1 and 4 bytes are overwritten. A position may be hit twice or get the value it
    // already had, so some rounds change less.
    int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<char>(random() & 0xFF);
    // Every seventh round also cuts the archive to a random shorter length, which may be 0.
    if (round % 7 == 0) bytes.resize(random() % bytes.size());
    // The results are ignored, since some damage leaves a readable archive. The test fails only if
    // a round crashes or lets an exception escape.
    QVKeyedUnarchiver unarchiver(bytes);
    (void)unarchiver.valid();
    (void)unarchiver.decodeObjectForKey("root");
  }
  SUCCEED();
}

}  // namespace
