#pragma once
// Reads keyed archives in the layout of Apple's NSKeyedArchiver from a binary property list:
// those written by QVKeyedArchiver and those of the Foundation archiver that hold the same kinds
// of objects (NSString / NSMutableString, NSNumber, NSData, NSNull, NSDictionary and NSArray with
// their mutable forms).
//
// The bytes are outside data and are never trusted. Bytes that are not a binary property list
// with a keyed archive at its root make the whole archive invalid. Inside a valid archive, an
// entry that holds references out of range, reference cycles, containers nested deeper than
// kMaxDepth, classes or types other than the ones above, texts that are not well-formed
// (unpaired UTF-16 surrogates, non-ASCII bytes in an ASCII string), or that would expand beyond
// its budget, reads as absent. The budget bounds the estimated memory of what one archive
// decodes to: kBudgetFloor plus kBudgetPerInputByte per byte of the archive, however its objects
// share each other. Nothing here throws or crashes on bad input.
//
// The offline hits file is one array of request records under one key; for it,
// decodeArrayForKey and unarchivedArrayFromData_forKey read each element on its own, so that
// one bad element costs only itself:
//
//   auto restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(bytes, "offlineHits");
//   if (!restored.isArchive) ...                   // not a keyed archive at all
//   else if (restored.array) ...                   // restored.dropped elements were left out
//
// An unarchiver does not change after construction: each of its operations may be called from
// several threads at once.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

class QV_EXPORT QVKeyedUnarchiver : public QVObject {
 public:
  // Containers nested deeper than this do not decode (the archiver refuses to write them).
  static constexpr std::size_t kMaxDepth = 512;
  // The decoding budget of one call, in estimated bytes of the decoded value.
  static constexpr std::uint64_t kBudgetFloor = 16u << 20;
  static constexpr std::uint64_t kBudgetPerInputByte = 64;

  // What an archive holding an array under a key gave.
  struct UnarchivedArray {
    // The bytes are a binary property list in the keyed-archive layout.
    bool isArchive = false;
    // The elements that decode, in their order; absent when the bytes are no archive, the
    // archive has no entry under the key, or the entry is not an array.
    std::optional<QVValue> array;
    // Elements of the array that did not decode and are not in `array`.
    std::size_t dropped = 0;
  };

  // The array archived under `key` in `bytes`, element by element.
  static UnarchivedArray unarchivedArrayFromData_forKey(std::string_view bytes, std::string_view key);

  // Checks `bytes` and keeps a copy of them; decoding happens on request.
  explicit QVKeyedUnarchiver(std::string_view bytes);
  ~QVKeyedUnarchiver() override;
  QVKeyedUnarchiver(const QVKeyedUnarchiver&) = delete;
  QVKeyedUnarchiver& operator=(const QVKeyedUnarchiver&) = delete;

  // True when the bytes are a binary property list in the keyed-archive layout.
  bool valid() const;

  // True when the archive holds an entry under the root key `key` (whether or not it decodes).
  bool containsValueForKey(std::string_view key) const;

  // The value archived under the root key `key`; absent when the archive is not valid, holds no
  // such entry, or any part of the entry does not decode. An entry archived as the "$null"
  // reference decodes as JSON null, which is present.
  std::optional<QVValue> decodeObjectForKey(std::string_view key) const;

  // An unarchiver whose root keys are the entries of the keyed object (of any class) archived
  // under the root key `key`: the form in which an object archived as an archive's "root" keeps
  // its own entries. Null when the archive is not valid or holds no keyed object under `key`.
  std::unique_ptr<QVKeyedUnarchiver> unarchiverForObjectForKey(std::string_view key) const;

  // The array archived under the root key `key`, element by element: an element that does not
  // decode (any part of it) is left out and counted in `*dropped` when given. Absent when the
  // archive is not valid, holds no such entry, or the entry is not an array.
  std::optional<QVValue> decodeArrayForKey(std::string_view key, std::size_t* dropped = nullptr) const;

 private:
  QVKeyedUnarchiver() = default;
  struct QV_NO_EXPORT Impl;
  class Decoder;
  std::unique_ptr<const Impl> impl_;
};
