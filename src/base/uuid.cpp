/*
 * Makes random version 4 UUIDs from the kernel's random bytes and recognises their text form.
 * `random_uuid_v4` wraps `try_random_uuid_v4` for callers that prefer an exception to an error
 * value.
 */
#include "base/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace quelt {

std::expected<std::string, std::error_code> try_random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      // A signal may interrupt the call before it delivers anything; bytes already gathered are
      // kept.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    filled += static_cast<std::size_t>(n);
  }
  // The high half becomes the version, 4, and the low half stays random: AB turns into 4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, so the digit written is 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes land at text positions 8, 13, 18 and 23, where `is_uuid_v4_text`
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string random_uuid_v4() {
  auto uuid = try_random_uuid_v4();
  if (!uuid) throw std::system_error(uuid.error(), "no random bytes for a UUID");
  return std::move(*uuid);
}

bool is_uuid_v4_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The version digit, and the variant's two high bits (10).
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace quelt
