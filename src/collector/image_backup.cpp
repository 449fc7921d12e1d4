#include "collector/image_backup.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "collector/channel.hpp"
#include "collector/commands.hpp"
#include "collector/disk_views.hpp"
#include "collector/errors.hpp"
#include "images/qcow2/packing.hpp"
#include "images/qcow2/writer.hpp"
#include "images/server_commands.hpp"
#include "records/time_text.hpp"

namespace quelt::collector {
namespace {

using records::backup::CollectorLink;

constexpr std::chrono::seconds kProgressInterval{1};

// One piece of a disk on its way to the packer: bytes, or a count of zero
// bytes, so that empty disk space never travels through memory.
using DiskPiece = std::variant<std::string, std::uint64_t>;

// The job's state as the Watch stream last told it.
struct JobProgress {
  std::mutex mutex;
  std::optional<std::string> phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// The error the collector reported for the job.
struct JobFailure {
  std::mutex mutex;
  std::optional<std::string> text;
};

// Follows the job until its stream ends or fails, or the thread is stopped
// (which cancels the call). It is never restarted.
std::jthread watch_image_job(const CollectorClient& client, const std::string& job_id, JobProgress& progress,
                             JobFailure& failure) {
  return std::jthread([client, job_id, &progress, &failure](std::stop_token stop) {
    auto stream = client.watch(JobRef{job_id}, CallOptions{.cancel = stop, .timeout = std::nullopt});
    while (true) {
      auto job = stream.next();
      if (!job || !*job) return;
      const Job& state = **job;
      if (state.state == "failed" && !state.error.empty()) {
        std::scoped_lock lock(failure.mutex);
        failure.text = state.error;
      }
      std::scoped_lock lock(progress.mutex);
      progress.phase = state.phase;
      progress.done = state.done;
      progress.total = state.total;
    }
  });
}

void report_packing_progress(JobProgress& job, const CollectorLink& link, const images::ProgressSink& progress) {
  std::optional<std::string> phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  {
    std::scoped_lock lock(job.mutex);
    phase = job.phase;
    done = job.done;
    total = job.total;
  }
  if (!phase) return;
  images::report(progress,
                 phase->empty() ? fmt::format("Packing {}", link.name) : fmt::format("{}: {}", link.name, *phase), done,
                 total);
}

// The body of a packer thread: the pieces in order into the qcow2 file; its
// length. The receiving end goes with the return, so a sender still sending
// learns that the packer stopped.
std::expected<std::uint64_t, std::string> pack_disk_stream(const std::filesystem::path& path,
                                                           images::qcow2::QueueReceiver<DiskPiece> receiver,
                                                           std::uint64_t size) {
  auto writer = images::qcow2::qcow2_create(path, size);
  if (!writer) return std::unexpected(writer.error().message);
  while (auto piece = receiver.receive()) {
    std::expected<void, images::qcow2::Qcow2Error> written;
    if (const auto* bytes = std::get_if<std::string>(&*piece)) {
      written = images::qcow2::qcow2_write(*writer, *bytes);
    } else {
      written = images::qcow2::qcow2_write_zeros(*writer, std::get<std::uint64_t>(*piece));
    }
    if (!written) return std::unexpected(written.error().message);
  }
  auto length = images::qcow2::qcow2_finish(std::move(*writer));
  if (!length) return std::unexpected(length.error().message);
  return *length;
}

// Streams one disk of the job into its image file; the file's length.
std::expected<std::uint64_t, AppError> read_disk(const CollectorClient& client, const CollectorLink& link,
                                                 const std::string& job_id, const DiskImage& disk,
                                                 const std::filesystem::path& folder, JobProgress& job,
                                                 const images::ProgressSink& progress, const std::stop_token& cancel) {
  images::report(progress, fmt::format("Packing {} of {}", disk.disk_id, link.name), 0, disk.size);
  const auto path = folder / fmt::format("{}.qcow2", images::slash_free_name(disk.disk_id));
  const std::string what = fmt::format("Reading {}", disk.disk_id);
  auto stream = client.read_disk(DiskRef{job_id, disk.disk_id}, CallOptions{.cancel = cancel, .timeout = std::nullopt});

  auto [sender, receiver] = images::qcow2::make_bounded_queue<DiskPiece>(kDiskPieceQueue);
  std::optional<std::expected<std::uint64_t, std::string>> packed;
  std::optional<std::string> breakdown;
  std::thread packer([&path, &packed, &breakdown, size = disk.size, receiver = std::move(receiver)]() mutable {
    try {
      packed = pack_disk_stream(path, std::move(receiver), size);
    } catch (const std::exception& error) {
      breakdown = error.what();
    } catch (...) {
      breakdown = "the packing thread stopped";
    }
  });

  std::optional<AppError> stopped;
  std::uint64_t position = 0;
  auto noted = std::chrono::steady_clock::now();
  while (true) {
    if (std::chrono::steady_clock::now() - noted >= kProgressInterval) {
      report_packing_progress(job, link, progress);
      noted = std::chrono::steady_clock::now();
    }
    // The stream's call ends at the cancel signal too; a signal raised while a
    // message waits is seen here first.
    if (cancel.stop_requested()) {
      stopped = make_sync_error("Cancelled.");
      break;
    }
    auto chunk = stream.next();
    if (!chunk) {
      stopped = cancel.stop_requested() ? make_sync_error("Cancelled.") : collector_status_error(what, chunk.error());
      break;
    }
    if (!*chunk) {
      if (position != disk.size) {
        stopped = make_sync_error(
            fmt::format("{}: the collector stopped after {} of {} bytes.", disk.disk_id, position, disk.size));
      }
      break;
    }
    DiskChunk& piece = **chunk;
    if (piece.offset != position) {
      stopped = make_sync_error(fmt::format("{}: the collector sent the disk out of order.", disk.disk_id));
      break;
    }
    position = piece.offset + piece.data.size() + piece.zeros;
    const bool taken = (piece.data.empty() || sender.send(DiskPiece(std::move(piece.data)))) &&
                       (piece.zeros == 0 || sender.send(DiskPiece(piece.zeros)));
    if (!taken) {
      stopped = make_sync_error("The image could not be written.");
      break;
    }
  }
  sender.close();
  packer.join();
  if (breakdown) return std::unexpected(make_sync_error(*breakdown));
  if (stopped) return std::unexpected(std::move(*stopped));
  if (!packed->has_value()) {
    return std::unexpected(make_sync_error(fmt::format("Packing {} failed: {}", disk.disk_id, packed->error())));
  }
  return **packed;
}

// RFC 3339 in UTC with the offset written out.
std::string packed_at_text() {
  std::string text =
      records::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

nlohmann::json machine_json(const HostInfo& info, const std::vector<DiskImage>& disks,
                            const std::vector<std::string>& notes) {
  return {
      {"collector", {{"id", info.collector_id}, {"version", info.version}}},
      {"disks", machine_json_disks(disks, info.disks)},
      {"format", kMachineJsonFormat},
      {"notes", notes},
      {"packed_at", packed_at_text()},
      {"server",
       {{"arch", info.arch},
        {"hostname", info.hostname},
        {"kernel", info.kernel},
        {"os", info.os},
        {"os_name", info.os_name}}},
      {"version", 1},
  };
}

}  // namespace

nlohmann::json machine_json_disks(const std::vector<DiskImage>& job_disks, const std::vector<Disk>& info_disks) {
  auto disks = nlohmann::json::array();
  for (const auto& disk : job_disks) {
    const auto match = std::ranges::find(info_disks, disk.disk_id, &Disk::id);
    const bool matched = match != info_disks.end();
    auto partitions = nlohmann::json::array();
    if (matched) {
      for (const auto& view : partition_views(match->partitions)) {
        partitions.push_back({{"fs", view.fs},
                              {"label", view.label},
                              {"method", view.method},
                              {"mount", view.mount},
                              {"number", view.number},
                              {"size", view.size},
                              {"start", view.start}});
      }
    }
    disks.push_back({{"file", fmt::format("{}.qcow2", images::slash_free_name(disk.disk_id))},
                     {"id", disk.disk_id},
                     {"model", matched ? match->model : std::string()},
                     {"partitions", std::move(partitions)},
                     {"size", disk.size},
                     {"table", matched ? match->table : std::string()}});
  }
  return disks;
}

std::expected<images::MachineImages, AppError> run_collector_image(
    const CollectorLink& link, const ClientIdentity& identity, const records::ImageSource& source,
    const std::filesystem::path& staging, const images::ProgressSink& progress, std::stop_token cancel) {
  images::report(progress, fmt::format("Connecting to {}", link.name), 0, 0);
  auto client = connect_to_link(link, identity);
  if (!client) return std::unexpected(std::move(client.error()));
  // The calls around the streams end at the run's cancel as well as at their deadline, so a
  // collector that answers pings but not a call holds neither the run nor its permit.
  const CallOptions call{.cancel = cancel, .timeout = std::nullopt};
  const auto failed = [&](std::string_view what, const Status& status) {
    return cancel.stop_requested() ? make_sync_error("Cancelled.") : collector_status_error(what, status);
  };
  auto info = client->info(call);
  if (!info) return std::unexpected(failed("Reading the server", info.error()));
  const ImageRequest request = build_image_request(source);
  auto check = client->check(request, call);
  if (!check) return std::unexpected(failed("Checking the server", check.error()));
  if (!check->ok) {
    const std::string problems = fmt::format("{}", fmt::join(check->problems, " "));
    return std::unexpected(
        make_sync_error(trim_unicode_whitespace(problems).empty() ? std::string(kCheckRefusedText) : problems));
  }
  images::report(progress, "Taking snapshots on the server", 0, 0);
  // StartImage alone waits for its answer (within its deadline) even after a cancel: a job the
  // collector started is known only by that answer, and only a known job can be cancelled there.
  // The first disk's read sees the cancel and ends the job.
  auto started = client->start_image(request);
  if (!started) return std::unexpected(failed("Starting on the server", started.error()));
  const Job job = std::move(*started);

  JobProgress job_progress;
  JobFailure job_failure;
  std::jthread watcher = watch_image_job(*client, job.id, job_progress, job_failure);
  const bool named = !trim_unicode_whitespace(info->hostname).empty();
  const std::string name = images::slash_free_name(named ? info->hostname : link.name);
  const std::filesystem::path folder = staging / name;

  // Everything up to Finish; a failure cancels the job and removes the folder.
  bool disk_failed = false;
  auto finished = [&]() -> std::expected<std::pair<std::uint64_t, std::vector<std::string>>, AppError> {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(AppError::from_io(ec));
    std::uint64_t total = 0;
    for (const auto& disk : job.disks) {
      auto length = read_disk(*client, link, job.id, disk, folder, job_progress, progress, cancel);
      if (!length) {
        disk_failed = true;
        return std::unexpected(std::move(length.error()));
      }
      total += *length;
    }
    auto done = client->finish(JobRef{job.id}, call);
    if (!done) return std::unexpected(failed("Finishing on the server", done.error()));
    return std::pair{total, std::move(done->notes)};
  }();
  watcher.request_stop();
  watcher.join();
  if (!finished) {
    AppError error = std::move(finished.error());
    if (disk_failed) {
      std::scoped_lock lock(job_failure.mutex);
      if (job_failure.text) error = make_sync_error(*job_failure.text);
    }
    (void)client->cancel(JobRef{job.id});
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return std::unexpected(std::move(error));
  }
  auto& [total, notes] = *finished;

  try {
    write_file_atomic(folder / kMachineJsonFile, machine_json(*info, job.disks, notes).dump(2));
  } catch (const AppError& error) {
    return std::unexpected(error);
  }
  if (auto sums = images::write_sha256sums(folder); !sums) return std::unexpected(std::move(sums.error()));
  return images::MachineImages{name, std::move(notes), images::Local{folder}, total};
}

}  // namespace quelt::collector
