#pragma once
// Writes keyed archives in the layout of Apple's NSKeyedArchiver, as a binary property list, so
// that NSKeyedUnarchiver and standard plist tools read them:
//
//   { "$version": 100000, "$archiver": "NSKeyedArchiver",
//     "$top": { root key -> UID, ... }, "$objects": [ "$null", ... ] }
//
// Values are written as the archiver writes Foundation objects: texts as strings, integers,
// reals and booleans as plist numbers, dictionaries as NSMutableDictionary ("NS.keys",
// "NS.objects"), arrays as NSMutableArray ("NS.objects"), binary values as data and JSON null as
// the "$null" reference (UID 0). Identical texts share one object. A text that a property list
// string cannot carry unchanged (invalid UTF-8, an embedded NUL) is written as an
// NSMutableString with its bytes under "NS.bytes", so that no byte is lost. An unsigned integer
// above the signed 64-bit range is written as a real, the nearest the format can hold.
//
// One archiver builds one archive; it is not safe for concurrent use (give each thread its own).
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class QV_EXPORT QVKeyedArchiver : public QVObject {
 public:
  // Containers nested deeper than this are refused, so that every archive written here can be
  // read back by QVKeyedUnarchiver, which stops at the same depth.
  static constexpr std::size_t kMaxDepth = 512;

  QVKeyedArchiver();
  ~QVKeyedArchiver() override;
  QVKeyedArchiver(const QVKeyedArchiver&) = delete;
  QVKeyedArchiver& operator=(const QVKeyedArchiver&) = delete;

  // Archives `value` under the root key `key`; a later call with the same key replaces the
  // entry. Returns false, and leaves the archive as it was, when the value is nested deeper
  // than kMaxDepth or the key holds a NUL character.
  bool encodeObject_forKey(const QVValue& value, std::string_view key);

  // The archive so far, as the bytes of a binary property list. May be called any number of
  // times; an archive without entries is still a valid, empty keyed archive.
  std::string encodedData() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
