/*
 * Paces the bytes of a transfer job, sets time limits for its upload requests and turns the job's
 * status into a go-ahead or an error. throttle_transfer joins these steps: it validates the limit,
 * checks the status, takes a deadline from the tracker, waits for it and checks the status again.
 * upload_timeout works alone from a size and a rate. The running pace is kept in the tracker, not
 * here.
 */
#include "transfer/bandwidth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quelt::transfer {
namespace {

constexpr std::uint64_t kTimeoutBytesPerSecond = 102'400;
constexpr std::uint64_t kMinUploadTimeoutSeconds = 60;
constexpr std::uint64_t kMaxUploadTimeoutSeconds = 1'800;
constexpr std::uint64_t kPacedTimeoutFactor = 4;
constexpr std::uint64_t kPacedTimeoutMarginSeconds = 60;

// Adding the remainder test to the quotient avoids the overflow that a + b - 1 could have. b must
// not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace

std::expected<void, AppError> validate_bandwidth_limit(std::uint64_t limit) {
  if (limit == 0 || (limit >= kMinBandwidthLimit && limit <= kMaxBandwidthLimit)) return {};
  return std::unexpected(AppError::config("Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer."));
}

std::chrono::nanoseconds duration_for_bytes(std::uint64_t bytes, std::uint64_t rate) {
  if (rate == 0) return std::chrono::nanoseconds{0};
  const double seconds = static_cast<double>(bytes) / static_cast<double>(rate);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

std::chrono::seconds upload_timeout(std::uint64_t bytes, std::uint64_t rate) {
  const std::uint64_t base =
      std::clamp(ceil_div(bytes, kTimeoutBytesPerSecond), kMinUploadTimeoutSeconds, kMaxUploadTimeoutSeconds);
  if (rate == 0) return std::chrono::seconds(base);
  // At 65,536 bytes per second, 104,857,600 bytes take 1,600 s, so paced becomes 4 * 1,600 + 60 =
  // 6,460 s. That beats the base of 1,024 s and may pass 1,800 s, a cap that binds the base alone.
  std::uint64_t paced = saturating_mul(kPacedTimeoutFactor, ceil_div(bytes, rate));
  paced = paced > UINT64_MAX - kPacedTimeoutMarginSeconds ? UINT64_MAX : paced + kPacedTimeoutMarginSeconds;
  // std::chrono::seconds holds at most INT64_MAX.
  const std::uint64_t limit = std::min<std::uint64_t>(std::max(base, paced), INT64_MAX);
  return std::chrono::seconds(static_cast<std::int64_t>(limit));
}

std::expected<void, AppError> ensure_transfer_active(const JobHost& host, const std::string& job_id) {
  const auto status = host.transfer_status(job_id);
  using Kind = records::TransferStatus::Kind;
  if (!status || status->kind == Kind::Cancelled) {
    return std::unexpected(AppError::config("Multipart upload was cancelled"));
  }
  if (status->kind == Kind::InProgress) return {};
  return std::unexpected(AppError::config(fmt::format(
      "Multipart upload stopped because the transfer is no longer active ({})", records::status_diagnostic(*status))));
}

std::expected<void, AppError> throttle_transfer(const JobHost& host, const records::TransferJob& job,
                                                TransferTracker& tracker, std::uint64_t bytes) {
  const std::uint64_t limit = job.bandwidth_limit.value_or(0);
  if (auto valid = validate_bandwidth_limit(limit); !valid) return valid;
  if (auto active = ensure_transfer_active(host, job.id); !active) return active;
  if (limit == 0) return ensure_transfer_active(host, job.id);
  const auto deadline = tracker.pace(bytes, limit);
  if (!deadline) return std::unexpected(AppError::io("Download length overflow"));
  if (*deadline > std::chrono::steady_clock::now()) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up resumes waiting until the deadline or a
    // stop request. Nothing notifies wake, so it and the mutex can be local.
    wake.wait_until(lock, tracker.stop_token(), *deadline, [] { return false; });
  }
  // A stop ends the wait without an error of its own, so the status decides the result.
  return ensure_transfer_active(host, job.id);
}

}  // namespace quelt::transfer
