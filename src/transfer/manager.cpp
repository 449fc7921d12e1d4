#include "transfer/manager.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ranges>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "credentials/profile_manager.hpp"
#include "records/transfer_progress.hpp"
#include "s3/client_manager.hpp"
#include "s3/multipart_guard.hpp"
#include "s3/region.hpp"
#include "transfer/download.hpp"

namespace quelt::transfer {
namespace {

using records::TransferStatus;
using Kind = records::TransferStatus::Kind;

constexpr std::string_view kInterruptedDownload =
    "Interrupted when the app closed. Queue the download again to choose its destination.";
constexpr std::string_view kInterruptedUpload =
    "Interrupted when the app closed. Check the destination before retrying; existing objects will not be replaced.";


bool is_active(const TransferStatus& status) { return status.kind == Kind::Pending || status.kind == Kind::InProgress; }

// Whether a job that leaves the queue may leave an upload to abort on the service. Only those
// are kept aside: a record is over a kilobyte, and a save that prunes 99,000 finished jobs would
// otherwise move them all into a list of their own.
bool holds_upload(const records::TransferJob& job) {
  return job.transfer_type == records::TransferType::Upload && job.multipart && !job.multipart->upload_id.empty();
}

// A record copied under the table's lock and written after it: `at` is its place in the
// answer or the journal, `edits` the job's count of changes at the copy.
struct WrittenRecord {
  QueuedJob* job;
  std::uint64_t edits;
  records::TransferJob record;
  std::size_t at;
  std::shared_ptr<const std::string> text;
};

// Keeps the written texts in their jobs, under the table's lock held alone and while it holds
// the jobs the records were copied from: a job changed since the copy keeps none.
void keep_written_texts(std::span<const WrittenRecord> written) {
  for (const auto& record : written) {
    QueuedJob& job = *record.job;
    if (record.text && !job.record_text && job.edits == record.edits) job.record_text = record.text;
  }
}

template <class Record>
nlohmann::json payload_of(const Record& record) {
  auto text = records::write_compact(record);
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false);
}

// The whole file, mapped rather than read into a buffer: a journal of 100,000 jobs is 50 MB,
// and the first touch of that much fresh memory (what a read into a new buffer does) costs more
// than the whole parse on a busy machine, while the file's pages are mostly in the page cache
// already. The journal is only ever replaced by a rename, never rewritten in place, so the
// mapped file stays as it was. What is not a regular file is read into a buffer.
class FileText {
 public:
  FileText() = default;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  FileText(FileText&& other) noexcept
      : mapped_(std::exchange(other.mapped_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        buffer_(std::move(other.buffer_)) {}
  FileText& operator=(FileText&&) = delete;
  ~FileText() {
    if (mapped_ != nullptr) ::munmap(mapped_, size_);
  }

  static std::expected<FileText, AppError> read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_failure());
    const struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_failure());
    FileText text;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) {
        ::madvise(mapped, size, MADV_SEQUENTIAL);
        text.mapped_ = mapped;
        text.size_ = size;
        return text;
      }
    }
    for (char chunk[65536];;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_failure());
      }
      if (n == 0) break;
      text.buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

  [[nodiscard]] std::string_view view() const {
    if (mapped_ != nullptr) return {static_cast<const char*>(mapped_), size_};
    return buffer_;
  }

 private:
  static AppError io_failure() { return AppError::from_io(std::error_code(errno, std::system_category())); }

  void* mapped_ = nullptr;
  std::size_t size_ = 0;
  std::string buffer_;
};

// Aborts one upload that left the queue for good; every failure is only logged.
void abort_abandoned_upload(const records::TransferJob& job, s3::S3ClientManager& clients,
                            const credentials::ProfileManager& profiles) {
  const std::string& upload_id = job.multipart->upload_id;
  const auto fail = [&](std::string_view error) {
    log::get(log::targets::kTransferManager)->warn("Could not abort multipart upload {} of s3://{}/{} that left the queue: {}", upload_id, job.bucket,
                   job.key, error);
  };
  std::expected<records::Profile, AppError> profile = [&] {
    const auto lock = profiles.read_lock();
    return profiles.get_profile_by_id(job.profile_id);
  }();
  if (!profile) return fail(profile.error().display());
  auto region = clients.cached_bucket_region(*profile, job.bucket);
  if (!region) region = job.bucket_region;
  auto client = s3::client_for_region(clients, *profile, region);
  if (!client) return fail(client.error().display());
  auto guard = s3::multipart_guard(*client, job.bucket, job.key, upload_id);
  if (auto aborted = s3::abort_upload_with_timeout(guard); !aborted) return fail(aborted.error().display());
  log::get(log::targets::kTransferManager)->info("Aborted multipart upload {} of s3://{}/{}, which left the queue", upload_id, job.bucket, job.key);
}

}  // namespace

bool is_multipart_upload_job(const records::TransferJob& job) {
  if (job.transfer_type == records::TransferType::Download) return false;
  if (job.total_bytes >= kMultipartThreshold) return true;
  struct stat st {};
  if (::stat(job.local_path.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) >= kMultipartThreshold;
}

TransferManager::TransferManager(JobRunner runner)
    : runner_(runner ? std::move(runner) : JobRunner(run_transfer_job)),
      ticker_([this](std::stop_token stop) { tick_loop(stop); }),
      journal_writer_([this](std::stop_token stop) { journal_loop(stop); }) {}

TransferManager::~TransferManager() {
  {
    std::unique_lock lock(events_mutex_);
    events_ = {};
  }
  {
    std::unique_lock lock(queue_mutex_);
    stopping_ = true;
  }
  {
    std::shared_lock lock(handles_mutex_);
    for (const auto& [id, handle] : handles_) handle.stop->request_stop();
  }
  ticker_.request_stop();
  tick_signal_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  std::map<std::uint64_t, std::jthread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers_stopping_ = true;
    workers = std::move(workers_);
  }
  for (auto& [serial, worker] : workers) worker.request_stop();
  for (auto& [serial, worker] : workers) worker.join();
  // What the stopped jobs recorded last (finished parts above all) is kept for the next start.
  journal_writer_.request_stop();
  save_signal_.notify_all();
  if (journal_writer_.joinable()) journal_writer_.join();
  flush_journal();
}

void TransferManager::attach_services(std::shared_ptr<s3::S3ClientManager> clients,
                                      std::shared_ptr<credentials::ProfileManager> profiles) {
  std::lock_guard lock(services_mutex_);
  if (!clients_) clients_ = std::move(clients);
  if (!profiles_) profiles_ = std::move(profiles);
}

// ---- the job table ------------------------------------------------------------------------------

std::optional<QueuedJob> TransferManager::find_job(std::string_view id) const {
  std::shared_lock lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::optional<records::TransferJob> TransferManager::get_transfer_job(const std::string& id) const {
  std::shared_lock lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.record;
}

std::optional<records::TransferStatus> TransferManager::transfer_status(const std::string& id) const {
  std::shared_lock lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.record.status;
}

records::JsonTextList TransferManager::list_transfer_texts() {
  struct Entry {
    std::int64_t created_at;
    QueuedJob* job;  // valid only under the table's lock
    std::shared_ptr<const std::string> text;
    std::size_t changed;  // into `changed` when there is no text
  };
  records::JsonTextList out;
  // Records without a kept text (changed since the last save or list) are copied, a few: the
  // running jobs and those finished since. They are written after the lock is released, into
  // their places, and kept for the next list and save.
  std::vector<WrittenRecord> changed;
  std::vector<Entry> entries;
  std::uint64_t membership = 0;
  {
    std::shared_lock lock(jobs_mutex_);
    membership = membership_;
    std::unique_lock order(list_order_mutex_);
    if (list_order_of_ == membership) {
      // The same jobs as the last sorted list: their order is kept, and only their texts are
      // read (a folder's jobs change their records all the time, but rarely enter or leave).
      out.items.reserve(list_order_.size());
      for (QueuedJob* job : list_order_) {
        if (!job->record_text) changed.push_back({job, job->edits, job->record, out.items.size(), nullptr});
        out.items.push_back(job->record_text);
      }
    } else {
      order.unlock();
      entries.reserve(jobs_.size());
      for (auto& [id, job] : jobs_) {
        entries.push_back({job.record.created_at, &job, job.record_text, changed.size()});
        if (!job.record_text) changed.push_back({&job, job.edits, job.record, 0, nullptr});
      }
    }
  }
  if (!entries.empty()) {
    std::ranges::stable_sort(entries, std::greater<>{}, &Entry::created_at);
    {
      // Kept for the next list. The pointers are read only under the table's lock and only
      // while its count is still `membership`: when jobs entered or left meanwhile, this order
      // is never read and a later list sorts again.
      std::vector<QueuedJob*> order;
      order.reserve(entries.size());
      for (const auto& entry : entries) order.push_back(entry.job);
      std::lock_guard kept(list_order_mutex_);
      if (!list_order_of_ || *list_order_of_ < membership) {
        list_order_ = std::move(order);
        list_order_of_ = membership;
      }
    }
    out.items.reserve(entries.size());
    for (auto& entry : entries) {
      if (!entry.text) changed[entry.changed].at = out.items.size();
      out.items.push_back(std::move(entry.text));
    }
  }
  for (auto& record : changed) {
    auto text = records::serialize_journal_entry(record.record, record.at);
    if (!text) throw AppError::serialization(text.error());
    record.text = kept_text(std::move(*text));
    out.items[record.at] = record.text;
  }
  if (!changed.empty()) {
    // Never waited for: the answer does not depend on it, and what is not kept here the next
    // list or save writes again.
    std::unique_lock lock(jobs_mutex_, std::try_to_lock);
    if (lock.owns_lock() && membership_ == membership) keep_written_texts(changed);
  }
  return out;
}

std::size_t TransferManager::active_job_count() const {
  std::shared_lock lock(jobs_mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(jobs_, [](const auto& entry) { return is_active(entry.second.record.status); }));
}

std::vector<QueuedJob> TransferManager::list_transfer_jobs() const {
  std::vector<QueuedJob> out;
  {
    std::shared_lock lock(jobs_mutex_);
    out.reserve(jobs_.size());
    for (const auto& [id, job] : jobs_) out.push_back(job);
  }
  std::ranges::stable_sort(out, std::greater<>{}, [](const QueuedJob& job) { return job.record.created_at; });
  return out;
}

void TransferManager::set_transfer_app_handle(EventChannel events) {
  std::unique_lock lock(events_mutex_);
  events_ = std::move(events);
}

void TransferManager::emit_transfer_update(const records::TransferJob& job) const {
  emit_progress(records::progress_of(job));
}

void TransferManager::emit_update_locked(const records::TransferJob& job) const { emit_transfer_update(job); }

void TransferManager::emit_progress(const records::TransferProgress& progress) const {
  std::shared_lock lock(events_mutex_);
  if (events_) events_.emit("transfer-update", payload_of(progress));
}

void TransferManager::emit_added(const std::shared_ptr<const std::string>& text) const {
  std::shared_lock lock(events_mutex_);
  if (events_) events_.emit("transfer-added", text ? nlohmann::json::parse(*text, nullptr, false) : nullptr);
}

void TransferManager::enqueue_transfer_job(std::vector<QueuedJob> jobs) {
  const std::uint64_t bandwidth = bandwidth_.load();
  // What the events and a failed save need once the jobs are in the table; for a folder of
  // 100,000 files a copy of every record would be far more.
  struct Added {
    std::string id;
    std::shared_ptr<const std::string> text;
    records::TransferProgress progress;
  };
  std::vector<Added> added;
  added.reserve(jobs.size());
  std::map<std::string, QueuedJob, std::less<>> entering;
  for (auto& job : jobs) {
    if (!job.record.bandwidth_limit) job.record.bandwidth_limit = bandwidth;
    // Written here, outside the table's lock, so that the save below only joins the texts.
    keep_record_text(job);
    added.push_back({job.record.id, job.record_text, records::progress_of(job.record)});
    auto id = job.record.id;
    entering.insert_or_assign(std::move(id), std::move(job));
  }
  jobs = {};
  {
    // The table's entries are made before its lock and handed over as they are: a folder of
    // 100,000 jobs would otherwise hold it for as many allocations.
    std::unique_lock lock(jobs_mutex_);
    ++membership_;
    jobs_.merge(entering);
    // Ids already in the table (a job queued again) replace what is there.
    for (auto& [id, job] : entering) jobs_.find(id)->second = std::move(job);
  }
  entering.clear();
  if (auto saved = write_transfer_journal(); !saved) {
    const std::string message = "Could not save queued transfer: " + saved.error().display();
    log::get(log::targets::kTransferManager)->error("{}", message);
    std::unique_lock lock(jobs_mutex_);
    for (const auto& job : added) {
      if (const auto it = jobs_.find(job.id); it != jobs_.end()) {
        auto& record = edit_record(it->second);
        record.status = TransferStatus::failed(message);
        record.bytes_per_second = 0;
      }
    }
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    for (const auto& job : added) pending_.push_back(job.id);
  }
  for (const auto& job : added) {
    emit_added(job.text);
    emit_progress(job.progress);
  }
}

void TransferManager::set_transfer_status(std::string_view id, records::TransferStatus status) {
  {
    std::unique_lock lock(jobs_mutex_);
    if (const auto it = jobs_.find(id); it != jobs_.end()) {
      // A finished job keeps its outcome; only the same outcome is taken again.
      if (it->second.record.status.is_final() && it->second.record.status != status) return;
      auto& record = edit_record(it->second);
      const bool finished = status.is_final();
      record.status = std::move(status);
      record.bytes_per_second = 0;
      if (finished) record.finished_at = now_ms();
    }
  }
  request_journal_save();
  if (const auto job = get_transfer_job(std::string(id))) emit_transfer_update(*job);
}

std::optional<records::MultipartResume> TransferManager::take_multipart_record(std::string_view id) {
  std::unique_lock lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return std::exchange(edit_record(it->second).multipart, std::nullopt);
}

void TransferManager::set_transfer_phase(const std::string& id, std::string phase, std::uint64_t total_bytes,
                                         std::uint64_t processed_bytes) {
  std::unique_lock lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  auto& record = edit_record(it->second);
  record.phase = std::move(phase);
  record.total_bytes = total_bytes;
  record.processed_bytes = processed_bytes;
  record.bytes_per_second = 0;
  it->second.tracker->start_phase(processed_bytes);
  emit_update_locked(record);
}

void TransferManager::update_transfer_progress(const std::string& id, std::uint64_t processed_bytes) {
  records::TransferJob copy;
  {
    std::unique_lock lock(jobs_mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.record.status.kind != Kind::InProgress) return;
    edit_record(it->second).processed_bytes = processed_bytes;
    it->second.tracker->set_processed_bytes(processed_bytes);
    copy = it->second.record;
  }
  emit_transfer_update(copy);
}

void TransferManager::set_transfer_total(const std::string& id, std::uint64_t total_bytes) {
  records::TransferJob copy;
  {
    std::unique_lock lock(jobs_mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    edit_record(it->second).total_bytes = total_bytes;
    copy = it->second.record;
  }
  emit_transfer_update(copy);
}

void TransferManager::record_multipart_resume(const std::string& id,
                                              const std::optional<records::MultipartResume>& resume) {
  {
    std::unique_lock lock(jobs_mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.record.multipart == resume) return;
    edit_record(it->second).multipart = resume;
  }
  save_transfer_journal();
}

void TransferManager::record_uploaded_part(const std::string& id, const records::UploadedPart& part) {
  {
    std::unique_lock lock(jobs_mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second.record.multipart) return;
    auto& completed = edit_record(it->second).multipart->completed;
    std::erase_if(completed, [&](const records::UploadedPart& p) { return p.number == part.number; });
    completed.push_back(part);
  }
  // A part missing from the journal after a kill is found again by ListParts when it resumes.
  request_journal_save();
}

std::expected<CompletionOutcome, AppError> TransferManager::complete_if_in_progress(
    const std::string& id, const std::function<std::expected<void, AppError>()>& commit) {
  {
    std::unique_lock lock(jobs_mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return CompletionOutcome::Removed;
    if (it->second.record.status.kind != Kind::InProgress) return CompletionOutcome::NotInProgress;
    if (auto committed = commit(); !committed) return std::unexpected(std::move(committed.error()));
    auto& record = edit_record(it->second);
    record.status = TransferStatus::completed();
    record.bytes_per_second = 0;
    record.finished_at = now_ms();
  }
  request_journal_save();
  return CompletionOutcome::Completed;
}

std::uint32_t TransferManager::part_concurrency() const {
  return std::clamp<std::uint32_t>(part_concurrency_.load(), 1, kMaxPartConcurrency);
}

void TransferManager::set_max_concurrency(std::uint32_t limit) {
  max_concurrency_.store(limit);
  pump();
}

// ---- the journal -------------------------------------------------------------------------------

std::expected<void, AppError> TransferManager::write_transfer_journal() {
  // Group commit: the caller's change is in the table before it asks, so every snapshot taken
  // after its request covers it. Callers that queue up behind a write are served together by
  // the next one, which saves one whole-file rewrite per finished job of a large folder.
  const std::uint64_t request = save_requests_.fetch_add(1) + 1;
  std::vector<records::TransferJob> pruned;
  std::expected<void, AppError> outcome;
  {
    std::lock_guard journal(journal_mutex_);
    if (!journal_path_) return {};
    if (saved_through_ >= request) return last_save_;
    const std::uint64_t covers = save_requests_.load();
    {
      // Cleared before the copy: a change made after it marks the journal again.
      std::lock_guard mark(save_mutex_);
      save_wanted_ = false;
    }
    // Under the table's shared lock the kept texts are shared and the records without one
    // copied (the copy is a pointer per job); those are written after it is released, and the
    // table is taken alone only to cut the oldest finished jobs and keep the new texts: a list,
    // which walks under the shared lock as well, never waits for the walk of the whole table.
    records::JsonTextList snapshot;
    std::vector<WrittenRecord> changed;
    using Slot = decltype(jobs_)::iterator;
    // A finished job beyond the limit, found under the shared lock.
    struct Leaving {
      Slot slot;
      std::string id;
      std::int64_t finished;
    };
    std::vector<Leaving> leaving;
    std::uint64_t membership = 0;
    std::expected<void, std::string> text;
    {
      std::shared_lock lock(jobs_mutex_);
      membership = membership_;
      // One walk of the table takes every job's kept text and finds the finished jobs; those
      // beyond the limit leave (the oldest by finish time, ties by id: as
      // `records::finished_jobs_over_limit` picks them).
      std::vector<Slot> slots;
      std::vector<std::pair<std::int64_t, std::size_t>> finished;  // finish time, slot
      slots.reserve(jobs_.size());
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        const auto& record = it->second.record;
        if (record.status.is_final()) finished.emplace_back(records::finish_time(record), slots.size());
        slots.push_back(it);
      }
      if (finished.size() > records::kMaxFinishedJobs) {
        const auto drop = static_cast<std::ptrdiff_t>(finished.size() - records::kMaxFinishedJobs);
        std::ranges::partial_sort(finished, finished.begin() + drop, [&](const auto& a, const auto& b) {
          return a.first != b.first ? a.first < b.first : slots[a.second]->first < slots[b.second]->first;
        });
        leaving.reserve(static_cast<std::size_t>(drop));
        for (auto f = finished.begin(); f != finished.begin() + drop; ++f) {
          auto& slot = slots[f->second];
          leaving.push_back({slot, slot->first, f->first});
          slot = jobs_.end();
        }
      }
      snapshot.items.reserve(slots.size() - leaving.size());
      for (const Slot slot : slots) {
        if (slot == jobs_.end()) continue;
        QueuedJob& job = slot->second;
        if (!job.record_text) changed.push_back({&job, job.edits, job.record, snapshot.items.size(), nullptr});
        snapshot.items.push_back(job.record_text);
      }
    }
    for (auto& record : changed) {
      auto written = records::serialize_journal_entry(record.record, record.at);
      if (!written) {
        text = std::unexpected(std::move(written.error()));
        break;
      }
      record.text = kept_text(std::move(*written));
      snapshot.items[record.at] = record.text;
    }
    {
      std::unique_lock lock(jobs_mutex_);
      // The slots and pointers found above hold while no job entered or left since.
      const bool same_jobs = membership_ == membership;
      if (same_jobs) keep_written_texts(changed);
      std::vector<const QueuedJob*> gone;
      gone.reserve(leaving.size());
      for (auto& job : leaving) {
        const Slot slot = same_jobs ? job.slot : jobs_.find(job.id);
        // A job finished again since (its own status taken again), or queued again under its
        // id, is left to a later save.
        if (slot == jobs_.end() || !slot->second.record.status.is_final() ||
            records::finish_time(slot->second.record) != job.finished) {
          job.slot = jobs_.end();
          continue;
        }
        job.slot = slot;
        gone.push_back(&slot->second);
      }
      if (!gone.empty()) {
        {
          // The list's kept order loses the leaving jobs and stays valid: a save during a large
          // folder prunes the jobs finished since the last one, and the next list would sort
          // the whole table again otherwise.
          std::lock_guard kept(list_order_mutex_);
          if (list_order_of_ == membership_) {
            std::ranges::sort(gone);
            std::erase_if(list_order_, [&](const QueuedJob* job) { return std::ranges::binary_search(gone, job); });
            list_order_of_ = membership_ + 1;
          }
        }
        for (const auto& job : leaving) {
          if (job.slot == jobs_.end()) continue;
          if (holds_upload(job.slot->second.record)) pruned.push_back(std::move(job.slot->second.record));
          jobs_.erase(job.slot);
        }
        ++membership_;
      }
    }
    if (!text) {
      outcome = std::unexpected(AppError::serialization(text.error()));
    } else {
      // The file is written from the kept texts as they stand: the whole text (50 MB for
      // 100,000 jobs) is never joined in memory.
      journal_bytes_.store(snapshot.text_size());
      std::size_t piece = 0;
      const NextPiece next = [&]() -> std::optional<std::string_view> {
        if (piece == snapshot.piece_count()) return std::nullopt;
        return snapshot.piece(piece++);
      };
      try {
        write_file_atomic(*journal_path_, next, journal_ops_ ? *journal_ops_ : posix_atomic_write_ops());
      } catch (const AppError& e) {
        outcome = std::unexpected(e);
      }
    }
    snapshot = {};
    saved_through_ = covers;
    last_save_ = outcome;
  }
  abandon_uploads(std::move(pruned));
  return outcome;
}

void TransferManager::save_transfer_journal() {
  if (auto saved = write_transfer_journal(); !saved) {
    log::get(log::targets::kTransferManager)->error("Transfer recovery journal could not be saved: {}", saved.error().display());
  }
}

void TransferManager::request_journal_save() {
  {
    std::lock_guard lock(save_mutex_);
    if (save_wanted_) return;
    save_wanted_ = true;
  }
  save_signal_.notify_all();
}

void TransferManager::flush_journal() {
  // A save clears the mark under the journal mutex and holds it to the end of its write, so the
  // mark is read under that mutex: a clear mark then means no save is under way and every
  // earlier change is on disk. Read after letting go of the mutex, a mark just cleared by a save
  // still writing would pass for one already written.
  {
    std::lock_guard in_flight(journal_mutex_);
    std::lock_guard lock(save_mutex_);
    if (!save_wanted_) return;
  }
  save_transfer_journal();
}

// Writes the marked saves, paced: the next one starts no sooner than the interval after the
// last one started, or than the last journal's size allows at the byte rate.
void TransferManager::journal_loop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  std::unique_lock lock(save_mutex_);
  while (!stop.stop_requested()) {
    if (!save_signal_.wait(lock, stop, [&] { return save_wanted_; })) break;
    save_signal_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) break;
    if (!save_wanted_) continue;
    lock.unlock();
    const auto started = Clock::now();
    save_transfer_journal();
    const auto by_size = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(journal_bytes_.load()) / kJournalBytesPerSecond));
    next = started + std::max<Clock::duration>(kJournalSaveInterval, by_size);
    lock.lock();
  }
}

void TransferManager::set_journal_write_ops(AtomicWriteOps* ops) {
  std::lock_guard lock(journal_mutex_);
  journal_ops_ = ops;
}

std::expected<void, AppError> TransferManager::restore_transfer_journal(const std::filesystem::path& path) {
  {
    std::lock_guard lock(journal_mutex_);
    journal_path_ = path;
  }
  const std::int64_t now = now_ms();
  // Finished jobs are kept apart and cut back to the newest ones the save keeps whenever they
  // reach twice as many: after a kill during a folder of 100,000 files nearly every job ends
  // here as interrupted, and holding them all until the end would touch hundreds of MB the save
  // then drops.
  std::map<std::string, records::TransferJob, std::less<>> table;
  std::map<std::string, records::TransferJob, std::less<>> finished;
  std::vector<std::string> resumable;
  std::vector<records::TransferJob> abandoned;
  // The folders of the downloads a kill cut off: their temporary files are removed below.
  std::unordered_set<std::string> cut_downloads;
  const auto prune_finished = [&] {
    for (const auto& id : records::finished_jobs_over_limit(finished)) {
      const auto it = finished.find(id);
      if (holds_upload(it->second)) abandoned.push_back(std::move(it->second));
      finished.erase(it);
    }
  };
  const auto settle = [&](records::TransferJob&& job) {
    job.bytes_per_second = 0;
    const auto fail = [&](std::string_view message) {
      job.status = TransferStatus::failed(std::string(message));
      job.finished_at = now;
      // No retry can continue its upload (a retry copies the record only of plain uploads).
      if (holds_upload(job)) abandoned.push_back(job);
    };
    if (!is_active(job.status)) {
      // Finished: kept as it was.
    } else if (job.transfer_type == records::TransferType::Download) {
      // A waiting one too: a download's start reaches the journal up to a save interval later.
      const std::filesystem::path file(job.local_path);
      if (file.is_absolute() && file.has_parent_path()) cut_downloads.insert(file.parent_path().string());
      fail(kInterruptedDownload);
    } else if (job.sync_source || job.remote_source || job.url_import) {
      fail(kInterruptedUpload);
    } else if (job.multipart && !job.restore_guard) {
      // The file may have been written by anyone: the job passes the queue's checks again
      // before its file is read.
      if (auto checked = check_job_paths(job.key, job.local_path); !checked) {
        fail(checked.error().display());
      } else {
        job.status = TransferStatus::pending();
        job.phase.reset();
        resumable.push_back(job.id);
      }
    } else {
      fail(kInterruptedUpload);
    }
    // A later record of the same id replaces an earlier one, wherever that was kept.
    auto& into = job.status.is_final() ? finished : table;
    (job.status.is_final() ? table : finished).erase(job.id);
    auto id = job.id;
    into.insert_or_assign(std::move(id), std::move(job));
    if (finished.size() >= 2 * records::kMaxFinishedJobs) prune_finished();
  };
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec) {
    auto text = FileText::read(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto parsed = records::read_transfer_journal_each(text->view(), settle); !parsed) {
      table.clear();
      finished.clear();
      resumable.clear();
      abandoned.clear();
      cut_downloads.clear();
      const auto aside = path.parent_path() / records::invalid_journal_file_name(random_uuid_v4());
      std::filesystem::rename(path, aside, ec);
      if (ec) return std::unexpected(AppError::from_io(ec));
      log::get(log::targets::kTransferManager)->error("Invalid transfer journal preserved at {}: {}", aside.string(), parsed.error());
    }
  }
  // No download of this start runs yet, so every temporary file in those folders is one that a
  // cut-off download left behind: none of them can ever be finished.
  for (const auto& folder : cut_downloads) remove_stale_download_temp_files(folder);
  // The finished jobs beyond those a save keeps leave before the table is built (the save
  // would prune them at once).
  prune_finished();
  table.merge(finished);
  std::map<std::string, QueuedJob, std::less<>> restored;
  while (!table.empty()) {
    auto node = table.extract(table.begin());
    restored.emplace_hint(restored.end(), std::move(node.key()), restored_job(std::move(node.mapped())));
  }
  {
    std::unique_lock lock(jobs_mutex_);
    ++membership_;
    jobs_ = std::move(restored);
  }
  auto saved = write_transfer_journal();
  abandon_uploads(std::move(abandoned));
  if (!resumable.empty()) {
    if (!saved) {
      // The uploads are on the service and their parts in memory: losing the next save is no
      // reason to leave them unfinished.
      log::get(log::targets::kTransferManager)->warn("The journal could not be saved after loading; the {} interrupted multipart upload(s) are "
                     "continued all the same",
                     resumable.size());
    }
    log::get(log::targets::kTransferManager)->info("Continuing {} interrupted multipart upload(s)", resumable.size());
    std::lock_guard lock(queue_mutex_);
    for (auto& id : resumable) pending_.push_back(std::move(id));
  }
  return saved;
}

bool TransferManager::has_queued_transfers() const {
  std::lock_guard lock(queue_mutex_);
  return !pending_.empty();
}

// ---- control ------------------------------------------------------------------------------------

bool TransferManager::cancel_transfer(const std::string& id) {
  records::TransferJob copy;
  bool was_pending = false;
  {
    std::unique_lock lock(jobs_mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || !is_active(it->second.record.status)) return false;
    auto& record = edit_record(it->second);
    was_pending = record.status.kind == Kind::Pending;
    record.status = TransferStatus::cancelled();
    record.bytes_per_second = 0;
    it->second.tracker->cancel();
    copy = record;
    const bool multipart = is_multipart_upload_job(record);
    {
      std::lock_guard queue(queue_mutex_);
      std::erase(pending_, id);
    }
    std::unique_lock handles(handles_mutex_);
    if (const auto h = handles_.find(id); h != handles_.end()) {
      if (multipart) {
        log::get(log::targets::kTransferManager)->info(
            "Cancellation requested for multipart job {}; waiting for the current part so the server-side upload "
            "can be aborted cleanly",
            id);
      } else {
        h->second.stop->request_stop();
        log::get(log::targets::kTransferManager)->info("Aborted job task: {}", id);
      }
      handles_.erase(h);
    }
  }
  save_transfer_journal();
  emit_transfer_update(copy);
  // A job that never ran holds a resumed upload nobody else will finish; a running one's
  // execution aborts its own when it sees the cancel.
  if (was_pending) abandon_uploads({copy});
  return true;
}

bool TransferManager::remove_transfer(const std::string& id) {
  const auto first = find_job(id);
  const bool multipart = first && is_multipart_upload_job(first->record);
  {
    std::lock_guard queue(queue_mutex_);
    std::erase(pending_, id);
  }
  {
    std::unique_lock handles(handles_mutex_);
    if (const auto h = handles_.find(id); h != handles_.end()) {
      if (!multipart) h->second.stop->request_stop();
      handles_.erase(h);
    }
  }
  std::optional<QueuedJob> removed;
  {
    std::unique_lock lock(jobs_mutex_);
    if (const auto it = jobs_.find(id); it != jobs_.end()) {
      removed = std::move(it->second);
      jobs_.erase(it);
      ++membership_;
      removed->tracker->cancel();
    }
  }
  save_transfer_journal();
  if (removed && removed->record.status.kind != Kind::InProgress) abandon_uploads({removed->record});
  return removed.has_value();
}

std::size_t TransferManager::clear_completed_transfers() {
  std::vector<records::TransferJob> removed;
  std::size_t count = 0;
  {
    std::unique_lock lock(jobs_mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (is_active(it->second.record.status)) {
        ++it;
        continue;
      }
      ++count;
      if (holds_upload(it->second.record)) removed.push_back(std::move(it->second.record));
      it = jobs_.erase(it);
      ++membership_;
    }
  }
  save_transfer_journal();
  abandon_uploads(std::move(removed));
  return count;
}

void TransferManager::abandon_uploads(std::vector<records::TransferJob> jobs) {
  std::erase_if(jobs, [](const records::TransferJob& job) { return !holds_upload(job); });
  if (jobs.empty()) return;
  {
    // An upload stays while any other job in the table names it (one it was handed on to).
    std::unordered_multimap<std::string_view, std::string_view> holders;
    std::shared_lock lock(jobs_mutex_);
    for (const auto& [id, other] : jobs_) {
      if (other.record.multipart) holders.emplace(other.record.multipart->upload_id, id);
    }
    std::erase_if(jobs, [&](const records::TransferJob& job) {
      const auto [first, last] = holders.equal_range(job.multipart->upload_id);
      return std::any_of(first, last, [&](const auto& holder) { return holder.second != job.id; });
    });
  }
  std::shared_ptr<s3::S3ClientManager> clients;
  std::shared_ptr<credentials::ProfileManager> profiles;
  {
    std::lock_guard lock(services_mutex_);
    std::erase_if(jobs, [&](const records::TransferJob& job) {
      return !abandoned_ids_.insert(job.multipart->upload_id).second;
    });
    clients = clients_;
    profiles = profiles_;
  }
  if (jobs.empty()) return;
  if (!clients || !profiles) {
    for (const auto& job : jobs) {
      log::get(log::targets::kTransferManager)->warn("Multipart upload {} of s3://{}/{} left the queue but could not be aborted: storage is not set up",
                     job.multipart->upload_id, job.bucket, job.key);
    }
    return;
  }
  spawn_worker([jobs = std::move(jobs), clients, profiles](std::stop_token) {
    for (const auto& job : jobs) abort_abandoned_upload(job, *clients, *profiles);
  });
}

// ---- workers ------------------------------------------------------------------------------------

void TransferManager::spawn_worker(std::function<void(std::stop_token)> work) {
  std::lock_guard lock(workers_mutex_);
  if (workers_stopping_) return;
  for (const auto serial : finished_workers_) {
    if (const auto it = workers_.find(serial); it != workers_.end()) {
      it->second.join();
      workers_.erase(it);
    }
  }
  finished_workers_.clear();
  const std::uint64_t serial = next_worker_++;
  workers_.emplace(serial, std::jthread([this, serial, work = std::move(work)](std::stop_token stop) {
                     try {
                       work(stop);
                     } catch (const std::exception& e) {
                       log::get(log::targets::kTransferManager)->error("A transfer queue task ended with an unexpected error: {}", e.what());
                     }
                     std::lock_guard done(workers_mutex_);
                     finished_workers_.push_back(serial);
                   }));
}

}  // namespace quelt::transfer
