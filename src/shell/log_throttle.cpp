#include "shell/log_throttle.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace quelt::shell {

namespace {
constexpr std::string_view kEllipsis = "\u2026";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string loggable_path(std::string_view path) {
  if (path.size() <= kMaxLoggedPathBytes) return to_utf8_lossy(path);
  std::size_t cut = kMaxLoggedPathBytes;
  // Back to the first byte of the character that does not fit whole; a UTF-8 character has at
  // most three continuation bytes, so a longer run is not UTF-8 and is cut where it stands.
  for (std::size_t back = 0; back < 3 && cut > 0 && is_continuation(path[cut]); ++back) --cut;
  if (is_continuation(path[cut])) cut = kMaxLoggedPathBytes;
  return to_utf8_lossy(path.substr(0, cut)) + std::string(kEllipsis);
}

bool LogThrottle::allow(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    last_refill_ = now;
  } else if (tokens_ < burst_ && now > last_refill_) {
    const auto earned = static_cast<std::size_t>((now - last_refill_) / refill_);
    if (earned > 0) {
      tokens_ = std::min(burst_, tokens_ + earned);
      last_refill_ = tokens_ == burst_ ? now : last_refill_ + refill_ * static_cast<Clock::rep>(earned);
    }
  }
  if (tokens_ == 0) {
    ++suppressed_;
    return false;
  }
  if (tokens_ == burst_) last_refill_ = now;
  --tokens_;
  return true;
}

std::uint64_t LogThrottle::take_suppressed() noexcept { return std::exchange(suppressed_, 0); }

}  // namespace quelt::shell
