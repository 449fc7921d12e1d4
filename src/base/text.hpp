#pragma once
// Small text helpers shared by every subsystem.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {

/// The text with ASCII letters folded to lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

/// The full Unicode lower-case form of UTF-8 text, by the C library's Unicode tables (C.UTF-8)
/// plus the rules they leave out: "İ" becomes "i" with a combining dot above, and a capital
/// sigma at the end of a word becomes the final "ς". Bytes that are not UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

/// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

/// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

/// The text without Unicode white space (White_Space: tab to carriage return, space, U+0085,
/// the no-break spaces, U+1680, U+2000 to U+200A, the line and paragraph separators, U+205F
/// and the ideographic space) at either end.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

/// The path without the slashes it starts with.
constexpr std::string_view without_leading_slashes(std::string_view path) noexcept {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

/// The text without spaces and tabs at either end (HTTP's optional white space).
std::string_view trim_spaces_and_tabs(std::string_view text) noexcept;

/// Whether a code point is a control character: C0, DEL or C1.
constexpr bool is_control_code_point(char32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

/// Overwrites a secret's bytes before the string lets go of them.
void wipe_secret(std::string& secret) noexcept;

/// Whether the text holds any Unicode white-space character.
bool contains_unicode_whitespace(std::string_view text) noexcept;

/// The code points of UTF-8 text, each ill-formed sequence read as U+FFFD.
std::u32string utf8_code_points(std::string_view text);

/// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

/// Whether a code point is a letter or a digit of any script (the C library's Unicode tables).
bool is_letter_or_digit(char32_t cp) noexcept;

/// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c) noexcept;

/// Appends each byte of `bytes` to `text` as two lowercase hexadecimal digits ("\x0a" becomes
/// "0a"): the form of every digest the program writes or compares.
void append_hex(std::string_view bytes, std::string& text);

/// Every "%" followed by two hexadecimal digits replaced by that byte; anything else (a "%"
/// without two digits included) kept as it is.
std::string percent_decode(std::string_view text);

/// A name for a file or folder made from any text: letters and digits of any script, "-", "_"
/// and "." kept, every other character "_", dots removed at both ends, "database" when nothing
/// is left.
std::string safe_file_name(std::string_view text);

/// The UTC time of `unix_seconds` as "%Y-%m-%dT%H%M%SZ" (18 characters, such as
/// 2026-12-14T011200Z): names of dump files and image runs, which sort by time as text.
std::string compact_utc_stamp(std::int64_t unix_seconds);

}  // namespace quelt
