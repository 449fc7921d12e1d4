#pragma once
// How well a backup bucket survives deletion or encryption by malware: whether it keeps earlier
// object versions and whether it has object lock. Two reads, one after the other, on the
// caller's thread; nothing is changed on the bucket. The profile manager's read lock is held
// only for the profile lookup, never across a request.

#include <chrono>
#include <memory>
#include <string>

#include "records/backup/backup_arguments.hpp"
#include "s3/client.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::syncjobs {

/// Each of the two requests must be answered within this.
inline constexpr std::chrono::seconds kBucketProtectionRequestLimit{30};

/// The versioning state ("Enabled", "Suspended", "Disabled" when none is set, any other state
/// as sent, "Unknown" when it cannot be read) and the object lock (true only for
/// "ObjectLockEnabled" exactly "Enabled"; false without a configuration; none when the question
/// failed otherwise) of `bucket`, asked with `client` as it is: no region is looked up and no
/// request repeated. Never fails.
records::backup::BucketProtection read_bucket_protection(const s3::S3Client& client, const std::string& bucket);

/// The command `sync_bucket_protection`: the two settings of `bucket`, read with the client of
/// the stored profile `profile_id` (any profile, not only the active one) for the profile's own
/// region. Throws `ProfileNotFound` for an unknown id, before anything is sent, and the
/// client's error when no client can be built for the profile.
records::backup::BucketProtection sync_bucket_protection(const std::string& profile_id, const std::string& bucket,
                                                         const credentials::ProfileManager& profiles,
                                                         s3::S3ClientManager& clients);

}  // namespace quelt::syncjobs
