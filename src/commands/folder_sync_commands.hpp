#pragma once
// Folder sync in two steps: `preview_folder_sync` scans a local folder, compares it with a bucket
// prefix and keeps what it found as a plan; `start_folder_sync` queues exactly that plan. Sync
// only adds and replaces; objects without a local file are counted, never deleted.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "records/command_arguments.hpp"
#include "records/command_results.hpp"
#include "records/profile.hpp"
#include "transfer/folder_sync.hpp"
#include "transfer/manager.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::commands {

/// The active profile when it is the one the page showed: `ConfigError` "Select a profile"
/// without one, else the error of `ensure_expected_profile`.
records::Profile require_sync_profile(const credentials::ProfileManager& profiles,
                                      const std::string& expected_profile_id);

/// Scans `local_path`, compares it with the objects below `prefix` (empty, or ending in "/")
/// and keeps the plan; answers the preview. Throws the first `AppError`; nothing is kept then.
records::SyncPreview preview_folder_sync(const std::string& local_path, const std::string& bucket_name,
                                         const std::optional<std::string>& bucket_region, const std::string& prefix,
                                         const std::string& expected_profile_id,
                                         const std::optional<records::SyncOptions>& options,
                                         const std::shared_ptr<credentials::ProfileManager>& profiles,
                                         const std::shared_ptr<s3::S3ClientManager>& clients,
                                         const std::shared_ptr<transfer::SyncPlans>& plans);

/// Takes the plan and queues one upload per planned file (group: the plan id, "Folder sync");
/// answers how many. `IoError` "Sync could not be queued: {reason}" when the journal refused them.
std::uint32_t start_folder_sync(const std::string& plan_id, bool replace_existing,
                                const std::string& expected_profile_id,
                                const std::shared_ptr<credentials::ProfileManager>& profiles,
                                const std::shared_ptr<s3::S3ClientManager>& clients,
                                const std::shared_ptr<transfer::TransferManager>& transfers,
                                const std::shared_ptr<transfer::SyncPlans>& plans,
                                const transfer::EventChannel& events);

}  // namespace quelt::commands
