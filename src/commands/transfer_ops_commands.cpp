// The bodies of `get_object` and `put_object`: the active-profile guard, then the operation.

#include "commands/object_put.hpp"
#include "commands/transfer_ops.hpp"
#include "credentials/profile_manager.hpp"

namespace quelt::commands {

// Failures of download_object arrive as std::expected and leave as exceptions through
// value_or_throw; a plain return means the file is in place.
void get_object(const std::string& bucket_name, const std::optional<std::string>& bucket_region, const std::string& key,
                const std::string& local_path, const std::string& expected_profile_id,
                const std::shared_ptr<credentials::ProfileManager>& profiles,
                const std::shared_ptr<s3::S3ClientManager>& s3) {
  // Runs first, so that a refused profile stops the command before the bucket or the local path is
  // touched.
  const auto profile = credentials::guard_active_profile(*profiles, expected_profile_id);
  value_or_throw(download_object(profile, *s3, bucket_name, bucket_region, key, local_path));
}

void put_object(const std::string& bucket_name, const std::optional<std::string>& bucket_region, const std::string& key,
                const std::optional<std::string>& local_path, const std::string& expected_profile_id,
                const std::shared_ptr<credentials::ProfileManager>& profiles,
                const std::shared_ptr<s3::S3ClientManager>& s3) {
  const auto profile = credentials::guard_active_profile(*profiles, expected_profile_id);
  // put_new_object takes the key before the region, unlike download_object. The local path is
  // passed on as an optional, so its absence is handled there.
  value_or_throw(put_new_object(bucket_name, key, bucket_region, local_path, profile, *s3));
}

}  // namespace quelt::commands
