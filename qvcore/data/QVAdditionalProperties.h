#pragma once
// The base of the records rendered as JSON objects (the user profile, the network record): a
// free-form map of extra properties beside the record's own fields. Each typed add goes through
// one of the QVUtils setters, which decide whether and in which form the value is stored.
//
// The record takes no lock: callers that use it from several threads serialise their calls.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <optional>
#include <string>

class QVDynamicStore;

class QV_EXPORT QVAdditionalProperties : public QVObject {
 public:
  QVAdditionalProperties();
  ~QVAdditionalProperties() override;

  // Constructs the record afresh: the map becomes a new empty one.
  QVAdditionalProperties* initAdditionalProperties();

  void addAdditionalProperty_withStringValue(std::string_view key, const std::optional<std::string>& value);
  void addAdditionalProperty_withDictValue(std::string_view key, const std::optional<QVValue>& value);
  void addAdditionalProperty_withBoolValue(std::string_view key, bool value);
  void addAdditionalProperty_withNumberValue(std::string_view key, const std::optional<QVValue>& value);
  void addAdditionalProperty_withDigitStringValue(std::string_view key, const std::optional<std::string>& value);
  // Copies every variable of `store` into the map (the store's value wins); nullptr adds nothing.
  void addAdditionalProperty(const QVDynamicStore* store);
  void removeAdditionalProperty(std::string_view key);
  void clearAdditionalProperties();

  // The live map (not a copy): what is changed through it is the record's.
  QVDictionary& getAdditionalProperties() { return additionalProperties_; }
  const QVDictionary& getAdditionalProperties() const { return additionalProperties_; }
  QVDictionary& additionalProperties() { return additionalProperties_; }
  // Replaces the map with `map` (the record keeps its own copy); a value that is not a map leaves
  // the record with an empty one.
  void setAdditionalProperties(QVDictionary map);

 private:
  QVDictionary additionalProperties_ = QVDictionary::object();
};
