#include "collector/pairing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelt::collector {
namespace {

const Code kCode{"7K3M9QXD", "4HTR2WPZ"};

TEST(PairingCode, ParsesEveryWayACodeIsTyped) {
  const std::vector<std::string> typed = {
      "7K3M-9QXD-4HTR-2WPZ",    "7K3M9QXD4HTR2WPZ",       "7k3m-9qxd-4htr-2wpz",   "7k3m9qxd4htr2wpz",
      "7K3M 9QXD\t4HTR - 2WPZ", " \t7K3M9QXD4HTR2WPZ\t ", "--7K3M--9QXD4HTR2WPZ-",
  };
  for (const auto& text : typed) EXPECT_EQ(parse_pairing_code(text), kCode) << text;
}

TEST(PairingCode, NormalisingKeepsWhatItDoesNotKnow) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // I and L read as 1, O as 0, U as V, in either case.
      {"iIlLoOuU", "111100VV"},
      {"a-b c\td", "ABCD"},
      // Other white space, punctuation and non-ASCII letters stay, unchanged in case.
      {"a\nb.c_d", "A\nB.C_D"},
      {"\xc3\xa9\xc3\x89x", "\xc3\xa9\xc3\x89X"},
      {"", ""},
  };
  for (const auto& [typed, normalized] : cases) EXPECT_EQ(normalize_pairing_code(typed), normalized) << typed;
}

TEST(PairingCode, RefusesEverythingButSixteenDigits) {
  EXPECT_EQ(parse_pairing_code("IIII-LLLL-OOOO-UUUU"), (Code{"11111111", "0000VVVV"}));
  const std::vector<std::string> refused = {
      "7K3M-9QXD-4HTR-2WP",       // 15 digits
      "7K3M-9QXD-4HTR-2WPZA",     // 17
      "7K3M.9QXD.4HTR.2WPZ",      // other punctuation
      "7K3M_9QXD_4HTR_2WPZ",      //
      "7K3M9QXD4HTR2WP\xc3\xa9",  // a non-ASCII letter: 16 characters, 17 bytes
      "7K3M9QXD4HTR2W\xc3\xa9",   // 16 bytes, not 16 digits
      "7K3M9QXD\n4HTR2WPZ",       // a line feed is not a separator
      "",                         //
  };
  for (const auto& text : refused) EXPECT_EQ(parse_pairing_code(text), std::nullopt) << text;
}

TEST(ShortFingerprint, EncodesTheFirstFortyBitsInBase32) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0000000000", "00000000"},
      {"ffffffffff", "ZZZZZZZZ"},
      {"0123456789", "04HMASW9"},
      {"8000000001", "G0000001"},
      // The SHA-256 of "abc"; only the first ten characters count, in either case.
      {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "Q9W1DFWF"},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", "Q9W1DFWF"},
      {"ba7816bf8fzzzz", "Q9W1DFWF"},
      {"ba7816bf8", std::nullopt},
      {"", std::nullopt},
      {"ba7816bf8g", std::nullopt},
      {"+a7816bf8f", std::nullopt},
      {" ba7816bf8f", std::nullopt},
  };
  for (const auto& [fingerprint, short_form] : cases) {
    EXPECT_EQ(short_fingerprint(fingerprint), short_form) << fingerprint;
  }
}

TEST(ShortFingerprint, ACodeMatchesOnlyItsOwnCertificate) {
  const std::string fingerprint = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(code_matches_fingerprint(Code{"7K3M9QXD", "Q9W1DFWF"}, fingerprint));
  // The secret half never takes part.
  EXPECT_TRUE(code_matches_fingerprint(Code{"", "Q9W1DFWF"}, fingerprint));
  EXPECT_FALSE(code_matches_fingerprint(Code{"7K3M9QXD", "Q9W1DFWG"}, fingerprint));
  EXPECT_FALSE(code_matches_fingerprint(Code{"7K3M9QXD", "q9w1dfwf"}, fingerprint));
  EXPECT_FALSE(code_matches_fingerprint(Code{"7K3M9QXD", "00000000"}, "short"));
}

}  // namespace
}  // namespace quelt::collector
