/*
 * Turns OpenSSL's queued errors into message text and certificates into DER bytes.
 */
#include "collector/openssl_handles.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

#include <array>

namespace quelt::collector::openssl {

std::string error_text(std::string_view what) {
  const unsigned long code = ERR_get_error();
  // Drops the newer errors too, so that a later failure is not reported with leftovers of this
  // one.
  ERR_clear_error();
  if (code == 0) return std::string(what);
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return fmt::format("{}: {}", what, reason);
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return fmt::format("{}: {}", what, buffer.data());
}

std::string certificate_der(const X509* certificate) {
  unsigned char* bytes = nullptr;
  // With `bytes` null, OpenSSL allocates the buffer itself, so it is freed below once copied.
  const int length = i2d_X509(certificate, &bytes);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(bytes);
  return der;
}

}  // namespace quelt::collector::openssl
