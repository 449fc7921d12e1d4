#pragma once
// The dump copy: a run's database dumps carried to a target whose engine is "files". Every dump
// file is renamed "{name}-{stamp}.{kind}" into the set's ".upload" folder (one subfolder per
// database), copied with the sync engine, checked one way against the destination, and each
// database's folder at the destination is then cut down to its newest `keep` dumps. Older dumps
// are only removed after a verified copy, so a copy that did not verify never costs a kept dump;
// the files of a copy that was cancelled, failed or did not verify are taken off the destination
// again, so that no later run counts them among its newest `keep`.
//
// Locks: none of its own (the store lock only inside the remote resolution). Threads: blocks the
// plan's run task for one engine run at a time; log lines are handled on the process layer's error
// thread and read after each run.

#include "records/backup/history.hpp"
#include "syncjobs/dumps.hpp"
#include "syncjobs/run_reporter.hpp"

namespace quelt::syncjobs {

/// The listing of a database folder at the destination, and each removal of an expired dump.
inline constexpr std::chrono::seconds kDumpListingLimit{300};
inline constexpr std::chrono::seconds kDumpRemovalLimit{600};
inline constexpr std::string_view kUploadFolder = ".upload";
/// The end of the name of the list of this run's dumps to take off the destination again.
inline constexpr std::string_view kUnverifiedListSuffix = ".unverified";

/// Copies, verifies and prunes the dumps of `set` for the reporter's target; the step's record
/// (completed, warning, failed or cancelled). Never fails as a call.
records::RunRecord copy_dumps(RunReporter& reporter, const DumpSet& set);

}  // namespace quelt::syncjobs
