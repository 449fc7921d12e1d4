#pragma once
// The run of a URL-import job: the source fetched into a private temporary file in a bounded
// number of attempts, each resuming where the last stopped when the source allows it (a strong
// ETag, Range with If-Range, a matching 206), its size and optional SHA-256 checked, and only
// then the ordinary upload to the job's bucket and key. Nothing reaches the bucket unless the
// whole file arrived and passed; the temporary file is gone whatever the outcome.

#include <expected>
#include <memory>

#include "base/app_error.hpp"
#include "records/profile.hpp"
#include "s3/client.hpp"
#include "s3/client_manager.hpp"
#include "transfer/job_context.hpp"
#include "transfer/web_source.hpp"

namespace quelt::transfer {

/// Pieces written between bandwidth waits.
inline constexpr std::size_t kImportWritePiece = 16'384;
/// The most download attempts of one run (0 stored means 3).
inline constexpr std::uint8_t kMaxImportAttempts = 5;

/// Attempts for a stored `max_attempts`: 0 gives 3, more than 5 gives 5.
std::uint8_t import_attempts(std::uint8_t stored) noexcept;

/// Runs the job's URL import (the job has `url_import`); the profile identity was checked by
/// the caller. `clients` is locked only for the final listing invalidation.
std::expected<void, AppError> run_url_import(const JobContext& context, const std::shared_ptr<s3::S3Client>& client,
                                             s3::S3ClientManager& clients, const records::Profile& profile,
                                             const WebAccess& access);

}  // namespace quelt::transfer
