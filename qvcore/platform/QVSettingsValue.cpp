#include <qvcore/platform/QVSettingsValue.h>

#include <qvcore/platform/QVPlatform.h>

#include <cmath>
#include <vector>

namespace {

// The first part of `value` without a JSON form that reads back equal, or nullptr. Walks with an
// explicit stack: a caller may hand over a value nested deeper than the thread's stack allows.
const char* unstorablePart(const QVValue& value) {
  std::vector<const QVValue*> pending{&value};
  while (!pending.empty()) {
    const QVValue* current = pending.back();
    pending.pop_back();
    switch (current->type()) {
      case QVValue::value_t::discarded:
        return "it is a discarded JSON value";
      case QVValue::value_t::binary:
        return "binary values have no JSON form";
      case QVValue::value_t::number_float:
        if (!std::isfinite(current->get<double>())) return "a number in it is not finite";
        break;
      case QVValue::value_t::array:
      case QVValue::value_t::object:
        for (const auto& element : *current) pending.push_back(&element);
        break;
      default:
        break;
    }
  }
  return nullptr;
}

}  // namespace

namespace qv::detail {

bool acceptSettingsValue(std::string_view key, const QVValue& value, std::string* json) {
  if (value.is_string()) return true;
  const char* problem = unstorablePart(value);
  if (problem == nullptr) {
    try {
      std::string text = value.dump();
      if (json != nullptr) *json = std::move(text);
      return true;
    } catch (const QVValue::type_error&) {
      problem = "a text inside the value is not valid UTF-8";
    } catch (const std::exception&) {
      problem = "it cannot be written as JSON";
    }
  }
  try {
    if (auto log = QVPlatform::systemLog())
      log->write("QVCore settings: not stored under key \"" + std::string(key) + "\": " + problem);
  } catch (...) {
  }
  return false;
}

}  // namespace qv::detail
