#pragma once
// The server-image run of a plan target: the destination resolved for the sync engine, the
// platform's connection opened (one SSH session for KVM and LVM), one image step per machine
// (images/kvm, images/lvm, images/openstack, or the collector's step through the host's
// `collector_images` hook), then per image set the copy to "{base}/{name}/{run stamp}", its
// one-way check and the pruning of the machine's older runs; at the end the server's work folder
// and the local staging folder are removed and the run's record is made.
//
// Undo: the steps undo their own snapshots; this run removes the server work folder on every
// path (cancel included, the removal itself not cancellable) unless a KVM snapshot could not be
// merged back, and the staging folder always.
//
// Locks: the store mutex only to find and copy the connection or the paired collector. Threads: the run's task, which
// blocks on the session and on the engine; the engine's line handler runs on the process
// layer's reader thread and only publishes progress and counts copied files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/backup/history.hpp"

namespace quelt::syncjobs {

class RunReporter;

/// Time limits of the destination listing and of one old run's removal.
inline constexpr std::chrono::seconds kImageListingLimit{300};
inline constexpr std::chrono::seconds kImagePurgeLimit{3600};

inline constexpr std::string_view kImagesCancelled = "Cancelled. Images already copied are kept.";
inline constexpr std::string_view kNoMachinesText = "The plan lists no machine to back up. Edit the plan.";
/// The end of a collector run on a host that provides no collector step.
inline constexpr std::string_view kCollectorImagesUnavailable =
    "Server images through the collector are not available yet.";
inline constexpr std::string_view kMissingCredentialSecret =
    "The application credential secret is missing. Edit the plan and enter it.";

/// Backs up every machine of the run's image source and answers the finished record; never fails
/// as a whole.
records::RunRecord run_image_backup(RunReporter& reporter);

/// The arguments of one image set's copy: "copy", `source`, `run_folder`, the JSON log at INFO
/// with stats every 2 s, 3 retries, 10 low-level retries, "--no-traverse", and "--bwlimit
/// {kib}k" when `bandwidth_kib` is above 0.
std::vector<std::string> image_copy_args(std::string_view source, std::string_view run_folder,
                                         std::uint32_t bandwidth_kib);

/// The run stamps among `entries` (each trimmed and stripped of trailing "/"; a name that is not
/// a run stamp, such as a folder of the user's own, is dropped and never answered) beyond the
/// newest `keep`, in ascending text order: the oldest runs to prune.
std::vector<std::string> entries_past_newest(std::vector<std::string> entries, std::uint32_t keep);

/// The final sentence of a run that packed `done` image sets: "Packed and copied {done} image
/// set(s) ({size}). Verified.", the warnings, "Removed {deleted} older run(s), keeping the newest
/// {keep} of each machine." when `deleted` is above 0, and "Not backed up: ..." with the
/// failures, joined by one space.
std::string image_run_message(std::size_t done, std::uint64_t bytes, const std::vector<std::string>& warnings,
                              std::uint64_t deleted, std::uint32_t keep, const std::vector<std::string>& failures);

}  // namespace quelt::syncjobs
