/*
 * Collects extra properties in one JSON map, which callers fill key by key, merge a variable store
 * into, prune or replace whole. The typed adders hand the map's address to a QVUtils setter chosen
 * by value type, so conversion and write happen there. Merging, removing and replacing work on the
 * map directly and check for an object first.
 */
#include <qvcore/data/QVAdditionalProperties.h>

#include <qvcore/data/QVDynamicStore.h>
#include <qvcore/util/QVUtils.h>

#include <utility>

QVAdditionalProperties::QVAdditionalProperties() = default;

QVAdditionalProperties::~QVAdditionalProperties() = default;

// Returns this so that the call can be chained to construction; calling it again drops every
// property collected so far.
QVAdditionalProperties* QVAdditionalProperties::initAdditionalProperties() {
  additionalProperties_ = QVDictionary::object();
  return this;
}

void QVAdditionalProperties::addAdditionalProperty_withStringValue(std::string_view key,
                                                                   const std::optional<std::string>& value) {
  QVUtils::setString_forKey_onDict(value, key, &additionalProperties_);
}

void QVAdditionalProperties::addAdditionalProperty_withDictValue(std::string_view key,
                                                                 const std::optional<QVValue>& value) {
  QVUtils::setJson_forKey_onDict(value, key, &additionalProperties_);
}

void QVAdditionalProperties::addAdditionalProperty_withBoolValue(std::string_view key, bool value) {
  QVUtils::setBool_forKey_onDict(value, key, &additionalProperties_);
}

void QVAdditionalProperties::addAdditionalProperty_withNumberValue(std::string_view key,
                                                                   const std::optional<QVValue>& value) {
  QVUtils::setFloat_forKey_onDict(value, key, &additionalProperties_);
}

void QVAdditionalProperties::addAdditionalProperty_withDigitStringValue(std::string_view key,
                                                                        const std::optional<std::string>& value) {
  QVUtils::setFloatFromString_forKey_onDict(value, key, &additionalProperties_);
}

// Values from the store win over those already here, and other keys stay: {a:1, b:2} merged with
// {b:3, c:4} gives {a:1, b:3, c:4}.
void QVAdditionalProperties::addAdditionalProperty(const QVDynamicStore* store) {
  if (!store) return;
  // The live map may have been overwritten through the getter with something that is no map.
  if (!additionalProperties_.is_object()) additionalProperties_ = QVDictionary::object();
  // A consistent snapshot of the store's variables, taken under its lock.
  for (auto& [key, value] : store->dynamicStore()) additionalProperties_[key] = std::move(value);
}

void QVAdditionalProperties::removeAdditionalProperty(std::string_view key) {
  // Erasing by key throws on a JSON value that is not an object, hence the test; a key that is not
  // present changes nothing.
  if (additionalProperties_.is_object()) additionalProperties_.erase(std::string(key));
}

void QVAdditionalProperties::clearAdditionalProperties() { additionalProperties_ = QVDictionary::object(); }

// Replaces rather than merges: earlier keys are gone, and an array such as [1, 2] or a null gives
// {}.
void QVAdditionalProperties::setAdditionalProperties(QVDictionary map) {
  // The record always holds a map: anything that is not one leaves it empty rather than letting
  // later additions throw.
  additionalProperties_ = map.is_object() ? std::move(map) : QVDictionary::object();
}
