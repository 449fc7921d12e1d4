#pragma once
// `TransferManager`: the one transfer queue of the program. It owns the job table, the pending
// queue of job ids, the running job tasks, the queue's three settings, the journal
// `transfers.json` and the channel through which the interface hears of jobs.
//
// Journal saves come in two kinds. A command's change (queueing, cancel, remove, clear, the
// restore) and a new multipart upload id are written before the call returns. What running jobs
// change (status, finished parts, a download's completion) is marked and written by the journal
// thread, at most once per `kJournalSaveInterval` and, for a large journal, at most
// `kJournalBytesPerSecond`: a queue of n jobs writes O(n) bytes a second, not O(n) per change.
// Every job keeps its record's text; a save shares the kept texts under the job table's shared
// lock, writes again only the records changed since the last save or list after releasing it,
// takes the table alone only to cut the oldest finished jobs and keep the texts it wrote, and
// joins the file after that (`list_transfers` likewise, keeping its texts only when the table
// is free at once). A kill -9 loses at most the changes since the last save: an upload whose finished parts
// were not yet saved is continued from what ListParts shows, a job finished since then is
// restored as interrupted, and a download cut off leaves its temporary file, which the restore
// removes before any download of the start runs.
//
// Locks, always in this order and held only for in-memory work: the journal mutex, then the
// save flag's mutex (alone) or the job table; the job table may be held while taking the pending
// queue, the task handles, a tracker, the event channel or the list's kept order; nothing else
// nests. No lock is held
// across a request to storage or a file write other than the journal's own (under the journal
// mutex only).
//
// Threads: each job task runs on a thread of its own owned by the manager (at most the
// concurrency limit at once), so long transfers never take threads from the command runtime.
// One more thread serves the 250 ms progress tick of every running job, one writes the marked
// journal saves. The destructor stops every job task (requests end within about 100 ms), waits
// for them and writes what is still marked.

#include <atomic>
#include <concepts>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "records/profile.hpp"
#include "records/transfer_progress.hpp"
#include "records/transfer_job.hpp"
#include "transfer/job.hpp"
#include "transfer/job_execution.hpp"
#include "transfer/multipart_upload.hpp"
#include "transfer/speed.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::transfer {

inline constexpr std::uint32_t kDefaultMaxConcurrency = 5;
/// `set_transfer_concurrency` keeps the limit within 1 to this.
inline constexpr std::uint32_t kMaxConcurrencyLimit = 20;
inline constexpr std::uint32_t kDefaultPartConcurrency = 4;
/// How often a running job's progress reaches the table and the interface.
inline constexpr std::chrono::milliseconds kProgressTick{250};
/// From this size on an upload goes up in parts.
inline constexpr std::uint64_t kMultipartThreshold = 104'857'600;
/// The saves that running jobs cause are written at most this often...
inline constexpr std::chrono::milliseconds kJournalSaveInterval{500};
/// ...and a large journal no more often than this many of its bytes a second allow.
inline constexpr std::uint64_t kJournalBytesPerSecond = std::uint64_t{8} << 20;

/// Where the queue's events go. Built from the application handle (anything with
/// `emit(std::string_view, const nlohmann::json&)`), which must outlive the manager's use of it.
class EventChannel {
 public:
  using Emit = std::function<void(std::string_view event, const nlohmann::json& payload)>;

  EventChannel() = default;
  explicit EventChannel(Emit emit) : emit_(std::move(emit)) {}
  template <class Handle>
    requires(!std::same_as<std::remove_cv_t<Handle>, EventChannel>) &&
            requires(const Handle& h, std::string_view e, const nlohmann::json& p) { h.emit(e, p); }
  EventChannel(Handle& handle)  // NOLINT(google-explicit-constructor): the command table passes the handle
      : emit_([&handle](std::string_view event, const nlohmann::json& payload) { handle.emit(event, payload); }) {}

  void emit(std::string_view event, const nlohmann::json& payload) const {
    if (emit_) emit_(event, payload);
  }
  explicit operator bool() const noexcept { return static_cast<bool>(emit_); }

 private:
  Emit emit_;
};

/// What runs one job; the program's is `run_transfer_job`. Tests of the queue give their own.
using JobRunner = std::function<std::expected<void, AppError>(
    JobHost& host, const records::TransferJob& job, const JobRuntime& runtime, s3::S3ClientManager& clients,
    const records::Profile& profile, credentials::ProfileManager& profiles)>;

class TransferManager final : public JobHost {
 public:
  /// Empty table and queue, max concurrency 5, part concurrency 4, bandwidth 0, no events, no
  /// journal path. `runner`: what runs a job (none: `run_transfer_job`).
  explicit TransferManager(JobRunner runner = {});
  /// Stops and waits for every job task and background abort; sends no more events.
  ~TransferManager() override;
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  /// The services the queue hands to job tasks and uses to abort uploads that leave the queue.
  /// Called by the set-up step and by every start of the queue; later calls replace nothing
  /// but missing services.
  void attach_services(std::shared_ptr<s3::S3ClientManager> clients,
                       std::shared_ptr<credentials::ProfileManager> profiles);

  // ---- the job table --------------------------------------------------------------------------

  /// A copy of the job (sharing its tracker and destination), or none.
  std::optional<QueuedJob> find_job(std::string_view id) const;
  /// Copies of every job, newest `created_at` first.
  std::vector<QueuedJob> list_transfer_jobs() const;
  /// Every job's record as compact JSON text, newest `created_at` first (ties in id order): the
  /// answer of `list_transfers`, built from the kept texts without copying the records that
  /// did not change, in the order the last list sorted while no job entered or left since.
  /// The texts it writes are kept for later lists and saves when the table is free at once
  /// (it never waits to keep them). `AppError` (serialization) when a record cannot be written.
  records::JsonTextList list_transfer_texts();
  /// How many jobs are Pending or InProgress.
  [[nodiscard]] std::size_t active_job_count() const;
  /// Stores the channel of the queue's events, replacing any earlier one.
  void set_transfer_app_handle(EventChannel events);
  /// "transfer-update" with the job's progress; nothing without a channel.
  void emit_transfer_update(const records::TransferJob& job) const;
  /// Adds new jobs: each without a limit gets the bandwidth setting; they enter the table, the
  /// journal is saved, their ids go to the back of the pending queue and each gets
  /// "transfer-added" and "transfer-update". When the save fails they become `Failed` ("Could not
  /// save queued transfer: {error}"), are not queued and nothing is emitted. Does not start the
  /// queue.
  void enqueue_transfer_job(std::vector<QueuedJob> jobs);
  /// Changes the status unless the job is finished with another outcome (a finished job only
  /// takes its own status again, which re-stamps `finished_at`); marks the journal for the
  /// journal thread's next save and emits "transfer-update" when the job exists.
  void set_transfer_status(std::string_view id, records::TransferStatus status);

  /// Takes the multipart record out of a job, for the one retry that continues its upload: a
  /// second call (a second retry of the same job) finds none. Saves nothing; the retry's enqueue
  /// writes both jobs.
  std::optional<records::MultipartResume> take_multipart_record(std::string_view id);

  // JobHost: what a running job's execution reports.
  [[nodiscard]] std::optional<records::TransferJob> get_transfer_job(const std::string& id) const override;
  [[nodiscard]] std::optional<records::TransferStatus> transfer_status(const std::string& id) const override;
  void update_transfer_progress(const std::string& id, std::uint64_t processed_bytes) override;
  void set_transfer_total(const std::string& id, std::uint64_t total_bytes) override;
  void set_transfer_phase(const std::string& id, std::string phase, std::uint64_t total_bytes,
                          std::uint64_t processed_bytes) override;
  void record_multipart_resume(const std::string& id,
                               const std::optional<records::MultipartResume>& resume) override;
  void record_uploaded_part(const std::string& id, const records::UploadedPart& part) override;
  std::expected<CompletionOutcome, AppError> complete_if_in_progress(
      const std::string& id, const std::function<std::expected<void, AppError>()>& commit) override;
  [[nodiscard]] std::uint32_t part_concurrency() const override;

  // ---- settings (stored without a lock; not saved) --------------------------------------------

  [[nodiscard]] std::uint32_t max_concurrency() const noexcept { return max_concurrency_.load(); }
  /// Stores the limit as given (the command clamps it) and lets waiting jobs start when it rose.
  void set_max_concurrency(std::uint32_t limit);
  void set_part_concurrency(std::uint32_t parts) noexcept { part_concurrency_.store(parts); }
  [[nodiscard]] std::uint64_t bandwidth() const noexcept { return bandwidth_.load(); }
  void set_bandwidth(std::uint64_t bytes_per_second) noexcept { bandwidth_.store(bytes_per_second); }

  // ---- the journal ----------------------------------------------------------------------------

  /// Prunes the finished jobs beyond the newest 1,000 (they leave the table) and writes every job
  /// to the journal as one compact array. Nothing without a journal path. `SerializationError`
  /// when a job cannot be written, the file error otherwise.
  std::expected<void, AppError> write_transfer_journal();
  /// `write_transfer_journal`, a failure logged ("Transfer recovery journal could not be saved: ").
  void save_transfer_journal();
  /// Marks the journal for the journal thread, which saves it within `kJournalSaveInterval`
  /// (later for a large journal); a save of any kind in between covers the mark.
  void request_journal_save();
  /// Returns once every change made before the call is on disk: a save in flight is waited
  /// for, a marked one written now (the end of the program, tests).
  void flush_journal();
  /// Start-up: sets the journal path, reads the journal (an unreadable one is set aside as
  /// "transfers.invalid-{uuid}.json"), fails interrupted jobs that cannot continue, queues the
  /// interrupted resumable multipart uploads, and saves. A failed save leaves the jobs in the
  /// table and queues nothing.
  std::expected<void, AppError> restore_transfer_journal(const std::filesystem::path& path);
  /// Whether the pending queue holds an id.
  [[nodiscard]] bool has_queued_transfers() const;
  /// The file calls of journal saves (tests make them fail); null: the real ones. They must
  /// outlive the manager, whose end writes what is still marked.
  void set_journal_write_ops(AtomicWriteOps* ops);

  // ---- control --------------------------------------------------------------------------------

  /// `cancel_transfer`: a Pending or InProgress job becomes Cancelled (tracker cancelled, id out of
  /// the pending queue, task stopped); false for any other job.
  bool cancel_transfer(const std::string& id);
  /// `remove_transfer`: the job leaves the queue whatever its status; false when there was none.
  bool remove_transfer(const std::string& id);
  /// `clear_completed_transfers`: every job that is neither Pending nor InProgress leaves the
  /// table; answers how many.
  std::size_t clear_completed_transfers();

  // ---- the pump -------------------------------------------------------------------------------

  /// Starts waiting jobs, in queue order, while fewer run than the limit allows; returns at once.
  /// Every job that ends starts the next. Needs the services (`attach_services`).
  void start_transfer_queue();
  /// How many job tasks hold a slot now.
  [[nodiscard]] std::uint32_t running_count() const;
  /// Waits until no job task runs and the pending queue is empty, or `limit` passes; answers
  /// whether the queue became idle (tests and shutdown).
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  struct TaskHandle {
    std::uint64_t serial = 0;
    std::shared_ptr<std::stop_source> stop;
  };
  struct TickEntry {
    std::shared_ptr<TransferTracker> tracker;
    SpeedSampler sampler;
  };

  /// "transfer-added" with a job's kept text (null when it has none).
  void emit_added(const std::shared_ptr<const std::string>& text) const;
  void emit_progress(const records::TransferProgress& progress) const;
  void emit_update_locked(const records::TransferJob& job) const;
  void pump();
  void run_job_task(const std::string& id, TaskHandle handle, std::stop_token shutdown);
  void release_slot();
  void tick_loop(std::stop_token stop);
  void journal_loop(std::stop_token stop);
  void tick(const std::string& id, TickEntry& entry, SpeedSampler::Clock::time_point now);
  /// Aborts on the service the multipart uploads of jobs that leave the queue for good, in the
  /// background; an upload another job in the table still refers to is kept.
  void abandon_uploads(std::vector<records::TransferJob> jobs);
  void spawn_worker(std::function<void(std::stop_token)> work);
  void reap_workers();

  JobRunner runner_;

  // Lock order: journal_mutex_ → (save_mutex_ | jobs_mutex_ → (queue_mutex_ | handles_mutex_ |
  // events_mutex_ | list_order_mutex_)).
  mutable std::mutex journal_mutex_;
  std::optional<std::filesystem::path> journal_path_;
  AtomicWriteOps* journal_ops_ = nullptr;
  /// Saves asked for so far; the highest request the last write covered, and its outcome
  /// (both under `journal_mutex_`).
  std::atomic<std::uint64_t> save_requests_{0};
  std::uint64_t saved_through_ = 0;
  std::expected<void, AppError> last_save_;
  /// The size of the last journal written, which paces the journal thread.
  std::atomic<std::uint64_t> journal_bytes_{0};

  // The mark of a coalesced save; cleared by every save before it copies the table.
  std::mutex save_mutex_;
  std::condition_variable_any save_signal_;
  bool save_wanted_ = false;

  mutable std::shared_mutex jobs_mutex_;
  std::map<std::string, QueuedJob, std::less<>> jobs_;
  /// Counts the jobs that entered or left the table (under `jobs_mutex_`, exclusive): the
  /// list's kept order stays valid while it is unchanged.
  std::uint64_t membership_ = 0;

  /// The order of `list_transfer_texts` (newest `created_at` first, ties in id order) as the
  /// last list that sorted the table found it, and the `membership_` it belongs to: a list of a
  /// table whose jobs are the same walks it instead of walking and sorting the table. Its
  /// pointers are to the table's entries, which stay where they are until erased. Taken while
  /// holding `jobs_mutex_`, or alone by a list storing the order it sorted.
  std::mutex list_order_mutex_;
  std::vector<QueuedJob*> list_order_;
  std::optional<std::uint64_t> list_order_of_;

  mutable std::mutex queue_mutex_;
  mutable std::condition_variable idle_signal_;
  std::deque<std::string> pending_;
  std::uint32_t running_ = 0;
  std::uint64_t next_serial_ = 0;
  bool stopping_ = false;

  mutable std::shared_mutex handles_mutex_;
  std::map<std::string, TaskHandle, std::less<>> handles_;

  mutable std::shared_mutex events_mutex_;
  EventChannel events_;

  mutable std::mutex services_mutex_;
  std::shared_ptr<s3::S3ClientManager> clients_;
  std::shared_ptr<credentials::ProfileManager> profiles_;
  // Uploads whose abort was started, so that two paths never abort one twice.
  std::set<std::string> abandoned_ids_;

  std::atomic<std::uint32_t> max_concurrency_{kDefaultMaxConcurrency};
  std::atomic<std::uint32_t> part_concurrency_{kDefaultPartConcurrency};
  std::atomic<std::uint64_t> bandwidth_{0};

  std::mutex tick_mutex_;
  std::condition_variable_any tick_signal_;
  std::map<std::string, TickEntry> ticking_;

  // Job tasks and background aborts; finished ones are joined by the next spawn.
  std::mutex workers_mutex_;
  std::map<std::uint64_t, std::jthread> workers_;
  std::vector<std::uint64_t> finished_workers_;
  std::uint64_t next_worker_ = 0;
  bool workers_stopping_ = false;

  std::jthread ticker_;
  std::jthread journal_writer_;
};

/// Whether a job is an upload that goes up in parts: not a download; `total_bytes` of at least
/// 100 MiB, or a local file of at least that size (read following links).
bool is_multipart_upload_job(const records::TransferJob& job);

/// `start_transfer_queue` after queueing: the services attached, then the pump started.
void kick_transfer_queue(TransferManager& manager, std::shared_ptr<s3::S3ClientManager> clients,
                         std::shared_ptr<credentials::ProfileManager> profiles);

/// The start-up resume: the event channel stored, then the queue started.
void resume_transfer_queue(TransferManager& manager, EventChannel events,
                           std::shared_ptr<s3::S3ClientManager> clients,
                           std::shared_ptr<credentials::ProfileManager> profiles);

}  // namespace quelt::transfer
