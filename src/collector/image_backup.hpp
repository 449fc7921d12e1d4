#pragma once
// The collector branch of a server-image run: the collector checks the server
// and takes snapshots of the disks the image source asks for, every disk
// streams over gRPC (ReadDisk) into a qcow2 file of a local machine folder
// under the run's staging folder, and `machine.json` and `SHA256SUMS` are
// written beside the images. The run then copies the folder to the plan's
// destination.
//
// Undo: once the collector started the job, any failure before Finish cancels
// the job there and removes the machine folder here, so no half image set is
// counted or left behind.
//
// Locks: the job's progress and its failure, each behind its own mutex, held
// only to read or replace them. Threads: the caller's (the run's task) reads
// the streams; a Watch thread follows the job's state; one packer thread per
// disk empties the 8-piece queue into the qcow2 writer, which compresses on its
// own short-lived threads.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "collector/identity.hpp"
#include "collector/messages.hpp"
#include "images/results.hpp"
#include "records/backup/collector.hpp"
#include "records/backup/sources.hpp"

namespace quelt::collector {

/// The failure of a check the collector refused without naming a problem.
inline constexpr std::string_view kCheckRefusedText =
    "The collector refused the backup without saying why. Check the collector on the server.";
/// Pieces that may wait between a disk's stream and its packer.
inline constexpr std::size_t kDiskPieceQueue = 8;
/// The description file of a collector image set, and its format name.
inline constexpr std::string_view kMachineJsonFile = "machine.json";
inline constexpr std::string_view kMachineJsonFormat = "quelt-data-collector-image";

/// Images every disk the source asks for through the collector of `link` into a
/// machine folder under `staging`; answers the image set, or the error of the
/// step that failed (after the job was cancelled and the folder removed when
/// the job had started). `cancel` is watched while a disk's stream is awaited.
std::expected<images::MachineImages, AppError> run_collector_image(
    const records::backup::CollectorLink& link, const ClientIdentity& identity, const records::ImageSource& source,
    const std::filesystem::path& staging, const images::ProgressSink& progress, std::stop_token cancel);

/// The "disks" array of `machine.json`: one object per job disk in order, with
/// the details of the Info disk of the same id (empty texts and no partitions
/// without one).
nlohmann::json machine_json_disks(const std::vector<DiskImage>& job_disks, const std::vector<Disk>& info_disks);

}  // namespace quelt::collector
