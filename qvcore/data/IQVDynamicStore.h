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
  virtual void addData_withValue(std::optional<std::string_view> key, const std::optional<QVValue>& value) = 0;
  // The variable's value, or absent.
  virtual std::optional<QVValue> getData(std::optional<std::string_view> key) const = 0;
  // Removes the variable and returns the value it had, or absent.
  virtual std::optional<QVValue> removeData(std::optional<std::string_view> key) = 0;
};
