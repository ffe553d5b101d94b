#pragma once
// Internal helpers shared by the network manager's and the HTTP operation's files.
#include <qvcore/data/QVCoreVariables.h>

#include <string>
#include <string_view>

namespace qv::detail {

// `text` with every occurrence of `part` removed (also where removing one makes another).
inline std::string removeAll(std::string_view text, std::string_view part) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, from)) {
    out.append(text.substr(from, at - from));
    from = at + part.size();
  }
  out.append(text.substr(from));
  return out;
}

// Background mode: the shared core variables' switch; off while they do not exist yet (their
// construction sets it off), so that asking never creates them from inside another start-up.
inline bool backgroundMode() {
  QVCoreVariables* variables = QVCoreVariables::existingInstance();
  return variables && variables->enableSDKInBG();
}

}  // namespace qv::detail
