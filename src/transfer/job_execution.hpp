#pragma once
// The execution of one transfer job, and what it needs from the transfer queue.
//
// The queue (manager, journal, pump, job task) implements `JobHost` and calls
// `run_transfer_job` once per start of a job, on the job task's thread:
//
//   JobRuntime runtime{tracker_of(job), destination_of(job)};
//   auto outcome = run_transfer_job(host, job_copy, runtime, clients, profile, profiles);
//   // outcome: success, or the one AppError whose display text becomes Failed(...)
//
// The run blocks until the job's work has ended; it sends every request with the job's cancel
// signal (`TransferTracker::stop_token`), so after `TransferTracker::cancel` it returns within
// about 100 ms plus its clean-up (the AbortMultipartUpload of an upload that leaves the queue,
// at most 60 s); after `JobRuntime::shutdown` it returns as soon as its requests have ended,
// leaving a multipart upload on the service for the next start. It never sets a final status itself, except a download, which is marked
// Completed by `JobHost::complete_if_in_progress` at the moment its file is committed.
//
// Beside this header: `bandwidth.hpp` (`validate_bandwidth_limit` for the setting commands),
// `speed.hpp` (`SpeedSampler` for the job task's 250 ms progress tick), `tracker.hpp`.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/app_error.hpp"
#include "records/profile.hpp"
#include "records/transfer_job.hpp"
#include "s3/client_manager.hpp"
#include "transfer/download.hpp"
#include "transfer/tracker.hpp"

namespace quelt::credentials {
class ProfileManager;
}

namespace quelt::transfer {

/// The parts of a job that exist only in memory, beside its stored record. A job read back from
/// the journal has a fresh tracker and no download destination.
struct JobRuntime {
  /// Never null; shared by every copy of the job.
  std::shared_ptr<TransferTracker> tracker;
  /// The checked target of a download, prepared by the queueing command.
  std::optional<DownloadDestination> download_destination;
  /// The program's end (the job task's own stop). Every request of the run watches it beside
  /// the tracker's cancel signal. When it alone fired, the run returns an error and keeps what
  /// a restart resumes: a multipart upload is neither aborted nor its record cleared.
  std::stop_token shutdown;
  /// Whether the job's remote source was recorded in this run of the program (a copy or
  /// restore read back from the journal is never run).
  bool remote_source_live = false;
};

/// What `complete_if_in_progress` found under the job table's lock.
enum class CompletionOutcome {
  Completed,      // the job was InProgress, the commit succeeded, the job is now Completed
  Removed,        // the job is no longer in the table; nothing was committed
  NotInProgress,  // the job has another status (cancelled, ...); nothing was committed
};

/// The transfer manager as the execution sees it. Every operation is thread-safe: the parts of
/// a multipart upload call it from several threads at once. None blocks on the network.
class JobHost {
 public:
  virtual ~JobHost() = default;

  /// A copy of the job's live entry; none when it is no longer in the table.
  [[nodiscard]] virtual std::optional<records::TransferJob> get_transfer_job(const std::string& id) const = 0;
  /// The live entry's status alone; none when the job is no longer in the table. Asked before
  /// every part and every bandwidth step, so it must be cheap (no copy of the job).
  [[nodiscard]] virtual std::optional<records::TransferStatus> transfer_status(const std::string& id) const = 0;

  /// Only for an InProgress job: sets `processed_bytes` and the tracker's processed bytes, then
  /// emits "transfer-update". Any other status, or an unknown id: nothing.
  virtual void update_transfer_progress(const std::string& id, std::uint64_t processed_bytes) = 0;
  /// Sets `total_bytes` whatever the status and emits "transfer-update".
  virtual void set_transfer_total(const std::string& id, std::uint64_t total_bytes) = 0;
  /// Sets `phase`, `total_bytes`, `processed_bytes` and `bytes_per_second` 0, starts a new
  /// phase in the tracker (`TransferTracker::start_phase`) and emits "transfer-update".
  virtual void set_transfer_phase(const std::string& id, std::string phase, std::uint64_t total_bytes,
                                  std::uint64_t processed_bytes) = 0;

  /// Replaces the job's `multipart` record when it differs from `resume` (none clears it), then
  /// saves the journal; a failed save is only logged. Unknown id: nothing.
  virtual void record_multipart_resume(const std::string& id,
                                       const std::optional<records::MultipartResume>& resume) = 0;
  /// One finished part of a resumable upload: under the job table's lock, removes any entry of
  /// `part.number` from the job's `multipart.completed` and appends `part`; then saves the
  /// journal (a failed save only logged). A job without a `multipart` record: nothing. Called
  /// once per finished part, from the part's thread; saves may be serialised (the run does not
  /// need the file on disk before it goes on: a resume checks every part against the service).
  virtual void record_uploaded_part(const std::string& id, const records::UploadedPart& part) = 0;

  /// The end of a download, as one step under the job table's write lock: when the job exists
  /// and is InProgress, runs `commit` (the rename into place) and, when it succeeds, sets the
  /// status Completed and `finished_at` to now. No event. After releasing the lock, saves the
  /// journal (a failure only logged) when the status changed. `commit`'s error is returned as
  /// it is, and the job keeps its status.
  virtual std::expected<CompletionOutcome, AppError> complete_if_in_progress(
      const std::string& id, const std::function<std::expected<void, AppError>()>& commit) = 0;

  /// How many parts of one multipart upload may be sent at once (the setting, default 4).
  [[nodiscard]] virtual std::uint32_t part_concurrency() const = 0;
};

/// Carries out one job from start to end: the bandwidth limit checked, then the download into
/// its destination or the upload of its local file (one retry in the bucket's detected region).
/// `job` is the copy read after the job was marked InProgress; `profile` its profile with the
/// secrets, resolved by the job task. A job with a remote source is a copy through this
/// computer (`remote_copy.hpp`), its source profile looked up in `profiles`; a URL import
/// fetches its source first (`url_import.hpp`). The S3 client cache and the profile store
/// are locked only around single lookups, never across a request.
std::expected<void, AppError> run_transfer_job(JobHost& host, const records::TransferJob& job,
                                               const JobRuntime& runtime, s3::S3ClientManager& clients,
                                               const records::Profile& profile,
                                               credentials::ProfileManager& profiles);

}  // namespace quelt::transfer
