#pragma once
// The image set of one LVM logical volume on a Linux server reached over SSH: its size, an LVM
// snapshot of it, the snapshot packed into a compressed qcow2 image (with qemu-img on the server
// when it has one, else its raw content streamed over the session with dd and packed here by the
// qcow2 writer), and the snapshot removed again, whatever the image gave.
//
// Undo: the snapshot is removed on every path once it exists, cancel included; neither the
// removal nor the snapshot itself watches the cancel signal (an lvcreate stopped half-way could
// still leave one). A removal that fails makes the volume fail even with a good image, since the
// snapshot would go on filling the volume group.
//
// Threads: the run's thread reads the stream and fills the packing queue (16 chunks); a packing
// thread of this step empties it into the writer and ends before the step returns. They share
// the queue only.

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "images/results.hpp"
#include "images/ssh/session.hpp"
#include "records/backup/sources.hpp"

namespace quelt::images {

/// The probe for qemu-img on the server.
inline constexpr std::chrono::seconds kToolProbeLimit{30};

/// The names of one volume entry ("group/volume") in a run.
struct LvmNames {
  std::string group;
  std::string volume;
  /// `slash_free_name` of the entry.
  std::string name;
  /// The volume, "-quelt" and the first 8 letters and digits of the run id.
  std::string snapshot_volume;
  /// "/dev/{group}/{snapshot volume}".
  std::string snapshot_device;
};

/// The names of `entry`; none without a "/".
std::optional<LvmNames> lvm_names(std::string_view entry, std::string_view run_id);

/// The size that "lvs --units b --nosuffix" printed: trimmed, an optional "+", digits only.
std::optional<std::uint64_t> parse_volume_size(std::string_view output);

/// Backs up one volume: `OnServer` "{server folder}/{name}" with "{name}.qcow2" and "SHA256SUMS"
/// when qemu-img is on the server, else `Local` "{staging}/{name}" packed here (with a warning
/// that says so).
std::expected<MachineImages, StepFailure> back_up_lvm_volume(SshSession& session, const records::ImageSource& source,
                                                             std::string_view entry, std::string_view server_folder,
                                                             const std::filesystem::path& staging,
                                                             std::string_view run_id, std::stop_token cancel,
                                                             const ProgressSink& progress);

}  // namespace quelt::images
