/*
 * Turns an optional storage time into display text, as UTC date and time for years 0 to 9999 and
 * as seconds since the epoch otherwise. An absent time stays absent.
 */
#include "s3/time_text.hpp"

#include <fmt/format.h>

namespace quelt::s3 {
namespace {

void drop_trailing_zeros(std::string& digits) {
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
}

}  // namespace

std::optional<std::string> last_modified_text(const std::optional<Timestamp>& time) {
  using namespace std::chrono;
  if (!time) return std::nullopt;
  const auto day = floor<days>(*time);
  const year_month_day ymd{day};
  // Rounding down keeps this between 0 and 999,999 even for times before 1970, where truncation
  // would give a negative fraction.
  const auto micros = (*time - floor<seconds>(*time)).count();
  if (static_cast<int>(ymd.year()) < 0 || static_cast<int>(ymd.year()) > 9999) {
    const auto secs = floor<seconds>(*time).time_since_epoch().count();
    if (micros == 0) return fmt::format("{}", secs);
    std::string nanos = fmt::format("{:09}", micros * 1000);
    drop_trailing_zeros(nanos);
    return fmt::format("{}.{}", secs, nanos);
  }
  const hh_mm_ss<microseconds> tod{floor<microseconds>(*time - day)};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (micros != 0) {
    // Padding to six digits keeps the place value before zeros are cut: 5,000 microseconds becomes
    // "005000", then ".005"; unpadded it would read ".5".
    std::string fraction = fmt::format("{:06}", micros);
    drop_trailing_zeros(fraction);
    text += "." + fraction;
  }
  return text + "Z";
}

std::optional<std::string> storage_class_text(const std::optional<std::string>& storage_class) { return storage_class; }

}  // namespace quelt::s3
