#pragma once
// Files of 100 MiB and more go up as a multipart upload: parts streamed from the file, several
// in flight at once, each retried on transient failures, the finished parts recorded in the
// job so that an interrupted upload continues where it stopped, also after a restart. A part
// already on the service is reused only when its ETag is the MD5 of the same bytes of the
// local file, so a file changed in place is never completed with stale parts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/app_error.hpp"
#include "records/transfer_job.hpp"
#include "s3/client.hpp"
#include "transfer/destination_check.hpp"
#include "transfer/job_context.hpp"

namespace quelt::transfer {

/// Attempts of one part in all.
inline constexpr int kPartAttempts = 5;
/// Parts in flight at once, at most (`set_transfer_part_concurrency` keeps the value within 1 to
/// this).
inline constexpr std::uint32_t kMaxPartConcurrency = 16;
/// The limit of each CreateMultipartUpload, ListParts page, CompleteMultipartUpload and the
/// HeadObject after it.
inline constexpr std::chrono::seconds kMultipartRequestTimeout{60};

/// Part reads under a bandwidth limit (small bursts), and without one.
inline constexpr std::size_t kLimitedPartPiece = 16 * 1024;
inline constexpr std::size_t kPartPiece = 1024 * 1024;

/// Uploads the job's file of `size` bytes in parts (see the top of this header). A job without
/// a sync, remote, URL or restore source is resumable: its upload id and finished parts are
/// kept in its `multipart` record. A failure after the upload started aborts the upload, except
/// for a resumable job whose part failed all its attempts (kept, "... parts are uploaded; retry
/// to continue from there.") and at the program's end (kept for the next start).
std::expected<void, AppError> upload_multipart(const JobContext& context, const std::shared_ptr<s3::S3Client>& client,
                                               const records::TransferJob& job, std::string_view content_type,
                                               std::uint64_t size, const std::optional<DestinationAttributes>& attributes);

/// Called once every part of the upload of `object_url` is sent and recorded, just before
/// CompleteMultipartUpload. Defined outside quelt_core: the program's definition
/// (src/program_completion_hold.cpp) does nothing; a test build of the program holds the upload
/// there until `stop`, so that a test can end the program at that point.
void program_before_multipart_completion(std::string_view object_url, const std::stop_token& stop);

/// Whether the job keeps a `MultipartResume`: an upload without sync, remote, URL or restore
/// source.
bool is_resumable_upload(const records::TransferJob& job);

/// The file's modification time in whole milliseconds since 1970; none when it cannot be read
/// or lies before 1970.
std::optional<std::int64_t> local_file_stamp(const std::string& path);

/// The ETag a part of these bytes has on the service: the quoted lower-case hex MD5 of `length`
/// bytes of `path` from `offset`. None when the file cannot be read or `stop` is requested.
std::optional<std::string> local_part_etag(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                           const std::stop_token& stop = {});

/// Whether two ETags name the same MD5 (quotes and hex letter case ignored).
bool same_part_etag(std::string_view a, std::string_view b);

/// What HeadObject said after the completion.
struct HeadAfterUpload {
  struct NotFound {};
  /// The reported content length (none when the answer had none), not found, or the error text.
  std::variant<std::optional<std::int64_t>, NotFound, std::string> outcome;
};

/// Ok when the object holds `size` bytes (or the answer says nothing about it, or the check
/// itself failed: only a warning); `S3Error` for another length or a missing object.
std::expected<void, AppError> check_uploaded_size(const std::string& bucket, const std::string& key,
                                                  std::uint64_t size, const HeadAfterUpload& head);

}  // namespace quelt::transfer
