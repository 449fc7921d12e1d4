#pragma once
// Per-transfer bandwidth limits: their validation, the time limit of an upload request that
// follows from its size and limit, the pace of a download, and the check that a job may go on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "base/app_error.hpp"
#include "records/transfer_job.hpp"
#include "transfer/job_host.hpp"
#include "transfer/tracker.hpp"

namespace quelt::transfer {

/// The smallest limit above 0 (64 KiB/s) and the largest (1 GiB/s), bytes per second.
inline constexpr std::uint64_t kMinBandwidthLimit = 65'536;
inline constexpr std::uint64_t kMaxBandwidthLimit = 1'073'741'824;

/// 0 (unlimited) or `kMinBandwidthLimit` to `kMaxBandwidthLimit`, else `ConfigError`
/// "Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer."
std::expected<void, AppError> validate_bandwidth_limit(std::uint64_t limit);

/// `bytes` at `rate` bytes per second (0 for rate 0), in nanoseconds.
std::chrono::nanoseconds duration_for_bytes(std::uint64_t bytes, std::uint64_t rate);

/// The time limit of one upload request of `bytes` at `rate` (0: unlimited): one second per
/// 100 KiB within 60 s to 30 min, and under a limit at least four times the paced time + 60 s.
std::chrono::seconds upload_timeout(std::uint64_t bytes, std::uint64_t rate);

/// Ok while the job is InProgress; `ConfigError` "Multipart upload was cancelled" when it is
/// Cancelled or gone, "Multipart upload stopped because the transfer is no longer active
/// ({status})" for any other status (its diagnostic form).
std::expected<void, AppError> ensure_transfer_active(const JobHost& host, const std::string& job_id);

/// Waits as the job's limit requires before `bytes` more bytes may move (a wait ends early on
/// the job's cancel signal), then checks that the job is still active. The pace runs on across
/// everything the job moves in this run of the program (it lives in the tracker).
std::expected<void, AppError> throttle_transfer(const JobHost& host, const records::TransferJob& job,
                                                TransferTracker& tracker, std::uint64_t bytes);

}  // namespace quelt::transfer
