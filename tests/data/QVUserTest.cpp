/*
 * Checks the user profile QVUser: how consent answers become lists of refused vendors and accepted
 * categories, which fields getJsonObject renders, and when a profile counts as verified. The
 * parameterised suites give each case a fresh profile and compare through entry(), which sorts
 * rendered lists because their order is not fixed. The SharedUser tests use the shared profile
 * instead, whose id and consent id come from the SDK id in the core variables. A later change of
 * that id reaches the profile through reinit().
 */
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/data/QVUser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "support/TempLibrary.h"

namespace {

const std::string kSDKID(kQVPredefinedVariable_SDKID);

// An array rendered "in no defined order", sorted so that it can be compared.
QVValue sorted(QVValue array) {
  if (array.is_array()) std::sort(array.begin(), array.end());
  return array;
}

// Returns no value when the key is missing, which differs from a key that holds JSON null. Lists
// are sorted, and other values are returned as they are.
std::optional<QVValue> entry(const QVDictionary& json, std::string_view key) {
  auto it = json.find(std::string(key));
  if (it == json.end()) return std::nullopt;
  return it->is_array() ? sorted(*it) : *it;
}

// The consent rules need no shared instance: a profile object of its own is enough.
struct VendorCase {
  // Also used as the suffix of the test name, so it must be unique within the suite and use only
  // characters GoogleTest accepts there.
  const char* name;
  QVDictionary vendors;
  std::optional<QVValue> refused;  // absent: no "refused_vendors" key
};
// GoogleTest finds this through argument-dependent lookup, so it must stay in the same namespace
// as the type. Without it a failure message would not show the readable case name.
void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }


class UserRefusedVendors : public ::testing::TestWithParam<VendorCase> {};

TEST_P(UserRefusedVendors, AreAllOrTheRefusedNamesWithoutPrefix) {
  QVUser user;
  user.setConsentVendors(GetParam().vendors);
  EXPECT_EQ(entry(user.getJsonObject(), QVU_CONSENTVENDORS), GetParam().refused);

  // The entry is also built into an empty object supplied by the caller, so both ways of producing
  // it must agree, including the case where no key is written.
  QVDictionary built = QVDictionary::object();
  user.fillRefusedVendors(&built);
  EXPECT_EQ(entry(built, QVU_CONSENTVENDORS), GetParam().refused);
}

// An empty map counts as refusing all vendors. With VEN_1 "0" and VEN_2 "1" only the first is
// refused, which gives ["1"]; had both been refused, the text "ALL" would replace the list. acm_5
// and PRIVACY_VEN_5 shorten to the same name, which is listed once. Null and container values are
// not refusals, but their vendors still keep the result from becoming "ALL": one refusal among
// three entries gives ["3"].
INSTANTIATE_TEST_SUITE_P(
    Cases, UserRefusedVendors,
    ::testing::Values(
        VendorCase{"NoVendorConsent", QVDictionary::object(), QVValue("ALL")},
        VendorCase{"EveryVendorRefused", {{"PRIVACY_VEN_1", "0"}, {"acm_2", "FALSE"}}, QVValue("ALL")},
        VendorCase{"OneOfTwoRefused", {{"PRIVACY_VEN_1", "0"}, {"PRIVACY_VEN_2", "1"}}, QVValue::array({"1"})},
        VendorCase{"NoneRefused", {{"PRIVACY_VEN_1", "1"}}, std::nullopt},
        VendorCase{"UnknownPrefixListedUnchanged", {{"X_9", "false"}, {"PRIVACY_VEN_2", "1"}}, QVValue::array({"X_9"})},
        VendorCase{"TwoPrefixesSameName", {{"acm_5", "0"}, {"PRIVACY_VEN_5", "0"}, {"PRIVACY_VEN_6", "1"}},
                   QVValue::array({"5"})},
        VendorCase{"EveryOccurrenceOfThePrefixRemoved", {{"acm_1acm_", "0"}, {"acm_2", "1"}}, QVValue::array({"1"})},
        VendorCase{"YesIsNotRefused", {{"PRIVACY_VEN_1", "yes"}}, std::nullopt},
        VendorCase{"BooleanValues", {{"PRIVACY_VEN_1", false}, {"PRIVACY_VEN_2", true}}, QVValue::array({"1"})},
        VendorCase{"NumberZeroRefuses", {{"PRIVACY_VEN_1", 0}}, QVValue("ALL")},
        VendorCase{"NullAndContainersNeverCount",
                   {{"PRIVACY_VEN_1", nullptr}, {"PRIVACY_VEN_2", QVValue::object()}, {"PRIVACY_VEN_3", "0"}},
                   QVValue::array({"3"})}),
    [](const auto& info) { return std::string(info.param.name); });

struct CategoryCase {
  const char* name;
  QVDictionary categories;
  std::optional<QVValue> accepted;  // absent: no "consent_categories" key
};
void PrintTo(const CategoryCase& c, std::ostream* os) { *os << c.name; }


class UserAcceptedCategories : public ::testing::TestWithParam<CategoryCase> {};

// Categories have no counterpart to "ALL": when none is accepted, the key is left out.
TEST_P(UserAcceptedCategories, AreListedWithoutPrefix) {
  QVUser user;
  user.setConsentCategories(GetParam().categories);
  EXPECT_EQ(entry(user.getJsonObject(), QVU_CONSENTCATEGORIES), GetParam().accepted);
}

// Accepted values are the text "true" in any letter case, "1" and "2", as well as boolean true and
// the number 2. Texts such as "yes" or "3" are not accepted, nor is an array. In the first case
// the "0" of PRIVACY_CAT_4 drops out, and the other three lose their prefixes to give 1, 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserAcceptedCategories,
    ::testing::Values(
        CategoryCase{"TrueTwoOneAccepted",
                     {{"PRIVACY_CAT_1", "TRUE"}, {"PRIVACY_CAT_2", "2"}, {"PRIVACY_FEAT_3", "1"}, {"PRIVACY_CAT_4", "0"}},
                     QVValue::array({"1", "2", "3"})},
        CategoryCase{"NoneAccepted", {{"PRIVACY_CAT_1", "0"}, {"PRIVACY_CAT_2", "false"}}, std::nullopt},
        CategoryCase{"YesIsNotAccepted", {{"PRIVACY_CAT_1", "yes"}}, std::nullopt},
        CategoryCase{"ThreeIsNotAccepted", {{"PRIVACY_CAT_1", "3"}}, std::nullopt},
        CategoryCase{"UnknownPrefixListedUnchanged", {{"OTHER", "tRuE"}}, QVValue::array({"OTHER"})},
        CategoryCase{"NonTextValues",
                     {{"PRIVACY_CAT_1", true}, {"PRIVACY_CAT_2", 2}, {"PRIVACY_CAT_3", false}, {"PRIVACY_CAT_4", QVValue::array({1})}},
                     QVValue::array({"1", "2"})},
        CategoryCase{"NoCategories", QVDictionary::object(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(User, AcceptedCategoriesMapKeepsTheValueUnderTheShortName) {
  const QVDictionary categories = {{"PRIVACY_CAT_1", "TRUE"}, {"PRIVACY_FEAT_2", "1"}, {"PRIVACY_CAT_3", "0"}};
  // The accepted value is carried over unchanged, so "TRUE" is not normalised. Input that is not a
  // map gives an empty map.
  EXPECT_EQ(QVUser::getAcceptedCategoriesNoPrefix(categories), (QVDictionary{{"1", "TRUE"}, {"2", "1"}}));
  EXPECT_EQ(QVUser::getAcceptedCategoriesNoPrefix(QVValue("not a map")), QVDictionary::object());
}

TEST(User, FullConsentIsSplitByPrefixAndAddsToEarlierEntries) {
  QVUser user;
  // The prefix decides where an answer goes: CAT and FEAT to the categories, VEN and acm to the
  // vendors. "OTHER" matches none of them and ends up in neither map.
  user.setFullConsent(QVDictionary{
      {"PRIVACY_CAT_1", "1"}, {"PRIVACY_FEAT_2", "0"}, {"PRIVACY_VEN_3", "1"}, {"acm_4", "0"}, {"OTHER", "1"}});
  EXPECT_EQ(user.consent_categories(), (QVDictionary{{"PRIVACY_CAT_1", "1"}, {"PRIVACY_FEAT_2", "0"}}));
  EXPECT_EQ(user.consent_vendors(), (QVDictionary{{"PRIVACY_VEN_3", "1"}, {"acm_4", "0"}}));

  // The second call overwrites CAT_1 and adds CAT_5 but keeps FEAT_2 from the first. An absent map
  // adds nothing and clears nothing.
  user.setFullConsent(QVDictionary{{"PRIVACY_CAT_1", "0"}, {"PRIVACY_CAT_5", "1"}});
  user.setFullConsent(std::nullopt);
  EXPECT_EQ(user.consent_categories(),
            (QVDictionary{{"PRIVACY_CAT_1", "0"}, {"PRIVACY_FEAT_2", "0"}, {"PRIVACY_CAT_5", "1"}}));
  EXPECT_EQ(user.consent_vendors().size(), 2u);
}

TEST(User, ConsentSettersReplaceTheMapAndAbsentEmptiesIt) {
  QVUser user;
  user.setConsentCategories(QVDictionary{{"PRIVACY_CAT_1", "1"}});
  user.setConsentCategories(QVDictionary{{"PRIVACY_CAT_2", "1"}});
  EXPECT_EQ(user.consent_categories(), (QVDictionary{{"PRIVACY_CAT_2", "1"}}));
  user.setConsentVendors(QVDictionary{{"PRIVACY_VEN_1", "0"}});
  user.setExternalConsent(QVDictionary{{"tcf", "CPXx"}});

  // Resetting clears categories and vendors only; external consent stays until it is set to
  // absent.
  user.resetConsent();
  EXPECT_TRUE(user.consent_categories().empty());
  EXPECT_TRUE(user.consent_vendors().empty());
  EXPECT_EQ(user.external_consent(), (QVDictionary{{"tcf", "CPXx"}}));

  user.setExternalConsent(std::nullopt);
  EXPECT_TRUE(user.external_consent().empty());
  // A value that is not a map is stored as an empty map, so the getter still returns an object.
  user.setConsentVendors(QVValue("not a map"));
  EXPECT_EQ(user.consent_vendors(), QVDictionary::object());
}

TEST(User, ExternalConsentIsRenderedOnlyWhenNotEmpty) {
  QVUser user;
  EXPECT_FALSE(entry(user.getJsonObject(), QVU_EXTERNALCONSENT));
  const QVDictionary external = {{"tcf", {{"v", 2}, {"s", "CPXx"}}}, {"gpp", "DBAA"}};
  user.setExternalConsent(external);
  EXPECT_EQ(entry(user.getJsonObject(), QVU_EXTERNALCONSENT), external);
}

struct IdCase {
  const char* name;
  std::optional<std::string> id;
  std::string rendered;
};

TEST(User, AnAdditionalIdSurvivesUnlessTheProfileHasANonEmptyId) {
  const IdCase cases[] = {
      {"absent", std::nullopt, "extra"},
      {"empty", std::string(), "extra"},
      {"set", std::string("U-1"), "U-1"},
  };
  for (const IdCase& c : cases) {
    QVUser user;
    // The additional property uses the profile's own id key, so the two compete for one place in
    // the JSON. Only a non-empty profile id wins; an absent or empty one leaves "extra" in place.
    // "channel" collides with nothing and must appear in each case.
    user.addAdditionalProperty_withStringValue(std::string(QVU_ID), std::string("extra"));
    user.addAdditionalProperty_withStringValue("channel", std::string("kiosk"));
    user.setID(c.id);
    QVDictionary json = user.getJsonObject();
    EXPECT_EQ(entry(json, QVU_ID), QVValue(c.rendered)) << c.name;
    EXPECT_EQ(entry(json, "channel"), QVValue("kiosk")) << c.name;
  }
}

TEST(User, FieldsWithATextAreRenderedUnderTheirKeysAndEmptyOnesAreLeftOut) {
  QVUser user;
  user.setID(std::string("U-1"));
  user.setEmail(std::string("a@example.com"));
  user.setEmail_md5(std::string("MD5TEXT"));
  user.setEmail_sha256(std::string("sha256text"));
  user.setConsentID(std::string("C-1"));
  user.setPhoneNumber(std::string("+331"));
  user.setFirstName(std::string("Ada"));
  // An empty text is treated like an unset field, so "lastname" must not appear.
  user.setLastName(std::string(""));
  user.setGender(std::string("f"));
  user.setBirthdate(std::string("1815-12-10"));
  user.setCity(std::string("London"));
  user.setState(std::string("England"));
  user.setZipcode(std::string("W1"));
  user.setCountry(std::string("UK"));
  // A vendor that is granted keeps "refused_vendors" out of the result; with no vendor answers at
  // all it would be rendered as "ALL".
  user.setConsentVendors(QVDictionary{{"PRIVACY_VEN_1", "1"}});

  const QVDictionary expected = {
      {"id", "U-1"},          {"email", "a@example.com"}, {"email_md5", "MD5TEXT"}, {"email_sha256", "sha256text"},
      {"phone", "+331"},      {"firstname", "Ada"},       {"gender", "f"},          {"birthdate", "1815-12-10"},
      {"city", "London"},     {"state", "England"},       {"zipcode", "W1"},        {"country", "UK"},
  };
  // The whole object is compared, so an unexpected extra key fails the test too.
  EXPECT_EQ(user.getJsonObject(), expected);
}

struct VerifyCase {
  std::optional<std::string> id;
  std::optional<std::string> email;
  bool verified;
};

TEST(User, IsVerifiedByANonEmptyIdOrEmail) {
  // Either field is enough: an empty id with "e@x" as email is verified, while empty and absent
  // texts count the same on both sides.
  const VerifyCase cases[] = {
      {std::nullopt, std::string(), false}, {std::nullopt, std::nullopt, false},      {std::string(), std::string(), false},
      {std::string("u"), std::nullopt, true}, {std::string(), std::string("e@x"), true}, {std::nullopt, std::string("e@x"), true},
  };
  for (const VerifyCase& c : cases) {
    QVUser user;
    user.setID(c.id);
    user.setEmail(c.email);
    EXPECT_EQ(user.verifyUser(), c.verified) << c.id.value_or("(absent)") << " / " << c.email.value_or("(absent)");
  }
}

// The shared profile takes its identifiers from the shared core variables.
class SharedUser : public ::testing::Test {
 protected:
  void SetUp() override {
    QVDebug::useCustomWKProcessPool(true);  // no web view needed here
    core = QVCoreVariables::sharedInstance();
  }
  // As a member it is constructed before SetUp() runs, so it already exists when the shared core
  // variables are first requested there.
  qvtest::TempLibrary library;
  // Points at the shared instance, which the fixture does not own and must not delete.
  QVCoreVariables* core = nullptr;
};

TEST_F(SharedUser, ANewProfileRendersOnlyTheSdkIdAndAllVendorsRefused) {
  const std::optional<QVValue> sdkID = core->getData(kSDKID);
  // The checks below read the id as text, so the test stops here if it is absent or of another
  // type.
  ASSERT_TRUE(sdkID && sdkID->is_string());
  QVUser* user = QVUser::sharedInstance();
  EXPECT_EQ(user->ID(), sdkID->get<std::string>());
  EXPECT_EQ(user->consentID(), sdkID->get<std::string>());
  // With no vendor answers the profile renders "ALL", and the other unset fields leave no keys.
  EXPECT_EQ(user->getJsonObject(), (QVDictionary{{"id", *sdkID}, {"refused_vendors", "ALL"}}));
  EXPECT_TRUE(user->verifyUser());
}

TEST_F(SharedUser, WithoutATextSdkIdTheProfileHasNoId) {
  const std::optional<QVValue> replacements[] = {std::nullopt, QVValue(42)};
  for (const auto& replacement : replacements) {
    // The removal is needed for the absent replacement: adding an absent value changes nothing, so
    // the previous id would otherwise stay.
    core->removeData(kSDKID);
    core->addData_withValue(kSDKID, replacement);
    QVUser* user = QVUser::sharedInstance();
    // The shared profile may already exist and hold an earlier id, so it is reinitialised
    // explicitly to read the changed variable.
    user->reinit();
    EXPECT_FALSE(user->ID());
    EXPECT_FALSE(user->consentID());
    EXPECT_FALSE(entry(user->getJsonObject(), QVU_ID));
    EXPECT_FALSE(user->verifyUser());
  }
}

TEST_F(SharedUser, ReinitKeepsTheFieldsButEmptiesConsentAndAdditionalProperties) {
  QVUser* user = QVUser::sharedInstance();
  user->setEmail(std::string("a@example.com"));
  user->setCity(std::string("Paris"));
  user->setFullConsent(QVDictionary{{"PRIVACY_CAT_1", "1"}, {"PRIVACY_VEN_2", "0"}});
  user->setExternalConsent(QVDictionary{{"tcf", "CPXx"}});
  user->addAdditionalProperty_withStringValue("channel", std::string("kiosk"));
  // Only the core variable changes here; the profile must take up the new id during reinit().
  core->addData_withValue(kSDKID, QVValue("NEW-ID"));

  // The same object is returned, so pointers held elsewhere stay valid. Unlike resetConsent(),
  // this also empties the external consent, while email and city are kept.
  EXPECT_EQ(user->reinit(), user);
  EXPECT_EQ(user->email(), "a@example.com");
  EXPECT_EQ(user->city(), "Paris");
  EXPECT_TRUE(user->consent_categories().empty());
  EXPECT_TRUE(user->consent_vendors().empty());
  EXPECT_TRUE(user->external_consent().empty());
  EXPECT_TRUE(user->getAdditionalProperties().empty());
  EXPECT_EQ(user->ID(), "NEW-ID");
  EXPECT_EQ(user->consentID(), "NEW-ID");
}

}  // namespace
