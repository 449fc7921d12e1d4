#pragma once
// The bucket list of the active profile and the region each bucket is addressed in:
// `list_buckets`, `list_buckets_with_regions`, `get_bucket_region`, and `refresh_s3_client`,
// which forgets every cached client, region and listing.
//
// These commands take no `expectedProfileId`: they act on the profile that is active when they
// are called, and without one they fail with the plain text "No active profile selected".

#include <expected>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "records/command_results.hpp"
#include "s3/client.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::commands {

/// The refusal of the bucket commands without an active profile (plain text from the listings).
inline constexpr std::string_view kNoActiveProfileSelected = "No active profile selected";

/// Pages of one bucket listing followed at most; a service that keeps answering tokens beyond
/// this is not answering a listing.
inline constexpr std::size_t kMaxBucketListPages = 1000;

/// The rows of a ListBuckets page, in the answer's order: name (empty when missing) and creation
/// date; the other keys stay null.
std::vector<records::BucketInfo> bucket_info_list(const std::vector<s3::BucketSummary>& buckets);

/// Every bucket the client's credentials can see. Where the service pages its answer, every
/// page is read (a repeated token, or more than `kMaxBucketListPages` pages, is refused), so no
/// bucket is left out. Failure: `S3Error` with the failure-kind text ("service error", ...). No
/// time limit of its own.
std::expected<std::vector<records::BucketInfo>, AppError> list_all_buckets(const s3::S3Client& client,
                                                                          const s3::CallOptions& options = {});

std::vector<records::BucketInfo> list_buckets(const credentials::ProfileManager& profiles, s3::S3ClientManager& clients);
/// The buckets with the profile's default region, remembered for each of them.
std::vector<records::BucketWithRegion> list_buckets_with_regions(const credentials::ProfileManager& profiles,
                                                                 s3::S3ClientManager& clients);
/// The profile's default region, remembered for `bucket_name`; nothing is sent.
std::string get_bucket_region(const std::string& bucket_name, const credentials::ProfileManager& profiles,
                              s3::S3ClientManager& clients);
void refresh_s3_client(s3::S3ClientManager& clients);

}  // namespace quelt::commands
