#pragma once
// Random version-4 UUIDs in their lower-case hyphenated form (36 characters), drawn from the
// operating system's random source: profile ids and secret keys, listing ids, and the names of
// temporary and set-aside files.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quelt {

/// A new UUID, or the system's error when no random bytes could be had.
std::expected<std::string, std::error_code> try_random_uuid_v4();

/// Whether `text` is exactly such a UUID: 36 characters, lower-case hexadecimal digits with
/// hyphens after the 8th, 12th, 16th and 20th, version digit 4 and an RFC 4122 variant.
bool is_uuid_v4_text(std::string_view text);

/// A new UUID; throws `std::system_error` in the (practically impossible) case that the system
/// has no random bytes to give.
std::string random_uuid_v4();

}  // namespace quelt
