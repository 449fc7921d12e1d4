#include "transfer/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ranges>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "credentials/profile_manager.hpp"
#include "records/transfer_progress.hpp"
#include "s3/client_manager.hpp"
#include "s3/multipart_guard.hpp"
#include "s3/region.hpp"

namespace quelt::transfer {
namespace {

using records::TransferStatus;
using Kind = records::TransferStatus::Kind;

constexpr std::string_view kInterruptedDownload =
    "Interrupted when the app closed. Queue the download again to choose its destination.";
constexpr std::string_view kInterruptedUpload =
    "Interrupted when the app closed. Check the destination before retrying; existing objects will not be replaced.";

auto logger() { return log::get(kManagerLogTarget); }

bool is_active(const TransferStatus& status) { return status.kind == Kind::Pending || status.kind == Kind::InProgress; }

template <class Record>
nlohmann::json payload_of(const Record& record) {
  auto text = records::write_compact(record);
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false);
}

auto records_of(const std::map<std::string, QueuedJob, std::less<>>& jobs) {
  return jobs | std::views::values | std::views::transform([](const QueuedJob& job) -> const records::TransferJob& {
           return job.record;
         });
}

std::expected<std::string, AppError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AppError::from_io(std::error_code(errno, std::system_category())));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(AppError::from_io(ec));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Aborts one upload that left the queue for good; every failure is only logged.
void abort_abandoned_upload(const records::TransferJob& job, s3::S3ClientManager& clients,
                            const credentials::ProfileManager& profiles) {
  const std::string& upload_id = job.multipart->upload_id;
  const auto fail = [&](std::string_view error) {
    logger()->warn("Could not abort multipart upload {} of s3://{}/{} that left the queue: {}", upload_id, job.bucket,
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
  logger()->info("Aborted multipart upload {} of s3://{}/{}, which left the queue", upload_id, job.bucket, job.key);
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
      ticker_([this](std::stop_token stop) { tick_loop(stop); }) {}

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
  std::shared_lock lock(events_mutex_);
  if (events_) events_.emit("transfer-update", payload_of(records::progress_of(job)));
}

void TransferManager::emit_update_locked(const records::TransferJob& job) const { emit_transfer_update(job); }

void TransferManager::emit_added(const records::TransferJob& job) const {
  std::shared_lock lock(events_mutex_);
  if (events_) events_.emit("transfer-added", payload_of(job));
}

void TransferManager::enqueue_transfer_job(std::vector<QueuedJob> jobs) {
  const std::uint64_t bandwidth = bandwidth_.load();
  for (auto& job : jobs) {
    if (!job.record.bandwidth_limit) job.record.bandwidth_limit = bandwidth;
  }
  {
    std::unique_lock lock(jobs_mutex_);
    for (const auto& job : jobs) jobs_.insert_or_assign(job.record.id, job);
  }
  if (auto saved = write_transfer_journal(); !saved) {
    const std::string message = "Could not save queued transfer: " + saved.error().display();
    logger()->error("{}", message);
    std::unique_lock lock(jobs_mutex_);
    for (const auto& job : jobs) {
      if (const auto it = jobs_.find(job.record.id); it != jobs_.end()) {
        it->second.record.status = TransferStatus::failed(message);
        it->second.record.bytes_per_second = 0;
      }
    }
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    for (const auto& job : jobs) pending_.push_back(job.record.id);
  }
  for (const auto& job : jobs) {
    emit_added(job.record);
    emit_transfer_update(job.record);
  }
}

void TransferManager::set_transfer_status(std::string_view id, records::TransferStatus status) {
  {
    std::unique_lock lock(jobs_mutex_);
    if (const auto it = jobs_.find(id); it != jobs_.end()) {
      auto& record = it->second.record;
      // A finished job keeps its outcome; only the same outcome is taken again.
      if (record.status.is_final() && record.status != status) return;
      const bool finished = status.is_final();
      record.status = std::move(status);
      record.bytes_per_second = 0;
      if (finished) record.finished_at = now_ms();
    }
  }
  save_transfer_journal();
  if (const auto job = get_transfer_job(std::string(id))) emit_transfer_update(*job);
}

void TransferManager::set_transfer_phase(const std::string& id, std::string phase, std::uint64_t total_bytes,
                                         std::uint64_t processed_bytes) {
  std::unique_lock lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  auto& record = it->second.record;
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
    it->second.record.processed_bytes = processed_bytes;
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
    it->second.record.total_bytes = total_bytes;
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
    it->second.record.multipart = resume;
  }
  save_transfer_journal();
}

void TransferManager::record_uploaded_part(const std::string& id, const records::UploadedPart& part) {
  {
    std::unique_lock lock(jobs_mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second.record.multipart) return;
    auto& completed = it->second.record.multipart->completed;
    std::erase_if(completed, [&](const records::UploadedPart& p) { return p.number == part.number; });
    completed.push_back(part);
  }
  save_transfer_journal();
}

std::expected<CompletionOutcome, AppError> TransferManager::complete_if_in_progress(
    const std::string& id, const std::function<std::expected<void, AppError>()>& commit) {
  {
    std::unique_lock lock(jobs_mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return CompletionOutcome::Removed;
    auto& record = it->second.record;
    if (record.status.kind != Kind::InProgress) return CompletionOutcome::NotInProgress;
    if (auto committed = commit(); !committed) return std::unexpected(std::move(committed.error()));
    record.status = TransferStatus::completed();
    record.bytes_per_second = 0;
    record.finished_at = now_ms();
  }
  save_transfer_journal();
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
    std::expected<std::string, std::string> text;
    {
      std::unique_lock lock(jobs_mutex_);
      for (const auto& id : records::finished_jobs_over_limit(records_of(jobs_))) {
        const auto it = jobs_.find(id);
        pruned.push_back(std::move(it->second.record));
        jobs_.erase(it);
      }
      text = records::write_transfer_journal(records_of(jobs_));
    }
    if (!text) {
      outcome = std::unexpected(AppError::serialization(text.error()));
    } else {
      try {
        if (journal_ops_) {
          write_file_atomic(*journal_path_, *text, *journal_ops_);
        } else {
          write_file_atomic(*journal_path_, *text);
        }
      } catch (const AppError& e) {
        outcome = std::unexpected(e);
      }
    }
    saved_through_ = covers;
    last_save_ = outcome;
  }
  abandon_uploads(std::move(pruned));
  return outcome;
}

void TransferManager::save_transfer_journal() {
  if (auto saved = write_transfer_journal(); !saved) {
    logger()->error("Transfer recovery journal could not be saved: {}", saved.error().display());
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
  std::vector<records::TransferJob> loaded;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec) {
    auto text = read_whole_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = records::read_transfer_journal(*text);
    if (parsed) {
      loaded = std::move(*parsed);
    } else {
      const auto aside = path.parent_path() / records::invalid_journal_file_name(random_uuid_v4());
      std::filesystem::rename(path, aside, ec);
      if (ec) return std::unexpected(AppError::from_io(ec));
      logger()->error("Invalid transfer journal preserved at {}: {}", aside.string(), parsed.error());
    }
  }

  const std::int64_t now = now_ms();
  std::vector<std::string> resumable;
  std::vector<records::TransferJob> abandoned;
  for (auto& job : loaded) {
    job.bytes_per_second = 0;
    if (!is_active(job.status)) continue;
    const auto fail = [&](std::string_view message) {
      job.status = TransferStatus::failed(std::string(message));
      job.finished_at = now;
      // No retry can continue its upload (a retry copies the record only of plain uploads).
      if (job.multipart) abandoned.push_back(job);
    };
    if (job.transfer_type == records::TransferType::Download) {
      fail(kInterruptedDownload);
    } else if (job.sync_source || job.remote_source || job.url_import) {
      fail(kInterruptedUpload);
    } else if (job.multipart && !job.restore_guard) {
      job.status = TransferStatus::pending();
      job.phase.reset();
      resumable.push_back(job.id);
    } else {
      fail(kInterruptedUpload);
    }
  }
  {
    std::unique_lock lock(jobs_mutex_);
    jobs_.clear();
    for (auto& job : loaded) {
      auto id = job.id;
      jobs_.insert_or_assign(std::move(id), restored_job(std::move(job)));
    }
  }
  auto saved = write_transfer_journal();
  abandon_uploads(std::move(abandoned));
  if (!resumable.empty()) {
    if (!saved) {
      // The uploads are on the service and their parts in memory: losing the next save is no
      // reason to leave them unfinished.
      logger()->warn("The journal could not be saved after loading; the {} interrupted multipart upload(s) are "
                     "continued all the same",
                     resumable.size());
    }
    logger()->info("Continuing {} interrupted multipart upload(s)", resumable.size());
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
    auto& record = it->second.record;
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
        logger()->info(
            "Cancellation requested for multipart job {}; waiting for the current part so the server-side upload "
            "can be aborted cleanly",
            id);
      } else {
        h->second.stop->request_stop();
        logger()->info("Aborted job task: {}", id);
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
      removed->tracker->cancel();
    }
  }
  save_transfer_journal();
  if (removed && removed->record.status.kind != Kind::InProgress) abandon_uploads({removed->record});
  return removed.has_value();
}

std::size_t TransferManager::clear_completed_transfers() {
  std::vector<records::TransferJob> removed;
  {
    std::unique_lock lock(jobs_mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (is_active(it->second.record.status)) {
        ++it;
        continue;
      }
      removed.push_back(std::move(it->second.record));
      it = jobs_.erase(it);
    }
  }
  save_transfer_journal();
  const std::size_t count = removed.size();
  abandon_uploads(std::move(removed));
  return count;
}

void TransferManager::abandon_uploads(std::vector<records::TransferJob> jobs) {
  std::erase_if(jobs, [](const records::TransferJob& job) {
    return job.transfer_type != records::TransferType::Upload || !job.multipart || job.multipart->upload_id.empty();
  });
  if (jobs.empty()) return;
  {
    // A retried job continues the same upload: it stays while any other job in the table names it.
    std::shared_lock lock(jobs_mutex_);
    std::erase_if(jobs, [&](const records::TransferJob& job) {
      return std::ranges::any_of(jobs_ | std::views::values, [&](const QueuedJob& other) {
        return other.record.id != job.id && other.record.multipart &&
               other.record.multipart->upload_id == job.multipart->upload_id;
      });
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
      logger()->warn("Multipart upload {} of s3://{}/{} left the queue but could not be aborted: storage is not set up",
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
                       logger()->error("A transfer queue task ended with an unexpected error: {}", e.what());
                     }
                     std::lock_guard done(workers_mutex_);
                     finished_workers_.push_back(serial);
                   }));
}

}  // namespace quelt::transfer
