#pragma once
// The interface of anything that holds variables: named values such as "#QV_SDK_ID#".
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVValue.h>

#include <optional>
#include <string>
#include <string_view>

class QVDynamicStore;

class QV_EXPORT IQVDynamicStore {
 public:
  virtual ~IQVDynamicStore() = default;
  // Merges the other store's variables, in its order; absent (nullptr) does nothing.
  virtual void addData(const QVDynamicStore* other) = 0;
  // Sets a variable; an absent key or value does nothing (it never removes a variable).
  virtual void addData_withValue(const std::optional<std::string>& key, const std::optional<QVValue>& value) = 0;
  // The variable's value, or absent.
  virtual std::optional<QVValue> getData(const std::optional<std::string>& key) const = 0;
  // Removes the variable and returns the value it had, or absent.
  virtual std::optional<QVValue> removeData(const std::optional<std::string>& key) = 0;
};
