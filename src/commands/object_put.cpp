/*
 * Sends one conditional PutObject for a new key, with a local file or an empty body, and returns
 * each failure as an `AppError` value. The texts are checked before a client is obtained, and the
 * file is opened before the request is sent.
 */
#include "commands/object_put.hpp"
#include "commands/text_checks.hpp"

#include <utility>

#include "net/file_body.hpp"
#include "s3/region.hpp"

namespace quelt::commands {

std::expected<void, AppError> put_new_object(const std::string& bucket, const std::string& key,
                                             const std::optional<std::string>& region,
                                             const std::optional<std::string>& local_path,
                                             const records::Profile& profile, s3::S3ClientManager& manager) {
  if (auto refused = refuse_nul(Named::ObjectKey, {key}); !refused) return std::unexpected(refused.error());
  if (auto refused = refuse_nul(Named::LocalPath, local_path); !refused) return std::unexpected(refused.error());
  auto client = s3::first_request_client(manager, profile, bucket, region);
  if (!client) return std::unexpected(std::move(client.error()));

  s3::PutObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  // "*" matches any existing object, so the service itself refuses a taken key; a lookup
  // beforehand would leave a gap for another writer.
  request.if_none_match = "*";
  if (local_path) {
    auto body = net::FileBody::open(*local_path);
    if (!body) return std::unexpected(AppError::io("IO error"));
    request.body = std::move(*body);
    request.attributes.content_type = std::string(guess_content_type(key));
  }

  auto put = (*client)->put_object(request);
  if (!put) return std::unexpected(AppError::s3(put.error().detailed_text()));
  // Reached only after a successful put; a cached listing would otherwise still lack the new key.
  manager.invalidate_cached_listings(profile.id, bucket);
  return {};
}

}  // namespace quelt::commands
