#pragma once
// The change guard: pure judgements of whether a run's changes look like ransomware or a mass
// deletion. It owns no state, takes no lock, starts no thread and does no input or output: the
// caller lists, samples and reads files, the guard only judges what it is handed. The copy step
// calls `choose_copy_samples`, `check_sample_content` and `assess_planned_changes` before it
// writes anything; an encrypted backup run calls `choose_backup_samples` and
// `assess_backup_changes` after each backup. A report is blocked when it holds a reason; what a
// blocked report does is the caller's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/rclone/run_helpers.hpp"
#include "records/backup/history.hpp"
#include "records/backup/plan.hpp"
#include "syncjobs/remote_listing.hpp"

namespace quelt::syncjobs {

/// At most this many files are read for the content check of one run.
inline constexpr std::size_t kMaxGuardSamples = 12;
/// Of those, at most this many are new files (the rest are files a copy would replace).
inline constexpr std::size_t kMaxNewFileSamples = 6;
/// The caller reads at most this many bytes of each sampled file.
inline constexpr std::size_t kSampleHeadBytes = 4096;
/// A report keeps at most this many distinct sample lines.
inline constexpr std::size_t kMaxReportSamples = 20;
/// The source-size check is off below this previous size (100 MiB).
inline constexpr std::uint64_t kMinSourceBytesForSizeCheck = 104'857'600;

/// What a dry run says a copy or mirror would do, in the engine's order: the copies as
/// (relative path, size; 0 when the engine gave none) and the relative paths a mirror would
/// delete at the destination.
using PlannedChanges = engines::DryRunChanges;

/// A listing of one side: relative path to size in bytes.
using FileListing = ListingSizes;

/// The judgement of one sampled file's first bytes; suspicious when it has a reason.
struct SampleVerdict {
  std::string path;
  std::optional<std::string> reason;
  friend bool operator==(const SampleVerdict&, const SampleVerdict&) = default;
};

/// What a planned copy or mirror is judged on.
struct PlannedChangesInput {
  /// The target's size of its source at the last successful run, when known.
  std::optional<std::uint64_t> previous_source_bytes;
  const PlannedChanges& planned;
  const FileListing& source;
  const FileListing& destination;
  records::GuardSettings settings;
  bool mirror = false;
  std::span<const SampleVerdict> verdicts;
};

/// What an encrypted backup that was just made is judged on.
struct BackupChangesInput {
  std::optional<std::uint64_t> previous_source_bytes;
  std::span<const std::string> new_paths;
  std::span<const std::string> changed_paths;
  records::GuardSettings settings;
  std::span<const SampleVerdict> verdicts;
  std::uint64_t new_files = 0;
  std::uint64_t changed_files = 0;
  std::uint64_t unmodified_files = 0;
  /// The backup's total size of its source.
  std::uint64_t total_bytes = 0;
};

/// The verdict on a planned copy or mirror, every field of the report filled: an emptied
/// mirror source, the share and number of replaced or deleted files, new files named like
/// ransom notes, ransomware or suddenly new extensions, sampled content that looks encrypted,
/// and a source that grew or shrank by half since the last successful run.
records::GuardReport assess_planned_changes(const PlannedChangesInput& input);

/// The verdict on an encrypted backup's changes: the same checks without deletions, the
/// mirror check and the new-extension rule.
records::GuardReport assess_backup_changes(const BackupChangesInput& input);

/// The files of a planned copy whose first bytes the guard should judge: at most 12, spread
/// over the nonempty copies it can judge that would replace a destination file, then at most 6
/// (and never more than 12 in all) spread over the new ones.
std::vector<std::string> choose_copy_samples(const PlannedChanges& planned, const FileListing& destination);

/// The same choice for a backup: the changed paths come first, then the new ones.
std::vector<std::string> choose_backup_samples(std::span<const std::string> new_paths,
                                               std::span<const std::string> changed_paths);

/// Why the first bytes of a sampled file look wrong for its extension, or none: a known binary
/// format without its signature, or a text file of at least 256 bytes with random-looking
/// content. Empty content (a file that could not be read) and a path without extension give none.
std::optional<std::string> check_sample_content(std::string_view path, std::string_view content);

/// Appends `paths` to a report's samples in order, skipping paths already held, and stops when
/// 20 are held.
void add_guard_samples(std::vector<std::string>& samples, std::span<const std::string> paths);
/// One line added by the same rule.
void add_guard_sample(std::vector<std::string>& samples, std::string line);

/// The lower-cased (A to Z only) extension of the path's last component, or none for no dot, a
/// leading dot, an empty extension or one of 13 characters or more.
std::optional<std::string> file_extension(std::string_view path);

/// Whether the guard can judge a file by its extension (a known signature or a text type).
bool has_sample_extension(std::string_view path);

/// Whether the path's file name reads like a ransom note.
bool looks_like_ransom_note(std::string_view path);

/// The Shannon entropy of the bytes in bits per byte; 0 for none.
double byte_entropy(std::string_view bytes);

}  // namespace quelt::syncjobs
