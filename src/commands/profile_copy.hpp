#pragma once
// Copies of objects and folders picked under another storage profile into a folder of the active
// profile's storage. The two profiles are different accounts or services, so nothing is copied
// on the service: the command plans one transfer job per object (each reads through the source
// profile and uploads through the active one) and queues them only when the whole request could
// be planned. `plan_remote_copy`, the check of one source object, serves the version restore too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "records/command_arguments.hpp"
#include "records/profile.hpp"
#include "s3/client.hpp"
#include "s3/deadline.hpp"
#include "transfer/job.hpp"
#include "transfer/manager.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::commands {

/// Items one request may name, and jobs it may plan.
inline constexpr std::size_t kMaxCopyItems = 10'000;
inline constexpr std::size_t kMaxCopyJobs = 10'000;
/// The whole planning, folder listings and HeadObjects together.
inline constexpr std::chrono::seconds kCopyPlanTimeout{120};
/// The longest destination key, in bytes.
inline constexpr std::size_t kMaxDestinationKeyBytes = 1'024;

/// What a source object must still be when its job runs.
struct RemoteCopyPlan {
  std::string etag;
  std::uint64_t size = 0;
};

/// The plan of one source object from its HeadObject answer: an SSE-C object is `ConfigError`
/// "SSE-C objects cannot be copied or restored by this workflow."; no ETag `S3Error` "Source has no
/// ETag; safe copy is unavailable."; no or a negative length `S3Error` "Source has no valid content
/// length."; a size that no multipart plan fits the planner's error.
std::expected<RemoteCopyPlan, AppError> plan_remote_copy(const s3::ObjectHead& head);

/// Whether some item names another profile than the first, or has an empty bucket or region.
bool find_mismatched_copy_item(const std::vector<records::CopyItem>& items);

/// The destination key of `source_key` picked through `item`: `prefix`, the item's own name (the
/// last segment of its key, a folder's without its "/"), and for a folder "/" and the rest of the
/// source key below the folder. Refusals: an empty key or a folder key without the final "/"
/// (`ConfigError` "Select files or named folders, not a bucket root."), an empty name ("Invalid
/// source name"), a listed key outside the folder (`S3Error` "Source listing returned an unrelated
/// key."), a file's key that is not the item's ("Source key mismatch"), and a destination over
/// `kMaxDestinationKeyBytes` ("Destination key exceeds 1,024 bytes.").
std::expected<std::string, AppError> map_destination_key(const records::CopyItem& item, const std::string& source_key,
                                                          const std::string& prefix);

/// Where the planned jobs go and under which profiles.
struct CopyEnds {
  const records::Profile& source;
  const records::Profile& destination;
  std::string destination_bucket;
  std::string destination_region;
  std::string destination_prefix;
};

/// One job per source object, in item order and listing order, all of one group: folders listed
/// (within the folder listing's own limits), each object inspected with HeadObject through the
/// source client of its item's region (`source_clients`, one for every region the items name).
/// Two sources for one destination, more than `kMaxCopyJobs` objects, or any refusal of the
/// checks above ends the plan with its error. Every request is sent within `deadline`.
std::expected<std::vector<transfer::QueuedJob>, AppError> plan_cross_profile_copy(
    const std::vector<records::CopyItem>& items, const CopyEnds& ends,
    const std::map<std::string, std::shared_ptr<s3::S3Client>>& source_clients, const s3::Deadline& deadline = {});

/// `copy_between_profiles`: checks the request and both profiles, plans the whole copy within
/// `kCopyPlanTimeout`, checks that neither profile was edited meanwhile, queues every job at once
/// and starts the queue; answers the number of jobs. Nothing is queued when any step fails
/// before; a journal that cannot be saved leaves the jobs failed in the queue (`IoError`).
std::uint64_t copy_between_profiles(const std::vector<records::CopyItem>& items, const std::string& destination_bucket,
                                    const std::string& destination_region, const std::string& destination_prefix,
                                    const std::string& expected_profile_id,
                                    const std::shared_ptr<credentials::ProfileManager>& profiles,
                                    const std::shared_ptr<s3::S3ClientManager>& clients,
                                    const std::shared_ptr<transfer::TransferManager>& transfers,
                                    const transfer::EventChannel& events);

/// Queues `jobs` in one step with the event channel stored, then starts the queue, unless the
/// journal could not be saved: then the first failed job's text is thrown as `IoError` and the
/// queue is not started. Shared by the copies and the version restore.
void queue_planned_jobs(std::vector<transfer::QueuedJob> jobs, const transfer::EventChannel& events,
                        const std::shared_ptr<credentials::ProfileManager>& profiles,
                        const std::shared_ptr<s3::S3ClientManager>& clients,
                        const std::shared_ptr<transfer::TransferManager>& transfers);

}  // namespace quelt::commands
