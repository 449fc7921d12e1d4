#pragma once
// The upload of one local file for a running job: the dispatch (sync-source checks, the
// attributes of a replaced object), the choice between one PutObject and a multipart upload,
// and the single-part request with its condition, attributes, progress body and time limit.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "records/transfer_job.hpp"
#include "s3/client.hpp"
#include "s3/failure.hpp"
#include "transfer/destination_check.hpp"
#include "transfer/job_context.hpp"
#include "transfer/job_object.hpp"

namespace quelt::transfer {

/// Files of this size and more go up as a multipart upload.
inline constexpr std::uint64_t kSinglePartUploadLimit = 104'857'600;

/// The upload of a plain or folder-sync job with `client`. A folder-sync job uploads a private
/// copy of its file that `verify_sync_source` proved to hold the previewed bytes, and replaces
/// an object only after `read_destination_attributes` proved it is the one previewed (its
/// attributes, grants and tags kept).
std::expected<void, AppError> dispatch_upload(const JobContext& context, const std::shared_ptr<s3::S3Client>& client,
                                              std::string_view content_type);

/// Uploads `job.local_path` (a regular file, not a link) to the job's key: below
/// `kSinglePartUploadLimit` one PutObject with If-None-Match "*" (or If-Match the expected
/// destination ETag), else `upload_multipart`. `job` may be a working copy of the context's.
std::expected<void, AppError> upload_local_file(const JobContext& context, const std::shared_ptr<s3::S3Client>& client,
                                                const records::TransferJob& job, std::string_view content_type,
                                                const std::optional<DestinationAttributes>& attributes);

}  // namespace quelt::transfer
