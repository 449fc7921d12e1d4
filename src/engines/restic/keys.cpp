#include "engines/restic/keys.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "records/backup/key_file.hpp"
#include "s3/crypto.hpp"

namespace quelt::engines {
namespace {

// The key of the keyed hash that turns a backup key into its repository password. It only keeps
// this use of a key apart from every other and is no secret: the backup key is. Every repository
// made so far opens with a password derived under these bytes, so they never change.
constexpr std::array<unsigned char, 32> kEnginePasswordKey = {
    0x75, 0xc2, 0x45, 0x8b, 0x9f, 0xba, 0x1c, 0xb6, 0xa0, 0x25, 0x99, 0xe2, 0x10, 0x0a, 0xff, 0xad,
    0xf9, 0x68, 0xca, 0xf2, 0xae, 0x7e, 0x47, 0x67, 0x5e, 0x3e, 0x6d, 0x0b, 0x17, 0xe1, 0xf7, 0xa3};

// The label, its zero byte and the trimmed key: what both digests are taken over.
std::string labelled(std::string_view label, std::string_view key) {
  std::string text(label);
  text.push_back('\0');
  text += trim_unicode_whitespace(key);
  return text;
}

}  // namespace

std::string new_backup_key() {
  std::array<char, records::backup::kBackupKeyBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return s3::base64url_unpadded(std::string_view(bytes.data(), bytes.size()));
}

std::string key_fingerprint(std::string_view key) {
  const s3::Digest256 digest = s3::sha256(labelled(kKeyFingerprintLabel, key));
  std::string out;
  out.reserve(79);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0 && i % 2 == 0) out.push_back('-');
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

std::string derive_engine_password(std::string_view key) {
  const std::string_view constant(reinterpret_cast<const char*>(kEnginePasswordKey.data()), kEnginePasswordKey.size());
  return s3::base64url_unpadded(s3::as_bytes(s3::hmac_sha256(constant, labelled(kEnginePasswordLabel, key))));
}

}  // namespace quelt::engines
