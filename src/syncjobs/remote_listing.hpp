#pragma once
// The remote file listing: every file under one engine path (a local folder or a path on a
// remote of the run's engine context) with its size, through the engine's "lsf". The copy step
// lists its source and destination with it; the emptiness check of a connection place too.
//
// Locks: none. Threads: blocks the calling task for the one engine run it makes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "engines/rclone/run_engine.hpp"

namespace quelt::syncjobs {

/// Relative path (as the engine prints it) to size in bytes.
using ListingSizes = std::map<std::string, std::uint64_t, std::less<>>;

/// The map of an "lsf" output in the form "{size}\t{path}" per line: lines without a tab or
/// ending at their first tab are skipped; a size that is not a 64-bit decimal number, or below 1,
/// is 0; a later line of the same path wins.
ListingSizes parse_listing_sizes(std::string_view output);

/// Whether an engine failure says that the folder itself does not exist (and not that a bucket,
/// a host or anything else was not found): the joined error lines in lower case.
bool is_missing_folder_failure(const std::vector<std::string>& recent_errors);

/// The limit of one listing of a whole tree. A server that stops answering is ended by the
/// engine's own network time-outs; this one ends a listing stuck on this computer (a file that
/// never ends, a hung mount) rather than leaving its run, and every later run of the
/// destination, waiting for good. Generous: a listing of millions of files over a slow link
/// takes hours.
inline constexpr std::chrono::seconds kFileListingTimeLimit = std::chrono::hours(12);

/// Lists the files under `path` ("lsf" "-R" "--files-only" "--format" "sp" "--separator" tab
/// "--fast-list" "--use-json-log", the path, then `filters`; within `time_limit`). None when the
/// context's cancel signal ended it; an empty listing for a missing folder when
/// `missing_is_empty`; otherwise a failure (the time limit too: "... failed: the operation timed
/// out") is the `Sync` error "Listing {shown path} failed...".
std::expected<std::optional<ListingSizes>, AppError> list_remote_files(
    engines::EngineContext& context, std::string_view path, const std::vector<std::string>& filters,
    bool missing_is_empty, std::chrono::seconds time_limit = kFileListingTimeLimit);

}  // namespace quelt::syncjobs
