#pragma once
// The image set of one KVM virtual machine on a Linux host reached over SSH: its state and
// disks read through virsh ("-c qemu:///system"), its definition saved, an external disk-only
// snapshot while it runs (file systems frozen when the guest agent answers), every disk packed
// into a compressed qcow2 file in the machine's folder on the host, the snapshot merged back
// whatever the packing gave, and the checksums. The images stay on the host for the run to copy.
//
// Undo: once a snapshot exists, the merge runs on every path, cancel included, and neither it
// nor the snapshot itself watches the cancel signal (a snapshot half made by a cancelled virsh
// would go on without anyone merging it). A merge that fails names every disk and overlay and
// marks the failure `snapshot_left`, so the run leaves the work folder where the overlays may be.
//
// Locks and threads: none of its own; it blocks the run's thread on the session.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "images/results.hpp"
#include "images/server_commands.hpp"
#include "images/ssh/session.hpp"
#include "records/backup/sources.hpp"

namespace quelt::images {

/// The start of every virsh command.
inline constexpr std::string_view kVirsh = "virsh -c qemu:///system ";
/// Reading the definition; saving it.
inline constexpr std::chrono::seconds kDefinitionLimit{120};

/// A disk's target and the overlay file its snapshot writes to.
struct SnapshotOverlay {
  std::string target;
  std::string file;
  friend bool operator==(const SnapshotOverlay&, const SnapshotOverlay&) = default;
};

/// "quelt-" and the first 8 letters and digits of the run id.
std::string kvm_snapshot_name(std::string_view run_id);

/// One overlay per disk: "{source}.{snapshot}" beside a file disk, "{machine folder}/{target}
/// .overlay.qcow2" for a block disk.
std::vector<SnapshotOverlay> snapshot_overlay_paths(const std::vector<DomblkDisk>& disks,
                                                    std::string_view machine_folder, std::string_view snapshot);

/// " --diskspec " and the shell-quoted "{target},snapshot=external,file={file}" (every "," of the
/// file written twice) for each overlay, in order; empty for none.
std::string diskspec_args(const std::vector<SnapshotOverlay>& overlays);

/// Backs up one virtual machine into "{server folder}/{safe name}" on the host: "{target}.qcow2"
/// per disk, "domain.xml" and "SHA256SUMS". Answers `OnServer` with that folder and the total
/// size; the failure's sentence is one of the steps' (see the file comment).
std::expected<MachineImages, StepFailure> back_up_kvm_machine(SshSession& session, std::string_view machine,
                                                              std::string_view server_folder, std::string_view run_id,
                                                              std::stop_token cancel, const ProgressSink& progress);

}  // namespace quelt::images
