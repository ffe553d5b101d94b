#include <qvcore/platform/internal/QVSettingsValue.h>

#include <qvcore/core/QVJson.h>
#include <qvcore/platform/QVPlatform.h>

#include <cmath>
#include <vector>

namespace {

// The first part of `value` without a JSON form that reads back equal, or nullptr. Walks with an
// explicit stack: a caller may hand over a value nested deeper than the thread's stack allows,
// and one nested deeper than the JSON reader takes would be stored but never read back.
const char* unstorablePart(const QVValue& value) {
  std::vector<std::pair<const QVValue*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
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
        if (depth + 1 > qv::kMaxJsonDepth) return "it is nested deeper than stored values may be";
        for (const auto& element : *current) pending.emplace_back(&element, depth + 1);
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
