/*
 * Builds the queue's job objects and answers questions about their records. A new job gets a fresh
 * id, the pending status and the current time, while a restored one keeps whatever its record
 * holds. The path checks return the first refusal they meet.
 */
#include "transfer/job.hpp"

#include <chrono>
#include <utility>

#include "base/text_checks.hpp"
#include "base/uuid.hpp"
#include "credentials/endpoints.hpp"

namespace quelt::transfer {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

QueuedJob new_transfer_job(records::TransferType type, std::string profile_id, std::string bucket,
                           std::optional<std::string> bucket_region, std::string key,
                           const std::filesystem::path& local_path, std::uint64_t total_bytes) {
  QueuedJob job;
  auto& r = job.record;
  r.id = random_uuid_v4();
  r.transfer_type = type;
  r.profile_id = std::move(profile_id);
  r.bucket = std::move(bucket);
  r.bucket_region = std::move(bucket_region);
  r.key = std::move(key);
  r.local_path = records::local_path_text(local_path);
  r.status = records::TransferStatus::pending();
  r.total_bytes = total_bytes;
  r.created_at = now_ms();
  return job;
}

// Both fields are overwritten, so passing nullopt clears a group set earlier.
QueuedJob set_transfer_group(QueuedJob job, std::optional<std::string> parent_group_id,
                             std::optional<std::string> group_name) {
  job.record.parent_group_id = std::move(parent_group_id);
  job.record.group_name = std::move(group_name);
  return job;
}

// The first source present decides, in this order: a job with both a URL import and a sync source
// answers with the import's ETag.
std::optional<std::string> expected_destination_etag(const records::TransferJob& job) {
  if (job.url_import) return job.url_import->expected_etag;
  if (job.restore_guard) return job.restore_guard->current_etag;
  if (job.sync_source) return job.sync_source->expected_etag;
  return std::nullopt;
}

std::expected<void, AppError> check_local_path(std::string_view path) {
  // A NUL is refused before anything else because system calls stop reading a path there: "/a",
  // NUL, "b" would open "/a".
  if (auto refused = refuse_nul(Named::LocalPath, {path}); !refused) return refused;
  const std::filesystem::path local(path);
  if (auto refused = credentials::check_no_parent_dir(local); !refused) return refused;
  if (!local.is_absolute()) return std::unexpected(AppError::io(std::string(kRelativePath)));
  return {};
}

std::expected<void, AppError> check_job_paths(std::string_view key, std::string_view local_path) {
  if (auto refused = refuse_nul(Named::ObjectKey, {key}); !refused) return refused;
  return check_local_path(local_path);
}

bool reads_local_file(const records::TransferJob& job) {
  return job.transfer_type == records::TransferType::Upload && !job.url_import && !job.remote_source;
}

// The text is a snapshot, so call this again after changing the record. If serializing fails, any
// earlier text is replaced by null.
void keep_record_text(QueuedJob& job) {
  auto text = records::serialize_transfer_job(job.record);
  job.record_text = text ? kept_text(std::move(*text)) : nullptr;
}

// The text is const behind a shared pointer, so copies of a job share one string instead of
// duplicating it.
std::shared_ptr<const std::string> kept_text(std::string text) {
  text.shrink_to_fit();
  return std::make_shared<const std::string>(std::move(text));
}

// Only the record is filled in; `record_text` is not built here.
QueuedJob restored_job(records::TransferJob record) {
  QueuedJob job;
  job.record = std::move(record);
  return job;
}

}  // namespace quelt::transfer
