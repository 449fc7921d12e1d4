#pragma once
// What restic's calls print and take, read and written as plain values: the tally of a backup's
// JSON messages (new and modified files, the latest counters, the summary), the retention
// arguments of a clean-up and the count of snapshots it removed, the snapshot tags of a plan,
// the checks of snapshot ids that come from outside, and the path form restic uses for folders
// inside a snapshot. Pure; no state, no lock, no thread (a tally is filled from one call's
// output handler).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/backup/plan.hpp"

namespace quelt::engines {

/// Every snapshot made by the program carries this tag.
inline constexpr std::string_view kSnapshotTag = "quelt-data";
/// A tally keeps at most this many new and this many modified paths.
inline constexpr std::size_t kMaxTalliedPaths = 2'000;

/// What a backup call printed so far.
struct BackupTally {
  std::vector<std::string> new_files;
  std::vector<std::string> modified_files;
  /// The last "summary" message; none until one came.
  std::optional<nlohmann::json> summary;
  std::uint64_t bytes_done = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_done = 0;
  std::uint64_t total_files = 0;
  /// Whether restic reported its scan of the source finished. Until then its totals are what the
  /// scan found so far (the first status of a backup may count one small file of many), so they
  /// are no total of the backup.
  bool scan_finished = false;
};

/// Takes one JSON value of a backup's output into the tally: "verbose_status" of a file (an item
/// not ending in "/" or "\") adds a "new" or "modified" path while fewer than 2,000 are held;
/// "summary" replaces the summary; "status" sets the four counters (0 where a key is missing or
/// no unsigned integer). restic 0.14's report of the finished scan, a "status" (or
/// "verbose_status") with the action "scan_finished", sets `scan_finished` and the two totals
/// ("total_files", and "data_size" as the bytes); another "status" with an action is ignored.
/// True exactly when the counters changed.
bool parse_backup_progress(BackupTally& tally, const nlohmann::json& value);

/// The summary's "snapshot_id" when it is a text; none otherwise.
std::optional<std::string> summary_snapshot_id(const BackupTally& tally);
/// The summary's value at `key` when it is an unsigned integer, else 0.
std::uint64_t summary_count(const BackupTally& tally, std::string_view key);

/// "--keep-last", "--keep-daily", "--keep-weekly", "--keep-monthly", "--keep-yearly", each with
/// its count, for the counts that are not 0, in that order.
std::vector<std::string> retention_args(const records::Retention& retention);

/// The sum of the lengths of the "remove" arrays of the objects of the top-level array that
/// "forget --json" printed; 0 for anything else.
std::uint64_t count_removed_snapshots(const nlohmann::json& value);
/// The full id of the snapshot whose id begins with `snapshot_id` among the "keep" arrays of the
/// objects of the top-level array that "forget --json" printed (each kept snapshot with its
/// "id"); none when no kept snapshot matches or `snapshot_id` is empty.
std::optional<std::string> kept_snapshot_id(const nlohmann::json& value, std::string_view snapshot_id);
/// The JSON that "forget --json" printed: its first line (restic 0.14 prints the clean-up's own
/// report after it), parsed; a discarded value when it does not parse.
nlohmann::json forget_output_json(std::string_view output);

/// "quelt-plan:{plan id}" for the target "main", else "quelt-plan:{plan id}:{target id}".
std::string plan_tag(std::string_view plan_id, std::string_view target_id);
/// The first 8 characters of a snapshot id (the whole id when shorter).
std::string short_snapshot_id(std::string_view snapshot_id);
/// Whether an id from outside may name a snapshot to restic: 8 to 64 lower-case hexadecimal digits.
bool is_snapshot_id(std::string_view text);

/// A folder of this computer as restic writes it inside a snapshot: trailing "/" and "\"
/// removed; "/" when nothing is left; a drive path "X:..." as "/X" or "/X/{rest with "/"}";
/// anything else as it is.
std::string restic_snapshot_path(std::string_view path);

}  // namespace quelt::engines
