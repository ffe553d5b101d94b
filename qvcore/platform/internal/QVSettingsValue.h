#pragma once
// What both settings stores accept: a value is stored only when it reads back equal. A text at the
// top level is kept byte for byte whatever its encoding; anything else must have a JSON form that
// parses back to the same value, which rules out discarded values, numbers that are not finite
// (NaN and the infinities would come back as null), binary values (they would come back as an
// object) and texts inside containers that are not valid UTF-8.
#include <qvcore/core/QVValue.h>

#include <string>
#include <string_view>

namespace qv::detail {

// True when `value` can be stored under `key`. When it is not a text, its JSON text goes to `json`
// (if given). When it cannot be stored, a line naming the key and the reason goes to the system
// log and the result is false. Never throws.
bool acceptSettingsValue(std::string_view key, const QVValue& value, std::string* json);

}  // namespace qv::detail
