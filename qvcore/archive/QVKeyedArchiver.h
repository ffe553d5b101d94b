#pragma once
// Writes keyed archives in the layout of Apple's NSKeyedArchiver, as a binary property list
// ("bplist00"), so that NSKeyedUnarchiver and standard plist tools (libplist, Python's plistlib)
// read them:
//
//   { "$version": 100000, "$archiver": "NSKeyedArchiver",
//     "$top": { root key -> UID, ... }, "$objects": [ "$null", ... ] }
//
// Values are written as the archiver writes Foundation objects: texts as strings, integers,
// reals and booleans as plist numbers, dictionaries as NSMutableDictionary ("NS.keys",
// "NS.objects"), arrays as NSMutableArray ("NS.objects"), binary values as data and JSON null as
// the "$null" reference (UID 0). Identical texts of up to kMaxSharedText bytes (dictionary keys,
// request types) share one object; longer ones are written at each occurrence, so that what an
// archive decodes to stays in proportion to its size (QVKeyedUnarchiver holds archives to that).
// A text that a property list string cannot carry unchanged (invalid UTF-8, an embedded NUL) is
// written as an NSMutableString with its bytes under "NS.bytes", so that no byte is lost. An
// unsigned integer above the signed 64-bit range is written as a real, the nearest the format
// can hold.
//
// Root keys are texts that every reader takes: valid UTF-8 without NUL. A key that is not, and a
// value nested deeper than kMaxDepth, are refused, and the archive stays as it was.
//
// The offline hits file is one array of request records under one key. For it,
// archivedDataWithArray_forKey writes each record on its own: a record that cannot be archived
// is left out and counted, and the others are saved.
//
//   auto archived = QVKeyedArchiver::archivedDataWithArray_forKey(records, "offlineHits");
//   if (archived.data) write(*archived.data);       // archived.skipped records were left out
//
// (`records` is a std::vector<QVValue>; a QVValue array passes as
// `value.get_ref<const QVValue::array_t&>()`, without a copy.)
//
// The binary property list is written here in one pass over the archive's objects. Nothing here
// throws.
//
// One archiver builds one archive; it is not safe for concurrent use (give each thread its own).
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QV_EXPORT QVKeyedArchiver : public QVObject {
 public:
  // Containers nested deeper than this are refused, so that every archive written here can be
  // read back by QVKeyedUnarchiver, which stops at the same depth.
  static constexpr std::size_t kMaxDepth = 512;
  // Texts up to this many bytes are written once and shared by every value that holds them.
  static constexpr std::size_t kMaxSharedText = 64;

  // The archive of one array, and how many of its elements were left out.
  struct ArchivedArray {
    // The bytes of the archive; absent only when `key` is refused or memory ran out.
    std::optional<std::string> data;
    // Elements that could not be archived (nested deeper than kMaxDepth - 1 inside the array,
    // or too large for the memory at hand) and are not in `data`.
    std::size_t skipped = 0;
  };

  // A new archive holding, under the root key `key`, an array of the elements that can be
  // archived, in their order.
  static ArchivedArray archivedDataWithArray_forKey(const std::vector<QVValue>& elements, std::string_view key);

  QVKeyedArchiver();
  ~QVKeyedArchiver() override;
  QVKeyedArchiver(const QVKeyedArchiver&) = delete;
  QVKeyedArchiver& operator=(const QVKeyedArchiver&) = delete;

  // Archives `value` under the root key `key`; a later call with the same key replaces the
  // entry. Returns false, and leaves the archive as it was, when the value is nested deeper
  // than kMaxDepth, the key is not valid UTF-8 or holds a NUL character, or memory runs out.
  bool encodeObject_forKey(const QVValue& value, std::string_view key);

  // Archives an array of the elements that can be archived, in their order, under the root key
  // `key` (replacing any entry under it). Returns how many elements were left out, or absent
  // when the key is refused (the archive is then as it was).
  std::optional<std::size_t> encodeArray_forKey(const std::vector<QVValue>& elements, std::string_view key);

  // The archive so far, as the bytes of a binary property list. May be called any number of
  // times; an archive without entries is still a valid, empty keyed archive. Empty only when
  // memory runs out (a keyed archive is never empty).
  std::string encodedData() const;

 private:
  struct QV_NO_EXPORT Impl;
  std::unique_ptr<Impl> impl_;
};
