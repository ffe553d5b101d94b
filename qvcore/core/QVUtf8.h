#pragma once
#include <qvcore/core/QVExport.h>
#include <string_view>

namespace qv {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
// A zero byte is valid UTF-8 (U+0000).
QV_EXPORT bool isValidUtf8(std::string_view text);

}  // namespace qv
