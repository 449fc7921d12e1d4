/*
 * Turns a typed pairing code into its two halves and compares the second with a certificate's
 * fingerprint. Typed text is normalised first, then checked for length and alphabet, so both
 * halves hold alphabet digits only. The fingerprint is cut to its first 40 bits and written in the
 * same alphabet, which makes the comparison a plain string match.
 */
#include "collector/pairing.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace quelt::collector {
namespace {

constexpr unsigned kBitsPerDigit = 5;
constexpr std::uint64_t kDigitMask = 0x1F;

char normalized_char(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  switch (c) {
    case 'I':
    case 'L':
      return '1';
    case 'O':
      return '0';
    case 'U':
      return 'V';
    default:
      return c;
  }
}

}  // namespace

std::string normalize_pairing_code(std::string_view typed) {
  // Every character that changes is ASCII, and UTF-8 never uses ASCII bytes inside a longer
  // character, so going byte by byte keeps every other character whole.
  std::string out;
  out.reserve(typed.size());
  for (const char c : typed) {
    if (c == '\t' || c == ' ' || c == '-') continue;
    out.push_back(normalized_char(c));
  }
  return out;
}

std::optional<Code> parse_pairing_code(std::string_view typed) {
  const std::string normalized = normalize_pairing_code(typed);
  if (normalized.size() != kPairingCodeDigits) return std::nullopt;
  for (const char c : normalized) {
    if (kPairingAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  }
  return Code{normalized.substr(0, kPairingHalfDigits), normalized.substr(kPairingHalfDigits)};
}

std::optional<std::string> short_fingerprint(std::string_view fingerprint) {
  if (fingerprint.size() < 2 * kShortFingerprintBytes) return std::nullopt;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kShortFingerprintBytes; ++i) {
    const int high = hex_digit_value(fingerprint[2 * i]);
    const int low = hex_digit_value(fingerprint[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Eight bits a round, so five bytes fill the low 40 bits and nothing is shifted out.
    bits = (bits << 8) | static_cast<std::uint64_t>(high * 16 + low);
  }
  std::string digits(kPairingHalfDigits, '0');
  // Takes 5 bits at a time from the low end, so the digits fill from right to left: "0000000021"
  // gives 33, which is 1 * 32 + 1, and so "00000011".
  for (std::size_t i = kPairingHalfDigits; i-- > 0;) {
    digits[i] = kPairingAlphabet[bits & kDigitMask];
    bits >>= kBitsPerDigit;
  }
  return digits;
}

bool code_matches_fingerprint(const Code& code, std::string_view fingerprint) {
  const auto short_form = short_fingerprint(fingerprint);
  // A fingerprint that cannot be shortened matches no code.
  return short_form && *short_form == code.fingerprint;
}

}  // namespace quelt::collector
