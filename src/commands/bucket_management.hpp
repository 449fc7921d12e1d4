#pragma once
// The commands that change buckets of the active profile: `create_bucket`, `delete_bucket`,
// `get_bucket_policy` and `put_bucket_policy`. Each checks that the page still shows the active
// profile, builds a fresh S3 client for the bucket's region (never the cached one), and runs its
// request within 120 seconds. Creation and deletion drop the cached listings of the bucket once
// the service has confirmed the change. Policy saves are serialised within the process and are
// refused when the policy on the service no longer matches the one the user opened.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "records/profile.hpp"
#include "s3/client.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::commands {

/// The limit of each request of a bucket action.
inline constexpr std::chrono::seconds kBucketRequestTimeout{120};
/// The largest bucket policy accepted, in bytes.
inline constexpr std::size_t kMaxBucketPolicyBytes = 20'480;

inline constexpr std::string_view kCreateBucketAction = "Could not create bucket";
inline constexpr std::string_view kDeleteBucketAction =
    "Could not delete bucket. It must be empty, including object versions and delete markers";
inline constexpr std::string_view kSaveBucketPolicyAction = "Could not save bucket policy";
inline constexpr std::string_view kRemoveBucketPolicyAction = "Could not remove bucket policy";

/// Throws `ConfigError` unless the name has 3 to 63 bytes of a-z, 0-9, "." and "-", starts and
/// ends with a letter or digit, has no ".." and is not a dotted-decimal IPv4 address. Not trimmed.
void validate_bucket_name(std::string_view name);

/// What a bucket action works with.
struct BucketActionClient {
  records::Profile profile;
  std::shared_ptr<s3::S3Client> client;
};

/// The active profile (it must be `expected_profile_id`) and a new client for `region` (none:
/// the profile's default region), built by `builder` and not cached. Throws `ProfileNotFound`
/// "No active profile selected", `ConfigError` "The active profile changed. Reopen the bucket
/// action." or the builder's refusal.
BucketActionClient client_for_bucket_action(const credentials::ProfileManager& profiles,
                                            const s3::S3ClientManager& builder,
                                            const std::string& expected_profile_id,
                                            const std::optional<std::string>& region);

/// Runs one request of a bucket action within `kBucketRequestTimeout` (the request gets the
/// options to honour). Its failure becomes `S3Error`: "{action} timed out. Check the connection
/// and refresh before retrying." or "{action}: {detailed error text}".
std::expected<void, AppError> run_bucket_request(
    std::string_view action, const std::function<std::expected<void, s3::S3Failure>(const s3::CallOptions&)>& request);

/// The policy text as a JSON object, or `ConfigError`: "Bucket policies must be at most 20 KB.",
/// "Invalid policy JSON: {reader's description}", "A bucket policy must be a JSON object.".
std::expected<nlohmann::json, AppError> parse_bucket_policy(std::string_view text);

/// Whether two parsed policies (or their absence) are the same document: member order, white
/// space, escapes and the spelling of a number within its kind do not count; non-negative
/// integers, negative integers and floating-point numbers are three kinds that never match.
bool same_bucket_policy(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b);

/// The bucket's policy as the service keeps it, or none ("NoSuchBucketPolicy"); `S3Error`
/// "Reading bucket policy timed out." or "Could not read bucket policy: {detailed text}".
std::expected<std::optional<std::string>, AppError> read_bucket_policy(const s3::S3Client& client,
                                                                       const std::string& bucket);

// ---- commands ------------------------------------------------------------------------------

void create_bucket(const std::string& bucket_name, const std::string& region, const std::string& expected_profile_id,
                   const credentials::ProfileManager& profiles, s3::S3ClientManager& clients);
void delete_bucket(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                   const std::string& confirmation, const std::string& expected_profile_id,
                   const credentials::ProfileManager& profiles, s3::S3ClientManager& clients);
std::optional<std::string> get_bucket_policy(const std::string& bucket_name,
                                             const std::optional<std::string>& bucket_region,
                                             const std::string& expected_profile_id,
                                             const credentials::ProfileManager& profiles);
void put_bucket_policy(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                       const std::optional<std::string>& policy, const std::optional<std::string>& expected_policy,
                       const std::string& expected_profile_id, const credentials::ProfileManager& profiles);

/// The builder of the uncached clients of the commands that are not given the client manager:
/// the full endpoint rules over the shared transport.
const s3::S3ClientManager& uncached_client_builder();

}  // namespace quelt::commands
