#pragma once
// The reader of configuration texts (shipped, stored and downloaded copies): the bounded reader
// of outside JSON (QVJson.h), with the top-level rule of configurations and a reason on failure.
#include <qvcore/core/QVValue.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::detail {

// The JSON object or array that the whole text holds, or absent with *error (when given) set to
// why: a syntax error or text that is not UTF-8 (the parser's own message), a zero byte, nesting
// deeper than qv::kMaxJsonDepth, or a top level that is neither an object nor an array. Never
// throws.
std::optional<QVValue> parseConfigurationText(std::string_view text, std::string* error = nullptr);

}  // namespace qv::detail
