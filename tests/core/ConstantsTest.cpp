/*
 * Pins the values that the core constants header publishes, so that a change to one fails here
 * before it reaches code that compares the texts letter for letter. A table pairs each text
 * constant with a literal typed out by hand, and one loop checks equality and plain ASCII. Further
 * tests single out the irregular details, the terminated version string, and the types and values
 * of the numeric defaults. The cache policy is the one constant written to here; it is shared by
 * the whole process, so the test that changes it has to put the default back.
 */
#include <qvcore/core/QVConstants.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// One row of the table below. A new constant needs its name as text, the constant itself and its
// expected value as a separate literal; taking the expected value from the constant would make the
// comparison prove nothing.
struct TextConstant {
  // Used only in failure messages, where two differing texts alone would not say which constant is
  // meant.
  const char* name;
  std::string_view actual;
  // Views compare by length and content, so blanks at the end count as well: "QVNotification:
  // Partner Request: " without its last blank is a different value.
  std::string_view expected;
};

// Every published text constant with its exact value; sibling modules compare them letter for letter.
const TextConstant kTextConstants[] = {
    {"kQVNotification_HitSent", kQVNotification_HitSent, "QVNotification: Hit Sent"},
    {"kQVNotification_HTTPRequest", kQVNotification_HTTPRequest, "QVNotification: HTTP Request"},
    {"kQVNotification_HTTPRequestSent", kQVNotification_HTTPRequestSent, "QVNotification: HTTP Request Sent"},
    {"kQVNotification_HTTPRequestError", kQVNotification_HTTPRequestError, "QVNotification: HTTP Request Error"},
    {"kQVNotification_HTTPResponse", kQVNotification_HTTPResponse, "QVNotification: HTTP Response"},
    {"kQVNotification_HTTPPartnerRequest", kQVNotification_HTTPPartnerRequest, "QVNotification: Partner Request: "},
    {"kQVNotification_HTTPPartnerResponse", kQVNotification_HTTPPartnerResponse, "QVNotification: Partner Response: "},
    {"kQVNotification_SegmentRequest", kQVNotification_SegmentRequest, "QVNotification: Segment Request"},
    {"kQVNotification_SegmentResponse", kQVNotification_SegmentResponse, "QVNotification: Segment Response"},
    {"kQVNotification_ConfigurationRequest", kQVNotification_ConfigurationRequest, "QVNotification: Privacy Configuration Request"},
    {"kQVNotification_DisclosuresRequest", kQVNotification_DisclosuresRequest, "QVNotification: Privacy Disclosures Request"},
    {"kQVNotification_ConfigurationResponse", kQVNotification_ConfigurationResponse, "QVNotification: Privacy Configuration Response"},
    {"kQVNotification_DisclosuresResponse", kQVNotification_DisclosuresResponse, "QVNotification: Privacy Disclosures Response"},
    {"kQVNotification_VendorListRequest", kQVNotification_VendorListRequest, "QVNotification: IAB Vendor List Request"},
    {"kQVNotification_VendorListResponse", kQVNotification_VendorListResponse, "QVNotification: IAB Vendor List Response"},
    {"kQVNotification_InternetUp", kQVNotification_InternetUp, "QVNotification: Internet Up"},
    {"kQVNotification_InternetDown", kQVNotification_InternetDown, "QVNotification: Internet Down"},
    {"kQVNotification_InternetChanged", kQVNotification_InternetChanged, "QVNotification: Internet Changed"},
    {"kQVNotification_UserAgentAvailable", kQVNotification_UserAgentAvailable, "QVNotification: User Agent Available"},
    {"kQVNotification_OnBackground", kQVNotification_OnBackground, "QVNotification On Background"},
    {"kQVNotification_OnForeground", kQVNotification_OnForeground, "QVNotification On Foreground"},
    {"kQVNotification_Unknown", kQVNotification_Unknown, "QVNotification: Unknown notification"},
    {"kQVNotification_StoppingTheServerSide", kQVNotification_StoppingTheServerSide, "QVNotification: Stopping SDK"},
    {"kQVNotification_EnablingTheServerSide", kQVNotification_EnablingTheServerSide, "QVNotification: Starting SDK"},
    {"kQVNotification_ConfigurationChanged", kQVNotification_ConfigurationChanged, "QVNotification: Configuration changed"},
    {"kQVUserInfo_DataKey", kQVUserInfo_DataKey, "data"},
    {"kQVUserInfo_URLKey", kQVUserInfo_URLKey, "url"},
    {"kQVUserInfo_POSTData", kQVUserInfo_POSTData, "POSTData"},
    {"kQVUserInfo_ResponseKey", kQVUserInfo_ResponseKey, "HTTPURLResponse"},
    {"kQVUserInfo_ErrorKey", kQVUserInfo_ErrorKey, "error"},
    {"kQVUserInfo_RequestType", kQVUserInfo_RequestType, "RequestType"},
    {"kQVUserInfo_ContentKey", kQVUserInfo_ContentKey, "content"},
    {"kQVUserInfo_RequestID", kQVUserInfo_RequestID, "ID"},
    {"kQVErrorMessageInvalidURL", kQVErrorMessageInvalidURL, "Error : invalid URL"},
    {"kQVPredefinedVariable_UniqueID", kQVPredefinedVariable_UniqueID, "#QV_UNIQUEID#"},
    {"kQVPredefinedVariable_IDFA", kQVPredefinedVariable_IDFA, "#QV_IDFA#"},
    {"kQVPredefinedVariable_IDFV", kQVPredefinedVariable_IDFV, "#QV_IDFV#"},
    {"kQVPredefinedVariable_isTrackingEnabled", kQVPredefinedVariable_isTrackingEnabled, "#QV_IS_TRACKING_ENABLED#"},
    {"kQVPredefinedVariable_LimitUserTrackingEnabled", kQVPredefinedVariable_LimitUserTrackingEnabled, "#QV_LIMIT_USER_TRACKING_ENABLED#"},
    {"kQVPredefinedVariable_SDKID", kQVPredefinedVariable_SDKID, "#QV_SDK_ID#"},
    {"kQVPredefinedVariable_NormalizedID", kQVPredefinedVariable_NormalizedID, "#QV_NORMALIZED_ID#"},
    {"kQVPredefinedVariable_UserAgent", kQVPredefinedVariable_UserAgent, "#QV_USER_AGENT#"},
    {"kQVUserDefaultsKey_UniqueID", kQVUserDefaultsKey_UniqueID, "qv_unique_id"},
    {"kQVRegexpDynamicVariable", kQVRegexpDynamicVariable, "#[^#]+#"},
    {"kQVRegexpIP", kQVRegexpIP, "([0-9]{1,3}[.]){3}[0-9]{1,3}"},
    {"kQVRegexpAppleLocale", kQVRegexpAppleLocale, "[a-z]{2,}_[A-Z]{2,}"},
    {"kQVRegexpScreenResolution", kQVRegexpScreenResolution, "[0-9]{1,4}x[0-9]{1,4}"},
    {"kQVRegexpSoftwareVersion", kQVRegexpSoftwareVersion, "[0-9]+.[0-9]+(.[0-9]+)*"},
    {"kQVRegexpUUID", kQVRegexpUUID, "[A-F0-9]{8}-[A-F0-9]{4}-[A-F0-9]{4}-[A-F0-9]{4}-[A-F0-9]{12}"},
    {"kQVCategoryPrefix", kQVCategoryPrefix, "PRIVACY_CAT_"},
    {"kQVVendorPrefix", kQVVendorPrefix, "PRIVACY_VEN_"},
    {"kQVGoogleVendorPrefix", kQVGoogleVendorPrefix, "acm_"},
    {"kQVFeaturePrefix", kQVFeaturePrefix, "PRIVACY_FEAT_"},
    {"QVN_BLUETOOTH", QVN_BLUETOOTH, "bluetooth"},
    {"QVN_CARRIER", QVN_CARRIER, "carrier"},
    {"QVN_CELLULAR", QVN_CELLULAR, "cellular"},
    {"QVN_WIFI", QVN_WIFI, "wifi"},
    {"QVU_ID", QVU_ID, "id"},
    {"QVU_EMAIL", QVU_EMAIL, "email"},
    {"QVU_CONSENTCATEGORIES", QVU_CONSENTCATEGORIES, "consent_categories"},
    {"QVU_CONSENTVENDORS", QVU_CONSENTVENDORS, "refused_vendors"},
    {"QVU_EXTERNALCONSENT", QVU_EXTERNALCONSENT, "external_consent"},
    {"QVU_PHONE", QVU_PHONE, "phone"},
    {"QVU_FIRSTNAME", QVU_FIRSTNAME, "firstname"},
    {"QVU_LASTNAME", QVU_LASTNAME, "lastname"},
    {"QVU_BIRTHDAY", QVU_BIRTHDAY, "birthdate"},
    {"QVU_CITY", QVU_CITY, "city"},
    {"QVU_STATE", QVU_STATE, "state"},
    {"QVU_ZIPCODE", QVU_ZIPCODE, "zipcode"},
    {"QVU_COUNTRY", QVU_COUNTRY, "country"},
    {"QV_WAITING_FOR_CONSENT", QV_WAITING_FOR_CONSENT, "\"{waiting_for_consent}\""},
    {"kQVFileOfflineHits", kQVFileOfflineHits, "offlineHits"},
    {"kQVFilePrivateDocuments", kQVFilePrivateDocuments, "QVPrivateDocuments"},
    {"kQVConfigurationFilesPrefix", kQVConfigurationFilesPrefix, "configuration_"},
    {"kQVConfigurationFilesLastUpdated", kQVConfigurationFilesLastUpdated, "qv_last_update_for_configuration_"},
    {"kQVReachabilityChangedNotification", kQVReachabilityChangedNotification, "kQVReachabilityChangedNotification"},
    {"kQVCoreVersion", kQVCoreVersion, "5.1.1"},
    {"kQVReleaseDate", kQVReleaseDate, "16/11/2022"},
    {"kQVReleaseTime", kQVReleaseTime, "14:20:38"},
};

TEST(Constants, EveryTextConstantHasItsPublishedValueInAscii) {
  for (const auto& c : kTextConstants) {
    // A failed expectation does not end the loop, so one run reports all the constants that
    // differ.
    EXPECT_EQ(c.actual, c.expected) << c.name;
    // Where char is signed, a byte such as 0xC3 is negative and would pass a plain comparison with
    // 0x80; as an unsigned char it is 195 and fails. This also catches a non-ASCII look-alike that
    // was copied into both the constant and the table.
    for (char ch : c.actual) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << c.name;
  }
}

TEST(Constants, BlanksColonsAndQuotesSitWhereTheSiblingsExpectThem) {
  // These two names have a blank straight after QVNotification, whereas the table's other names
  // with that prefix have a colon there. Adding one for uniformity would produce a different name.
  EXPECT_EQ(kQVNotification_OnBackground.find(':'), std::string_view::npos);
  EXPECT_EQ(kQVNotification_OnForeground.find(':'), std::string_view::npos);
  // The last blank is part of the value, so trimming these two names would change them.
  EXPECT_EQ(kQVNotification_HTTPPartnerRequest.back(), ' ');
  EXPECT_EQ(kQVNotification_HTTPPartnerResponse.back(), ' ');
  // 19 characters for waiting_for_consent, two braces and two quotes make 23.
  EXPECT_EQ(QV_WAITING_FOR_CONSENT.size(), 23u);
  // The quotes are characters of the value itself, not just the delimiters of the C++ literal, so
  // both ends are checked for them.
  EXPECT_EQ(QV_WAITING_FOR_CONSENT.front(), '"');
  EXPECT_EQ(QV_WAITING_FOR_CONSENT.back(), '"');
}

TEST(Constants, VersionStringIsZeroTerminatedWithTwoBlanksAndALineFeed) {
  // The constant is not declared as an array of char, so the C string functions need this cast.
  // Reading an object's bytes through a char pointer is allowed by the language.
  const char* text = reinterpret_cast<const char*>(QVCore_noIDFAVersionString);
  // The comparison stops at the first zero byte and so cannot notice anything stored after it; the
  // size check that follows covers that part. The leading @(#) is the marker that the Unix what
  // command looks for in binaries.
  EXPECT_STREQ(text, "@(#)PROGRAM:QVCore-noIDFA  PROJECT:QVCore-1\n");
  // The array must hold the text and exactly one terminator, with no padding and no second zero
  // byte.
  EXPECT_EQ(sizeof(QVCore_noIDFAVersionString), std::strlen(text) + 1);
  // The last element, at sizeof - 1, is the terminator, so the line feed has to sit at sizeof - 2.
  EXPECT_EQ(QVCore_noIDFAVersionString[sizeof(QVCore_noIDFAVersionString) - 2], '\n');
}

TEST(Constants, NumericDefaults) {
  // The types are checked at compile time because the comparisons below would not notice a change:
  // an int 5 also equals 5.0. For a plain name, decltype gives the declared type including its
  // const.
  static_assert(std::is_same_v<decltype(kQVNetworkDefaultTimeout), const double>);
  static_assert(std::is_same_v<decltype(kQVVisitDurationDefaultValue), const std::int64_t>);
  static_assert(std::is_same_v<decltype(QVCore_noIDFAVersionNumber), const double>);
  // Exact comparison of doubles is fine here, as 5.0 and 1.0 are both represented without
  // rounding.
  EXPECT_EQ(kQVNetworkDefaultTimeout, 5.0);
  EXPECT_EQ(kQVVisitDurationDefaultValue, 1800);
  EXPECT_EQ(QVCore_noIDFAVersionNumber, 1.0);
  // Holds only while no earlier test in the same process has left another value behind; the test
  // below therefore restores 1 when it is done.
  EXPECT_EQ(kQVNetworkDefaultRequestCachePolicy.load(), 1u);
}

TEST(Constants, CachePolicyIsWritableAndReadFromAnyThread) {
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The policy is a global and needs no capture.
    threads.emplace_back([i] {
      for (int k = 0; k < 1000; ++k) {
        // Each thread keeps storing its own number, 0 to 3. Which of them is read back depends on
        // timing, so nothing is compared at this point.
        kQVNetworkDefaultRequestCachePolicy.store(i);
        (void)kQVNetworkDefaultRequestCachePolicy.load();
      }
    });
  }
  // All workers must have finished before the store below; a late one could overwrite the 4 and
  // make the check fail now and then.
  for (auto& t : threads) t.join();
  // 4 lies outside the range the workers stored, so reading it back shows that this assignment
  // took effect. Assigning to an atomic with = is an atomic store as well.
  kQVNetworkDefaultRequestCachePolicy = 4;
  EXPECT_EQ(kQVNetworkDefaultRequestCachePolicy.load(), 4u);
  // Back to the default, since NumericDefaults would otherwise fail whenever it runs after this
  // test, as can happen with shuffled or repeated runs.
  kQVNetworkDefaultRequestCachePolicy = 1;
}

}  // namespace
