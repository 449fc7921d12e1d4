#pragma once
// Small text helpers shared by every subsystem.

#include <string>
#include <string_view>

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

/// Whether the text holds any Unicode white-space character.
bool contains_unicode_whitespace(std::string_view text) noexcept;

/// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c) noexcept;

/// Appends each byte of `bytes` to `text` as two lowercase hexadecimal digits ("\x0a" becomes
/// "0a"): the form of every digest the program writes or compares.
void append_hex(std::string_view bytes, std::string& text);

/// Every "%" followed by two hexadecimal digits replaced by that byte; anything else (a "%"
/// without two digits included) kept as it is.
std::string percent_decode(std::string_view text);

}  // namespace quelt
