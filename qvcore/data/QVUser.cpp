/*
 * Keeps one user's profile fields and consent maps and turns them into the user JSON object.
 * Consent enters through setters that store keys with their prefixes and values unjudged. The
 * prefixes come off, and values are judged accepted or refused, only when getJsonObject(),
 * fillRefusedVendors() or getAcceptedCategoriesNoPrefix() reads the maps. The file-local helpers
 * hold those text rules, so categories and vendors are read alike. init() must run before the ID
 * taken from the shared core variables is present.
 */
#include <qvcore/data/QVUser.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/util/QVUtils.h>
#include <qvcore/util/Quillmark.h>

#include <string_view>

namespace {

// The vocabulary has no key of its own for the gender; the field is rendered under its own name.
constexpr std::string_view kGenderKey = "gender";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Matches are sought in the original text only, so an occurrence formed by joining the remaining
// pieces stays: "aabb" without "ab" gives "ab".
std::string removeAll(std::string text, std::string_view part) {
  // An empty part would match at every position without moving `from`, and the loop would not end.
  if (part.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, from)) {
    out.append(text, from, at - from);
    from = at + part.size();
  }
  // `from` may equal the text's length here, which appends nothing.
  out.append(text, from, std::string::npos);
  return out;
}

// The text a consent value is judged by; absent for values that never count (null, containers).
std::optional<std::string> consentText(const QVValue& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean() || value.is_number()) return qv::describe(value);
  return std::nullopt;
}

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// characters stay intact.
std::string lowerASCII(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool isAccepted(const QVValue& value) {
  std::optional<std::string> text = consentText(value);
  return text && (lowerASCII(*text) == "true" || *text == "1" || *text == "2");
}

// Not the opposite of isAccepted(): a value such as "yes" or null is neither accepted nor refused.
bool isRefused(const QVValue& value) {
  std::optional<std::string> text = consentText(value);
  return text && (lowerASCII(*text) == "false" || *text == "0");
}

// The name of a consent key without its prefix: the first of the two prefixes that the key starts
// with is removed wherever it occurs in the key.
std::string withoutPrefix(const std::string& key, std::string_view first, std::string_view second) {
  if (startsWith(key, first)) return removeAll(key, first);
  if (startsWith(key, second)) return removeAll(key, second);
  // Keys without a known prefix can get here, because the setters that replace a whole map do not
  // filter keys.
  return key;
}

QVDictionary asMap(QVDictionary map) { return map.is_object() ? std::move(map) : QVDictionary::object(); }

void replaceWith(QVDictionary& target, const std::optional<QVDictionary>& source) {
  target = QVDictionary::object();
  if (source && source->is_object())
    for (const auto& [key, value] : source->items()) target[key] = value;
}

}  // namespace

QVUser::QVUser() = default;

QVUser::~QVUser() = default;

QVUser* QVUser::init() {
  // When begin() returns false, nothing below runs and the fields and consent maps stay as they
  // are.
  if (!QV_INIT_STATE.begin()) return this;
  initAdditionalProperties();
  QV_INIT_STATE.markInitialised();

  consent_vendors_ = QVDictionary::object();
  consent_categories_ = QVDictionary::object();
  external_consent_ = QVDictionary::object();

  const std::string sdkID(kQVPredefinedVariable_SDKID);
  // A missing or non-text core value becomes absent, so it also clears an ID or consentID set
  // earlier.
  auto textOf = [](const std::optional<QVValue>& value) -> Text {
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
  };
  QVCoreVariables* core = QVCoreVariables::sharedInstance();
  ID_ = textOf(core->getData(sdkID));
  consentID_ = textOf(core->getData(sdkID));
  return this;
}

QVDictionary QVUser::getJsonObject() const {
  // Builds on its own copy, so rendering leaves the stored additional properties unchanged.
  QVDictionary json = asMap(getAdditionalProperties());

  QVUtils::setString_forKey_onDict(ID_, QVU_ID, &json);
  QVUtils::setString_forKey_onDict(email_, QVU_EMAIL, &json);
  // The digests share the e-mail key and differ by the suffix, so they can stand beside the plain
  // address.
  QVUtils::setString_forKey_onDict_withHash(email_md5_, QVU_EMAIL, &json, "md5");
  QVUtils::setString_forKey_onDict_withHash(email_sha256_, QVU_EMAIL, &json, "sha256");
  QVUtils::setString_forKey_onDict(phoneNumber_, QVU_PHONE, &json);
  QVUtils::setString_forKey_onDict(firstName_, QVU_FIRSTNAME, &json);
  QVUtils::setString_forKey_onDict(lastName_, QVU_LASTNAME, &json);
  QVUtils::setString_forKey_onDict(gender_, kGenderKey, &json);
  QVUtils::setString_forKey_onDict(birthdate_, QVU_BIRTHDAY, &json);
  QVUtils::setString_forKey_onDict(city_, QVU_CITY, &json);
  QVUtils::setString_forKey_onDict(state_, QVU_STATE, &json);
  QVUtils::setString_forKey_onDict(zipcode_, QVU_ZIPCODE, &json);
  QVUtils::setString_forKey_onDict(country_, QVU_COUNTRY, &json);

  const QVDictionary accepted = getAcceptedCategoriesNoPrefix(consent_categories_);
  QVValue acceptedNames = QVValue::array();
  for (const auto& [name, value] : accepted.items()) {
    (void)value;
    acceptedNames.push_back(name);
  }

  fillRefusedVendors(&json);
  QVUtils::setArray_forKey_onDict(acceptedNames, QVU_CONSENTCATEGORIES, &json);
  QVUtils::setJson_forKey_onDict(external_consent_, QVU_EXTERNALCONSENT, &json);
  return json;
}

void QVUser::fillRefusedVendors(QVDictionary* json) const {
  if (!json) return;
  const std::string key(QVU_CONSENTVENDORS);
  // A new profile, or one after resetConsent(), therefore reports all vendors as refused.
  if (!consent_vendors_.is_object() || consent_vendors_.empty()) {
    (*json)[key] = "ALL";
    return;
  }
  // Collecting into a map lists a name once even if two keys shorten to it: refused
  // "PRIVACY_VEN_7" and "acm_7" both give "7".
  QVDictionary refused = QVDictionary::object();
  bool allRefused = true;
  for (const auto& [vendor, value] : consent_vendors_.items()) {
    // One vendor that is not clearly refused rules out "ALL". With "PRIVACY_VEN_12" at "0" and
    // "acm_7" at "yes", the result is the list ["12"].
    if (isRefused(value))
      refused[withoutPrefix(vendor, kQVGoogleVendorPrefix, kQVVendorPrefix)] = value;
    else
      allRefused = false;
  }
  if (allRefused) {
    (*json)[key] = "ALL";
    return;
  }
  QVValue names = QVValue::array();
  for (const auto& [name, value] : refused.items()) {
    (void)value;
    names.push_back(name);
  }
  QVUtils::setArray_forKey_onDict(names, key, json);
}

// Values are carried over unchanged; getJsonObject() uses only the names. If two accepted keys
// shorten to the same name, the one visited later supplies the value.
QVDictionary QVUser::getAcceptedCategoriesNoPrefix(const QVDictionary& categories) {
  QVDictionary accepted = QVDictionary::object();
  if (!categories.is_object()) return accepted;
  for (const auto& [key, value] : categories.items())
    if (isAccepted(value)) accepted[withoutPrefix(key, kQVCategoryPrefix, kQVFeaturePrefix)] = value;
  return accepted;
}

void QVUser::setFullConsent(const std::optional<QVDictionary>& consent) {
  if (!consent || !consent->is_object()) return;
  // The non-const accessors hand out the maps themselves, so a caller may have left something
  // other than a map here.
  if (!consent_categories_.is_object()) consent_categories_ = QVDictionary::object();
  if (!consent_vendors_.is_object()) consent_vendors_ = QVDictionary::object();
  for (const auto& [key, value] : consent->items()) {
    // The full key is stored, prefix included, and a key already present takes the new value.
    if (startsWith(key, kQVCategoryPrefix) || startsWith(key, kQVFeaturePrefix))
      consent_categories_[key] = value;
    else if (startsWith(key, kQVVendorPrefix) || startsWith(key, kQVGoogleVendorPrefix))
      consent_vendors_[key] = value;
  }
}

void QVUser::setConsentCategories(const std::optional<QVDictionary>& map) { replaceWith(consent_categories_, map); }

void QVUser::setConsentVendors(const std::optional<QVDictionary>& map) { replaceWith(consent_vendors_, map); }

void QVUser::setExternalConsent(const std::optional<QVDictionary>& map) { replaceWith(external_consent_, map); }

void QVUser::resetConsent() {
  consent_vendors_ = QVDictionary::object();
  consent_categories_ = QVDictionary::object();
}

// Neither consentID nor the e-mail digests count, so a profile holding only those does not verify.
bool QVUser::verifyUser() const { return Quillmark::testString(ID_) || Quillmark::testString(email_); }

// Takes the given map over whole, where setConsentCategories() copies entry by entry.
void QVUser::setConsent_categories(QVDictionary map) { consent_categories_ = asMap(std::move(map)); }

void QVUser::setConsent_vendors(QVDictionary map) { consent_vendors_ = asMap(std::move(map)); }

void QVUser::setExternal_consent(QVDictionary map) { external_consent_ = asMap(std::move(map)); }
