#pragma once
// The copy step: one run of one plan target whose source is a folder on this computer (engine
// "files"), a saved connection or object storage. It lists both sides, asks the engine for a dry
// run, lets the change guard judge the planned changes (with samples of the files' first bytes),
// then copies or mirrors, keeps every replaced or deleted file in a dated folder under
// ".quelt-archive" at the destination (or as the bucket's old versions when versioning is on),
// checks the copied files again with a one-way check and removes archive folders older than 30
// days. Into a bucket, the dry run and the copy tell changed files by size and checksum (what
// the bucket's listing gives) when the source is a bucket or a folder of files of at most 1 MiB
// on average, and by size and modification time (one request per object) otherwise. The plan run fills a `CopyStepRequest` and stores the `RunRecord` that `run_copy_step`
// returns; the step never fails as a call.
//
// Threads: `run_copy_step` blocks the calling thread (the plan's run task) for its engine runs,
// one at a time, except the destination's listing, which runs on a thread of the step's own
// beside the source's listing and the dry run (not where a remote refreshes a sign-in token) and
// is joined before the step goes on or returns; the engine's log lines are handled on the
// process layer's error thread, one after the other, and the step reads what they filled only
// after each run ended. Progress goes to the request's sink from that thread. Locks: none of its own; the run's cancel signal is
// watched by every engine run and read before each sample.
//
// Files: the verification's list "verify-XXXXXX" is an owner-only file in the engine's
// owner-only run folder, removed on every path (as are the engine's configuration files).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "engines/rclone/run_engine.hpp"
#include "records/backup/backup_arguments.hpp"
#include "records/backup/helper_output.hpp"
#include "records/backup/history.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/plan_store.hpp"
#include "syncjobs/run_reporter.hpp"

namespace quelt::syncjobs {

/// A sample read through the engine must answer within this.
inline constexpr std::chrono::seconds kSampleReadLimit{120};
/// The listing of the archive folders, and each removal of an expired one.
inline constexpr std::chrono::seconds kArchiveListingLimit{300};
inline constexpr std::chrono::seconds kArchiveRemovalLimit{3600};
/// Archive folders older than this (before the run's start) are removed.
inline constexpr std::int64_t kArchiveKeepSeconds = 30 * 24 * 60 * 60;

inline constexpr std::string_view kGuardBlockedMessage =
    "Stopped before writing anything: the planned changes look like ransomware or a mass deletion. Review them, then "
    "continue only if they are yours.";
inline constexpr std::string_view kNothingToCopyMessage = "Nothing to copy: the destination already matches.";

/// Everything one copy step needs, filled by the plan run. Move-only (the engine context owns the
/// run's temporary remote files).
struct CopyStepRequest {
  /// The `last_source_bytes` of the target's state.
  std::optional<std::uint64_t> previous_source_bytes;
  std::string run_id;
  /// Engine paths: a local folder, or a path on the remotes "src" and "dst".
  std::string source_path;
  std::string destination_path;
  records::StoredPlan plan;
  records::Target target;
  /// The run's start; it names this run's archive folder and dates the archive expiry.
  std::int64_t started_at = 0;
  /// The report of the blocked run an approved run continues.
  std::optional<records::GuardReport> approved_report;
  /// The destination bucket's versioning state read as "Enabled".
  bool destination_versioning_enabled = false;
  /// False when a side cannot compare checksums (SMB and FTPS connections).
  bool checksums_comparable = true;
  records::RunTrigger trigger = records::RunTrigger::Manual;
  /// The located engine, the joined settings of "src" and "dst", their token sinks and the run's
  /// cancel signal.
  engines::EngineContext engine;
  ProgressSink progress;
};

/// Runs the whole step and returns the finished record (identity, trigger and start from the
/// request; status, message, counters, error lines, mismatches and guard report as it ended).
records::RunRecord run_copy_step(CopyStepRequest request);

/// Hands `sink` a progress of `phase` for the run: the engine's statistics when given, else all
/// counters 0.
void report_step_progress(const ProgressSink& sink, const std::string& plan_id, const std::string& run_id,
                          std::string_view phase, const records::backup::Stats* stats = nullptr);
/// `report_step_progress` with the phase "Cleaning up".
void report_cleaning_up(const ProgressSink& sink, const std::string& plan_id, const std::string& run_id);

/// An owner-only list file "verify-" and six random characters in the engine's owner-only run
/// folder, holding `paths` one a line (no final line feed), for the engine's "--files-from-raw";
/// removed when the handle is dropped. The name is one the start-up sweep removes.
std::expected<engines::TempFile, AppError> write_path_list(const engines::SyncEngine& engine,
                                                           const std::vector<std::string>& paths);

/// The "--max-delete" count of a mirror: the deletions of this run's report (plus its updates
/// when they are archived), or of the approved report when that is larger, plus a tenth and 10.
/// `bucket_archive`: the archive is in a bucket, where the engine moves a file by a copy and a
/// deletion that it counts as one more, so each archived deletion counts twice.
std::uint64_t max_delete_count(const records::GuardReport& report, const std::optional<records::GuardReport>& approved,
                               bool archiving, bool bucket_archive = false);

}  // namespace quelt::syncjobs
