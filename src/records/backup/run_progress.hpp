#pragma once
// The progress of running backup runs: the "sync-progress" payload (`SyncProgress`) and one run in
// progress of a plan (`RunProgress`, a part of the plan list). Every writer is compact and writes
// every key, none as null.

#include <cstdint>
#include <optional>
#include <string>

#include "records/backup/helper_output.hpp"
#include "records/record.hpp"

namespace quelt::records::backup {

/// The progress of one running run: the "sync-progress" payload.
struct SyncProgress {
  /// None for a restore.
  std::optional<std::string> job_id;
  std::string run_id;
  /// The English display text of the current step ("Copying", "Verifying", ...).
  std::string phase;
  std::uint64_t bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t transfers = 0;
  std::uint64_t total_transfers = 0;
  /// Bytes per second; written as null when not finite.
  double speed = 0.0;
  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};
constexpr auto record_layout(std::type_identity<SyncProgress>) {
  using P = SyncProgress;
  return record<P>("SyncProgress", field<&P::job_id>("job_id"), field<&P::run_id>("run_id"), field<&P::phase>("phase"),
                   field<&P::bytes>("bytes"), field<&P::total_bytes>("total_bytes"), field<&P::transfers>("transfers"),
                   field<&P::total_transfers>("total_transfers"), field<&P::speed>("speed"));
}

/// The progress report of one rclone statistics line: bytes, totals, transfers and speed.
SyncProgress progress_of_stats(std::optional<std::string> job_id, std::string run_id, std::string phase,
                               const Stats& stats);

/// One run in progress of a plan.
struct RunProgress {
  std::string run_id;
  std::optional<std::string> target_id;
  /// None until the run has published one.
  std::optional<SyncProgress> progress;
  friend bool operator==(const RunProgress&, const RunProgress&) = default;
};
constexpr auto record_layout(std::type_identity<RunProgress>) {
  using P = RunProgress;
  return record<P>("RunProgress", field<&P::run_id>("run_id"), field<&P::target_id>("target_id"),
                   field<&P::progress>("progress"));
}

}  // namespace quelt::records::backup
