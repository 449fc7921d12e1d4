/*
 * Words the error texts for a JSON value that cannot be accepted: describe_unexpected names the
 * value found by its stored type, and the two functions after it join that with what was expected.
 */
#include "records/value_reader.hpp"

#include <fmt/format.h>

namespace quelt::records {
namespace {

// A float as the reader names it: always with a fraction or an exponent ("1.0", "2.5", "1e21").
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // fmt can print a whole double as bare digits, so "1" becomes "1.0" here; the "n" in the set
  // keeps "nan" and "inf" as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    // dump supplies the quotes and escapes; its replace handler writes U+FFFD for invalid UTF-8,
    // where the default strict handler would throw.
    case Json::value_t::string: return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected);
}

}  // namespace quelt::records
