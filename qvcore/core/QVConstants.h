#pragma once
// The published vocabulary: event names, payload keys, variable names, patterns, prefixes,
// JSON keys, file names, version identification and numeric defaults. Sibling modules rely on
// every name and value letter for letter.
//
// Text constants are constant-initialised `std::string_view`s: one immutable object each, usable
// from static initialisers of other translation units without any initialisation-order risk.
#include <qvcore/core/QVExport.h>
#include <atomic>
#include <cstdint>
#include <string_view>

// Event names. The configuration request, response and changed names, and the partner request
// and response names, are prefixes: the full event name has a suffix appended directly.
inline constexpr std::string_view kQVNotification_HitSent = "QVNotification: Hit Sent";
inline constexpr std::string_view kQVNotification_HTTPRequest = "QVNotification: HTTP Request";
inline constexpr std::string_view kQVNotification_HTTPRequestSent = "QVNotification: HTTP Request Sent";
inline constexpr std::string_view kQVNotification_HTTPRequestError = "QVNotification: HTTP Request Error";
inline constexpr std::string_view kQVNotification_HTTPResponse = "QVNotification: HTTP Response";
inline constexpr std::string_view kQVNotification_HTTPPartnerRequest = "QVNotification: Partner Request: ";
inline constexpr std::string_view kQVNotification_HTTPPartnerResponse = "QVNotification: Partner Response: ";
inline constexpr std::string_view kQVNotification_SegmentRequest = "QVNotification: Segment Request";
inline constexpr std::string_view kQVNotification_SegmentResponse = "QVNotification: Segment Response";
inline constexpr std::string_view kQVNotification_ConfigurationRequest = "QVNotification: Privacy Configuration Request";
inline constexpr std::string_view kQVNotification_DisclosuresRequest = "QVNotification: Privacy Disclosures Request";
inline constexpr std::string_view kQVNotification_ConfigurationResponse = "QVNotification: Privacy Configuration Response";
inline constexpr std::string_view kQVNotification_DisclosuresResponse = "QVNotification: Privacy Disclosures Response";
inline constexpr std::string_view kQVNotification_VendorListRequest = "QVNotification: IAB Vendor List Request";
inline constexpr std::string_view kQVNotification_VendorListResponse = "QVNotification: IAB Vendor List Response";
inline constexpr std::string_view kQVNotification_InternetUp = "QVNotification: Internet Up";
inline constexpr std::string_view kQVNotification_InternetDown = "QVNotification: Internet Down";
inline constexpr std::string_view kQVNotification_InternetChanged = "QVNotification: Internet Changed";
inline constexpr std::string_view kQVNotification_UserAgentAvailable = "QVNotification: User Agent Available";
inline constexpr std::string_view kQVNotification_OnBackground = "QVNotification On Background";
inline constexpr std::string_view kQVNotification_OnForeground = "QVNotification On Foreground";
inline constexpr std::string_view kQVNotification_Unknown = "QVNotification: Unknown notification";
inline constexpr std::string_view kQVNotification_StoppingTheServerSide = "QVNotification: Stopping SDK";
inline constexpr std::string_view kQVNotification_EnablingTheServerSide = "QVNotification: Starting SDK";
inline constexpr std::string_view kQVNotification_ConfigurationChanged = "QVNotification: Configuration changed";

// Keys of an event's user info and of the request record.
inline constexpr std::string_view kQVUserInfo_DataKey = "data";
inline constexpr std::string_view kQVUserInfo_URLKey = "url";
inline constexpr std::string_view kQVUserInfo_POSTData = "POSTData";
inline constexpr std::string_view kQVUserInfo_ResponseKey = "HTTPURLResponse";
inline constexpr std::string_view kQVUserInfo_ErrorKey = "error";
inline constexpr std::string_view kQVUserInfo_RequestType = "RequestType";
inline constexpr std::string_view kQVUserInfo_ContentKey = "content";
inline constexpr std::string_view kQVUserInfo_RequestID = "ID";

inline constexpr std::string_view kQVErrorMessageInvalidURL = "Error : invalid URL";

// Predefined variable names (keys of the core variables' store) and a settings key.
inline constexpr std::string_view kQVPredefinedVariable_UniqueID = "#QV_UNIQUEID#";
inline constexpr std::string_view kQVPredefinedVariable_IDFA = "#QV_IDFA#";
inline constexpr std::string_view kQVPredefinedVariable_IDFV = "#QV_IDFV#";
inline constexpr std::string_view kQVPredefinedVariable_isTrackingEnabled = "#QV_IS_TRACKING_ENABLED#";
inline constexpr std::string_view kQVPredefinedVariable_LimitUserTrackingEnabled = "#QV_LIMIT_USER_TRACKING_ENABLED#";
inline constexpr std::string_view kQVPredefinedVariable_SDKID = "#QV_SDK_ID#";
inline constexpr std::string_view kQVPredefinedVariable_NormalizedID = "#QV_NORMALIZED_ID#";
inline constexpr std::string_view kQVPredefinedVariable_UserAgent = "#QV_USER_AGENT#";
inline constexpr std::string_view kQVUserDefaultsKey_UniqueID = "qv_unique_id";

// Regular expressions, in ICU syntax, used exactly as written (the dots of the software version
// pattern are unescaped on purpose: they match any character).
inline constexpr std::string_view kQVRegexpDynamicVariable = "#[^#]+#";
inline constexpr std::string_view kQVRegexpIP = "([0-9]{1,3}[.]){3}[0-9]{1,3}";
inline constexpr std::string_view kQVRegexpAppleLocale = "[a-z]{2,}_[A-Z]{2,}";
inline constexpr std::string_view kQVRegexpScreenResolution = "[0-9]{1,4}x[0-9]{1,4}";
inline constexpr std::string_view kQVRegexpSoftwareVersion = "[0-9]+.[0-9]+(.[0-9]+)*";
inline constexpr std::string_view kQVRegexpUUID = "[A-F0-9]{8}-[A-F0-9]{4}-[A-F0-9]{4}-[A-F0-9]{4}-[A-F0-9]{12}";

// Prefixes of privacy identifiers.
inline constexpr std::string_view kQVCategoryPrefix = "PRIVACY_CAT_";
inline constexpr std::string_view kQVVendorPrefix = "PRIVACY_VEN_";
inline constexpr std::string_view kQVGoogleVendorPrefix = "acm_";
inline constexpr std::string_view kQVFeaturePrefix = "PRIVACY_FEAT_";

// JSON keys of the network record and of the user record.
inline constexpr std::string_view QVN_BLUETOOTH = "bluetooth";
inline constexpr std::string_view QVN_CARRIER = "carrier";
inline constexpr std::string_view QVN_CELLULAR = "cellular";
inline constexpr std::string_view QVN_WIFI = "wifi";
inline constexpr std::string_view QVU_ID = "id";
inline constexpr std::string_view QVU_EMAIL = "email";
inline constexpr std::string_view QVU_CONSENTCATEGORIES = "consent_categories";
inline constexpr std::string_view QVU_CONSENTVENDORS = "refused_vendors";
inline constexpr std::string_view QVU_EXTERNALCONSENT = "external_consent";
inline constexpr std::string_view QVU_PHONE = "phone";
inline constexpr std::string_view QVU_FIRSTNAME = "firstname";
inline constexpr std::string_view QVU_LASTNAME = "lastname";
inline constexpr std::string_view QVU_BIRTHDAY = "birthdate";
inline constexpr std::string_view QVU_CITY = "city";
inline constexpr std::string_view QVU_STATE = "state";
inline constexpr std::string_view QVU_ZIPCODE = "zipcode";
inline constexpr std::string_view QVU_COUNTRY = "country";

// The consent placeholder: "{waiting_for_consent}" with its two double-quote characters, so that
// replacing it turns a JSON string value into a JSON object.
inline constexpr std::string_view QV_WAITING_FOR_CONSENT = "\"{waiting_for_consent}\"";

// File and settings names.
inline constexpr std::string_view kQVFileOfflineHits = "offlineHits";
inline constexpr std::string_view kQVFilePrivateDocuments = "QVPrivateDocuments";
inline constexpr std::string_view kQVConfigurationFilesPrefix = "configuration_";
inline constexpr std::string_view kQVConfigurationFilesLastUpdated = "qv_last_update_for_configuration_";

inline constexpr std::string_view kQVReachabilityChangedNotification = "kQVReachabilityChangedNotification";

// Version and release identification.
inline constexpr unsigned char QVCore_noIDFAVersionString[] = "@(#)PROGRAM:QVCore-noIDFA  PROJECT:QVCore-1\n";
inline constexpr double QVCore_noIDFAVersionNumber = 1.0;
inline constexpr std::string_view kQVCoreVersion = "5.1.1";
inline constexpr std::string_view kQVReleaseDate = "16/11/2022";
inline constexpr std::string_view kQVReleaseTime = "14:20:38";

// Numeric defaults.
inline constexpr double kQVNetworkDefaultTimeout = 5.0;  // seconds, every HTTP request
inline constexpr std::int64_t kQVVisitDurationDefaultValue = 1800;
// The cache policy of every HTTP request, read anew for each one. Writable by any module from
// any thread; 1 reloads from the origin and ignores locally cached data.
extern QV_EXPORT std::atomic<std::uint64_t> kQVNetworkDefaultRequestCachePolicy;
