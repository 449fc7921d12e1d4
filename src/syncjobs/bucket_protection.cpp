/*
 * Asks the service for a bucket's versioning state and object lock and gathers both into one
 * record. A request that fails still yields a record, whereas a profile or client that cannot be
 * had ends in an exception.
 */
#include "syncjobs/bucket_protection.hpp"

#include <string_view>

#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "s3/versions.hpp"

namespace quelt::syncjobs {
namespace {

constexpr std::string_view kVersioningUnknown = "Unknown";
constexpr std::string_view kLockEnabled = "Enabled";

// The service's ways of saying that a bucket has no object-lock configuration.
bool is_missing_lock_configuration(const s3::S3Failure& failure) {
  const auto code = failure.code();
  // A failure without a service code, such as a lost connection, must not pass for an absent
  // configuration.
  return failure.is_service_error() && code &&
         (*code == "ObjectLockConfigurationNotFoundError" || *code == "ObjectLockConfigurationNotFound");
}

// Called anew for each request, so a slow versioning answer takes no time from the lock request;
// together they may last twice the limit.
s3::Deadline request_deadline() { return s3::Deadline::after(kBucketProtectionRequestLimit); }

}  // namespace

records::backup::BucketProtection read_bucket_protection(const s3::S3Client& client, const std::string& bucket) {
  records::backup::BucketProtection answer;
  answer.bucket = bucket;
  auto versioning = s3::read_bucket_versioning(client, bucket, request_deadline());
  answer.versioning = versioning ? std::move(*versioning) : std::string(kVersioningUnknown);

  auto lock = client.get_object_lock_configuration(bucket, request_deadline().options());
  if (lock) {
    answer.object_lock = lock->object_lock_enabled == kLockEnabled;
  } else if (is_missing_lock_configuration(lock.error())) {
    // Other failures leave the field as constructed, so a refused request is not recorded as "no
    // lock".
    answer.object_lock = false;
  }
  return answer;
}

records::backup::BucketProtection sync_bucket_protection(const std::string& profile_id, const std::string& bucket,
                                                         const credentials::ProfileManager& profiles,
                                                         s3::S3ClientManager& clients) {
  // The read lock ends with this lambda, before the requests to the service start.
  auto profile = [&] {
    const auto lock = profiles.read_lock();
    return profiles.get_profile_by_id(profile_id);
  }();
  if (!profile) throw std::move(profile.error());
  auto client = clients.get_s3_client(*profile);
  if (!client) throw std::move(client.error());
  return read_bucket_protection(**client, bucket);
}

}  // namespace quelt::syncjobs
