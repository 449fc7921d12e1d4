#pragma once
// Text rules of the object commands: lower-casing keys and queries for the search and the link
// of a PDF, and the checks that decide whether an object can be shown in the text editor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/text.hpp"

namespace quelt::commands {

/// The preview limit when the caller names none (2 MiB).
inline constexpr std::uint64_t kDefaultPreviewBytes = 2ULL * 1024 * 1024;
/// The largest preview limit (100 MiB); larger values are clamped, 0 becomes 1.
inline constexpr std::uint64_t kMaxPreviewBytes = 100ULL * 1024 * 1024;

/// `maxBytes` clamped to 1..`kMaxPreviewBytes`; none gives `kDefaultPreviewBytes`.
std::uint64_t preview_limit(std::optional<std::uint64_t> max_bytes) noexcept;

/// Whether bytes look binary: any NUL byte, or more than 5 % control bytes (1 to 31 except
/// TAB, LF, FF and CR). Empty input is text.
bool looks_binary(std::string_view bytes) noexcept;

/// Which preview limit an object broke.
enum class PreviewLimit {
  /// Its Content-Length is above the limit (known before the body is read).
  KnownSize,
  /// Its body grew past the limit while it was read.
  Exceeded,
};

/// `InvalidContent` with the message of the limit broken; `size` is used by `KnownSize` only.
AppError text_preview_limit_error(PreviewLimit which, std::uint64_t size, std::uint64_t limit);

}  // namespace quelt::commands
