#pragma once
// The one check of the texts that name things outside the program: local paths, object keys
// and prefixes. A NUL character cuts a path short where the system takes it (a
// `std::filesystem::path` keeps it, its `c_str()` ends there), so "report.pdf\0.txt" would
// open "report.pdf"; a key with one names an object nobody meant. Every operation that takes
// such a text calls `refuse_nul` first, before it opens or sends anything.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

namespace quelt {

/// What a checked text names, for the refusal's message.
enum class Named { LocalPath, ObjectKey, Prefix };

/// The refusals' texts.
inline constexpr std::string_view kNulInPath = "The path contains a NUL character";
inline constexpr std::string_view kNulInKey = "The object key contains a NUL character";
inline constexpr std::string_view kNulInPrefix = "The prefix contains a NUL character";

/// Nothing when no text holds a NUL character; otherwise `IoError` "The path contains a NUL
/// character" for a local path, `ConfigError` "The object key contains a NUL character" or
/// "The prefix contains a NUL character".
std::expected<void, AppError> refuse_nul(Named what, std::initializer_list<std::string_view> texts);
/// The same for a text that may be absent (absent passes).
std::expected<void, AppError> refuse_nul(Named what, const std::optional<std::string>& text);
/// The same for every text of a list.
std::expected<void, AppError> refuse_nul(Named what, const std::vector<std::string>& texts);

}  // namespace quelt
