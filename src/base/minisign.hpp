#pragma once
// Minisign public keys and signatures, and the check of a file against them (Ed25519 through
// libsodium), for the self-update's packages and the collector's builds. A key is the two-line
// key file (an untrusted comment, then the Base64 key line); a signature is the four-line
// signature file (an untrusted comment, the Base64 signature line, the trusted comment, the
// Base64 global signature). Both prehashed signatures ("ED", BLAKE2b-512 of the file,
// minisign's default) and the older whole-file form ("Ed") verify.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quelt {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  /// True for the prehashed form ("ED").
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  /// The text after "trusted comment: ", which the global signature covers.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

/// Reads a public key: the key file's text, or its key line alone.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);
/// Reads a signature file's text.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

/// Strict standard Base64 (padding required, no blanks inside); none when the text is not that.
std::expected<std::string, std::string> decode_base64(std::string_view text);

/// Checks `file` against `signature` made with `key`: the key ids must match, the signature must
/// cover the file and the global signature the signature and its trusted comment. The error
/// says which check failed.
std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                 std::string_view file);
/// `verify_minisign` of the whole file open as `fd`, read in pieces for the prehashed form and
/// mapped read-only for the older whole-file form, so the file never has to fit in memory.
std::expected<void, std::string> verify_minisign_file(const MinisignKey& key, const MinisignSignature& signature,
                                                      int fd);

}  // namespace quelt
