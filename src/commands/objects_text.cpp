/*
 * Sets the size limit for text previews, judges whether bytes look binary and words the errors for
 * objects over the limit. The functions share no state.
 */
#include "commands/objects_text.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>


namespace quelt::commands {
namespace {

constexpr double kBytesPerMiB = 1024.0 * 1024.0;

}  // namespace

std::uint64_t preview_limit(std::optional<std::uint64_t> max_bytes) noexcept {
  if (!max_bytes) return kDefaultPreviewBytes;
  return std::clamp<std::uint64_t>(*max_bytes, 1, kMaxPreviewBytes);
}

bool looks_binary(std::string_view bytes) noexcept {
  if (bytes.empty()) return false;
  std::uint64_t control = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return true;
    // DEL and bytes from 128 up are not counted, so UTF-8 text does not look binary.
    if (c < 32 && c != '\t' && c != '\n' && c != '\f' && c != '\r') ++control;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t length = bytes.size();
  // Keeps length * 5 below from overflowing.
  if (length > kMax / 5) return false;
  const std::uint64_t scaled = control > kMax / 100 ? kMax : control * 100;
  // Compares in whole numbers: among 100 bytes, 5 control bytes give 500 > 500 and stay text,
  // while 6 give 600 and count as binary.
  return scaled > length * 5;
}

AppError text_preview_limit_error(PreviewLimit which, std::uint64_t size, std::uint64_t limit) {
  const double limit_mb = static_cast<double>(limit) / kBytesPerMiB;
  // Only this case knows the real size and can name it.
  if (which == PreviewLimit::KnownSize) {
    return AppError::invalid_content(fmt::format(
        "Object is too large to preview as text ({:.2f} MB; configured limit {:.0f} MB). Increase the text preview "
        "limit in Settings or download it.",
        static_cast<double>(size) / kBytesPerMiB, limit_mb));
  }
  return AppError::invalid_content(fmt::format(
      "Object exceeds the configured text preview limit of {:.0f} MB. Increase the limit in Settings or download it.",
      limit_mb));
}

}  // namespace quelt::commands
