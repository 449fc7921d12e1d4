#pragma once
// The destination object of a running job as its requests and their error texts name it: its
// "s3://" URL, the ETag it must still carry, and the texts of a storage failure and of no answer.
// Shared by the upload, multipart and download steps. No state, no threads.

#include <optional>
#include <string>
#include <string_view>

#include "records/transfer_job.hpp"
#include "s3/failure.hpp"

namespace quelt::transfer {

/// The ETag the destination must still carry: that of the first of `url_import`,
/// `restore_guard`, `sync_source` the job has (even when it has none); none otherwise.
std::optional<std::string> destination_etag(const records::TransferJob& job);

/// "s3://{bucket}/{key}".
std::string object_url(const records::TransferJob& job);

/// The storage error's message, its causes after ": ", and its detailed form in parentheses.
std::string error_context(const s3::S3Failure& failure);

/// " with no response from S3 (check the endpoint, region, network/proxy, and TLS configuration)".
inline constexpr std::string_view kNoResponseHint =
    " with no response from S3 (check the endpoint, region, network/proxy, and TLS configuration)";

}  // namespace quelt::transfer
