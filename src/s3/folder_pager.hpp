#pragma once
// Reading every object below a prefix (all depths), page by page, within fixed limits; a listing
// the service cannot finish consistently is refused, never answered in part.

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "s3/client.hpp"

namespace quelt::s3 {

/// Pages one folder read may request.
inline constexpr std::size_t kMaxFolderPages = 100;
/// Objects one folder read may collect.
inline constexpr std::size_t kMaxFolderObjects = 100'000;
/// Keys asked for per page (the most the service returns).
inline constexpr std::int32_t kFolderPageKeys = 1'000;
/// The whole read of `list_folder_with_timeout`.
inline constexpr std::chrono::seconds kFolderListingTimeout{120};

/// Every object below `prefix` (no delimiter; folder markers and the prefix itself included) in
/// the order the service sent them. Fails, dropping what was collected, with `ConfigError` past
/// `kMaxFolderPages` or `kMaxFolderObjects`, with `S3Error` "Incomplete listing: missing
/// continuation token" / "Incomplete listing: repeated continuation token" for a truncated page
/// without a new token, and with `S3Error` of the failure kind's phrase when a page fails.
/// Takes no lock; `client` is a handle the caller cloned.
std::expected<std::vector<ObjectSummary>, AppError> list_folder_objects(const S3Client& client,
                                                                        const std::string& bucket,
                                                                        const std::string& prefix,
                                                                        std::stop_token stop = {});

/// `list_folder_objects` with the whole read limited to `limit`; when it passes, `S3Error`
/// "Folder listing timed out; nothing was queued or changed.".
std::expected<std::vector<ObjectSummary>, AppError> list_folder_with_timeout(
    const S3Client& client, const std::string& bucket, const std::string& prefix, std::stop_token stop = {},
    std::chrono::milliseconds limit = kFolderListingTimeout);

}  // namespace quelt::s3
