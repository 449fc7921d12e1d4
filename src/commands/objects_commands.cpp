// The command bodies of the object operations: the guard, then the operation.

#include <utility>

#include "commands/objects.hpp"
#include "credentials/profile_manager.hpp"

namespace quelt::commands {
records::ObjectListing list_objects_command(const ListObjectsRequest& request,
                                            const std::optional<std::string>& expected_profile_id,
                                            const credentials::ProfileManager& profiles, s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  return value_or_throw(list_objects(profile, manager, request));
}

records::SearchResult search_objects_command(const SearchObjectsRequest& request,
                                             const std::optional<std::string>& expected_profile_id,
                                             const credentials::ProfileManager& profiles,
                                             s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  return value_or_throw(search_objects(profile, manager, request));
}

std::string get_presigned_url_command(const std::string& bucket, const std::optional<std::string>& bucket_region,
                                      const std::string& key, std::uint64_t expires_in,
                                      const std::optional<std::string>& expected_profile_id,
                                      const credentials::ProfileManager& profiles, s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  return value_or_throw(get_presigned_url(profile, manager, bucket, bucket_region, key, expires_in));
}

records::ObjectContent get_object_content_command(const std::string& bucket,
                                                  const std::optional<std::string>& bucket_region,
                                                  const std::string& key, std::optional<std::uint64_t> max_bytes,
                                                  const std::optional<std::string>& expected_profile_id,
                                                  const credentials::ProfileManager& profiles,
                                                  s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  return value_or_throw(get_object_content(profile, manager, bucket, bucket_region, key, max_bytes));
}

std::optional<std::string> put_object_content_command(const std::string& bucket,
                                                      const std::optional<std::string>& bucket_region,
                                                      const std::string& key, const std::string& content,
                                                      const std::string& expected_etag,
                                                      const std::optional<std::string>& expected_profile_id,
                                                      const credentials::ProfileManager& profiles,
                                                      s3::S3ClientManager& manager) {
  const auto profile = credentials::guard_active_profile(profiles, expected_profile_id);
  return value_or_throw(put_object_content(profile, manager, bucket, bucket_region, key, content, expected_etag));
}

}  // namespace quelt::commands
