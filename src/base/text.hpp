#pragma once
// Small text helpers shared by every subsystem.

#include <string>
#include <string_view>

namespace quelt {

/// The text with ASCII letters folded to lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

/// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

/// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace quelt
