#pragma once
// The keys of encrypted backups: a new backup key (32 random bytes), its fingerprint (which names
// a key without revealing it) and the password the snapshot helper is given for the key's
// repository. The key itself never reaches the helper. Pure computations over OpenSSL's digests
// (the new key takes the system's random bytes); no state, no lock, no thread.

#include <string>
#include <string_view>

namespace quelt::engines {
/// The labels that keep the two uses of a key apart; each is followed by one zero byte.
inline constexpr std::string_view kKeyFingerprintLabel = "quelt-data/key-fingerprint/v1";
inline constexpr std::string_view kEnginePasswordLabel = "quelt-data/encrypted-backup/v1";

/// A new backup key: `records::backup::kBackupKeyBytes` bytes of the system's cryptographic
/// random source as unpadded URL-safe base64 (43 characters). Throws `std::system_error`
/// only when the system gives no random bytes.
std::string new_backup_key();

/// The key's fingerprint: the SHA-256 of `kKeyFingerprintLabel`, a zero byte and the key trimmed
/// of white space, as 16 groups of 4 upper-case hexadecimal digits joined by "-" (79 characters).
std::string key_fingerprint(std::string_view key);

/// The repository password of the key: HMAC-SHA256 keyed with the program's derivation constant
/// over `kEnginePasswordLabel`, a zero byte and the trimmed key, as unpadded URL-safe base64.
/// Any text has one, a malformed key too (whether it opens a repository is the helper's answer).
std::string derive_engine_password(std::string_view key);


}  // namespace quelt::engines
