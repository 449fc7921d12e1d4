#pragma once
// Keeps floods of refused requests from filling the log: a budget of lines over time, and the
// request path cut short before it is logged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelt::shell {

/// A request path is logged with at most this many bytes.
inline constexpr std::size_t kMaxLoggedPathBytes = 64;

/// `path` for a log line: at most `kMaxLoggedPathBytes` bytes, cut at a character boundary and
/// then ending in "…"; bytes that are not UTF-8 become U+FFFD.
std::string loggable_path(std::string_view path);

/// A line budget: `burst` lines at once, then one more every `refill` (a token bucket). Not
/// thread-safe; the channel uses its throttle on the io thread only.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  LogThrottle(std::size_t burst, Clock::duration refill) : burst_(burst), refill_(refill), tokens_(burst) {}

  /// Whether a line may be written at `now`. A refused line is counted as suppressed.
  bool allow(Clock::time_point now);
  /// The lines refused since the last allowed one, and resets the count: the allowed line
  /// should say how many it follows.
  std::uint64_t take_suppressed() noexcept;

 private:
  std::size_t burst_;
  Clock::duration refill_;
  std::size_t tokens_;
  Clock::time_point last_refill_{};
  bool started_ = false;
  std::uint64_t suppressed_ = 0;
};

}  // namespace quelt::shell
