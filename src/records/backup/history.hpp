#pragma once
// Runs and their outcome: `RunRecord` (one run or restore), `RunStatus`, `RunTrigger`,
// `GuardReport` (the change guard's verdict) and `BlockedRun` (a run the guard stopped). Stored
// in the plan store's history and target states, answered by the plan commands and published
// pretty as run reports. Times are i64 Unix seconds; counters u64.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace quelt::records {

enum class RunStatus : std::uint8_t { Running, Completed, Warning, Failed, Blocked, Skipped, Cancelled };
constexpr auto enum_names(std::type_identity<RunStatus>) {
  return std::to_array<std::string_view>(
      {"running", "completed", "warning", "failed", "blocked", "skipped", "cancelled"});
}

enum class RunTrigger : std::uint8_t { Manual, Schedule, CatchUp, Approved, Restore, RestoreTest };
constexpr auto enum_names(std::type_identity<RunTrigger>) {
  return std::to_array<std::string_view>({"manual", "schedule", "catch_up", "approved", "restore", "restore_test"});
}

/// The change guard's verdict on one run's changes; every key required.
struct GuardReport {
  bool blocked = false;
  /// One sentence per warning sign, in the guard's order.
  std::vector<std::string> reasons;
  std::uint64_t source_files = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t destination_files = 0;
  std::uint64_t new_files = 0;
  std::uint64_t updated_files = 0;
  std::uint64_t deleted_files = 0;
  /// At most 20 distinct example lines.
  std::vector<std::string> samples;
  friend bool operator==(const GuardReport&, const GuardReport&) = default;
};
constexpr auto record_layout(std::type_identity<GuardReport>) {
  using G = GuardReport;
  return record<G>("GuardReport", field<&G::blocked>("blocked"), field<&G::reasons>("reasons"),
                   field<&G::source_files>("source_files"), field<&G::source_bytes>("source_bytes"),
                   field<&G::destination_files>("destination_files"), field<&G::new_files>("new_files"),
                   field<&G::updated_files>("updated_files"), field<&G::deleted_files>("deleted_files"),
                   field<&G::samples>("samples"));
}

/// One run of a plan target, or one restore. The running and the finished record share "id".
struct RunRecord {
  std::string id;
  /// None for restores.
  std::optional<std::string> job_id;
  std::optional<std::string> target_id;
  std::string name;
  RunTrigger trigger = RunTrigger::Manual;
  std::int64_t started_at = 0;
  /// None while running.
  std::optional<std::int64_t> finished_at;
  RunStatus status = RunStatus::Running;
  std::string message;
  std::uint64_t copied_files = 0;
  std::uint64_t copied_bytes = 0;
  std::uint64_t archived_files = 0;
  std::uint64_t deleted_files = 0;
  std::uint64_t errors = 0;
  std::uint64_t verify_mismatches = 0;
  /// None when the guard did not run.
  std::optional<GuardReport> guard;
  /// Set by an encrypted-backup run.
  std::optional<std::string> snapshot_id;
  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};
// "job_id" and "finished_at" may be null but must stand in the array form; "target_id",
// "guard" and "snapshot_id" may also be left off its end.
constexpr auto record_layout(std::type_identity<RunRecord>) {
  using R = RunRecord;
  return record<R>("RunRecord", field<&R::id>("id"), field<&R::job_id>("job_id"),
                   field<&R::target_id>("target_id").defaulted(), field<&R::name>("name"),
                   field<&R::trigger>("trigger"), field<&R::started_at>("started_at"),
                   field<&R::finished_at>("finished_at"), field<&R::status>("status"), field<&R::message>("message"),
                   field<&R::copied_files>("copied_files").defaulted(),
                   field<&R::copied_bytes>("copied_bytes").defaulted(),
                   field<&R::archived_files>("archived_files").defaulted(),
                   field<&R::deleted_files>("deleted_files").defaulted(), field<&R::errors>("errors").defaulted(),
                   field<&R::verify_mismatches>("verify_mismatches").defaulted(),
                   field<&R::guard>("guard").defaulted(), field<&R::snapshot_id>("snapshot_id").defaulted());
}

/// A run the guard stopped; it stays on its target until a later run ends completed or warning.
struct BlockedRun {
  std::string run_id;
  std::int64_t at = 0;
  GuardReport report;
  friend bool operator==(const BlockedRun&, const BlockedRun&) = default;
};
constexpr auto record_layout(std::type_identity<BlockedRun>) {
  using B = BlockedRun;
  return record<B>("BlockedRun", field<&B::run_id>("run_id"), field<&B::at>("at"), field<&B::report>("report"));
}

/// The plan store keeps at most this many history records, oldest first.
inline constexpr std::size_t kMaxHistoryRecords = 300;

/// Adds a record to a history (oldest first): a record whose id is there replaces that entry
/// where it stands, any other is appended; then the oldest are dropped down to 300.
void add_history_record(std::vector<RunRecord>& history, RunRecord record);

}  // namespace quelt::records
