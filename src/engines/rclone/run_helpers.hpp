#pragma once
// The small rules around the engine's runs of a copy step, a restore and a plan run: counting the
// log lines of a dry run and of a copy, the filter arguments of a plan's patterns, the archive
// folders' names, paths as shown in messages, the missing local folder, the first bytes of a
// file, counted words and the run record of a finished step. All pure but `read_file_head` and
// `missing_folder_text` (which look at the file system) and `step_run_record` (the clock).
//
// Locks and threads: none; the tallies are filled from the engine run's line handler (one thread).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/backup/helper_output.hpp"
#include "records/backup/history.hpp"
#include "records/backup/places.hpp"

namespace quelt::engines {

/// The destination's folder of replaced and deleted files, never copied or deleted itself.
inline constexpr std::string_view kArchiveFolder = ".quelt-archive";
/// A copy tally remembers at most this many copied names (for the verification).
inline constexpr std::size_t kMaxCopiedNames = 50'000;
/// The bytes `read_file_head` reads at most (also the engine's "cat --head").
inline constexpr std::size_t kFileHeadBytes = 4096;

/// What a dry run would change.
struct DryRunChanges {
  std::vector<std::pair<std::string, std::uint64_t>> copies;
  std::vector<std::string> deletes;
};

/// What a copy or restore did.
struct CopyTally {
  std::vector<std::string> copied_names;
  std::set<std::string, std::less<>> server_side_names;
  std::uint64_t copied_files = 0;
  std::uint64_t copied_bytes = 0;
  std::uint64_t archived_files = 0;
  std::uint64_t deleted_files = 0;
};

/// A dry run's line: "skipped" "copy" adds the object and its size (0 when none), "delete" the
/// object; lines without an object and other lines are ignored.
void note_dry_run_line(DryRunChanges& changes, const records::backup::LogLine& line);

/// A copy's line, by its message (compared from its first byte; lines without an object or with
/// a message of at most five bytes ignored): "Copied (server-side copy)" counts an archived file
/// and remembers the name; "Moved (server-side)" an archived file; "Deleted" a deleted file
/// unless the name was copied server-side; "Copied…" or "Multi-thread Copied…" a copied file, its
/// positive size, an archived file more when it "replaced existing", and the name while fewer
/// than `kMaxCopiedNames` are kept.
void note_copy_line(CopyTally& tally, const records::backup::LogLine& line);

/// The engine's filters of a plan: the archive folder left out, then "- {exclude}" and
/// "+ {include}" (trimmed), then "- **" when there is an include.
std::vector<std::string> filter_args(const std::vector<std::string>& includes,
                                     const std::vector<std::string>& excludes);

/// The archive folder of a run started at `unix_seconds`: UTC "%Y-%m-%d_%H%M%S" (the epoch when the
/// time cannot be shown).
std::string archive_folder_name(std::int64_t unix_seconds);
/// The time of an archive folder's name (trailing "/" ignored), or none for another name.
std::optional<std::int64_t> parse_archive_folder_name(std::string_view name);

/// An engine path as the user reads it: "src:" or "dst:" and the rest become "/" and the rest
/// without its leading "/"; any other text as it is.
std::string local_remote_path(std::string_view path);

/// For a local place whose path does not exist, the message that the folder is not available;
/// none for an existing path and every other place.
std::optional<std::string> missing_folder_text(const records::Place& place);

/// At most the first `kFileHeadBytes` bytes of a local file; empty when it cannot be read.
std::string read_file_head(const std::filesystem::path& path);

/// "{count} {singular}" for exactly 1, else "{count} {plural}".
std::string count_label(std::uint64_t count, std::string_view singular, std::string_view plural);

/// The running step whose record `step_run_record` makes.
struct StepContext {
  std::string run_id;
  std::optional<std::string> plan_id;
  std::optional<std::string> target_id;
  std::string plan_name;
  records::RunTrigger trigger = records::RunTrigger::Manual;
  std::int64_t started_at = 0;
};

/// The step's finished record: its identity, trigger and start from `context`, the status and
/// message, now as its finish time, every counter 0.
records::RunRecord step_run_record(const StepContext& context, records::RunStatus status, std::string message);

}  // namespace quelt::engines
