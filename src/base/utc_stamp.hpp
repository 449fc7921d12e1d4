#pragma once
// The current time in Unix seconds, and fixed-width UTC time stamps in names (dump files,
// archive folders): written by a strftime pattern of "%Y", "%m", "%d", "%H", "%M", "%S" and plain
// characters, and read back by the same pattern.
//
// Locks and threads: none; pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt {

/// The current time in whole seconds since 1970 (UTC).
std::int64_t unix_now();

/// `unix_seconds` in UTC through `pattern`; a time whose year lies outside 0 to 9999 gives the
/// epoch's stamp, so every stamp of one pattern has the same width.
std::string utc_stamp(std::int64_t unix_seconds, std::string_view pattern);

/// The time `text` stands for under `pattern` (four digits for "%Y", two for each other field,
/// plain characters as they are); none when `text` does not have that shape or names a date the
/// calendar lacks (a 31st of April, hour 25).
std::optional<std::int64_t> parse_utc_stamp(std::string_view text, std::string_view pattern);

}  // namespace quelt
