// The bodies of `get_object_permissions` and `set_object_permissions`.

#include "commands/permissions.hpp"
#include "credentials/profile_manager.hpp"

namespace quelt::commands {

// Reads the permissions of one object or folder. The work is done by `read_object_permissions`,
// whose error result `value_or_throw` turns into an exception for the caller.
records::ObjectPermissions get_object_permissions(const std::string& bucket_name,
                                                  const std::optional<std::string>& bucket_region,
                                                  const std::string& key, bool is_folder,
                                                  const std::string& expected_profile_id,
                                                  const std::shared_ptr<credentials::ProfileManager>& profiles,
                                                  const std::shared_ptr<s3::S3ClientManager>& s3) {
  // The guard runs first and its result is the profile the request uses, so a refusal there ends
  // the command before S3 is asked for anything.
  const auto profile = credentials::guard_active_profile(*profiles, expected_profile_id);
  return value_or_throw(read_object_permissions(profile, *s3, bucket_name, bucket_region, key, is_folder));
}

// Same shape as the read above, with one more input to check: the ACL arrives as text and goes on
// only in its parsed form.
records::PermissionsUpdate set_object_permissions(const std::string& bucket_name,
                                                  const std::optional<std::string>& bucket_region,
                                                  const std::string& key, bool is_folder, const std::string& canned_acl,
                                                  const std::string& expected_profile_id,
                                                  const std::shared_ptr<credentials::ProfileManager>& profiles,
                                                  const std::shared_ptr<s3::S3ClientManager>& s3) {
  // An ACL outside the seven is refused before the profile is looked at.
  const auto acl = value_or_throw(parse_canned_acl(canned_acl));
  // Checked after the ACL and before the change, so the write runs under the profile the guard
  // returned, not one looked up again later.
  const auto profile = credentials::guard_active_profile(*profiles, expected_profile_id);
  return value_or_throw(apply_object_permissions(profile, *s3, bucket_name, bucket_region, key, is_folder, acl));
}

}  // namespace quelt::commands
