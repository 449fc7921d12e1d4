#pragma once
// The server commands of the image backups over SSH (KVM and LVM): the run's private work
// folder on the server, packing a disk or a snapshot into a compressed qcow2 file there with
// qemu-img (its progress read from "-p"), handing the packed files to the signed-in user, the
// checksums and total size computed on the server, the disk list of a libvirt domain, and the
// local writer of a `SHA256SUMS` file for image sets packed on this computer. The names made
// from a run id and a machine entry live here too.
//
// Every path or name put into a command goes through `shell_quote`. Failures of a command are
// `Sync` sentences of `server_command_failure_text`; failures of the SSH layer (time limit,
// cancel, a lost connection) pass unchanged.
//
// Locks and threads: none of their own; each call blocks the run's thread on the session.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "images/results.hpp"
#include "images/ssh/session.hpp"
#include "records/backup/sources.hpp"

namespace quelt::images {

/// Creating the work folder, saving a file into it.
inline constexpr std::chrono::seconds kFolderCommandLimit{60};
/// A qemu-img conversion, and the checksums of a folder.
inline constexpr std::chrono::seconds kPackLimit{43'200};
/// The prefix of every work folder's name; the run removes only folders whose path holds it.
inline constexpr std::string_view kWorkFolderMarker = "/quelt-data-";
/// The checksum file of every image set.
inline constexpr std::string_view kChecksumFile = "SHA256SUMS";

/// The first `count` ASCII letters and digits of `text`, in their order.
std::string first_letters_and_digits(std::string_view text, std::size_t count);

/// `text` with every "/" made "-", then made file-name safe (`safe_file_name`).
std::string slash_free_name(std::string_view text);

/// The work folder of a run on the server: `temp_dir` trimmed and without trailing "/", then
/// "/quelt-data-" and the first 12 letters and digits of the run id.
std::string server_work_folder(const records::ImageSource& source, std::string_view run_id);

/// "mkdir -p -m 700 {folder}" without sudo (60 s): the folder belongs to the signed-in user.
/// Its failure ends with " Choose a temporary folder the SSH user can write to.".
std::expected<void, AppError> create_server_folder(SshSession& session, std::string_view folder,
                                                   std::stop_token cancel);

/// Packs `source` into the compressed qcow2 file `target` on the server ("qemu-img convert -p
/// [-U] -c -O qcow2", through sudo as the session asks, 12 hours), reporting "Packing {name}"
/// with (0, 100) first and then the percentages qemu-img prints.
std::expected<void, AppError> pack_on_server(SshSession& session, std::stop_token cancel, const ProgressSink& progress,
                                             std::string_view name, std::string_view source, std::string_view target,
                                             bool force_share);

/// Gives the folder's files to the signed-in user ("chown -R" to the login's ids) when the
/// session works through sudo; nothing is sent otherwise.
std::expected<void, AppError> take_over_images(SshSession& session, std::string_view folder, std::stop_token cancel);

/// Writes `SHA256SUMS` of the folder's files on the server and answers their total size in
/// bytes (its own included), 0 when the total cannot be read (no sudo, 12 hours).
std::expected<std::uint64_t, AppError> server_checksums(SshSession& session, std::string_view folder,
                                                        std::stop_token cancel);

/// The percentage of one piece of "qemu-img convert -p" output: the number between the last
/// "(" and the last "/100%)"; none without one.
std::optional<double> convert_progress_percent(std::string_view piece);

/// A consumer of qemu-img's output that reports `phase` with each percentage it finds as done
/// of 100 (the fraction dropped; below 0 and NaN give 0). Never fails.
OutputConsumer report_convert_percent(ProgressSink progress, std::string phase);

/// One disk of a libvirt domain, as "domblklist --details" lists it.
struct DomblkDisk {
  std::string kind;
  std::string target;
  std::string source;
  friend bool operator==(const DomblkDisk&, const DomblkDisk&) = default;
};

/// A row of the listing: at least four words, the second exactly "disk", a source that is not
/// "-"; the source is the fourth and later words joined by one blank.
std::optional<DomblkDisk> parse_domblk_line(std::string_view row);
/// The disks listed after the rule of dashes (none without one).
std::vector<DomblkDisk> parse_domblk_rows(std::string_view output);

/// Writes `SHA256SUMS` into a local folder over the entries already there (names sorted by
/// their bytes, "SHA256SUMS" itself left out, each file read in 1 MiB pieces): one line of 64
/// lowercase hex digits, two blanks and the name per file, each ending in a line feed.
/// `IoError` on the first failure.
std::expected<void, AppError> write_sha256sums(const std::filesystem::path& folder);

}  // namespace quelt::images
