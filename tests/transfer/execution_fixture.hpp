/*
 * Keeps transfer jobs in a map and notes what an execution reports about them, so that tests can
 * run uploads and downloads without the real job table. A test adds a job, runs it, and then reads
 * back the job, the recorded parts, the progress and the number of saves. One mutex guards the
 * jobs and the observations, while the callbacks run outside it so that they can call the host
 * again. The free functions build jobs, write files whose bytes follow from a seed and an offset,
 * and hash files for comparison.
 */
#pragma once
// What the execution tests share: a job host that keeps its jobs in memory (the transfer
// manager's contract, observed), local files of a known byte pattern, and the SHA-256 of files.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/transfer_job.hpp"
#include "s3/crypto.hpp"
#include "support/pattern_body.hpp"
#include "transfer/job_execution.hpp"

namespace quelt::transfer::execution_fixture {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

/// The job table as the execution sees it. Jobs are InProgress unless a test says otherwise.
class MemoryHost final : public JobHost {
 public:
  // Sets the status to InProgress whatever the job came with, and replaces a job of the same id.
  void add(records::TransferJob job) {
    std::lock_guard lock(mutex_);
    job.status = records::TransferStatus::in_progress();
    jobs_[job.id] = std::move(job);
  }
  void set_status(const std::string& id, records::TransferStatus status) {
    std::lock_guard lock(mutex_);
    // An unknown id throws std::out_of_range here, as in set_multipart and job; the JobHost
    // overrides below treat a missing job as a normal case instead.
    jobs_.at(id).status = std::move(status);
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    jobs_.erase(id);
  }
  void set_multipart(const std::string& id, std::optional<records::MultipartResume> resume) {
    std::lock_guard lock(mutex_);
    jobs_.at(id).multipart = std::move(resume);
  }
  records::TransferJob job(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return jobs_.at(id);
  }
  /// Part numbers in the order `record_uploaded_part` got them.
  std::vector<std::int32_t> recorded_parts() const {
    std::lock_guard lock(mutex_);
    return recorded_parts_;
  }
  int journal_saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }
  std::vector<std::uint64_t> progress_reports() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  /// Runs after each recorded part, outside the lock (a test's interruption point).
  std::function<void(const records::UploadedPart&)> on_part;
  /// Runs when the download's commit is asked for, before the job is looked at.
  std::function<void(const std::string&)> before_commit;
  // Like the two callbacks, this is read without the lock, so set it before a run starts.
  std::uint32_t concurrency = 4;

  /// Forgets every job and every observation (a restart).
  void clear() {
    // The callbacks and concurrency are left as they are; a test that no longer wants a callback
    // has to reset it.
    std::lock_guard lock(mutex_);
    jobs_.clear();
    recorded_parts_.clear();
    progress_.clear();
    saves_ = 0;
  }

  std::optional<records::TransferJob> get_transfer_job(const std::string& id) const override {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<records::TransferStatus> transfer_status(const std::string& id) const override {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second.status;
  }
  void update_transfer_progress(const std::string& id, std::uint64_t processed) override {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    // A report for a job that was cancelled, completed or removed is dropped and not listed, so
    // late reports cannot change a finished job.
    if (it == jobs_.end() || it->second.status.kind != records::TransferStatus::Kind::InProgress) return;
    it->second.processed_bytes = processed;
    progress_.push_back(processed);
  }
  void set_transfer_total(const std::string& id, std::uint64_t total) override {
    std::lock_guard lock(mutex_);
    if (const auto it = jobs_.find(id); it != jobs_.end()) it->second.total_bytes = total;
  }
  void set_transfer_phase(const std::string& id, std::string phase, std::uint64_t total,
                          std::uint64_t processed) override {
    std::lock_guard lock(mutex_);
    if (const auto it = jobs_.find(id); it != jobs_.end()) {
      it->second.phase = std::move(phase);
      it->second.total_bytes = total;
      it->second.processed_bytes = processed;
    }
  }
  void record_multipart_resume(const std::string& id, const std::optional<records::MultipartResume>& resume) override {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    // Writing an equal record is not a save: clearing a job that has no record leaves saves_ as it
    // was.
    if (it == jobs_.end() || it->second.multipart == resume) return;
    it->second.multipart = resume;
    ++saves_;
  }
  void record_uploaded_part(const std::string& id, const records::UploadedPart& part) override {
    {
      std::lock_guard lock(mutex_);
      // Noted even when the job is gone or has no resume record; the record and saves_ change only
      // when there is one.
      recorded_parts_.push_back(part.number);
      const auto it = jobs_.find(id);
      if (it != jobs_.end() && it->second.multipart) {
        auto& done = it->second.multipart->completed;
        // A part sent again replaces its earlier entry, so a number appears once in the record,
        // with the newest ETag.
        std::erase_if(done, [&](const records::UploadedPart& p) { return p.number == part.number; });
        done.push_back(part);
        ++saves_;
      }
    }
    // The block above has released the mutex, which is not recursive; a callback that calls job()
    // or set_status() would otherwise lock up.
    if (on_part) on_part(part);
  }
  std::expected<CompletionOutcome, AppError> complete_if_in_progress(
      const std::string& id, const std::function<std::expected<void, AppError>()>& commit) override {
    // Runs unlocked so that a test can cancel or remove the job at the last moment; the lookup
    // below then sees that change.
    if (before_commit) before_commit(id);
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return CompletionOutcome::Removed;
    if (it->second.status.kind != records::TransferStatus::Kind::InProgress) return CompletionOutcome::NotInProgress;
    // The status check, the commit and the change to Completed share one lock, so a cancel comes
    // either before the commit or after completion. For the same reason commit must not call the
    // host. A failed commit leaves the job InProgress.
    if (auto done = commit(); !done) return std::unexpected(std::move(done.error()));
    it->second.status = records::TransferStatus::completed();
    it->second.finished_at = 1;
    ++saves_;
    return CompletionOutcome::Completed;
  }
  std::uint32_t part_concurrency() const override { return concurrency; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, records::TransferJob> jobs_;
  std::vector<std::int32_t> recorded_parts_;
  std::vector<std::uint64_t> progress_;
  int saves_ = 0;
};

/// An upload or download job of `key` in `bucket`.
inline records::TransferJob make_job(records::TransferType type, std::string bucket, std::string key,
                                     const std::filesystem::path& local, std::string id = "job-1") {
  records::TransferJob job;
  job.id = std::move(id);
  // The same id that the fixtures give their custom_profile.
  job.profile_id = "p1";
  job.transfer_type = type;
  job.bucket = std::move(bucket);
  job.key = std::move(key);
  job.local_path = local.string();
  job.status = records::TransferStatus::in_progress();
  return job;
}

/// Writes `size` pattern bytes of stream `seed` to `path`.
inline void write_pattern_file(const std::filesystem::path& path, std::uint64_t seed, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  // Writes at most 1 MiB at a time, so a file of 300 MiB needs little memory. Bytes depend on the
  // absolute offset, not on the chunk. With size 0 the loop does not run and the file is left
  // empty.
  for (std::uint64_t at = 0; at < size;) {
    const auto n = std::min<std::uint64_t>(kMiB, size - at);
    chunk.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(quelt::testing::pattern_byte(seed, at + i));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    at += n;
  }
}

/// Hex SHA-256 of a whole file.
inline std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  s3::Sha256 hash;
  std::string chunk(kMiB, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read is usually short, so gcount and not the buffer size says how much to hash. A
    // file that cannot be opened yields the hash of empty input.
    hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
  }
  return s3::to_hex(hash.finish());
}

}  // namespace quelt::transfer::execution_fixture
