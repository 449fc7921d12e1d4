// The command bodies of the object operations: the guard, then the operation.

#include <utility>

#include "commands/objects.hpp"
#include "commands/operations.hpp"
#include "credentials/profile_manager.hpp"

namespace quelt::commands {
// Checks the profile first, then packs the listing arguments into one request and runs
// list_objects with the profile the guard returned. The return type has no room for an error, so a
// failed listing has to leave through value_or_throw.
records::ObjectListing list_objects_command(const std::string& bucket, const std::optional<std::string>& bucket_region,
                                            const std::optional<std::string>& prefix,
                                            const std::optional<std::string>& delimiter,
                                            const std::optional<std::string>& continuation_token,
                                            std::optional<std::int32_t> max_keys, std::optional<bool> bypass_cache,
                                            const std::optional<std::string>& sort_field,
                                            const std::optional<std::string>& sort_direction,
                                            const std::optional<std::string>& expected_profile_id,
                                            const credentials::ProfileManager& profiles, s3::S3ClientManager& manager) {
  // The operation below is handed this very profile, so the check and the listing concern the same
  // one.
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  // The fields are filled by position. Region, prefix, delimiter, token and the two sort values
  // share one type, so swapping two of them still compiles and changes the listing without notice.
  const ListObjectsRequest request{bucket,    bucket_region, prefix,     delimiter,     continuation_token,
                                   max_keys, bypass_cache,  sort_field, sort_direction};
  return value_or_throw(list_objects(profile, manager, request));
}

// Follows the same path as the listing: guard, request, operation. The query is a plain string and
// so must be given, while an absent region or prefix is passed on as absent.
records::SearchResult search_objects_command(const std::string& bucket, const std::optional<std::string>& bucket_region,
                                             const std::optional<std::string>& prefix, const std::string& query,
                                             const std::optional<std::string>& expected_profile_id,
                                             const credentials::ProfileManager& profiles,
                                             s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  // This request is also filled by position, with the bucket first and the query last.
  return value_or_throw(search_objects(profile, manager, {bucket, bucket_region, prefix, query}));
}

// Passes expires_in on as seconds. Its upper limit is enforced by presign_once, so a value that is
// too long comes back as an error of get_presigned_url.
std::string get_presigned_url_command(const std::string& bucket, const std::optional<std::string>& bucket_region,
                                      const std::string& key, std::uint64_t expires_in,
                                      const std::optional<std::string>& expected_profile_id,
                                      const credentials::ProfileManager& profiles, s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  return value_or_throw(get_presigned_url(profile, manager, bucket, bucket_region, key, expires_in));
}

// Leaves max_bytes as the caller gave it, because get_object_content turns it into the real limit
// through preview_limit. An absent value, 0 or a huge number therefore needs no handling here.
records::ObjectContent get_object_content_command(const std::string& bucket,
                                                  const std::optional<std::string>& bucket_region,
                                                  const std::string& key, std::optional<std::uint64_t> max_bytes,
                                                  const std::optional<std::string>& expected_profile_id,
                                                  const credentials::ProfileManager& profiles,
                                                  s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  return value_or_throw(get_object_content(profile, manager, bucket, bucket_region, key, max_bytes));
}

// Writes the text only over the version that expected_etag names; save_content refuses an empty
// ETag as a changed object. The result is the ETag of the new version, or none when the answer to
// the write carried none.
std::optional<std::string> put_object_content_command(const std::string& bucket,
                                                      const std::optional<std::string>& bucket_region,
                                                      const std::string& key, const std::string& content,
                                                      const std::string& expected_etag,
                                                      const std::optional<std::string>& expected_profile_id,
                                                      const credentials::ProfileManager& profiles,
                                                      s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  // Key, content and ETag are neighbouring strings, so the compiler would not notice if two of
  // them were exchanged.
  return value_or_throw(put_object_content(profile, manager, bucket, bucket_region, key, content, expected_etag));
}


// Hands copy_object the result of guarded_active_profile instead of a profile fetched beforehand,
// so no guard statement stands in front of the operation as it does in the commands above.
void copy_object_command(const std::string& source_bucket, const std::optional<std::string>& source_region,
                         const std::string& source_key, const std::string& destination_bucket,
                         const std::optional<std::string>& destination_region, const std::string& destination_key,
                         const std::optional<std::string>& expected_profile_id,
                         const credentials::ProfileManager& profiles, s3::S3ClientManager& manager) {
  // The six values are positional: bucket, region and key of the source, then the same three of
  // the destination. Exchanging the two halves would still compile and would reverse the copy.
  value_or_throw(copy_object({source_bucket, source_region, source_key, destination_bucket, destination_region,
                              destination_key},
                             guarded_active_profile(profiles, expected_profile_id), manager));
}

// Takes the same arguments in the same order as copy_object_command. Only the operation called
// differs, so a change to the argument layout has to be made in both.
void move_object_command(const std::string& source_bucket, const std::optional<std::string>& source_region,
                         const std::string& source_key, const std::string& destination_bucket,
                         const std::optional<std::string>& destination_region, const std::string& destination_key,
                         const std::optional<std::string>& expected_profile_id,
                         const credentials::ProfileManager& profiles, s3::S3ClientManager& manager) {
  value_or_throw(move_object({source_bucket, source_region, source_key, destination_bucket, destination_region,
                              destination_key},
                             guarded_active_profile(profiles, expected_profile_id), manager));
}

// The expected profile id is a plain string here, not an optional, so a caller cannot leave it out
// when deleting.
void delete_object_command(const std::string& bucket, const std::optional<std::string>& region,
                           const std::string& key, const std::string& expected_profile_id,
                           const credentials::ProfileManager& profiles, s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  // The argument order differs from the reading operations above: bucket, region and key come
  // first, the profile and the manager last.
  value_or_throw(delete_object(bucket, region, key, profile, manager));
}

// Passes the whole key list on in one call. delete_objects splits it into batches and stops at the
// first batch that fails, so an error thrown here does not mean that nothing was deleted.
void delete_objects_command(const std::string& bucket, const std::optional<std::string>& region,
                            const std::vector<std::string>& keys, const std::string& expected_profile_id,
                            const credentials::ProfileManager& profiles, s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  value_or_throw(delete_objects(bucket, region, keys, profile, manager));
}

// Requires the profile id although it only reads. A refusal for lack of rights arrives as the
// separate access-denied error that get_object_metadata builds.
records::ObjectMetadata get_object_metadata_command(const std::string& bucket, const std::optional<std::string>& region,
                                                    const std::string& key, const std::string& expected_profile_id,
                                                    const credentials::ProfileManager& profiles,
                                                    s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  return value_or_throw(get_object_metadata(bucket, region, key, profile, manager));
}

// Returns nothing, also when the object already has the requested type and set_object_content_type
// ends without writing.
void set_object_content_type_command(const std::string& bucket, const std::optional<std::string>& region,
                                     const std::string& key, const std::string& content_type,
                                     const std::string& expected_profile_id,
                                     const credentials::ProfileManager& profiles, s3::S3ClientManager& manager) {
  // The profile goes in as a callable, which set_object_content_type runs after it has checked the
  // key and the media type. Bad input is thus reported before the profile is looked at.
  value_or_throw(
      set_object_content_type(bucket, region, key, content_type, guarded_active_profile(profiles, expected_profile_id),
                              manager));
}

}  // namespace quelt::commands
