#pragma once
// Pairing codes: the 16 base-32 digits a collector shows on its server. The first half is a
// secret that the program sends in the Pair request (and never compares with anything); the
// second half is the short fingerprint of the collector's certificate, which the pairing
// connection's pin checks before any full fingerprint has been recorded.
//
// No state, no locks, no threads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::collector {

/// Crockford's base-32 digits (no I, L, O or U); a digit's value is its position.
inline constexpr std::string_view kPairingAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
/// Digits of a whole pairing code, and of each of its halves.
inline constexpr std::size_t kPairingCodeDigits = 16;
inline constexpr std::size_t kPairingHalfDigits = 8;
/// Bytes of the certificate digest that a short fingerprint encodes (8 digits of 5 bits).
inline constexpr std::size_t kShortFingerprintBytes = 5;

/// A parsed pairing code: both halves are 8 upper-case digits of the alphabet.
struct Code {
  /// The first 8 digits, sent in the Pair request.
  std::string secret;
  /// The last 8 digits: the short fingerprint of the collector's certificate.
  std::string fingerprint;
  friend bool operator==(const Code&, const Code&) = default;
};

/// The typed text with tabs, spaces and '-' dropped, ASCII letters in upper case, then 'I' and
/// 'L' read as '1', 'O' as '0' and 'U' as 'V'; every other character kept as it stands.
std::string normalize_pairing_code(std::string_view typed);

/// The code in the typed text (with or without the separators, in either case), or none when
/// it does not normalise to exactly 16 digits of the alphabet. Gives no reason: the caller words
/// the message.
std::optional<Code> parse_pairing_code(std::string_view typed);

/// The 8-digit short fingerprint of a certificate: the first 5 bytes of its fingerprint text
/// (hexadecimal in either case; only the first 10 characters are read) as 8 base-32 digits, most
/// significant first. None when those 10 characters are missing or not hexadecimal.
std::optional<std::string> short_fingerprint(std::string_view fingerprint);

/// Whether the code's second half is exactly the short fingerprint of `fingerprint`.
bool code_matches_fingerprint(const Code& code, std::string_view fingerprint);

}  // namespace quelt::collector
