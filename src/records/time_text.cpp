/*
 * Converts instants to RFC 3339 text and back with the `std::chrono` calendar types. Parsing walks
 * the text once through a `Cursor` and stops at the first error; the date and time of day are
 * range-checked only after the whole text has matched. The JSON readers of both time types share
 * that parser, and `ServiceTime` then rounds the result down to microseconds.
 */
#include "records/time_text.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace quelt::records {
namespace {

using namespace std::chrono;

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";

// Moves forward only and keeps a view, so the text must outlive it. A failed `digits` does not
// step back over the digits it took, so the parser gives up at the first error.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::expected<int, std::string_view> digits(std::size_t count) {
    int value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (pos_ >= text_.size()) return std::unexpected(kTooShort);
      const char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }
  std::expected<void, std::string_view> expect(std::string_view accepted) {
    if (pos_ >= text_.size()) return std::unexpected(kTooShort);
    if (accepted.find(text_[pos_]) == std::string_view::npos) return std::unexpected(kInvalid);
    ++pos_;
    return {};
  }
  // Gives -1 at the end. The cast keeps bytes above 127 from turning negative and passing for the
  // end.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  // Does no bounds check: call it only after `peek` has shown a character.
  void eat() { ++pos_; }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Expands to two statements and returns from the enclosing function, so it needs a braced block
// and a fresh `var` in each scope.
#define QUELT_TRY(var, expr)                               \
  auto var = (expr);                                       \
  if (!var) return std::unexpected(std::string(var.error()))

}  // namespace

std::string format_rfc3339(UtcTime time) {
  // `floor` rounds toward the past, so times before 1970 keep non-negative parts: -1 ns is day -1
  // with 86'399 s and 999'999'999 ns.
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const auto in_day = time - day;
  const auto secs = floor<seconds>(in_day);
  const auto nanos = (in_day - secs).count();
  const hh_mm_ss<seconds> hms{secs};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // Picks the shortest of the three widths that loses nothing: 500'000'000 gives ".500",
    // 1'500'000 gives ".001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  QUELT_TRY(y, c.digits(4));
  QUELT_TRY(d1, c.expect("-"));
  QUELT_TRY(mo, c.digits(2));
  QUELT_TRY(d2, c.expect("-"));
  QUELT_TRY(d, c.digits(2));
  QUELT_TRY(sep, c.expect("Tt "));
  QUELT_TRY(h, c.digits(2));
  QUELT_TRY(c1, c.expect(":"));
  QUELT_TRY(mi, c.digits(2));
  QUELT_TRY(c2, c.expect(":"));
  QUELT_TRY(s, c.digits(2));
  std::int64_t nanos = 0;
  if (c.peek() == '.') {
    c.eat();
    int count = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is cut, not rounded, and
      // stays below one second.
      if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++count;
      c.eat();
    }
    if (count == 0) return std::unexpected(std::string(c.at_end() ? kTooShort : kInvalid));
    // Scales a short fraction to nanoseconds: ".54" leaves 54 after two digits, and seven more
    // factors of ten make 540'000'000.
    for (; count < 9; ++count) nanos *= 10;
  }
  int offset_minutes = 0;
  const int z = c.peek();
  if (z == 'Z' || z == 'z') {
    c.eat();
  } else if (z == '+' || z == '-') {
    c.eat();
    QUELT_TRY(oh, c.digits(2));
    QUELT_TRY(oc, c.expect(":"));
    QUELT_TRY(om, c.digits(2));
    if (*oh > 23 || *om > 59) return std::unexpected(std::string(kOutOfRange));
    offset_minutes = (*oh * 60 + *om) * (z == '-' ? -1 : 1);
  } else {
    return std::unexpected(std::string(z < 0 ? kTooShort : kInvalid));
  }
  if (!c.at_end()) return std::unexpected(std::string(kTrailing));

  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // `ok` rejects days the month lacks, such as 30 February. A leap second written as 60 is out of
  // range too.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::unexpected(std::string(kOutOfRange));
  // Local time minus the offset is UTC: 01:00 at +02:00 gives 3'600 - 7'200, which is 23:00 on the
  // day before.
  const std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86'400LL + *h * 3'600LL + *mi * 60LL + *s -
                            offset_minutes * 60LL;
  // The spare second leaves room for adding `nanos` without overflow. Four-digit years reach far
  // beyond what 64-bit nanoseconds hold, so the check must come before the multiplication.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000LL - 1;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return std::unexpected(std::string(kOutOfRange));
  return UtcTime{nanoseconds{secs * 1'000'000'000LL + nanos}};
}

#undef QUELT_TRY

void Codec<UtcTime>::read(TextReader& in, UtcTime& out) {
  auto parsed = parse_rfc3339(in.read_string(expected));
  if (!parsed) in.fail(parsed.error());
  out = *parsed;
}

void Codec<UtcTime>::read(const Json& in, UtcTime& out) {
  if (!in.is_string()) throw_read_error(invalid_type(in, expected));
  auto parsed = parse_rfc3339(in.get_ref<const std::string&>());
  if (!parsed) throw_read_error(std::move(parsed.error()));
  out = *parsed;
}

namespace {
// Callers pass only non-zero fractions, so at least one digit remains.
void drop_trailing_zeros(std::string& digits) {
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
}
}  // namespace

std::string service_time_text(ServiceTime time) {
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  // Between 0 and 999'999 for times before 1970 as well, because `floor` never rounds up.
  const auto micros = (time - floor<seconds>(time)).count();
  if (static_cast<int>(ymd.year()) < 0 || static_cast<int>(ymd.year()) > 9999) {
    const auto secs = floor<seconds>(time).time_since_epoch().count();
    if (micros == 0) return fmt::format("{}", secs);
    std::string nanos = fmt::format("{:09}", micros * 1000);
    drop_trailing_zeros(nanos);
    return fmt::format("{}.{}", secs, nanos);
  }
  const hh_mm_ss<microseconds> tod{floor<microseconds>(time - day)};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (micros != 0) {
    // Padding to six digits before the zeros are dropped keeps the leading ones: 40 becomes
    // "000040", then ".00004".
    std::string fraction = fmt::format("{:06}", micros);
    drop_trailing_zeros(fraction);
    text += "." + fraction;
  }
  return text + "Z";
}

void Codec<ServiceTime>::read(TextReader& in, ServiceTime& out) {
  auto parsed = parse_rfc3339(in.read_string(expected));
  if (!parsed) in.fail(parsed.error());
  // Finer digits are cut toward the past: one nanosecond before 1970 becomes one microsecond
  // before it, not zero.
  out = floor<microseconds>(*parsed);
}

void Codec<ServiceTime>::read(const Json& in, ServiceTime& out) {
  if (!in.is_string()) throw_read_error(invalid_type(in, expected));
  auto parsed = parse_rfc3339(in.get_ref<const std::string&>());
  if (!parsed) throw_read_error(std::move(parsed.error()));
  out = floor<microseconds>(*parsed);
}

}  // namespace quelt::records
