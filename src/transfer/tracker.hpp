#pragma once
// `TransferTracker`: the in-memory state of one job that its transfer code, the job task's
// progress tick and the cancel command share without the job table's lock. Never stored. One
// tracker per job, shared (`std::shared_ptr`) by every copy of the job in this run of the program.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quelt::transfer {

class TransferTracker {
 public:
  /// What the progress tick reads.
  struct Sample {
    std::uint64_t processed_bytes = 0;
    std::uint64_t phase_generation = 0;
  };

  [[nodiscard]] Sample sample() const {
    std::lock_guard lock(mutex_);
    return {processed_, generation_};
  }
  [[nodiscard]] std::uint64_t processed_bytes() const {
    std::lock_guard lock(mutex_);
    return processed_;
  }
  /// The processed byte count as the transfer code reports it (`update_transfer_progress`).
  void set_processed_bytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    processed_ = bytes;
  }
  /// Processed bytes set back to `bytes` after a body restart: a drop starts a new phase, so the
  /// speed sampler opens a new window instead of showing a negative rate.
  void restart_at(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (processed_ > bytes) ++generation_;
    processed_ = bytes;
  }
  /// A new phase (`set_transfer_phase`): processed bytes set, generation raised.
  void start_phase(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    processed_ = bytes;
    ++generation_;
  }

  /// Marks the job cancelled (cancel and remove commands). Every request of the job watches
  /// `stop_token()` and ends within about 100 ms; the run then cleans up (a multipart upload is
  /// aborted on the service) and returns.
  void cancel() noexcept {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    stop_.request_stop();
  }
  [[nodiscard]] bool cancelled() const noexcept {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  /// The job's cancel signal, given to every request the run sends.
  [[nodiscard]] std::stop_token stop_token() const noexcept { return stop_.get_token(); }

  /// The bandwidth limiter's pace: adds `bytes` to the bytes moved under the limit since its
  /// first use and gives the instant at which they may all have moved at `limit` bytes per
  /// second. None when the count would overflow. The start is taken on first use and kept for
  /// the rest of this run of the program.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> pace(std::uint64_t bytes, std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!throttle_start_) throttle_start_ = now;
    if (throttled_ > UINT64_MAX - bytes) return std::nullopt;
    throttled_ += bytes;
    if (limit == 0) return now;
    const double seconds = static_cast<double>(throttled_) / static_cast<double>(limit);
    return *throttle_start_ +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> throttle_start_;
  std::uint64_t throttled_ = 0;
  std::uint64_t processed_ = 0;
  std::uint64_t generation_ = 0;
  bool cancelled_ = false;
  std::stop_source stop_;
};

}  // namespace quelt::transfer
