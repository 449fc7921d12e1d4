#pragma once
// The version history of one object, page by page, and the restore of an older version. A
// restore writes nothing itself: it checks that the object is still as the user saw it, plans
// the copy of the chosen version and queues it as one transfer job, which checks the object
// once more before it writes the version back as the new current one. Both commands work in the
// region the page names for the bucket; neither asks the service for it.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/app_error.hpp"
#include "records/command_arguments.hpp"
#include "records/command_results.hpp"
#include "records/transfer_job.hpp"
#include "s3/client.hpp"
#include "s3/deadline.hpp"
#include "transfer/manager.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::commands {

/// Entries of one history page.
inline constexpr std::uint32_t kVersionPageSize = 100;
/// A history page (versioning state and entries), and a restore plan, each as a whole.
inline constexpr std::chrono::seconds kHistoryPageTimeout{60};
inline constexpr std::chrono::seconds kRestorePlanTimeout{60};

/// What a restore job needs: the guard of the current version, and the chosen version's ETag and
/// size as the service reported them.
struct RestorePlan {
  records::RestoreGuard guard;
  std::string etag;
  std::uint64_t size = 0;
};

/// The plan of restoring `version_id` of `key` while `expected_current_version` is current: the
/// current entry found and checked (`check_restore_safety_timed`), then the chosen version read
/// with HeadObject (unreadable: `S3Error` "Cannot restore this version. Delete markers, archived
/// or inaccessible versions cannot be read: {failure}"; another version or a delete marker
/// answered: "Provider did not return the selected data version.") and `plan_remote_copy`.
std::expected<RestorePlan, AppError> plan_version_restore(const s3::S3Client& client, const std::string& bucket,
                                                          const std::string& key, const std::string& version_id,
                                                          const std::string& expected_current_version,
                                                          const s3::Deadline& deadline = {});

/// `list_object_versions`: one page of the history of exactly `key` (from `cursor`, or the
/// first), with the bucket's versioning state; the profile must be the same before and after.
records::VersionPage list_object_versions(const std::string& bucket, const std::string& region, const std::string& key,
                                          const std::optional<records::Cursor>& cursor,
                                          const std::string& expected_profile_id,
                                          const std::shared_ptr<credentials::ProfileManager>& profiles,
                                          const std::shared_ptr<s3::S3ClientManager>& clients);

/// `restore_object_version`: the confirmed restore of `version_id` over `expected_current_version`
/// planned and queued as one job of the group "Version restore"; answers the job's id.
std::string restore_object_version(const std::string& bucket, const std::string& region, const std::string& key,
                                   const std::string& version_id, const std::string& expected_current_version,
                                   bool confirmed, const std::string& expected_profile_id,
                                   const std::shared_ptr<credentials::ProfileManager>& profiles,
                                   const std::shared_ptr<s3::S3ClientManager>& clients,
                                   const std::shared_ptr<transfer::TransferManager>& transfers,
                                   const transfer::EventChannel& events);

}  // namespace quelt::commands
