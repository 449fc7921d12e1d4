#pragma once
// Folder uploads and downloads: one request turns every file below a local folder, or every
// object below a bucket prefix, into jobs of the transfer queue that share one group. The whole
// list is worked out and checked first; a request that fails any check queues nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/profile.hpp"
#include "transfer/job.hpp"
#include "transfer/manager.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::commands {

/// Log target of the folder transfers' warnings.
inline constexpr std::string_view kFolderTransferLogTarget = "quelt_data_lib::commands::transfer";

/// "s3://{bucket}/{prefix}", the group name of a folder transfer.
std::string folder_group_name(const std::string& bucket, const std::string& prefix);

/// The upload jobs of every file `collect_upload_files` finds below `local_path`, in walk order,
/// grouped under one new group id. Throws its `AppError`.
std::vector<transfer::QueuedJob> plan_folder_upload(const records::Profile& profile, const std::string& bucket,
                                                    const std::optional<std::string>& bucket_region,
                                                    const std::string& prefix, const std::filesystem::path& local_path);

/// The download jobs of every object below `prefix` (folder markers and the prefix itself left
/// out), each to `local_path` joined with its key below the prefix, never replacing a file; the
/// listing is repeated once in the bucket's detected region. Throws the `AppError` of the first
/// refusal ("Retry folder listing failed: ...", "Choose a download directory", "Invalid object
/// key for folder download: '...'", "Multiple objects would download to ...", the listing's).
std::vector<transfer::QueuedJob> plan_folder_download(const records::Profile& profile, s3::S3ClientManager& clients,
                                                      const std::string& bucket,
                                                      const std::optional<std::string>& bucket_region,
                                                      const std::string& prefix,
                                                      const std::filesystem::path& local_path);

/// Queues every file below `local_path` as an upload under `prefix`; answers how many.
std::uint32_t queue_folder_upload(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                                  const std::string& prefix, const std::string& local_path,
                                  const std::string& expected_profile_id, const transfer::EventChannel& events,
                                  const std::shared_ptr<credentials::ProfileManager>& profiles,
                                  const std::shared_ptr<s3::S3ClientManager>& clients,
                                  const std::shared_ptr<transfer::TransferManager>& transfers);

/// Queues every object below `prefix` as a download into `local_path`; answers how many.
std::uint32_t queue_folder_download(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                                    const std::string& prefix, const std::string& local_path,
                                    const std::string& expected_profile_id, const transfer::EventChannel& events,
                                    const std::shared_ptr<credentials::ProfileManager>& profiles,
                                    const std::shared_ptr<s3::S3ClientManager>& clients,
                                    const std::shared_ptr<transfer::TransferManager>& transfers);

}  // namespace quelt::commands
