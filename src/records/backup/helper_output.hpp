#pragma once
// What the program reads of its helper programs' JSON: rclone's log lines (with their
// statistics) and restic's snapshot listing. Only the keys the program uses are read; every
// other key the programs print is skipped. A log line that does not read is plain text, never
// a failure; a snapshot listing that does not read fails as a whole with one message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace quelt::records::backup {

/// rclone's transfer statistics so far (its own camelCase keys). Read only.
struct Stats {
  std::uint64_t bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t transfers = 0;
  std::uint64_t total_transfers = 0;
  std::uint64_t errors = 0;
  double speed = 0.0;
  std::uint64_t deletes = 0;
  std::uint64_t checks = 0;
  std::uint64_t total_checks = 0;
  friend bool operator==(const Stats&, const Stats&) = default;
};
constexpr auto record_layout(std::type_identity<Stats>) {
  using S = Stats;
  return record<S>("Stats", field<&S::bytes>("bytes").defaulted(), field<&S::total_bytes>("totalBytes").defaulted(),
                   field<&S::transfers>("transfers").defaulted(),
                   field<&S::total_transfers>("totalTransfers").defaulted(), field<&S::errors>("errors").defaulted(),
                   field<&S::speed>("speed").defaulted(), field<&S::deletes>("deletes").defaulted(),
                   field<&S::checks>("checks").defaulted(), field<&S::total_checks>("totalChecks").defaulted());
}

/// One JSON log line of rclone (run with "--use-json-log"). Read only; every key may be absent.
struct LogLine {
  std::string level;
  std::string msg;
  /// The file the line is about, as a path inside the copied tree.
  std::optional<std::string> object;
  std::optional<std::int64_t> size;
  /// On a dry run: "copy" or "delete" for a file that would be copied or deleted.
  std::optional<std::string> skipped;
  std::optional<Stats> stats;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};
constexpr auto record_layout(std::type_identity<LogLine>) {
  using L = LogLine;
  return record<L>("LogLine", field<&L::level>("level").defaulted(), field<&L::msg>("msg").defaulted(),
                   field<&L::object>("object").defaulted(), field<&L::size>("size").defaulted(),
                   field<&L::skipped>("skipped").defaulted(), field<&L::stats>("stats").defaulted());
}

/// One output line of rclone as a `LogLine`: trimmed of white space, it must begin with "{"
/// and be exactly one JSON `LogLine`. None for anything else; never a failure.
std::optional<LogLine> parse_engine_log_line(std::string_view line);

/// Whether the level is exactly "error", "critical", "alert" or "emergency".
bool is_error_level(std::string_view level);

/// The text a run keeps of a line among its last error lines, or none for a line that is no
/// error: a `LogLine` at an error level gives its trimmed message, behind its "object" and ": "
/// when the message does not already name the object; a plain line (trimmed; empty lines and
/// "Usage:" lines dropped) counts when it contains "error", "failed" or "fatal" in any case.
std::optional<std::string> engine_error_line(std::string_view line);

/// A run keeps this many of its last error lines for its failure message.
inline constexpr std::size_t kMaxKeptErrorLines = 20;

/// What a snapshot's backup run processed.
struct SnapshotSummary {
  std::uint64_t total_files_processed = 0;
  std::uint64_t total_bytes_processed = 0;
  std::uint64_t data_added = 0;
  friend bool operator==(const SnapshotSummary&, const SnapshotSummary&) = default;
};
constexpr auto record_layout(std::type_identity<SnapshotSummary>) {
  using S = SnapshotSummary;
  return record<S>("SnapshotSummary", field<&S::total_files_processed>("total_files_processed").defaulted(),
                   field<&S::total_bytes_processed>("total_bytes_processed").defaulted(),
                   field<&S::data_added>("data_added").defaulted());
}

/// One snapshot of restic's "snapshots --json" listing.
struct Snapshot {
  std::string id;
  std::string short_id;
  /// As restic prints it (RFC 3339 with fraction and offset); kept as the same text.
  std::string time;
  std::string hostname;
  std::vector<std::string> paths;
  std::optional<std::vector<std::string>> tags;
  std::optional<SnapshotSummary> summary;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
constexpr auto record_layout(std::type_identity<Snapshot>) {
  using S = Snapshot;
  return record<S>("Snapshot", field<&S::id>("id"), field<&S::short_id>("short_id"), field<&S::time>("time"),
                   field<&S::hostname>("hostname").defaulted(), field<&S::paths>("paths").defaulted(),
                   field<&S::tags>("tags").defaulted(), field<&S::summary>("summary").defaulted());
}

/// `backup_list_snapshots`'s text for a listing that does not read.
inline constexpr std::string_view kUnreadableSnapshotsText = "The list of snapshots could not be read.";

/// The listing from restic's whole standard output: one JSON array of snapshots, sorted by
/// their "time" texts byte for byte, greatest first (equal times keep restic's order).
std::expected<std::vector<Snapshot>, std::string> read_snapshot_listing(std::string_view output);

}  // namespace quelt::records::backup
