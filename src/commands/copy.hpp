#pragma once
// Server-side copies of objects inside one storage profile, and the copy and move commands of
// the bucket browser built on them.
//
// A copy never overwrites: the request that creates the destination carries If-None-Match "*"
// (only the completion of a multipart copy in place goes without, since it exists to replace the
// object). It copies exactly what it inspected: the copy source names the version HeadObject
// returned, and every request that copies bytes carries x-amz-copy-source-if-match with that
// ETag. And it keeps the ACL grants, storage class and encryption settings of the source; above
// 5 GiB, where the service builds a new object from parts, also its headers, user metadata,
// object-lock settings and tags.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "commands/acl_rules.hpp"
#include "credentials/profile_manager.hpp"
#include "records/profile.hpp"
#include "s3/client_manager.hpp"

namespace quelt::commands {

/// Objects up to this size are copied with one CopyObject; larger ones in parts.
inline constexpr std::int64_t kSingleCopyLimit = 5'368'709'120;  // 5 GiB

/// Gives the active profile of a command, after its guard (or the guard's failure).
using ActiveProfile = std::function<std::expected<records::Profile, AppError>()>;

/// The guard of the storage commands as an `ActiveProfile`: the active profile's copy, or the
/// guard's `ProfileNotFound` / `ConfigError`.
inline ActiveProfile guarded_active_profile(const credentials::ProfileManager& profiles,
                                            std::optional<std::string> expected_profile_id) {
  return [&profiles, expected = std::move(expected_profile_id)]() -> std::expected<records::Profile, AppError> {
    try {
      return credentials::guard_active_profile(profiles, expected);
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
  };
}

/// The x-amz-copy-source value: the bucket as given, "/", the key percent-encoded ("/" too),
/// and "?versionId=" with the encoded version id when there is one.
std::string build_copy_source(std::string_view bucket, std::string_view key,
                              const std::optional<std::string>& version_id);

/// The CopyObject of `server_side_copy`: If-None-Match "*", the copy source, its ETag as
/// x-amz-copy-source-if-match, the source's storage class and encryption settings, the grant
/// headers when given; no directives, so the service copies metadata and tags as they are.
s3::CopyObjectRequest build_copy_request(const std::string& bucket, const std::string& key,
                                         const std::string& copy_source, const s3::ObjectHead& source,
                                         const AclGrantLists* grants);

/// The CreateMultipartUpload of a multipart copy: the content type, every carried header and
/// setting of the source, the tagging value and the grant headers when given.
s3::CreateMultipartUploadRequest build_copy_upload_request(const std::string& bucket, const std::string& key,
                                                           const std::string& content_type,
                                                           const s3::ObjectHead& source,
                                                           const std::optional<std::string>& tagging,
                                                           const AclGrantLists* grants);

/// Copies one object (`source` is its HeadObject answer) through a multipart upload of the
/// destination: its tags read and carried, parts copied one at a time by UploadPartCopy, the
/// upload aborted on a failure of a part or the completion. A copy onto the same bucket and key
/// completes without If-None-Match and replaces the object.
std::expected<void, AppError> multipart_server_side_copy(const std::shared_ptr<s3::S3Client>& source_client,
                                                         const std::string& source_bucket,
                                                         const std::string& source_key,
                                                         const std::shared_ptr<s3::S3Client>& destination_client,
                                                         const std::string& destination_bucket,
                                                         const std::string& destination_key,
                                                         const std::string& content_type,
                                                         const s3::ObjectHead& source,
                                                         const AclGrantLists* grants);

/// Where a copy reads and writes, with the regions the interface believes the buckets are in.
struct CopyTarget {
  std::string source_bucket;
  std::optional<std::string> source_region;
  std::string source_key;
  std::string destination_bucket;
  std::optional<std::string> destination_region;
  std::string destination_key;
};

/// The whole copy of one object; answers the source's ETag exactly as HeadObject gave it.
/// A destination that already holds an object is refused before anything is written. Drops the
/// destination bucket's cached listings after the copy.
std::expected<std::string, AppError> server_side_copy(const std::string& source_bucket,
                                                      const std::optional<std::string>& source_region,
                                                      const std::string& source_key,
                                                      const std::string& destination_bucket,
                                                      const std::optional<std::string>& destination_region,
                                                      const std::string& destination_key,
                                                      const records::Profile& profile, s3::S3ClientManager& manager);

/// `ConfigError` "Cannot copy or move folder '{source}' into its own subtree '{prefix}'" when a
/// folder would be copied into itself or below itself in the same bucket.
std::expected<void, AppError> check_not_into_own_subtree(std::string_view source_bucket, std::string_view source_key,
                                                         std::string_view destination_bucket,
                                                         std::string_view destination_key);

/// DeleteObject with If-Match `etag`, after a HeadObject with the same condition (for services
/// that ignore the condition on deletes); `S3Error` naming the key when either is refused.
std::expected<void, AppError> delete_source_if_unchanged(const s3::S3Client& client, const std::string& bucket,
                                                         const std::string& key, const std::string& etag);

/// An empty new object (a folder marker) with If-None-Match "*"; drops the bucket's cached
/// listings after it was written. No region discovery, no second attempt.
std::expected<void, AppError> put_empty_object(const std::string& bucket, const std::optional<std::string>& region,
                                               const std::string& key, const records::Profile& profile,
                                               s3::S3ClientManager& manager);

/// The `copy_object` command: one object, or every object under a folder key (ending in "/").
/// A copy onto itself answers at once and the folder rule is checked before `active` is asked.
std::expected<void, AppError> copy_object(const CopyTarget& target, const ActiveProfile& active,
                                          s3::S3ClientManager& manager);

/// The `move_object` command: the copies of `copy_object`, then each source deleted only if it
/// is still the version that was copied. A folder is deleted only after all of it was copied.
std::expected<void, AppError> move_object(const CopyTarget& target, const ActiveProfile& active,
                                          s3::S3ClientManager& manager);

}  // namespace quelt::commands
