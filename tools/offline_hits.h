#pragma once
// Reading an offline hits file (the keyed archive whose root entry "offlineHits" is the array of
// request records that the network manager saved), for `qvcore offline-hits show` and the demo.
#include <qvcore/core/QVValue.h>

#include <cstddef>
#include <optional>
#include <string>

namespace qvtool {

struct OfflineHitsFile {
  // Set when the file could not be read as an offline hits file: what is wrong with it.
  std::optional<std::string> error;
  // With `error`: the file could not be read at all (rather than read and found wrong).
  bool unreadable = false;
  // The records, in the order of the file (elements that are not dictionaries included).
  QVValue records = QVValue::array();
  // Elements of the array that did not decode.
  std::size_t dropped = 0;
};

// Files larger than this are refused (a full queue of hits is far smaller).
constexpr std::size_t kMaxOfflineHitsFileBytes = 256u << 20;

OfflineHitsFile readOfflineHitsFile(const std::string& path);
// The same, from the bytes of a file.
OfflineHitsFile decodeOfflineHits(const std::string& bytes);

}  // namespace qvtool
