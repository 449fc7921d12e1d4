/*
 * Backs up one libvirt virtual machine on its own host by sending virsh and file commands over the
 * SSH session. The state, disk list and definition are read first, while the disks still point at
 * their own files. A running machine then gets an external snapshot, so its writes go to overlay
 * files while the disks below them are packed. The overlay list links the steps: it names the
 * files for the snapshot command, and when it is not empty a merge must follow before the function
 * returns.
 */
#include "images/kvm.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quelt::images {
namespace {

std::unexpected<StepFailure> failed(const AppError& error) { return std::unexpected(StepFailure{error.display()}); }
std::unexpected<StepFailure> failed(std::string message) { return std::unexpected(StepFailure{std::move(message)}); }

// `kVirsh` ends with a space, so the subcommand is joined on directly; arguments must already be
// shell-quoted by the caller.
std::string virsh(std::string_view subcommand) { return fmt::format("{}{}", kVirsh, subcommand); }

// Merges every overlay back into its disk, whatever happened before; answers the failures.
std::vector<std::string> merge_snapshot(SshSession& session, std::string_view machine,
                                        const std::vector<SnapshotOverlay>& overlays, const ProgressSink& progress) {
  report(progress, fmt::format("Merging the snapshot of {}", machine), 0, 0);
  std::vector<std::string> failures;
  for (const auto& overlay : overlays) {
    // No cancel signal is passed, so a cancelled run still gets its disks merged. `--active
    // --pivot` copies the overlay into the disk below it and then switches the machine back to
    // that disk; `--wait` holds the command until this is done, which the removal of the overlay
    // relies on.
    auto merged = run_server_command(session, "Merging the snapshot",
                                     virsh(fmt::format("blockcommit {} {} --active --pivot --wait", shell_quote(machine),
                                                       shell_quote(overlay.target))));
    if (!merged) {
      // A failed merge must skip the `rm` below, because the machine may still be writing to this
      // overlay and deleting it would lose data. The loop goes on, so one bad disk does not keep
      // the others on their overlays.
      failures.push_back(fmt::format("{} ({}): {}", overlay.target, overlay.file, merged.error().display()));
      continue;
    }
    // The overlay no longer takes writes; a file that stays behind is only space.
    (void)run_server_command(session, "Removing", fmt::format("rm -f {}", shell_quote(overlay.file)));
  }
  return failures;
}

}  // namespace

// A run id of "7f3a-91bc-55" gives "quelt-7f3a91bc". The same run id always gives the same name,
// so the caller can build it once for the overlay paths and again for the snapshot command.
std::string kvm_snapshot_name(std::string_view run_id) {
  return fmt::format("quelt-{}", first_letters_and_digits(run_id, 8));
}

std::vector<SnapshotOverlay> snapshot_overlay_paths(const std::vector<DomblkDisk>& disks,
                                                    std::string_view machine_folder, std::string_view snapshot) {
  std::vector<SnapshotOverlay> overlays;
  overlays.reserve(disks.size());
  for (const auto& disk : disks) {
    // A block disk's source is a device path, and a name appended to it would put the overlay
    // among the device nodes, so that overlay goes to the machine's folder. Kinds other than
    // "file" and "block" must be refused before this call, since anything but "block" is treated
    // as a file.
    overlays.push_back({disk.target, disk.kind == "block"
                                         ? fmt::format("{}/{}.overlay.qcow2", machine_folder, disk.target)
                                         : fmt::format("{}.{}", disk.source, snapshot)});
  }
  return overlays;
}

std::string diskspec_args(const std::vector<SnapshotOverlay>& overlays) {
  std::string args;
  for (const auto& overlay : overlays) {
    std::string file;
    for (const char c : overlay.file) {
      file += c;
      // virsh splits a diskspec at commas and reads ",," as a literal one, so "/img/a,b.qcow2" is
      // written as "/img/a,,b.qcow2". The shell quoting comes afterwards and covers the whole spec
      // as one word.
      if (c == ',') file += ',';
    }
    args += " --diskspec ";
    args += shell_quote(fmt::format("{},snapshot=external,file={}", overlay.target, file));
  }
  return args;
}

std::expected<MachineImages, StepFailure> back_up_kvm_machine(SshSession& session, std::string_view machine,
                                                              std::string_view server_folder, std::string_view run_id,
                                                              std::stop_token cancel, const ProgressSink& progress) {
  MachineImages result;
  result.name = slash_free_name(machine);
  const std::string folder = fmt::format("{}/{}", server_folder, result.name);
  const std::string quoted = shell_quote(machine);

  if (auto created = create_server_folder(session, folder, cancel); !created) return failed(created.error());
  auto state = run_server_command(session, fmt::format("Reading {}", machine), virsh("domstate " + quoted), cancel);
  if (!state) return failed(state.error());
  const std::string_view state_text = trim_unicode_whitespace(*state);
  // A paused machine still has its disks open and can be resumed during the packing, so it needs
  // the snapshot as much as a running one.
  const bool running = state_text == "running" || state_text == "paused";

  auto listing = run_server_command(session, fmt::format("Reading the disks of {}", machine),
                                    virsh("domblklist --details " + quoted), cancel);
  if (!listing) return failed(listing.error());
  const auto disks = parse_domblk_rows(*listing);
  if (disks.empty()) return failed(fmt::format("{} has no disk to back up.", machine));
  // This check comes before the snapshot, so a refused disk leaves nothing to merge.
  for (const auto& disk : disks) {
    if (disk.kind != "file" && disk.kind != "block") {
      return failed(fmt::format(
          "Disk {} of {} is a {} disk (Ceph or network storage); only file and block disks can be packed over SSH.",
          disk.target, machine, disk.kind));
    }
  }
  // Read before the snapshot, because afterwards the definition would name the overlay files as
  // the machine's disks.
  auto definition = run_checked_command(session, fmt::format("Reading the definition of {}", machine),
                                   with_sudo(session, virsh("dumpxml " + quoted)), kDefinitionLimit, cancel);
  if (!definition) return failed(definition.error());

  std::vector<SnapshotOverlay> overlays;
  if (running) {
    overlays = snapshot_overlay_paths(disks, folder, kvm_snapshot_name(run_id));
    // `--atomic` switches either all disks or none, so a failed attempt does not leave some of
    // them on overlays. `--no-metadata` keeps libvirt from recording the snapshot, so no record
    // has to be deleted after the merge.
    const std::string command = virsh(fmt::format("snapshot-create-as {} {} --disk-only --atomic --no-metadata{}",
                                                  quoted, shell_quote(kvm_snapshot_name(run_id)),
                                                  diskspec_args(overlays)));
    report(progress, fmt::format("Snapshot of {}", machine), 0, 0);
    // Freezing the file systems needs the guest agent. Whatever makes this attempt fail, the same
    // command is tried once more without `--quiesce`, and success there only adds a warning.
    if (!run_server_command(session, "Snapshot", command + " --quiesce")) {
      auto plain = run_server_command(session, fmt::format("Taking a snapshot of {}", machine), command);
      if (!plain) return failed(plain.error());
      result.warnings.push_back(
          fmt::format("{}: file systems were not frozen (no qemu-guest-agent); the image is crash-consistent.", machine));
    }
  }

  std::optional<AppError> pack_error;
  for (const auto& disk : disks) {
    // `disk.source` was read before the snapshot, so it still names the original disk, which takes
    // no writes while the overlay is active.
    auto packed = pack_on_server(session, cancel, progress, fmt::format("{} {}", machine, disk.target), disk.source,
                                 fmt::format("{}/{}.qcow2", folder, disk.target), true);
    if (!packed) {
      pack_error = std::move(packed.error());
      // Leaves only the loop: returning here would skip the merge. A cancelled packing takes this
      // way too.
      break;
    }
  }
  // Empty when the machine was not running, as no snapshot was made then.
  if (!overlays.empty()) {
    const auto failures = merge_snapshot(session, machine, overlays, progress);
    if (!failures.empty()) {
      std::string joined;
      for (const auto& failure : failures) {
        if (!joined.empty()) joined += "; ";
        joined += failure;
      }
      // This failure is answered ahead of a packing error, and its `true` marks that the snapshot
      // is still there.
      return std::unexpected(StepFailure{
          fmt::format("IMPORTANT: virtual machine {} still writes to its snapshot files: {}. Merge them on the host "
                      "with virsh blockcommit {} <disk> --active --pivot.",
                      machine, joined, machine),
          true});
    }
  }
  if (pack_error) return failed(*pack_error);

  // The XML travels as standard input to `cat`, so only the path needs shell quoting.
  auto saved = run_checked_command(session, "Saving domain.xml",
                              SudoCommand(fmt::format("cat > {}", shell_quote(folder + "/domain.xml")), *definition),
                              kFolderCommandLimit, cancel);
  if (!saved) return failed(saved.error());
  if (auto taken = take_over_images(session, folder, cancel); !taken) return failed(taken.error());
  // Runs after domain.xml is written, so that the checksums can cover it along with the images.
  auto total = server_checksums(session, folder, cancel);
  if (!total) return failed(total.error());
  result.location = OnServer{folder};
  result.bytes = *total;
  return result;
}

}  // namespace quelt::images
