#include "commands/objects_text.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

namespace quelt::commands {
namespace {

constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

// The C library's Unicode locale; null when the system has none (then only ASCII is folded).
locale_t unicode_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// One decoded piece of the input: a code point, or a byte that is not part of valid UTF-8.
struct Piece {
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
      out.push_back({b, true});
      ++i;
      continue;
    }
    out.push_back({cp, false});
    i += len;
  }
  return out;
}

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

char32_t lower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  const locale_t locale = unicode_locale();
  if (!locale) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

bool is_cased(const Piece& p) {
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
  const auto pieces = decode(text);
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (p.raw) {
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
    if (c < 32 && c != '\t' && c != '\n' && c != '\f' && c != '\r') ++control;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t length = bytes.size();
  if (length > kMax / 5) return false;
  const std::uint64_t scaled = control > kMax / 100 ? kMax : control * 100;
  return scaled > length * 5;
}

AppError text_preview_limit_error(PreviewLimit which, std::uint64_t size, std::uint64_t limit) {
  const double limit_mb = static_cast<double>(limit) / kBytesPerMiB;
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
