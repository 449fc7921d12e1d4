#pragma once
// The speed of a running job, from samples of its processed bytes taken by the job task's
// progress tick: bytes moved over the last two seconds.

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace quelt::transfer {

/// The samples are dropped when they are older than this (strictly) and others remain.
inline constexpr std::chrono::seconds kSpeedWindow{2};

/// The sample window of one job task. A new phase generation, or processed bytes below the
/// newest sample, start a new window.
class SpeedSampler {
 public:
  using Clock = std::chrono::steady_clock;

  /// A window with one sample (`start`, 0 bytes) of generation 0, as a job task starts it.
  explicit SpeedSampler(Clock::time_point start = Clock::now()) { samples_.emplace_back(start, 0); }

  /// Adds (now, processed) and gives bytes per second over the window (0 for the first sample
  /// of a window).
  double sample(Clock::time_point now, std::uint64_t processed, std::uint64_t generation);

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  std::uint64_t generation_ = 0;
};

}  // namespace quelt::transfer
