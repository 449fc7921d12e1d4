#pragma once
// The download branch of a job: GetObject (once more in the bucket's detected region after a
// failure), the body streamed through the download writer under the job's bandwidth limit, and
// the commit of the file together with the job's Completed status, so that a download cancelled
// or removed meanwhile never replaces its target.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/app_error.hpp"
#include "records/profile.hpp"
#include "s3/client_manager.hpp"
#include "transfer/job_context.hpp"

namespace quelt::transfer {

/// The limit for the GetObject answer and for each next piece of its body.
inline constexpr std::chrono::seconds kDownloadTimeout{60};
/// The largest piece written between two bandwidth waits.
inline constexpr std::size_t kDownloadPiece = 16 * 1024;
/// Progress is reported at most this often.
inline constexpr std::chrono::milliseconds kDownloadReportInterval{100};

/// Downloads the job's object into `destination` with `client` (see the top of this header).
/// Marks the job Completed itself, through `JobHost::complete_if_in_progress`. `limit` bounds
/// the wait for the answer and for each next piece of the body.
std::expected<void, AppError> download_object(const JobContext& context,
                                              const std::optional<DownloadDestination>& destination,
                                              const std::shared_ptr<s3::S3Client>& client,
                                              const records::Profile& profile, s3::S3ClientManager& clients,
                                              std::chrono::seconds limit = kDownloadTimeout);

/// The region of the job's bucket as the service reports it (asked with the profile's own
/// client, remembered in the cache); none when the question failed. An `AppError` only when the
/// profile gets no client.
std::expected<std::optional<std::string>, AppError> detect_job_bucket_region(s3::S3ClientManager& clients,
                                                                             const records::Profile& profile,
                                                                             const records::TransferJob& job,
                                                                             const std::stop_token& stop = {});

/// A failure with its chain of causes: "{code}: {message}" of an error answer, else the kind's
/// phrase; then each cause after ": ".
std::string failure_with_causes(const s3::S3Failure& failure);

}  // namespace quelt::transfer
