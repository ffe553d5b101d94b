#pragma once
// JSON-like values of the published interface: texts, numbers, booleans, dictionaries with
// text keys and arrays. A dictionary is a QVValue object; QVDictionary names that use.
#include <nlohmann/json.hpp>
#include <optional>

using QVValue = nlohmann::json;
using QVDictionary = nlohmann::json;

// An optional container: std::nullopt is "absent", which differs from an empty container.
using QVOptionalValue = std::optional<QVValue>;
