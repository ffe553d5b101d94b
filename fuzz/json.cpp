// JSON text from outside: the bounded reader refuses what is too deep, and whatever it accepts
// can be written out, read again to the same value, and archived and read back.
#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/core/QVJson.h>
#include <qvcore/util/QVUtils.h>
#include <qvcore/util/Quillmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::size_t depthOf(const QVValue& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depthOf(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<QVValue> parsed = qv::parseJson(text);
  std::optional<QVValue> container = Quillmark::parseToJson(text);
  if (container.has_value() != (parsed && parsed->is_structured())) std::abort();
  if (!parsed) return 0;
  if (depthOf(*parsed) > qv::kMaxJsonDepth) std::abort();
  const std::string written = parsed->dump();  // throws (and so aborts) on text that is not UTF-8
  if (qv::parseJson(written) != parsed) std::abort();
  if (container && QVUtils::jsonDictionaryToString(container) != written) std::abort();

  QVKeyedArchiver archiver;
  if (!archiver.encodeObject_forKey(*parsed, "root")) std::abort();
  if (QVKeyedUnarchiver(archiver.encodedData()).decodeObjectForKey("root") != parsed) std::abort();
  return 0;
}
