/*
 * Derives the guarding ETag, the URL and the error wording from the job record or failure passed
 * in.
 */
#include "transfer/job_object.hpp"

#include <fmt/format.h>

namespace quelt::transfer {

std::optional<std::string> destination_etag(const records::TransferJob& job) {
  if (job.url_import) return job.url_import->expected_etag;
  if (job.restore_guard) return job.restore_guard->current_etag;
  if (job.sync_source) return job.sync_source->expected_etag;
  return std::nullopt;
}

std::string object_url(const records::TransferJob& job) { return fmt::format("s3://{}/{}", job.bucket, job.key); }

std::string error_context(const s3::S3Failure& failure) {
  // Only a service error gets the message with details in parentheses; other failures give the
  // detailed text alone.
  if (failure.is_service_error()) return fmt::format("{} ({})", failure.error_text(), failure.detailed_text());
  return failure.detailed_text();
}

}  // namespace quelt::transfer
