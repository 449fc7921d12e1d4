/*
 * Writes Unix times as UTC text by a pattern and reads them back by the same pattern.
 * `parse_utc_stamp` collects the fields by hand, converts them to a time and accepts it only when
 * `utc_stamp` writes the same text again, so a change to one function affects the other.
 */
#include "base/utc_stamp.hpp"

#include <array>
#include <chrono>
#include <ctime>

namespace quelt {

namespace {

constexpr int kLastYear = 9999;
constexpr int kTmYearBase = 1900;

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string utc_stamp(std::int64_t unix_seconds, std::string_view pattern) {
  std::tm tm{};
  const auto t = static_cast<std::time_t>(unix_seconds);
  // The year is checked too because `gmtime_r` also succeeds for years of more than four digits.
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + kTmYearBase > kLastYear || tm.tm_year + kTmYearBase < 0) {
    const std::time_t epoch = 0;
    ::gmtime_r(&epoch, &tm);
  }
  // `strftime` needs a terminated string, which a view does not promise.
  const std::string format(pattern);
  std::array<char, 64> out{};
  // A result that does not fit in 64 bytes makes `strftime` return 0, and the stamp is then empty.
  const std::size_t n = std::strftime(out.data(), out.size(), format.c_str(), &tm);
  return std::string(out.data(), n);
}

std::optional<std::int64_t> parse_utc_stamp(std::string_view text, std::string_view pattern) {
  std::tm tm{};
  std::size_t at = 0;
  // Reads `width` digits at `at` into `field`.
  const auto digits = [&](std::size_t width, int& field) {
    // `at` never passes the end of the text, so this subtraction cannot wrap.
    if (text.size() - at < width) return false;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    field = value;
    at += width;
    return true;
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "%" that ends the pattern is matched as a plain character.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      if (at == text.size() || text[at] != pattern[i]) return std::nullopt;
      ++at;
      continue;
    }
    bool read = false;
    switch (pattern[++i]) {
      case 'Y':
        read = digits(4, tm.tm_year);
        break;
      case 'm':
        read = digits(2, tm.tm_mon);
        break;
      case 'd':
        read = digits(2, tm.tm_mday);
        break;
      case 'H':
        read = digits(2, tm.tm_hour);
        break;
      case 'M':
        read = digits(2, tm.tm_min);
        break;
      case 'S':
        read = digits(2, tm.tm_sec);
        break;
      default:
        return std::nullopt;
    }
    if (!read) return std::nullopt;
  }
  // Text left over after the pattern is a mismatch.
  if (at != text.size()) return std::nullopt;
  // `tm` counts years from 1900 and months from 0: December 2026 becomes 126 and 11.
  tm.tm_year -= kTmYearBase;
  tm.tm_mon -= 1;
  const std::time_t t = ::timegm(&tm);
  // timegm carries fields over (April 31st becomes May 1st): such a text reads back differently.
  if (utc_stamp(t, pattern) != text) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace quelt
