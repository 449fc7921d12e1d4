/*
 * Backs up one LVM volume by taking a snapshot of it, making a qcow2 image from the snapshot
 * device and removing the snapshot again. The names are worked out once from the entry and the run
 * id, and both ways of making the image read the same snapshot device. If the server has qemu-img
 * the image is made and left there; otherwise the raw content is streamed over SSH and packed on
 * this computer. Both ways hand their errors back instead of ending the backup, so the removal
 * runs whichever of them was taken.
 */
#include "images/lvm.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "images/packing_thread.hpp"
#include "images/server_commands.hpp"

namespace quelt::images {
namespace {

using Clock = std::chrono::steady_clock;

// Added when reading the snapshot fails, since an LVM snapshot whose space has filled up becomes
// invalid and can no longer be read.
constexpr std::string_view kSnapshotSpaceHint =
    "If the volume changes a lot during the backup, give the snapshot more space.";
constexpr std::string_view kImageNotWritten = "The image could not be written.";

// The image made on the server, in the machine folder.
std::expected<MachineImages, AppError> image_on_server(SshSession& session, const LvmNames& names,
                                                       std::string_view entry, std::string_view server_folder,
                                                       std::stop_token cancel, const ProgressSink& progress) {
  const std::string folder = fmt::format("{}/{}", server_folder, names.name);
  if (auto created = create_server_folder(session, folder, cancel); !created) return std::unexpected(created.error());
  // Reads the snapshot device and not the volume itself, which may change during the packing.
  if (auto packed = pack_on_server(session, cancel, progress, entry, names.snapshot_device,
                                   fmt::format("{}/{}.qcow2", folder, names.name), false);
      !packed) {
    return std::unexpected(packed.error());
  }
  if (auto taken = take_over_images(session, folder, cancel); !taken) return std::unexpected(taken.error());
  auto total = server_checksums(session, folder, cancel);
  if (!total) return std::unexpected(total.error());
  MachineImages images;
  images.name = names.name;
  images.location = OnServer{folder};
  images.bytes = *total;
  return images;
}

// The snapshot's raw content streamed here and packed while it arrives.
std::expected<MachineImages, AppError> image_packed_here(SshSession& session, const LvmNames& names,
                                                         std::string_view entry, std::uint64_t size,
                                                         const std::filesystem::path& staging, std::stop_token cancel,
                                                         const ProgressSink& progress) {
  const std::filesystem::path folder = staging / names.name;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(AppError::from_io(ec));
  const std::filesystem::path image = folder / (names.name + ".qcow2");

  // `status=none` keeps dd's transfer statistics out of standard error, whose text goes into the
  // failure message below.
  const SudoCommand command =
      with_sudo(session, fmt::format("dd if={} bs=4M status=none", shell_quote(names.snapshot_device)));
  const std::string phase = fmt::format("Packing {}", entry);
  std::uint64_t received = 0;
  // Starting from now means the first progress report comes one interval into the stream; later
  // pieces are counted every time but reported at most once per interval.
  auto last_report = Clock::now();
  // The packer gets the volume's full size up front, before any content has arrived.
  PackingThread packer(image, size);
  auto streamed = stream_ssh_command(
      session, command.command, command.stdin_text, std::move(cancel),
      [&](std::string_view piece) -> std::expected<void, AppError> {
        received += piece.size();
        if (Clock::now() - last_report >= kStreamReportInterval) {
          report(progress, phase, received, size);
          last_report = Clock::now();
        }
        // A refused piece means the packer takes no more, and answering an error here ends the
        // stream instead of reading the rest of the volume for nothing.
        if (!packer.send(piece)) return std::unexpected(make_sync_error(kImageNotWritten));
        return {};
      });
  // Called before any result is looked at, so the packer is finished on the failing paths as well.
  // The checks below then go in order: a breakdown of the packer, a broken stream, a failed dd,
  // and last the packing result, because input cut short can make the packing fail too and the
  // earlier cause says more.
  const auto packed = packer.finish();
  if (packed.breakdown) return std::unexpected(make_sync_error(*packed.breakdown));
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  // `exit_status` is optional, and an empty one also compares unequal to 0. A dd that ended
  // without a status, for instance killed by a signal, therefore counts as failed and its partial
  // output is not taken for a whole image.
  if (streamed->exit_status != 0U) {
    return std::unexpected(make_sync_error(fmt::format(
        "{} {}",
        server_command_failure_text(fmt::format("Reading {}", entry), streamed->stderr_text,
                                    streamed->exit_status ? std::optional<std::int64_t>(*streamed->exit_status)
                                                          : std::nullopt),
        kSnapshotSpaceHint)));
  }
  if (!packed.result) {
    return std::unexpected(make_sync_error(fmt::format("Packing {} failed: {}", entry, packed.result.error().message)));
  }
  if (auto sums = write_sha256sums(folder); !sums) return std::unexpected(sums.error());
  MachineImages images;
  images.name = names.name;
  images.warnings.push_back(fmt::format("{} was packed on this computer (no qemu-img on the server).", entry));
  images.location = Local{folder};
  const auto length = std::filesystem::file_size(image, ec);
  // A size that cannot be read is given as 0 and does not fail the backup, as the image and its
  // checksums are already written.
  images.bytes = ec ? 0 : length;
  return images;
}

}  // namespace

// For "vg0/root" and run id "7f3a-91bc-55" the group is "vg0", the volume "root", the snapshot
// "root-quelt7f3a91bc" and its device "/dev/vg0/root-quelt7f3a91bc". The split is at the first
// slash; an entry without one gives no names.
std::optional<LvmNames> lvm_names(std::string_view entry, std::string_view run_id) {
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  LvmNames names;
  names.group = std::string(entry.substr(0, slash));
  names.volume = std::string(entry.substr(slash + 1));
  names.name = slash_free_name(entry);
  names.snapshot_volume = fmt::format("{}-quelt{}", names.volume, first_letters_and_digits(run_id, 8));
  names.snapshot_device = fmt::format("/dev/{}/{}", names.group, names.snapshot_volume);
  return names;
}

std::optional<std::uint64_t> parse_volume_size(std::string_view output) {
  std::string_view text = trim_unicode_whitespace(output);
  // `from_chars` does not accept a plus sign, so one is dropped here; a "+" alone is then empty
  // and refused below.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Everything left must be a digit: "  10737418240\n" gives 10737418240, while "10.00g" is
  // refused and not read as 10.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  // Digits alone can still be too large: 18446744073709551616 is one more than 64 bits hold and
  // gives no size.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return size;
}

std::expected<MachineImages, StepFailure> back_up_lvm_volume(SshSession& session, const records::ImageSource& source,
                                                             std::string_view entry, std::string_view server_folder,
                                                             const std::filesystem::path& staging,
                                                             std::string_view run_id, std::stop_token cancel,
                                                             const ProgressSink& progress) {
  const auto names = lvm_names(entry, run_id);
  if (!names) return std::unexpected(StepFailure{"Enter each volume as group/volume, such as vg0/root."});
  // `--units b --nosuffix` makes lvs print a bare byte count, the form `parse_volume_size`
  // accepts.
  auto listed = run_server_command(session, fmt::format("Reading volume {}", entry),
                                   fmt::format("lvs --noheadings --units b --nosuffix -o lv_size {}", shell_quote(entry)),
                                   cancel);
  if (!listed) return std::unexpected(StepFailure{listed.error().display()});
  const auto size = parse_volume_size(*listed);
  // Only the packing on this computer uses the size, but it is checked before the snapshot is
  // taken, so giving up here leaves nothing to remove.
  if (!size) return std::unexpected(StepFailure{fmt::format("The size of {} could not be read.", entry)});

  report(progress, fmt::format("Snapshot of {}", entry), 0, 0);
  // No cancel signal is passed, so a cancel cannot break off lvcreate and leave it unclear whether
  // a snapshot exists. If the command fails, the function returns without trying a removal.
  auto snapshot = run_server_command(
      session, fmt::format("Taking a snapshot of {}", entry),
      fmt::format("lvcreate --snapshot --size {} --name {} {}",
                  shell_quote(trim_unicode_whitespace(source.snapshot_size)), shell_quote(names->snapshot_volume),
                  shell_quote(entry)));
  if (!snapshot) return std::unexpected(StepFailure{snapshot.error().display()});

  auto probe = run_ssh_command(session, "command -v qemu-img", std::nullopt, kToolProbeLimit, cancel);
  // True only when the probe ran and ended with status 0. A probe that could not run, or ended
  // without a status, leads to packing on this computer.
  const bool qemu_img_there = probe && probe->exit_status == 0U;
  // The result is kept and not returned at once, because the snapshot still has to be removed,
  // also after an error or a cancel.
  auto image = qemu_img_there ? image_on_server(session, *names, entry, server_folder, cancel, progress)
                              : image_packed_here(session, *names, entry, *size, staging, cancel, progress);

  const std::string snapshot_path = fmt::format("{}/{}", names->group, names->snapshot_volume);
  // Runs without the cancel signal for the same reason, and `-f` skips lvremove's question, which
  // nobody could answer here.
  auto removed = run_server_command(session, fmt::format("Removing the snapshot of {}", entry),
                                    fmt::format("lvremove -f {}", shell_quote(snapshot_path)));
  if (image && removed) return std::move(*image);
  // An image was made but the snapshot is still there. This counts as a failure, since the
  // snapshot keeps taking up space with every change to the volume, and the message names it for
  // removal by hand.
  if (image) {
    return std::unexpected(StepFailure{fmt::format("{} Remove {} on the server with lvremove before it fills up.",
                                                   removed.error().display(), snapshot_path)});
  }
  if (removed) return std::unexpected(StepFailure{image.error().display()});
  // Both steps failed: the image's error comes first as the main cause, followed by the removal's
  // error and the snapshot's path.
  return std::unexpected(StepFailure{fmt::format("{} Also: {}. Remove {} on the server with lvremove.",
                                                 image.error().display(), removed.error().display(), snapshot_path)});
}

}  // namespace quelt::images
