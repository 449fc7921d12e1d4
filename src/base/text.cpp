/*
 * Checks, decodes and rewrites text held as byte strings, mostly UTF-8. Two decoders serve the
 * Unicode work: `utf8_sequence_length` judges the bytes at the front of a view and drives
 * validation, lossy repair and trimming, while `decode` splits a whole text into pieces, for
 * lower-casing and code point lists. Both step over a bad byte singly and try again at the next
 * one. Letter tests beyond ASCII share one C library locale; without it those characters keep
 * their case and count as neither letter nor digit.
 */
#include "base/text.hpp"

#include "base/utc_stamp.hpp"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <locale.h>
#include <wctype.h>

namespace quelt {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s) noexcept {
  // The view must not be empty: its first byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // Only the second byte's range narrows with the lead. That shuts out overlong forms after E0 and
  // F0, and values above U+10FFFF after F4: E0 80 80 fails because 80 lies below A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the view is ill-formed, and the loop below may then index up
  // to `len`.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

// ---- Unicode white space ----------------------------------------------------------------------

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point at `pos` (advancing it); an ill-formed byte reads as itself.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const std::size_t length = utf8_sequence_length(s.substr(pos));
  if (length == 0) {
    // Stepping past the bad byte keeps the callers' loops moving. U+FFFD is not white space, so
    // such a byte is never trimmed.
    ++pos;
    return 0xFFFD;
  }
  // The lead byte gives its low 7, 5, 4 or 3 bits and each further byte adds six: E2 80 83 goes
  // 0x2, 0x80, 0x2003, which is a white-space character.
  char32_t c = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += length;
  return c;
}

bool contains_whitespace_impl(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (is_unicode_whitespace(next_code_point(s, pos))) return true;
  }
  return false;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Plain range tests keep the process locale out of it, and the bytes of multi-byte characters
    // fall outside them.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;

// The C library's Unicode locale; null when the system has none (then only ASCII is folded).
locale_t unicode_locale() {
  // Created once, even when several threads arrive together, and kept until the process ends.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// One decoded piece of the input: a code point, or a byte that is not part of valid UTF-8.
struct Piece {
  // For a raw piece this is the byte's value and not a code point, so `raw` has to be looked at
  // first.
  char32_t cp = 0;
  bool raw = false;
};

std::vector<Piece> decode(std::string_view text) {
  std::vector<Piece> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest value a sequence of this length may carry; less means an overlong form. E0 80
    // AF adds up to 0x2F, below 0x800, and is refused.
    char32_t min = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1Fu;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0Fu;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07u;
      min = 0x10000;
    }
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      ok = (c & 0xC0u) == 0x80u;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      // Only this one byte becomes raw. The bytes after it are tried afresh, so a good character
      // behind a broken lead is not lost.
      out.push_back({b, true});
      ++i;
      continue;
    }
    out.push_back({cp, false});
    i += len;
  }
  return out;
}

// Takes `cp` as it is, without a range check. U+0307 needs two bytes: 0xC0 | 0x0C and 0x80 | 0x07,
// so CC 87.
void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Maps one code point to one. The cases that need two code points or the neighbouring letters are
// settled in `unicode_lower` before it gets here.
char32_t lower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  const locale_t locale = unicode_locale();
  if (!locale) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

bool is_cased(const Piece& p) {
  // A raw byte is neither cased nor ignorable, so it bounds a word in the sigma rule.
  if (p.raw) return false;
  if (p.cp < 0x80) return (p.cp >= 'A' && p.cp <= 'Z') || (p.cp >= 'a' && p.cp <= 'z');
  const locale_t locale = unicode_locale();
  if (!locale) return false;
  const auto c = static_cast<wint_t>(p.cp);
  return iswupper_l(c, locale) != 0 || iswlower_l(c, locale) != 0;
}

// The characters that a word's case context looks through (apostrophes, dots, combining marks).
bool is_case_ignorable(const Piece& p) {
  if (p.raw) return false;
  const char32_t c = p.cp;
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
    case 0xB4: case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default:
      break;
  }
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Whether the capital sigma at `at` ends a word: a cased letter before it and none after it,
// looking through case-ignorable characters.
bool is_final_sigma(const std::vector<Piece>& pieces, std::size_t at) {
  bool cased_before = false;
  // The index is tested before it is decremented, so it cannot wrap below zero. In "ΟΔΟΣ." the
  // sigma has a letter before it and only a dot after it, so it is final; the first one in "ΣΑΣ"
  // has nothing before it and is not.
  for (std::size_t i = at; i-- > 0;) {
    if (is_case_ignorable(pieces[i])) continue;
    cased_before = is_cased(pieces[i]);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = at + 1; i < pieces.size(); ++i) {
    if (is_case_ignorable(pieces[i])) continue;
    return !is_cased(pieces[i]);
  }
  // Nothing but ignorable characters followed, so the end of the text ends the word.
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Plain ASCII, the usual key, needs no decoding.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  // The whole text is decoded up front because the form of a sigma depends on pieces on both sides
  // of it.
  const auto pieces = decode(text);
  std::string out;
  // Lower-casing can lengthen the text: "İ" takes two bytes, its replacement three.
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (p.raw) {
      // Written back as a byte: `encode` would turn a raw FF into the two bytes C3 BF.
      out += static_cast<char>(p.cp);
    } else if (p.cp == kCapitalIWithDot) {
      encode(out, U'i');
      encode(out, kCombiningDotAbove);
    } else if (p.cp == kCapitalSigma && is_final_sigma(pieces, i)) {
      encode(out, kFinalSigma);
    } else {
      encode(out, lower(p.cp));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      // One mark stands for each bad byte, so a lone E2 82 gives two.
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t pos = begin;
    if (!is_unicode_whitespace(next_code_point(text, pos))) break;
    // Moves only once the character has proved to be white space, so the first other character
    // stays.
    begin = pos;
  }
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = next_code_point(text, pos);
    // `pos != end` catches stray continuation bytes. In "a \x80" the step back lands on the space,
    // whose sequence ends before the stray byte, so trimming stops and both stay.
    if (pos != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool contains_unicode_whitespace(std::string_view text) noexcept { return contains_whitespace_impl(text); }

int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string_view bytes, std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The unsigned type keeps the shift within 0 to 15; a negative `char` would index before the
  // table.
  for (const unsigned char c : bytes) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 0x0f]);
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound lets an escape end exactly at the end of the text. When the digits fail, only the
    // "%" is copied and the scan goes on behind it: "%%41" gives "%A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the digits, so output is never decoded a second time: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::u32string utf8_code_points(std::string_view text) {
  std::u32string out;
  for (const Piece& piece : decode(text)) out += piece.raw ? char32_t{0xFFFD} : piece.cp;
  return out;
}

void append_utf8(std::string& out, char32_t cp) { encode(out, cp); }

bool is_letter_or_digit(char32_t cp) noexcept {
  // ASCII is answered without the locale, so these characters count even where the system has
  // none.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  const locale_t locale = unicode_locale();
  if (!locale) return false;
  return iswalnum_l(static_cast<wint_t>(cp), locale) != 0;
}

std::string safe_file_name(std::string_view text) {
  constexpr std::string_view kFallback = "database";
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : utf8_code_points(text)) {
    if (is_letter_or_digit(cp) || cp == '-' || cp == '_' || cp == '.') {
      append_utf8(out, cp);
    } else {
      // A slash ends up here too, so the result is always a single path component.
      out += '_';
    }
  }
  const auto first = out.find_first_not_of('.');
  // Empty text and text of dots alone end here, so neither "." nor ".." can come out.
  if (first == std::string::npos) return std::string(kFallback);
  // Inner dots stay: "..a/b." has become "..a_b." by now and yields "a_b".
  return out.substr(first, out.find_last_not_of('.') - first + 1);
}

// The time part has no colons, which some file systems refuse in names.
std::string compact_utc_stamp(std::int64_t unix_seconds) { return utc_stamp(unix_seconds, "%Y-%m-%dT%H%M%SZ"); }

std::string_view trim_spaces_and_tabs(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void wipe_secret(std::string& secret) noexcept {
  // `explicit_bzero` is not optimised away as a dead store. It must run before `clear`, which sets
  // the size to zero and would leave it nothing to wipe.
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace quelt
