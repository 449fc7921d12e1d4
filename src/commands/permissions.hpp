#pragma once
// An object's access-control list as the bucket browser shows and changes it: the owner and
// grants of one object (or of a folder's first object), and one canned ACL applied to an object
// or to every object under a folder.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/command_results.hpp"
#include "records/profile.hpp"
#include "s3/client.hpp"
#include "s3/client_manager.hpp"

namespace quelt::credentials {
class ProfileManager;
}

namespace quelt::commands {

/// The seven canned ACLs of the x-amz-acl header, in this exact spelling.
inline constexpr std::string_view kCannedAcls[] = {
    "private",       "public-read",       "public-read-write",        "authenticated-read",
    "aws-exec-read", "bucket-owner-read", "bucket-owner-full-control"};

/// The canned ACL `text` names exactly (case and blanks count), or `ConfigError`
/// "Unsupported object ACL '{text}'".
std::expected<std::string, AppError> parse_canned_acl(std::string_view text);

/// The objects a permission change applies to: the key alone for an object (no request); for a
/// folder every listed key beginning with `key` (no slash added) in listing order, or the key
/// alone when nothing is listed. The pager's error on failure.
std::expected<std::vector<std::string>, AppError> list_permission_targets(const s3::S3Client& client,
                                                                          const std::string& bucket,
                                                                          const std::string& key, bool is_folder);

/// The grants as the interface shows them, one per grant, in order.
std::vector<records::AclGrant> acl_grant_views(const std::optional<std::vector<s3::Grant>>& grants);

/// The ACL of `key` (a folder: of its first target in byte order), or what keeps it from being
/// read ("unsupported", "access_denied") as a status.
std::expected<records::ObjectPermissions, AppError> read_object_permissions(const records::Profile& profile,
                                                                            s3::S3ClientManager& manager,
                                                                            const std::string& bucket,
                                                                            const std::optional<std::string>& region,
                                                                            const std::string& key, bool is_folder);

/// Applies `canned_acl` (already parsed) to each target in turn; the first failure stops and
/// fails, leaving earlier targets changed. After a full success the cached listings are dropped.
std::expected<records::PermissionsUpdate, AppError> apply_object_permissions(
    const records::Profile& profile, s3::S3ClientManager& manager, const std::string& bucket,
    const std::optional<std::string>& region, const std::string& key, bool is_folder, const std::string& canned_acl);

// ---- commands ---------------------------------------------------------------------------------

records::ObjectPermissions get_object_permissions(const std::string& bucket_name,
                                                  const std::optional<std::string>& bucket_region,
                                                  const std::string& key, bool is_folder,
                                                  const std::string& expected_profile_id,
                                                  const std::shared_ptr<credentials::ProfileManager>& profiles,
                                                  const std::shared_ptr<s3::S3ClientManager>& s3);

records::PermissionsUpdate set_object_permissions(const std::string& bucket_name,
                                                  const std::optional<std::string>& bucket_region,
                                                  const std::string& key, bool is_folder, const std::string& canned_acl,
                                                  const std::string& expected_profile_id,
                                                  const std::shared_ptr<credentials::ProfileManager>& profiles,
                                                  const std::shared_ptr<s3::S3ClientManager>& s3);

}  // namespace quelt::commands
