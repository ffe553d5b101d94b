#pragma once
// Reads keyed archives in the layout of Apple's NSKeyedArchiver from a binary property list:
// those written by QVKeyedArchiver and those of the Foundation archiver that hold the same kinds
// of objects (NSString / NSMutableString, NSNumber, NSData, NSNull, NSDictionary and NSArray with
// their mutable forms).
//
// The bytes are outside data and are never trusted: anything that is not a binary property list,
// not a keyed archive, or holds references out of range, reference cycles, containers nested
// deeper than kMaxDepth, classes or types other than the ones above, makes the affected entry
// (or the whole archive) read as absent. Decoding also stops when an archive would expand far
// beyond its own size through shared references. Nothing here throws or crashes on bad input.
//
// An unarchiver does not change after construction: decodeObjectForKey may be called from
// several threads at once.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <cstddef>
#include <optional>
#include <string_view>

class QV_EXPORT QVKeyedUnarchiver : public QVObject {
 public:
  // Containers nested deeper than this do not decode (the archiver refuses to write them).
  static constexpr std::size_t kMaxDepth = 512;

  // Parses `bytes`; the unarchiver keeps what it needs, not a reference to them.
  explicit QVKeyedUnarchiver(std::string_view bytes);
  ~QVKeyedUnarchiver() override;
  QVKeyedUnarchiver(const QVKeyedUnarchiver&) = delete;
  QVKeyedUnarchiver& operator=(const QVKeyedUnarchiver&) = delete;

  // True when the bytes are a binary property list in the keyed-archive layout.
  bool valid() const;

  // True when the archive holds an entry under the root key `key` (whether or not it decodes).
  bool containsValueForKey(std::string_view key) const;

  // The value archived under the root key `key`; absent when the archive is not valid, holds no
  // such entry, or the entry does not decode. An entry archived as the "$null" reference decodes
  // as JSON null, which is present.
  std::optional<QVValue> decodeObjectForKey(std::string_view key) const;

 private:
  void* root_ = nullptr;     // the parsed property list (plist_t), owned
  void* objects_ = nullptr;  // "$objects" inside root_
  void* top_ = nullptr;      // "$top" inside root_
  std::size_t inputSize_ = 0;
};
