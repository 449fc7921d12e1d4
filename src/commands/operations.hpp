#pragma once
// Object metadata, the Content-Type change in place, and object deletion.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "commands/acl_rules.hpp"
#include "commands/copy.hpp"
#include "records/command_results.hpp"
#include "records/profile.hpp"
#include "s3/client_manager.hpp"

namespace quelt::commands {

/// The longest Content-Type accepted, in bytes after trimming.
inline constexpr std::size_t kMaxContentTypeBytes = 255;
/// Keys per DeleteObjects request (the most the service takes).
inline constexpr std::size_t kDeleteBatchKeys = 1'000;

// ---- metadata and Content-Type --------------------------------------------------------------

/// The Content-Type to store for `requested`: trimmed, parsed as a media type (RFC 7230 tokens,
/// parameters with token or quoted values), type, subtype, parameter names and the charset value
/// in lower case. `ConfigError` for an empty, too long, unparsable or wildcard text.
std::expected<std::string, AppError> validate_content_type(std::string_view requested);

/// The record of an object's HeadObject answer.
records::ObjectMetadata object_metadata_from_head(const std::string& key, const s3::ObjectHead& head);

/// `get_object_metadata`: HeadObject, repeated once in the bucket's own region when it fails
/// for any reason but an access denial.
std::expected<records::ObjectMetadata, AppError> get_object_metadata(const std::string& bucket,
                                                                     const std::optional<std::string>& region,
                                                                     const std::string& key,
                                                                     const records::Profile& profile,
                                                                     s3::S3ClientManager& manager);

/// The CopyObject that rewrites an object onto itself with `content_type`: metadata directive
/// REPLACE with every carried header and setting of `head`, tagging directive COPY,
/// x-amz-copy-source-if-match the inspected ETag, and the grant headers when given.
s3::CopyObjectRequest build_content_type_copy_request(const std::string& bucket, const std::string& key,
                                                      const std::string& copy_source, const std::string& content_type,
                                                      const std::string& etag, const s3::ObjectHead& head,
                                                      const AclGrantLists* grants);

/// `set_object_content_type`: the Content-Type is checked before `active` is asked; an object
/// that already has it is left alone.
std::expected<void, AppError> set_object_content_type(const std::string& bucket,
                                                      const std::optional<std::string>& region,
                                                      const std::string& key, const std::string& content_type,
                                                      const ActiveProfile& active, s3::S3ClientManager& manager);

// ---- deletion -------------------------------------------------------------------------------

/// The DeleteObjects request of one chunk: one identifier per key, in order, no version ids, not
/// quiet.
std::expected<s3::DeleteObjectsRequest, AppError> build_delete_request(const std::string& bucket,
                                                                        const std::vector<std::string>& chunk);

/// "{key} ({code}: {message})" per entry, with "<unknown>", "Unknown" and "Delete failed"
/// standing in for what is missing.
std::vector<std::string> describe_delete_errors(const std::vector<s3::DeleteError>& errors);

/// `S3Error` naming every error entry of a batch answer; nothing when there is none.
std::expected<void, AppError> check_batch_delete_errors(const std::string& bucket,
                                                        const s3::DeleteObjectsResult& answer);

/// DeleteObject for each key in order; stops at the first failure, naming its key.
std::expected<void, AppError> delete_each_key(const s3::S3Client& client, const std::string& bucket,
                                              const std::vector<std::string>& chunk);

/// `delete_object`: one DeleteObject, repeated once in the bucket's own region when it fails.
std::expected<void, AppError> delete_object(const std::string& bucket, const std::optional<std::string>& region,
                                            const std::string& key, const records::Profile& profile,
                                            s3::S3ClientManager& manager);

/// `delete_objects`: the keys in chunks of `kDeleteBatchKeys`, each chunk's batch repeated once
/// in the bucket's own region and deleted key by key when the batch is refused. The first
/// failure ends the loop; the bucket's cached listings are dropped whenever the loop ran.
std::expected<void, AppError> delete_objects(const std::string& bucket, const std::optional<std::string>& region,
                                             const std::vector<std::string>& keys, const records::Profile& profile,
                                             s3::S3ClientManager& manager);

// ---- command bodies ---------------------------------------------------------------------------
// The guard of the active profile (`credentials::guard_active_profile`, or for the copies and the
// content type its deferred form `guarded_active_profile`), then the operation above; a failure
// is thrown as its `AppError`. Defined in objects_commands.cpp.

void copy_object_command(const std::string& source_bucket, const std::optional<std::string>& source_region,
                         const std::string& source_key, const std::string& destination_bucket,
                         const std::optional<std::string>& destination_region, const std::string& destination_key,
                         const std::optional<std::string>& expected_profile_id,
                         const credentials::ProfileManager& profiles, s3::S3ClientManager& manager);
void move_object_command(const std::string& source_bucket, const std::optional<std::string>& source_region,
                         const std::string& source_key, const std::string& destination_bucket,
                         const std::optional<std::string>& destination_region, const std::string& destination_key,
                         const std::optional<std::string>& expected_profile_id,
                         const credentials::ProfileManager& profiles, s3::S3ClientManager& manager);
void delete_object_command(const std::string& bucket, const std::optional<std::string>& region,
                           const std::string& key, const std::string& expected_profile_id,
                           const credentials::ProfileManager& profiles, s3::S3ClientManager& manager);
void delete_objects_command(const std::string& bucket, const std::optional<std::string>& region,
                            const std::vector<std::string>& keys, const std::string& expected_profile_id,
                            const credentials::ProfileManager& profiles, s3::S3ClientManager& manager);
records::ObjectMetadata get_object_metadata_command(const std::string& bucket, const std::optional<std::string>& region,
                                                    const std::string& key, const std::string& expected_profile_id,
                                                    const credentials::ProfileManager& profiles,
                                                    s3::S3ClientManager& manager);
void set_object_content_type_command(const std::string& bucket, const std::optional<std::string>& region,
                                     const std::string& key, const std::string& content_type,
                                     const std::string& expected_profile_id,
                                     const credentials::ProfileManager& profiles, s3::S3ClientManager& manager);

}  // namespace quelt::commands
