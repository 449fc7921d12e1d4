#pragma once
// What one transfer job's execution needs from the transfer queue: `JobHost` (the live job
// table as a running job sees it, implemented by `TransferManager`), the job's in-memory parts
// beside its stored record (`JobRuntime`) and what a download's completion found
// (`CompletionOutcome`). The execution steps (`job_context.hpp`, `bandwidth.hpp`, ...) need only
// this; the run itself is `run_transfer_job` (job_execution.hpp).
//
// Threads: every `JobHost` operation is thread-safe; see the class.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/app_error.hpp"
#include "records/transfer_job.hpp"
#include "transfer/download.hpp"
#include "transfer/tracker.hpp"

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

}  // namespace quelt::transfer
