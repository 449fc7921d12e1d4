#pragma once
// One object between the computer and a bucket at once, outside the transfer queue: no job, no
// journal, no progress. `get_object` writes through a temporary file moved into place at the
// end; `put_object` creates an object (never replacing one) from a file or an empty body.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/app_error.hpp"
#include "records/profile.hpp"
#include "s3/client_manager.hpp"

namespace quelt::credentials {
class ProfileManager;
}

namespace quelt::commands {

/// GetObject of `key` (repeated once in the bucket's detected region after any failure), then the
/// body streamed into a temporary file beside `local_path`, synced and renamed onto it without
/// replacing anything there. A body shorter than its announced length is a failure. On any
/// failure nothing is left under `local_path` and the temporary file is gone.
std::expected<void, AppError> download_object(const records::Profile& profile, s3::S3ClientManager& manager,
                                              const std::string& bucket, const std::optional<std::string>& region,
                                              const std::string& key, const std::string& local_path);

// ---- commands ---------------------------------------------------------------------------------

void get_object(const std::string& bucket_name, const std::optional<std::string>& bucket_region, const std::string& key,
                const std::string& local_path, const std::string& expected_profile_id,
                const std::shared_ptr<credentials::ProfileManager>& profiles,
                const std::shared_ptr<s3::S3ClientManager>& s3);

void put_object(const std::string& bucket_name, const std::optional<std::string>& bucket_region, const std::string& key,
                const std::optional<std::string>& local_path, const std::string& expected_profile_id,
                const std::shared_ptr<credentials::ProfileManager>& profiles,
                const std::shared_ptr<s3::S3ClientManager>& s3);

}  // namespace quelt::commands
