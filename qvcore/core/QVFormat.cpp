#include <qvcore/core/QVFormat.h>

#include <charconv>
#include <cstdio>

namespace qv {
namespace {

std::string describeNumber(double d) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("nan");
}

}  // namespace

std::string describe(const QVValue& value) {
  switch (value.type()) {
    case QVValue::value_t::string:
      return value.get_ref<const std::string&>();
    case QVValue::value_t::boolean:
      return value.get<bool>() ? "1" : "0";
    case QVValue::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case QVValue::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case QVValue::value_t::number_float:
      return describeNumber(value.get<double>());
    case QVValue::value_t::null:
    case QVValue::value_t::discarded:
      return "(null)";
    default:
      // Texts that are not valid UTF-8 must not make the dump throw.
      return value.dump(-1, ' ', false, QVValue::error_handler_t::replace);
  }
}

std::string FormatArg::describe() const {
  switch (kind_) {
    case Kind::Missing: return "(null)";
    case Kind::Text: return std::string(text_);
    case Kind::Value: return qv::describe(*value_);
    case Kind::Object: return object_->description();
    case Kind::Signed: return std::to_string(signed_);
    case Kind::Unsigned:
    case Kind::Boolean: return std::to_string(unsigned_);
    case Kind::Floating: return describeNumber(floating_);
  }
  return "(null)";
}

bool FormatArg::isFloating() const {
  if (kind_ == Kind::Floating) return true;
  return kind_ == Kind::Value && value_->is_number_float();
}

std::int64_t FormatArg::asSigned() const {
  switch (kind_) {
    case Kind::Signed: return signed_;
    case Kind::Unsigned:
    case Kind::Boolean: return static_cast<std::int64_t>(unsigned_);
    case Kind::Floating: return static_cast<std::int64_t>(floating_);
    case Kind::Value:
      if (value_->is_number_unsigned()) return static_cast<std::int64_t>(value_->get<std::uint64_t>());
      if (value_->is_number_integer()) return value_->get<std::int64_t>();
      if (value_->is_number_float()) return static_cast<std::int64_t>(value_->get<double>());
      if (value_->is_boolean()) return value_->get<bool>() ? 1 : 0;
      return 0;
    default: return 0;
  }
}

double FormatArg::asFloating() const {
  if (kind_ == Kind::Floating) return floating_;
  if (kind_ == Kind::Value && value_->is_number()) return value_->get<double>();
  return static_cast<double>(asSigned());
}

std::string formatArgs(std::string_view tmpl, std::initializer_list<FormatArg> args) {
  static const FormatArg kMissing(nullptr);
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  auto next = args.begin();
  auto take = [&]() -> const FormatArg& { return next == args.end() ? kMissing : *next++; };

  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // %[flags][width][.precision][length]conversion
    std::size_t start = i++;
    std::string flags;
    while (i < tmpl.size() && std::string_view("-+ #0").find(tmpl[i]) != std::string_view::npos) flags += tmpl[i++];
    std::string width;
    while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') width += tmpl[i++];
    std::string precision;
    if (i < tmpl.size() && tmpl[i] == '.') {
      precision += tmpl[i++];
      while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') precision += tmpl[i++];
    }
    while (i < tmpl.size() && std::string_view("hlqzjtL").find(tmpl[i]) != std::string_view::npos) ++i;
    if (i >= tmpl.size()) {
      out.append(tmpl.substr(start));
      break;
    }
    char conv = tmpl[i];
    std::string spec = "%" + flags + width + precision;
    char buffer[128];
    switch (conv) {
      case '%':
        out.push_back('%');
        break;
      case '@':
      case 's': {
        std::string text = take().describe();
        if (width.empty() && precision.empty()) {
          out += text;
        } else {
          std::snprintf(buffer, sizeof buffer, (spec + "s").c_str(), text.c_str());
          out += buffer;
        }
        break;
      }
      case 'd':
      case 'i': {
        const FormatArg& a = take();
        // %d and %i print a signed 32-bit number, as the published templates expect.
        std::snprintf(buffer, sizeof buffer, (spec + "d").c_str(), static_cast<int>(static_cast<std::int32_t>(a.asSigned())));
        out += buffer;
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        const FormatArg& a = take();
        std::snprintf(buffer, sizeof buffer, (spec + "ll" + conv).c_str(), static_cast<unsigned long long>(a.asSigned()));
        out += buffer;
        break;
      }
      case 'c': {
        const FormatArg& a = take();
        out.push_back(static_cast<char>(a.asSigned()));
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        const FormatArg& a = take();
        std::snprintf(buffer, sizeof buffer, (spec + conv).c_str(), a.asFloating());
        out += buffer;
        break;
      }
      default:
        // Unknown conversion: keep the text as written.
        out.append(tmpl.substr(start, i - start + 1));
        break;
    }
  }
  return out;
}

}  // namespace qv
