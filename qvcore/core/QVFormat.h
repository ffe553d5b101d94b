#pragma once
// printf-style templates of the published texts: "%@" (the text form of a value), "%d", "%i",
// "%u", "%llu", "%02X", "%02x", "%s", "%%" and the other integer and floating conversions.
//
// "%@" prints a text as the text itself (never quoted), a number in plain decimal, a boolean as
// 1 or 0, an object through its description(), a container as compact JSON, and anything
// missing (absent optional, null pointer, JSON null) as "(null)". A placeholder without an
// argument prints "(null)" as well; extra arguments are ignored. Formatting never throws.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Templates may come from outside (a configuration, a sibling module), so every placeholder has
// a bounded cost: a width or precision above kMaxFormatField counts as kMaxFormatField. A text
// ("%@", "%s") is never cut except by its precision, which takes at most that many bytes and
// never half a UTF-8 character; its width pads with spaces. "%d" and "%i" print a signed 32-bit
// number: an integer argument keeps its low 32 bits, as in C; a floating argument is cut toward
// zero and saturated at the ends of the 32-bit range (1e300 prints 2147483647, NaN prints 0).
// The unsigned conversions ("%u", "%x", "%X", "%o") likewise saturate a floating argument at the
// ends of the 64-bit range. Unknown conversions, "%n" and "%p" among them, stay as written.
inline constexpr std::size_t kMaxFormatField = 4096;

// One argument of a template. It refers to the caller's value, so it lives only for the call.
class QV_EXPORT FormatArg {
 public:
  enum class Kind { Missing, Text, Value, Object, Signed, Unsigned, Floating, Boolean };

  FormatArg(std::nullptr_t) {}
  FormatArg(const char* text) : kind_(text ? Kind::Text : Kind::Missing), text_(text ? text : "") {}
  FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const std::optional<std::string>& text)
      : kind_(text ? Kind::Text : Kind::Missing), text_(text ? std::string_view(*text) : std::string_view()) {}
  FormatArg(const QVValue& value) : kind_(Kind::Value), value_(&value) {}
  FormatArg(const QVValue* value) : kind_(value ? Kind::Value : Kind::Missing), value_(value) {}
  FormatArg(const std::optional<QVValue>& value)
      : kind_(value ? Kind::Value : Kind::Missing), value_(value ? &*value : nullptr) {}
  FormatArg(const QVObject* object) : kind_(object ? Kind::Object : Kind::Missing), object_(object) {}
  FormatArg(const QVObject& object) : kind_(Kind::Object), object_(&object) {}
  FormatArg(bool b) : kind_(Kind::Boolean), unsigned_(b ? 1 : 0) {}
  FormatArg(int v) : kind_(Kind::Signed), signed_(v) {}
  FormatArg(long v) : kind_(Kind::Signed), signed_(v) {}
  FormatArg(long long v) : kind_(Kind::Signed), signed_(v) {}
  FormatArg(unsigned v) : kind_(Kind::Unsigned), unsigned_(v) {}
  FormatArg(unsigned long v) : kind_(Kind::Unsigned), unsigned_(v) {}
  FormatArg(unsigned long long v) : kind_(Kind::Unsigned), unsigned_(v) {}
  FormatArg(double v) : kind_(Kind::Floating), floating_(v) {}

  Kind kind() const { return kind_; }
  // The "%@" text of the argument.
  std::string describe() const;
  // The argument as an integer or a floating number, for the numeric conversions.
  std::int64_t asSigned() const;
  double asFloating() const;
  bool isFloating() const;

 private:
  Kind kind_ = Kind::Missing;
  std::string_view text_;
  const QVValue* value_ = nullptr;
  const QVObject* object_ = nullptr;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double floating_ = 0;
};

QV_EXPORT std::string formatArgs(std::string_view tmpl, std::initializer_list<FormatArg> args);

template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  return formatArgs(tmpl, {FormatArg(args)...});
}

// The "%@" text of a value: texts unquoted, numbers in plain decimal, booleans 1 or 0,
// JSON null "(null)", containers as compact JSON.
QV_EXPORT std::string describe(const QVValue& value);

}  // namespace qv
