/*
 * Exercises QVDynamicStore, which keeps two separate ordered collections: variables and JSON
 * entries. Most tests build a store with storeOf, apply operations and compare entriesOf, which
 * joins the order list with the map and so also checks that the two agree. The archive tests write
 * through QVKeyedArchiver or assemble property lists by hand, then read them back with
 * initWithCoder or initWithData. One test passes an archive to a Python process when
 * QV_TEST_PYTHON is defined, and another runs writers, readers and merges on several threads.
 */
#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/data/QVDynamicStore.h>

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <support/TempLibrary.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, QVValue>>;

// The variables in order, as the store's own accessors report them; fails the test when the order
// and the map disagree.
Entries entriesOf(const QVDynamicStore& store) {
  Entries out;
  // The map and the order come from two separate calls, so no other thread may change the store
  // between them.
  QVDynamicStore::Map map = store.dynamicStore();
  for (const auto& key : store.orderedKeys()) {
    auto it = map.find(key);
    EXPECT_NE(it, map.end()) << key << " is ordered but holds no value";
    if (it != map.end()) out.emplace_back(key, it->second);
  }
  // With distinct keys, a smaller count means that the map holds a key the order lacks: order [A]
  // with map {A, B} gives 1 against 2.
  EXPECT_EQ(out.size(), map.size()) << "a value without a place in the order";
  return out;
}

// Entries are added one by one, so the list order becomes the store order; a key listed twice
// would keep its first place and take the later value.
QVDynamicStore storeOf(const Entries& entries) {
  QVDynamicStore store;
  for (const auto& [key, value] : entries) store.addData_withValue(key, value);
  return store;
}

std::unique_ptr<QVDynamicStore> throughArchive(const QVDynamicStore& store) {
  QVKeyedArchiver archiver;
  // A non-fatal check is needed here because GoogleTest's ASSERT macros work only in functions
  // that return void.
  EXPECT_TRUE(store.encodeWithCoder(archiver));
  QVKeyedUnarchiver unarchiver(archiver.encodedData());
  return QVDynamicStore::initWithCoder(unarchiver);
}

// The binary property list of `node`, which is freed.
std::string toBinaryAndFree(plist_t node) {
  char* raw = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &raw, &length);
  // The length is passed explicitly because a binary property list can contain zero bytes, which
  // would end a C string early.
  std::string bytes(raw, length);
  // The buffer was allocated by libplist and goes back through its own free function, after the
  // bytes have been copied. Freeing the node releases its whole tree, so the caller must not use
  // it or its children again.
  plist_to_bin_free(raw);
  plist_free(node);
  return bytes;
}

TEST(QVDynamicStore, KeepsTheOrderOfFirstInsertion) {
  using Step = std::function<void(QVDynamicStore&)>;
  // Optional parameters let a case pass an absent key or value. The step captures by copy because
  // it runs after this lambda has returned and its parameters are gone.
  auto set = [](std::optional<std::string> key, std::optional<QVValue> value) -> Step {
    return [=](QVDynamicStore& s) { s.addData_withValue(key, value); };
  };
  auto remove = [](std::optional<std::string> key) -> Step { return [=](QVDynamicStore& s) { s.removeData(key); }; };
  auto merge = [](Entries entries) -> Step {
    return [=](QVDynamicStore& s) {
      // The other store is destroyed when the step ends, so the later comparison also shows that
      // the merge copied the entries.
      QVDynamicStore other = storeOf(entries);
      s.addData(&other);
    };
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Entries expected;
  };
  // In the merge case the store holds A=1, B=2 and receives C=3, A=4. A keeps its first place but
  // takes 4, and C is appended, giving A=4, B=2, C=3. Removing A and adding it again is different:
  // its place is lost, so it returns behind B.
  const Case cases[] = {
      {"replacing a value keeps its place", {set("A", 1), set("B", 2), set("A", 3)}, {{"A", 3}, {"B", 2}}},
      {"a key removed and added again goes to the end",
       {set("A", 1), set("B", 2), remove("A"), set("A", 5)},
       {{"B", 2}, {"A", 5}}},
      {"an absent value or key changes nothing",
       {set("A", 1), set("A", std::nullopt), set(std::nullopt, 2), set(std::nullopt, std::nullopt)},
       {{"A", 1}}},
      {"merging keeps places and appends new keys in the other's order",
       {set("A", 1), set("B", 2), merge({{"C", 3}, {"A", 4}})},
       {{"A", 4}, {"B", 2}, {"C", 3}}},
      {"merging an empty store changes nothing", {set("A", 1), merge({})}, {{"A", 1}}},
      {"removing a key that is not held changes nothing",
       {set("A", 1), set("B", 2), remove("Z"), remove(std::nullopt)},
       {{"A", 1}, {"B", 2}}},
      {"any present value is a variable, JSON null included",
       {set("#T#", "text"), set("#N#", nullptr), set("#D#", QVValue::parse(R"({"x":[1]})"))},
       {{"#T#", "text"}, {"#N#", nullptr}, {"#D#", QVValue::parse(R"({"x":[1]})")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVDynamicStore store;
    for (const auto& step : c.steps) step(store);
    // Entries is a vector, so the comparison covers the order as well as the values.
    EXPECT_EQ(entriesOf(store), c.expected);
  }
}

TEST(QVDynamicStore, ReadsAndRemovesReportTheValueOrAbsent) {
  QVDynamicStore store = storeOf({{"#A#", "1"}, {"#B#", "2"}});
  EXPECT_EQ(store.getData("#A#"), QVValue("1"));
  EXPECT_EQ(store.getData("#Z#"), std::nullopt);
  EXPECT_EQ(store.getData(std::nullopt), std::nullopt);

  // A removal returns the value that was held, so the second removal of the same key has nothing
  // to return. An absent key behaves like one that is not held.
  EXPECT_EQ(store.removeData("#A#"), QVValue("1"));
  EXPECT_EQ(store.getData("#A#"), std::nullopt);
  EXPECT_EQ(store.removeData("#A#"), std::nullopt);
  EXPECT_EQ(store.removeData(std::nullopt), std::nullopt);
  EXPECT_EQ(entriesOf(store), (Entries{{"#B#", "2"}}));
}

TEST(QVDynamicStore, MergeLeavesTheOtherStoreAndToleratesAbsentAndItself) {
  QVDynamicStore store = storeOf({{"A", 1}, {"B", 2}});
  QVDynamicStore other = storeOf({{"C", 3}, {"A", 4}});
  store.addData(&other);
  EXPECT_EQ(entriesOf(other), (Entries{{"C", 3}, {"A", 4}}));

  store.addData(nullptr);
  // In a merge with itself the source and the target are the same object. Each key already has its
  // place and its value, so the result stays what the first merge produced: A=4, B=2, C=3.
  store.addData(&store);
  EXPECT_EQ(entriesOf(store), (Entries{{"A", 4}, {"B", 2}, {"C", 3}}));
}

TEST(QVDynamicStore, JsonEntriesHaveTheirOwnOrderAndAnAbsentValueKeepsTheKey) {
  QVDynamicStore store = storeOf({{"#A#", "a"}});
  store.addJsonData_forKey(QVValue::parse(R"({"k":1})"), "second");
  store.addJsonData_forKey(QVValue::array({1, 2}), "first");
  store.addJsonData_forKey(QVValue("replaced"), "second");
  // An absent key is ignored even with a value, which is why only two keys appear in the order
  // below.
  store.addJsonData_forKey(QVValue(1), std::nullopt);
  EXPECT_EQ(store.orderedJsonKeys(), (QVDynamicStore::Keys{"second", "first"}));
  EXPECT_EQ(store.getJsonData("second"), QVValue("replaced"));
  // Variables and JSON entries do not see each other's keys: "#A#" exists only as a variable and
  // "second" only as a JSON entry.
  EXPECT_EQ(store.getJsonData("#A#"), std::nullopt);
  EXPECT_EQ(store.getData("second"), std::nullopt);

  // An absent value clears the JSON entry but leaves its key in the order, whereas for variables
  // an absent value changes nothing. A later value for "second" therefore lands in the first place
  // again, not behind "first".
  store.addJsonData_forKey(std::nullopt, "second");
  EXPECT_EQ(store.getJsonData("second"), std::nullopt);
  EXPECT_EQ(store.orderedJsonKeys(), (QVDynamicStore::Keys{"second", "first"}));
  store.addJsonData_forKey(QVValue(7), "second");
  EXPECT_EQ(store.orderedJsonKeys(), (QVDynamicStore::Keys{"second", "first"}));

  // Only an explicit removal gives up the place of a JSON key.
  EXPECT_EQ(store.removeJsonData("first"), QVValue::array({1, 2}));
  EXPECT_EQ(store.removeJsonData("first"), std::nullopt);
  EXPECT_EQ(store.removeJsonData(std::nullopt), std::nullopt);
  EXPECT_EQ(store.orderedJsonKeys(), (QVDynamicStore::Keys{"second"}));
  EXPECT_EQ(store.jsonStore().size(), 1u);
  EXPECT_EQ(entriesOf(store), (Entries{{"#A#", "a"}}));
}

TEST(QVDynamicStore, DebugDescriptionListsTheVariablesInOrder) {
  EXPECT_EQ(QVDynamicStore().debugDescription(), "");

  QVDynamicStore store = storeOf({{"A", 1}, {"B", 2}});
  EXPECT_EQ(store.debugDescription(), "A : 1\nB : 2\n");

  // These three values pin the text forms: strings appear without quotes, true as 1 and JSON null
  // as (null). The JSON entry added after them must not appear in the description.
  store.addData_withValue("#UA#", "Mozilla/5.0 (X11)");
  store.addData_withValue("#FLAG#", true);
  store.addData_withValue("#NONE#", nullptr);
  store.addJsonData_forKey(QVValue::object(), "json");
  EXPECT_EQ(store.debugDescription(), "A : 1\nB : 2\n#UA# : Mozilla/5.0 (X11)\n#FLAG# : 1\n#NONE# : (null)\n");
  EXPECT_EQ(store.description(), store.debugDescription());
}

TEST(QVDynamicStore, ClearDataEmptiesEverything) {
  QVDynamicStore store = storeOf({{"A", 1}});
  store.addJsonData_forKey(QVValue(1), "j");
  // This key has a place in the order but no value, so the order has to be cleared in its own
  // right, not just for the keys that hold values.
  store.addJsonData_forKey(std::nullopt, "gone");
  store.clearData();
  EXPECT_TRUE(store.dynamicStore().empty());
  EXPECT_TRUE(store.jsonStore().empty());
  EXPECT_TRUE(store.orderedKeys().empty());
  EXPECT_TRUE(store.orderedJsonKeys().empty());
  store.addData_withValue("B", 2);
  EXPECT_EQ(entriesOf(store), (Entries{{"B", 2}}));
}

TEST(QVDynamicStore, CopiesAreIndependent) {
  QVDynamicStore store = storeOf({{"A", 1}, {"B", 2}});
  store.addJsonData_forKey(QVValue("j"), "json");
  QVDynamicStore copy(store);
  QVDynamicStore assigned;
  // The target starts with an entry of its own, so the comparison below shows that assignment
  // replaces the contents and does not merge them.
  assigned.addData_withValue("old", 0);
  assigned = store;
  // Changing the source after both copies were made must leave A at 1 in each of them.
  store.addData_withValue("A", 9);
  for (const QVDynamicStore* s : {&copy, &assigned}) {
    EXPECT_EQ(entriesOf(*s), (Entries{{"A", 1}, {"B", 2}}));
    EXPECT_EQ(s->getJsonData("json"), QVValue("j"));
  }
}

TEST(QVDynamicStore, ArchiveRoundTripKeepsVariablesAndOrderButNoJsonEntries) {
  // The keys are deliberately not in alphabetical order: if reading took the order from a sorted
  // map, "#A#" would come before "#B#" and the comparison would fail. The values cover non-ASCII
  // text, a number and a nested structure.
  QVDynamicStore store = storeOf({{"#QV_SDK_ID#", "4f1c-\u00e9"},
                                  {"#B#", "2"},
                                  {"#A#", "1"},
                                  {"#NUM#", 42},
                                  {"#DICT#", QVValue::parse(R"({"k":["v",true]})")}});
  store.addJsonData_forKey(QVValue::object(), "json");
  std::unique_ptr<QVDynamicStore> back = throughArchive(store);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(entriesOf(*back), entriesOf(store));
  EXPECT_TRUE(back->jsonStore().empty());
  EXPECT_TRUE(back->orderedJsonKeys().empty());

  // The decoded store must accept new entries of both kinds, and a new variable goes behind the
  // five that were read.
  back->addJsonData_forKey(QVValue(1), "later");
  back->addData_withValue("#NEW#", "n");
  EXPECT_EQ(back->getJsonData("later"), QVValue(1));
  EXPECT_EQ(back->orderedKeys().back(), "#NEW#");

  EXPECT_TRUE(throughArchive(QVDynamicStore())->dynamicStore().empty());
}

TEST(QVDynamicStore, BadArchivesGiveAnEmptyStore) {
  // Writes just the given entries at the top of an otherwise well-formed archive, so that a case
  // can leave one out or give it the wrong type.
  auto archive = [](std::initializer_list<std::pair<const char*, QVValue>> entries) {
    QVKeyedArchiver archiver;
    for (const auto& [key, value] : entries) archiver.encodeObject_forKey(value, key);
    return archiver.encodedData();
  };
  // This is a valid property list, but its root is an array and not the dictionary that a keyed
  // archive needs.
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_string("dynamicStore"));
  std::string notKeyed = toBinaryAndFree(array);

  // The map and the key list match each other, so each case that uses them fails only through the
  // entry that is missing or has the wrong type. In the last case "#A#" is a good key with a
  // value, yet the number beside it makes the whole archive unusable.
  const QVValue map = QVValue::parse(R"({"#A#":"1"})");
  const QVValue keys = QVValue::parse(R"(["#A#"])");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"no bytes", ""},
      {"garbage", "\x01\x02 this is not an archive \xff"},
      {"a plist that is not a keyed archive", notKeyed},
      {"no orderedKeys", archive({{"dynamicStore", map}})},
      {"no dynamicStore", archive({{"orderedKeys", keys}})},
      {"dynamicStore is a list", archive({{"dynamicStore", keys}, {"orderedKeys", keys}})},
      {"orderedKeys is a map", archive({{"dynamicStore", map}, {"orderedKeys", map}})},
      {"orderedKeys holds a number", archive({{"dynamicStore", map}, {"orderedKeys", QVValue::parse(R"(["#A#",1])")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVKeyedUnarchiver unarchiver(c.bytes);
    std::unique_ptr<QVDynamicStore> store = QVDynamicStore::initWithCoder(unarchiver);
    // Unusable input gives an empty store, not a null pointer, and that store must still take new
    // entries.
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->dynamicStore().empty());
    EXPECT_TRUE(store->orderedKeys().empty());
    store->addData_withValue("#B#", "usable");
    store->addJsonData_forKey(QVValue(1), "json");
    EXPECT_EQ(store->getData("#B#"), QVValue("usable"));
    EXPECT_EQ(store->getJsonData("json"), QVValue(1));
  }
}

// The archive `topForm` (entries at its top) rewritten as the platform's archiver writes an object
// archived as the root: "$top" = {"root": UID}, the object holding the entries and its "$class".
// `entries` picks which of the top entries the root object keeps; `root` replaces the root
// reference when given.
std::string rootForm(const std::string& topForm, std::vector<std::string> entries = {"dynamicStore", "orderedKeys"},
                     plist_t root = nullptr) {
  plist_t archive = nullptr;
  plist_from_bin(topForm.data(), static_cast<std::uint32_t>(topForm.size()), &archive);
  EXPECT_NE(archive, nullptr);
  plist_t top = plist_dict_get_item(archive, "$top");
  plist_t objects = plist_dict_get_item(archive, "$objects");
  // New objects go to the end of the list, so the UIDs already in the archive keep pointing at the
  // same objects. With five objects present, the root object gets index 5 and its class index 6.
  const std::uint32_t objectIndex = plist_array_get_size(objects);
  plist_t object = plist_new_dict();
  plist_dict_set_item(object, "$class", plist_new_uid(objectIndex + 1));
  // The entries are copied because the old "$top" still owns its nodes, and a node may belong to
  // only one container.
  for (const auto& name : entries) plist_dict_set_item(object, name.c_str(), plist_copy(plist_dict_get_item(top, name.c_str())));
  plist_t cls = plist_new_dict();
  plist_dict_set_item(cls, "$classname", plist_new_string("QVDynamicStore"));
  plist_t classes = plist_new_array();
  plist_array_append_item(classes, plist_new_string("QVDynamicStore"));
  plist_array_append_item(classes, plist_new_string("NSObject"));
  plist_dict_set_item(cls, "$classes", classes);
  // The object must be appended before its class, since the two UIDs were computed for that order.
  plist_array_append_item(objects, object);
  plist_array_append_item(objects, cls);
  plist_t newTop = plist_new_dict();
  // A `root` passed in becomes part of the archive and is freed with it, so the caller must not
  // free it. The new object is then still in the list, but "$top" no longer refers to it.
  plist_dict_set_item(newTop, "root", root ? root : plist_new_uid(objectIndex));
  // This releases the old "$top", so the entries must have been copied out of it before.
  plist_dict_set_item(archive, "$top", newTop);
  return toBinaryAndFree(archive);
}

TEST(QVDynamicStore, AStoreArchivedAsTheRootObjectReadsBackWhole) {
  QVDynamicStore store = storeOf({{"#QV_SDK_ID#", "id"}, {"#B#", "2"}, {"#A#", QVValue::parse(R"({"k":[1]})")}});
  const std::string top = store.archivedData();
  const std::string root = rootForm(top);
  // The temporary unarchiver and the returned pointer both live until the end of the full
  // expression, so dereferencing the result inside it is valid. The four checks pair both archive
  // forms with both ways of reading.
  EXPECT_EQ(entriesOf(*QVDynamicStore::initWithCoder(QVKeyedUnarchiver(root))), entriesOf(store));
  EXPECT_EQ(entriesOf(*QVDynamicStore::initWithData(root)), entriesOf(store));
  EXPECT_EQ(entriesOf(*QVDynamicStore::initWithData(top)), entriesOf(store));
  EXPECT_EQ(entriesOf(*QVDynamicStore::initWithCoder(QVKeyedUnarchiver(top))), entriesOf(store));
}

TEST(QVDynamicStore, ARootObjectThatIsNoStoreGivesAnEmptyStore) {
  // The source store is not empty, so an empty result shows that the root was not accepted.
  QVDynamicStore store = storeOf({{"#A#", "1"}});
  const std::string top = store.archivedData();
  // The cases break the path from "$top" to the entries at different points: the entries in the
  // object, the UID and the type of the reference. By the convention of keyed archives, index 0
  // holds the "$null" object, so UID 0 is in range but leads to no store.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"root object without the entries", rootForm(top, {})},
      {"root object without orderedKeys", rootForm(top, {"dynamicStore"})},
      {"root reference out of range", rootForm(top, {"dynamicStore", "orderedKeys"}, plist_new_uid(100000))},
      {"root reference to the null object", rootForm(top, {"dynamicStore", "orderedKeys"}, plist_new_uid(0))},
      {"root is no reference", rootForm(top, {"dynamicStore", "orderedKeys"}, plist_new_string("root"))},
      {"no archive at all", "bplist00 and then nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QVDynamicStore> back = QVDynamicStore::initWithData(c.bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->orderedKeys().empty());
    EXPECT_TRUE(back->dynamicStore().empty());
  }
}

TEST(QVDynamicStore, ArchiveWhoseEntriesDisagreeStillGivesAConsistentStore) {
  QVKeyedArchiver archiver;
  archiver.encodeObject_forKey(QVValue::parse(R"({"#A#":"a","#B#":"b","#D#":"d","#C#":"c"})"), "dynamicStore");
  // The order names #B#, #X#, #A# and #B# again. #X# has no value and is dropped, and the second
  // #B# is ignored. #C# and #D# have values but no place, so they follow in key order, although
  // #D# is written first in the map.
  archiver.encodeObject_forKey(QVValue::parse(R"(["#B#","#X#","#A#","#B#"])"), "orderedKeys");
  QVKeyedUnarchiver unarchiver(archiver.encodedData());
  std::unique_ptr<QVDynamicStore> store = QVDynamicStore::initWithCoder(unarchiver);
  EXPECT_EQ(entriesOf(*store), (Entries{{"#B#", "b"}, {"#A#", "a"}, {"#C#", "c"}, {"#D#", "d"}}));
}

#ifdef QV_TEST_PYTHON
// The archive must be readable without this library: Python's plistlib resolves the UIDs of the
// keyed archive and lists the variables in their archived order.
TEST(QVDynamicStore, ArchiveIsReadableByAnIndependentPlistReader) {
  qvtest::TempLibrary temp;
  const std::string archivePath = temp.root() + "/store.archive";
  const std::string scriptPath = temp.root() + "/read.py";

  QVDynamicStore store = storeOf({{"#QV_SDK_ID#", "0b7e"}, {"#QV_USER_AGENT#", "Mozilla/5.0 \u00fc \U0001F600"},
                                  {"#EMPTY#", ""}, {"#NUM#", 7}});
  // Replacing the value keeps the key in first place, so the script must print it first and with
  // the new text.
  store.addData_withValue("#QV_SDK_ID#", "1c2d");
  QVKeyedArchiver archiver;
  ASSERT_TRUE(store.encodeWithCoder(archiver));
  // The temporary stream closes at the end of the statement, so the file is complete before Python
  // opens it. The same holds for the script below.
  std::ofstream(archivePath, std::ios::binary) << archiver.encodedData();

  // In the script, value() returns a pair of class name and content. It follows UIDs into
  // "$objects" and pairs "NS.keys" with "NS.objects" for a dictionary. The loop then walks the
  // archived order, so each printed line checks a key's place and its value.
  std::ofstream(scriptPath) << R"PY(
import plistlib, sys
sys.stdout.reconfigure(encoding="utf-8")
with open(sys.argv[1], "rb") as f:
    archive = plistlib.load(f)
objects = archive["$objects"]
def resolve(x):
    return objects[x.data] if isinstance(x, plistlib.UID) else x
def value(x):
    x = resolve(x)
    if isinstance(x, dict) and "$class" in x:
        cls = resolve(x["$class"])["$classname"]
        if "NS.keys" in x:
            return cls, {value(k)[1]: value(v)[1] for k, v in zip(x["NS.keys"], x["NS.objects"])}
        return cls, [value(v)[1] for v in x["NS.objects"]]
    return type(x).__name__, x
print(archive["$archiver"], archive["$version"], sorted(archive["$top"]))
store_class, store = value(archive["$top"]["dynamicStore"])
keys_class, keys = value(archive["$top"]["orderedKeys"])
print(store_class, keys_class)
for key in keys:
    print(key + " = " + repr(store[key]))
)PY";

  // The single quotes keep a path with spaces together as one argument. Error output is joined to
  // standard output so that a Python traceback shows up in the failure message.
  const std::string command = std::string("'") + QV_TEST_PYTHON + "' '" + scriptPath + "' '" + archivePath + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose waits for the script and returns its exit status. It comes after the read loop has
  // reached the end of the output, so the script is not cut off while writing.
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output,
            "NSKeyedArchiver 100000 ['dynamicStore', 'orderedKeys']\n"
            "NSMutableDictionary NSMutableArray\n"
            "#QV_SDK_ID# = '1c2d'\n"
            "#QV_USER_AGENT# = 'Mozilla/5.0 \u00fc \U0001F600'\n"
            "#EMPTY# = ''\n"
            "#NUM# = 7\n");
}
#else
// The test keeps its name in both branches, so a build without Python reports it as skipped.
TEST(QVDynamicStore, ArchiveIsReadableByAnIndependentPlistReader) {
  GTEST_SKIP() << "Python 3 was not found when the build was configured; the independent plist reader cannot run";
}
#endif

// Writers, readers, mutual merges and archiving on several threads at once. Under ThreadSanitizer
// this shows that every operation holds the store's lock; anywhere it shows that the store keeps
// its invariants and that merging stores into each other (and into themselves) cannot deadlock.
TEST(QVDynamicStore, ConcurrentUseKeepsTheStoreConsistent) {
  QVDynamicStore store;
  QVDynamicStore other = storeOf({{"#O1#", "o"}, {"#O2#", "o"}});
  constexpr int kRounds = 2000;
  // Set by worker threads and checked once after they are joined; it is atomic because several of
  // them may write it at the same time.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;

  for (int w = 0; w < 3; ++w) {
    // `w` is captured by value because the loop changes it while the threads run. The other locals
    // are captured by reference and stay valid because the threads are joined before the test
    // returns.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // The offset makes the writers collide on the same keys at different rounds: i=3 with w=0
        // and i=2 with w=1 both give "#K3#".
        std::string key = "#K" + std::to_string((i + w) % 17) + "#";
        store.addData_withValue(key, "w" + std::to_string(w));
        if (i % 5 == 0) store.removeData(key);
        // Every third round passes an absent value, which leaves JSON keys in the order without a
        // value.
        store.addJsonData_forKey(i % 3 ? std::optional<QVValue>(i) : std::nullopt, "j" + std::to_string(i % 7));
        if (i % 11 == 0) store.removeJsonData("j" + std::to_string(i % 7));
        other.addData_withValue("#O" + std::to_string(i % 5) + "#", i);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      store.addData(&other);
      other.addData(&store);
      store.addData(&store);
      if (i % 500 == 499) store.clearData();
    }
  });
  // This thread merges the same two stores as the one above, in the opposite sequence. If a merge
  // held one store's lock while waiting for the other's, two such merges could block each other
  // for good.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      other.addData(&store);
      store.addData(&other);
      if (i % 500 == 250) other = store;
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::optional<QVValue> v = store.getData("#K3#");
        // The writers give "#K" keys text values only, and merges just carry them between the
        // stores, so any other type here would mean a damaged value.
        if (v && !v->is_string()) failed = true;
        (void)store.getJsonData("j1");
        (void)store.debugDescription();
        // The sizes are compared on a private copy because two reads of the live store could fall
        // on either side of a write. The copy must therefore take the map and the order from the
        // same moment.
        QVDynamicStore copy(store);
        if (copy.orderedKeys().size() != copy.dynamicStore().size()) failed = true;
        if (i % 50 == 0) {
          QVKeyedArchiver archiver;
          store.encodeWithCoder(archiver);
          QVKeyedUnarchiver unarchiver(archiver.encodedData());
          std::unique_ptr<QVDynamicStore> back = QVDynamicStore::initWithCoder(unarchiver);
          if (back->orderedKeys().size() != back->dynamicStore().size()) failed = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);

  for (const QVDynamicStore* s : {&store, &other}) {
    QVDynamicStore::Keys keys = s->orderedKeys();
    // A set drops duplicates, so equal sizes mean that no key is listed twice.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
    (void)entriesOf(*s);
  }
  QVDynamicStore::Keys jsonKeys = store.orderedJsonKeys();
  EXPECT_EQ(std::set<std::string>(jsonKeys.begin(), jsonKeys.end()).size(), jsonKeys.size());
  // Only this direction is checked: each stored JSON entry needs a place, but a key whose value
  // was cleared may keep its place without one.
  for (const auto& [key, value] : store.jsonStore()) {
    EXPECT_NE(std::find(jsonKeys.begin(), jsonKeys.end(), key), jsonKeys.end()) << key;
  }
}

// The published names are std::string_view constants; every key-taking operation takes them as
// they are, beside std::string, C strings, optional texts and absent keys.
TEST(QVDynamicStoreKeys, EveryKeyTakingOperationAcceptsConstantsAndEveryTextForm) {
  QVDynamicStore store;
  // The variable operations go through the interface, so the key conversions must work there too
  // and not just on the concrete class.
  IQVDynamicStore& variables = store;
  variables.addData_withValue(kQVPredefinedVariable_UserAgent, QVValue("agent"));
  EXPECT_EQ(variables.getData(kQVPredefinedVariable_UserAgent), QVValue("agent"));
  EXPECT_EQ(variables.getData(std::string("#QV_USER_AGENT#")), QVValue("agent"));
  EXPECT_EQ(variables.getData("#QV_USER_AGENT#"), QVValue("agent"));
  EXPECT_EQ(variables.getData(std::optional<std::string>("#QV_USER_AGENT#")), QVValue("agent"));
  // An empty optional and std::nullopt both mean an absent key and read as no value.
  EXPECT_EQ(variables.getData(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(variables.getData(std::nullopt), std::nullopt);
  EXPECT_EQ(variables.removeData(kQVPredefinedVariable_UserAgent), QVValue("agent"));
  EXPECT_TRUE(store.orderedKeys().empty());

  store.addJsonData_forKey(QVValue{{"a", 1}}, kQVUserInfo_DataKey);
  EXPECT_EQ(store.getJsonData(kQVUserInfo_DataKey), (QVValue{{"a", 1}}));
  // Removing by the plain text shows that the constant and "data" name the same entry.
  EXPECT_EQ(store.removeJsonData(std::string("data")), (QVValue{{"a", 1}}));
  EXPECT_TRUE(store.orderedJsonKeys().empty());
}

}  // namespace
