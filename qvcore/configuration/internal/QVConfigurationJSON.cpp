/*
 * Parses a configuration text once and goes over it again only when it is refused, to find the
 * reason. parseConfigurationText relies on parseJson for the value; describeFailure then tests for
 * a zero byte, depth and syntax in turn, and ErrorOnly carries the parser's message out of the
 * last test.
 */
#include <qvcore/configuration/internal/QVConfigurationJSON.h>

#include <qvcore/core/QVJson.h>

#include <exception>

namespace qv::detail {

namespace {

// Builds nothing; keeps the parser's message of the first error.
class ErrorOnly : public nlohmann::json_sax<QVValue> {
 public:
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    message = e.what();
    // False ends the parse, so no later error can replace the message.
    return false;
  }
};

// Why parseJson refused `text`, for the log line; only called on a failure.
std::string describeFailure(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "the text holds a zero byte";
  // Tested before the syntax: a text nested too deep can be well-formed JSON, for which the SAX
  // parse would leave no message.
  if (!jsonTextNestsWithin(text, kMaxJsonDepth)) {
    return "the text is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  }
  // The SAX parse builds no value, so it costs no memory whatever the text.
  ErrorOnly handler;
  QVValue::sax_parse(text.begin(), text.end(), &handler);
  return handler.message.empty() ? "not valid JSON" : handler.message;
}

}  // namespace

std::optional<QVValue> parseConfigurationText(std::string_view text, std::string* error) {
  try {
    auto parsed = parseJson(text);
    if (!parsed) {
      if (error) *error = describeFailure(text);
      return std::nullopt;
    }
    // A lone scalar such as 42 parses without error and is refused only here.
    if (!parsed->is_object() && !parsed->is_array()) {
      if (error) *error = "the top level is neither an object nor an array";
      return std::nullopt;
    }
    return parsed;
  } catch (const std::exception& e) {
    // Copying the reason may itself run out of memory; the inner catch then gives up the reason
    // and still returns absent.
    try {
      if (error) *error = e.what();
    } catch (...) {
    }
    return std::nullopt;
  }
}

}  // namespace qv::detail
