#pragma once
// Points in time as RFC 3339 text in UTC: "2025-03-01T08:15:30Z", with a fraction of a second
// only when it is not zero: 3 digits for whole milliseconds, else 6 for whole microseconds,
// else 9. Reading accepts any UTC offset and keeps the instant.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace quelt::records {

/// An instant with nanosecond resolution (years 1678 to 2261).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

/// The RFC 3339 text of `time` in UTC with the fraction rule above.
std::string format_rfc3339(UtcTime time);
/// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('t' and 'z' also accepted, and a
/// blank for 'T'); the error names what is wrong ("premature end of input", "input contains
/// invalid characters", "input is out of range", "trailing input").
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

template <>
struct Codec<UtcTime> {
  static constexpr std::string_view expected = "a formatted date and time string or a unix timestamp";
  static void read(TextReader& in, UtcTime& out);
  static void read(const Json& in, UtcTime& out);
  static void write(JsonWriter& w, UtcTime value) { w.string(format_rfc3339(value)); }
};

}  // namespace quelt::records
