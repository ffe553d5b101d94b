#pragma once
// The shared user profile and the user's privacy consent, rendered as the user JSON object that
// the sibling modules put into their hits.
//
// Identity and contact fields are optional texts, absent until set; the record computes nothing
// from them (the e-mail digests are set by their users like any other field). Consent is kept in
// three maps: categories and features (keys "PRIVACY_CAT_..." / "PRIVACY_FEAT_..."), vendors
// ("PRIVACY_VEN_..." / "acm_...") and a free-form external consent rendered unchanged.
//
// Consent values are texts. A category counts as accepted when its value is "true" in any letter
// case, "1" or "2"; a vendor counts as refused when its value is "false" in any letter case or
// "0". A value of another type is judged by its "%@" text: true reads as "1" and false as "0",
// numbers in plain decimal (so 1 and 2 accept, 0 refuses); null, objects and arrays never count.
//
// Construction (and reinit()) empties the additional properties and the consent maps and reads ID
// and consentID from the core variables' "#QV_SDK_ID#" (creating the shared core variables when
// needed); the other fields keep their values. The profile takes no lock: callers that use it
// from several threads serialise their calls.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVSingleton.h>
#include <qvcore/core/QVValue.h>
#include <qvcore/data/QVAdditionalProperties.h>

#include <optional>
#include <string>

class QV_EXPORT QVUser : public QVAdditionalProperties, public QVSharedInstance<QVUser> {
 public:
  using Text = std::optional<std::string>;

  QVUser();
  ~QVUser() override;

  QVUser* init();

  // The user JSON object: the additional properties, overwritten by the fields that carry a
  // non-empty text ("id", "email", "email_md5", "email_sha256", "phone", "firstname",
  // "lastname", "gender", "birthdate", "city", "state", "zipcode", "country"), then
  // "refused_vendors", "consent_categories" (accepted names without prefix, when any) and
  // "external_consent" (when not empty). consentID is not part of it.
  QVDictionary getJsonObject() const;
  // Writes "refused_vendors" into `json`: "ALL" when there is no vendor consent or every vendor
  // is refused, else the refused names without prefix (left out when none is refused).
  void fillRefusedVendors(QVDictionary* json) const;
  // Sorts the entries of a flat consent map into categories and vendors by key prefix, keeping
  // earlier entries; keys with no known prefix are ignored.
  void setFullConsent(const std::optional<QVDictionary>& consent);
  // Replace the map with the entries of `map`; absent (or not a map) only empties it.
  void setConsentCategories(const std::optional<QVDictionary>& map);
  void setConsentVendors(const std::optional<QVDictionary>& map);
  void setExternalConsent(const std::optional<QVDictionary>& map);
  // Empties the categories and the vendors; the external consent stays.
  void resetConsent();
  // True when ID, else email, is a non-empty text.
  bool verifyUser() const;

  // The accepted entries of a category and feature consent map, keyed by their name without the
  // "PRIVACY_CAT_" or "PRIVACY_FEAT_" prefix. Anything but a map gives an empty map.
  static QVDictionary getAcceptedCategoriesNoPrefix(const QVDictionary& categories);

  const Text& ID() const { return ID_; }
  void setID(Text value) { ID_ = std::move(value); }
  const Text& email() const { return email_; }
  void setEmail(Text value) { email_ = std::move(value); }
  const Text& email_md5() const { return email_md5_; }
  void setEmail_md5(Text value) { email_md5_ = std::move(value); }
  const Text& email_sha256() const { return email_sha256_; }
  void setEmail_sha256(Text value) { email_sha256_ = std::move(value); }
  const Text& consentID() const { return consentID_; }
  void setConsentID(Text value) { consentID_ = std::move(value); }
  const Text& phoneNumber() const { return phoneNumber_; }
  void setPhoneNumber(Text value) { phoneNumber_ = std::move(value); }
  const Text& firstName() const { return firstName_; }
  void setFirstName(Text value) { firstName_ = std::move(value); }
  const Text& lastName() const { return lastName_; }
  void setLastName(Text value) { lastName_ = std::move(value); }
  const Text& gender() const { return gender_; }
  void setGender(Text value) { gender_ = std::move(value); }
  const Text& birthdate() const { return birthdate_; }
  void setBirthdate(Text value) { birthdate_ = std::move(value); }
  const Text& city() const { return city_; }
  void setCity(Text value) { city_ = std::move(value); }
  const Text& state() const { return state_; }
  void setState(Text value) { state_ = std::move(value); }
  const Text& zipcode() const { return zipcode_; }
  void setZipcode(Text value) { zipcode_ = std::move(value); }
  const Text& country() const { return country_; }
  void setCountry(Text value) { country_ = std::move(value); }

  // The live consent maps (not copies). A value set through these that is not a map is kept as an
  // empty map.
  QVDictionary& consent_categories() { return consent_categories_; }
  const QVDictionary& consent_categories() const { return consent_categories_; }
  void setConsent_categories(QVDictionary map);
  QVDictionary& consent_vendors() { return consent_vendors_; }
  const QVDictionary& consent_vendors() const { return consent_vendors_; }
  void setConsent_vendors(QVDictionary map);
  QVDictionary& external_consent() { return external_consent_; }
  const QVDictionary& external_consent() const { return external_consent_; }
  void setExternal_consent(QVDictionary map);

 private:
  Text ID_;
  Text email_;
  Text email_md5_;
  Text email_sha256_;
  Text consentID_;
  Text phoneNumber_;
  Text firstName_;
  Text lastName_;
  Text gender_;
  Text birthdate_;
  Text city_;
  Text state_;
  Text zipcode_;
  Text country_;
  QVDictionary consent_categories_ = QVDictionary::object();
  QVDictionary consent_vendors_ = QVDictionary::object();
  QVDictionary external_consent_ = QVDictionary::object();
};
