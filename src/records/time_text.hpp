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

/// A time as a storage service reports it, to the microsecond (object and bucket rows).
using ServiceTime = std::chrono::sys_time<std::chrono::microseconds>;

/// RFC 3339 in UTC with "Z", and a point and the microseconds with their trailing zeros dropped
/// only when they are not zero ("2024-05-01T12:30:54.54Z"); a time whose year lies outside 0 to
/// 9999 as seconds since 1970, with a point and the nanoseconds (trailing zeros dropped) when
/// they are not zero.
std::string service_time_text(ServiceTime time);

/// Written by `service_time_text`; read from RFC 3339 text, to the microsecond.
template <>
struct Codec<ServiceTime> {
  static constexpr std::string_view expected = "a formatted date and time string";
  static void read(TextReader& in, ServiceTime& out);
  static void read(const Json& in, ServiceTime& out);
  static void write(JsonWriter& w, ServiceTime value) { w.string(service_time_text(value)); }
};

template <>
struct Codec<UtcTime> {
  static constexpr std::string_view expected = "a formatted date and time string or a unix timestamp";
  static void read(TextReader& in, UtcTime& out);
  static void read(const Json& in, UtcTime& out);
  static void write(JsonWriter& w, UtcTime value) { w.string(format_rfc3339(value)); }
};

}  // namespace quelt::records
