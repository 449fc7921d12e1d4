/*
 * Turns readings of a job's byte count into a rate, comparing the newest with the oldest one kept.
 */
#include "transfer/speed.hpp"

namespace quelt::transfer {

double SpeedSampler::sample(Clock::time_point now, std::uint64_t processed, std::uint64_t generation) {
  if (generation != generation_) {
    samples_.clear();
    generation_ = generation;
  } else if (!samples_.empty() && processed < samples_.back().second) {
    samples_.clear();
  }
  samples_.emplace_back(now, processed);
  while (samples_.size() > 1 && now - samples_.front().first > kSpeedWindow) samples_.pop_front();
  // Readings of 0, 1 and 3 MB at 0, 1 and 3 s drop the first and give 2 MB over 2 s.
  const auto& [oldest_time, oldest_bytes] = samples_.front();
  const double elapsed = std::chrono::duration<double>(now - oldest_time).count();
  if (elapsed <= 0.0) return 0.0;
  const double moved = processed > oldest_bytes ? static_cast<double>(processed - oldest_bytes) : 0.0;
  return moved / elapsed;
}

}  // namespace quelt::transfer
