/*
 * Pins down how QVAdditionalProperties changes its map of extra values: through typed adds, import
 * of a QVDynamicStore, direct access, replacement and removal. Each test builds its own record,
 * applies a few calls and compares the whole map with a parsed JSON text, so a stray key fails as
 * surely as a missing one. The recurring rule is that unusable input leaves earlier entries alone,
 * except when the map itself is set, where a value that is no map empties it.
 */
#include <qvcore/core/QVConstants.h>
#include <qvcore/data/QVAdditionalProperties.h>
#include <qvcore/data/QVDynamicStore.h>

#include <gtest/gtest.h>
#include <support/StdoutCapture.h>
#include <support/TempLibrary.h>

#include <functional>
#include <string>
#include <vector>

namespace {

TEST(QVAdditionalProperties, AFreshRecordHasAnEmptyMap) {
  QVAdditionalProperties record;
  EXPECT_EQ(record.getAdditionalProperties(), QVDictionary::object());
}

// The digit setter is the only one here that converts: "42" is stored as the number 42 and "-0.75"
// as -0.75, while the plain string setter keeps its text.
TEST(QVAdditionalProperties, TypedAddsStoreTheValueInTheSetterForm) {
  QVAdditionalProperties record;
  record.addAdditionalProperty_withStringValue("s", "text");
  record.addAdditionalProperty_withDictValue("d", QVValue::parse(R"({"k":[1]})"));
  record.addAdditionalProperty_withBoolValue("b", false);
  record.addAdditionalProperty_withNumberValue("n", QVValue(2.5));
  record.addAdditionalProperty_withDigitStringValue("digits", "42");
  record.addAdditionalProperty_withDigitStringValue("fraction", "-0.75");
  EXPECT_EQ(record.getAdditionalProperties(),
            QVValue::parse(R"({"s":"text","d":{"k":[1]},"b":false,"n":2.5,"digits":42,"fraction":-0.75})"));
  EXPECT_TRUE(record.getAdditionalProperties()["digits"].is_number());
}

// The type may change with the value: the key held a text and ends up holding a boolean.
TEST(QVAdditionalProperties, AddingUnderAnExistingKeyReplacesTheValue) {
  QVAdditionalProperties record;
  record.addAdditionalProperty_withStringValue("k", "text");
  record.addAdditionalProperty_withBoolValue("k", true);
  EXPECT_EQ(record.getAdditionalProperties(), QVValue::parse(R"({"k":true})"));
}

// A skipped value is not a removal. Callers that want a key gone have to use
// removeAdditionalProperty, since adding an empty or absent value under it leaves "old" in place.
TEST(QVAdditionalProperties, AValueTheSetterSkipsKeepsTheOldValue) {
  qvtest::TempLibrary library;
  using Add = std::function<void(QVAdditionalProperties&)>;
  struct Case {
    const char* name;
    Add add;
  };
  const Case cases[] = {
      {"empty string", [](auto& r) { r.addAdditionalProperty_withStringValue("k", ""); }},
      {"absent string", [](auto& r) { r.addAdditionalProperty_withStringValue("k", std::nullopt); }},
      {"empty dictionary", [](auto& r) { r.addAdditionalProperty_withDictValue("k", QVValue::object()); }},
      {"absent dictionary", [](auto& r) { r.addAdditionalProperty_withDictValue("k", std::nullopt); }},
      {"absent number", [](auto& r) { r.addAdditionalProperty_withNumberValue("k", std::nullopt); }},
      {"absent digit string", [](auto& r) { r.addAdditionalProperty_withDigitStringValue("k", std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so that an earlier case cannot affect what a later one finds
    // under the key.
    QVAdditionalProperties record;
    record.addAdditionalProperty_withStringValue("k", "old");
    c.add(record);
    EXPECT_EQ(record.getAdditionalProperties(), QVValue::parse(R"({"k":"old"})"));
  }

  QVAdditionalProperties record;
  record.addAdditionalProperty_withStringValue("k", "old");
  // Capture starts after the setup and just before the call, so the line compared below comes from
  // the rejected digit string alone. "twelve" is present but is no number, and that is reported on
  // standard output as well as skipped.
  qvtest::StdoutCapture out;
  record.addAdditionalProperty_withDigitStringValue("k", "twelve");
  EXPECT_EQ(out.takeLines(), std::vector<std::string>{"Please provide right object type for the key : k"});
  EXPECT_EQ(record.getAdditionalProperties(), QVValue::parse(R"({"k":"old"})"));
}

TEST(QVAdditionalProperties, ImportingAStoreMergesItsVariablesAndTheStoreWins) {
  QVDynamicStore store;
  store.addData_withValue("#A#", 1);
  store.addData_withValue("#B#", 2);
  // Json data is kept apart from the store's variables, so "json" must not turn up in the record
  // after the import.
  store.addJsonData_forKey(QVValue("not a variable"), "json");

  QVAdditionalProperties record;
  record.addAdditionalProperty_withStringValue("#B#", "x");
  record.addAdditionalProperty_withNumberValue("c", QVValue(3));
  record.addAdditionalProperty(&store);
  // "#B#" was "x" in the record and 2 in the store, and the store's 2 replaces it; "c" exists only
  // in the record and survives the merge.
  EXPECT_EQ(record.getAdditionalProperties(), QVValue::parse(R"({"#A#":1,"#B#":2,"c":3})"));

  // The record keeps no tie to the store, and the store is unchanged.
  store.addData_withValue("#A#", 9);
  EXPECT_EQ(record.getAdditionalProperties()["#A#"], 1);
  EXPECT_EQ(store.orderedKeys(), (QVDynamicStore::Keys{"#A#", "#B#"}));

  // A null store is ignored: the size stays 3, for "#A#", "#B#" and "c".
  record.addAdditionalProperty(nullptr);
  EXPECT_EQ(record.getAdditionalProperties().size(), 3u);
}

// Both accessors give a reference to the same map, so a key written through either one is seen by
// the other and by the remove operation.
TEST(QVAdditionalProperties, TheGetterHandsOutTheLiveMap) {
  QVAdditionalProperties record;
  record.getAdditionalProperties()["added"] = "through the getter";
  record.additionalProperties()["also"] = 1;
  EXPECT_EQ(record.getAdditionalProperties(), QVValue::parse(R"({"added":"through the getter","also":1})"));
  record.removeAdditionalProperty("added");
  EXPECT_FALSE(record.getAdditionalProperties().contains("added"));
}

TEST(QVAdditionalProperties, RemoveClearAndReinitialisationActOnTheMapOnly) {
  QVAdditionalProperties record;
  // Clearing and removing are valid on a record that holds nothing yet, and leave an empty map
  // rather than null.
  record.clearAdditionalProperties();
  record.removeAdditionalProperty("missing");
  EXPECT_EQ(record.getAdditionalProperties(), QVDictionary::object());

  record.addAdditionalProperty_withStringValue("a", "1");
  record.addAdditionalProperty_withStringValue("b", "2");
  record.removeAdditionalProperty("a");
  // The second removal finds no "a" and must leave "b" alone.
  record.removeAdditionalProperty("a");
  EXPECT_EQ(record.getAdditionalProperties(), QVValue::parse(R"({"b":"2"})"));
  record.clearAdditionalProperties();
  EXPECT_EQ(record.getAdditionalProperties(), QVDictionary::object());

  record.addAdditionalProperty_withStringValue("c", "3");
  // Initialising again returns the same record and discards what it held, here "c".
  EXPECT_EQ(record.initAdditionalProperties(), &record);
  EXPECT_EQ(record.getAdditionalProperties(), QVDictionary::object());
}

TEST(QVAdditionalProperties, SettingTheMapReplacesItAndANonMapLeavesItEmpty) {
  QVAdditionalProperties record;
  record.addAdditionalProperty_withStringValue("old", "x");
  record.setAdditionalProperties(QVValue::parse(R"({"new":true})"));
  EXPECT_EQ(record.getAdditionalProperties(), QVValue::parse(R"({"new":true})"));

  for (const QVValue& notAMap : {QVValue(nullptr), QVValue::array({1}), QVValue("text")}) {
    record.setAdditionalProperties(notAMap);
    EXPECT_EQ(record.getAdditionalProperties(), QVDictionary::object());
    // Adding right afterwards shows that the map left behind is a usable object. It also gives the
    // next round an entry to lose.
    record.addAdditionalProperty_withBoolValue("still", true);
    EXPECT_EQ(record.getAdditionalProperties(), QVValue::parse(R"({"still":true})"));
  }

  // Overwritten through the live map with something that is no map: the operations stay safe.
  record.getAdditionalProperties() = QVValue::array({1});
  // Removing from an array does nothing, and the import below replaces the array with a map that
  // holds just the store's variable.
  record.removeAdditionalProperty("x");
  QVDynamicStore store;
  store.addData_withValue("#A#", "a");
  record.addAdditionalProperty(&store);
  EXPECT_EQ(record.getAdditionalProperties(), QVValue::parse(R"({"#A#":"a"})"));
}

TEST(QVAdditionalProperties, KeysAreTakenAsThePublishedConstantsAre) {
  QVAdditionalProperties record;
  record.addAdditionalProperty_withStringValue(QVU_CITY, "Paris");
  record.addAdditionalProperty_withBoolValue(QVN_WIFI, true);
  record.addAdditionalProperty_withNumberValue(QVU_ZIPCODE, QVValue(75001));
  // The text is read as a number, so the leading zero is lost: "0123" is stored as 123.
  record.addAdditionalProperty_withDigitStringValue(QVU_PHONE, "0123");
  record.addAdditionalProperty_withDictValue(QVU_EXTERNALCONSENT, QVValue{{"a", "1"}});
  EXPECT_EQ(record.getAdditionalProperties(),
            QVValue::parse(R"({"city":"Paris","wifi":true,"zipcode":75001,"phone":123,"external_consent":{"a":"1"}})"));
  record.removeAdditionalProperty(QVU_CITY);
  // A key added through a constant can be removed by its plain text, because only the characters
  // of the key count.
  record.removeAdditionalProperty(std::string("wifi"));
  EXPECT_FALSE(record.getAdditionalProperties().contains("city"));
  EXPECT_FALSE(record.getAdditionalProperties().contains("wifi"));
}

}  // namespace
