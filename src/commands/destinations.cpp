/*
 * Lists the buckets of a stored profile, or the folders below a prefix in one of them. Both
 * listings first turn the profile id into an S3 client through `destination_client`, then send
 * their requests with it. Failures of the lookup and of the requests leave as exceptions, so a
 * caller gets a result or an error and no partial list.
 */
#include "commands/destinations.hpp"

#include <algorithm>

#include "base/app_error.hpp"
#include "commands/buckets.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "transfer/pins.hpp"

namespace quelt::commands {

std::shared_ptr<s3::S3Client>
destination_client(const credentials::ProfileManager &profiles,
                   s3::S3ClientManager &clients, const std::string &profile_id,
                   const std::optional<std::string> &bucket) {
  // The read lock lives only inside this lambda, so it is released before the client manager is
  // called.
  auto profile = [&] {
    const auto lock = profiles.read_lock();
    return profiles.get_profile_by_id(profile_id);
  }();
  if (!profile)
    throw std::move(profile.error());
  // Without a bucket, or with one whose region is not cached, this is empty and the profile's own
  // client is used; no region is discovered here.
  const auto region =
      bucket ? clients.cached_bucket_region(*profile, *bucket) : std::nullopt;
  auto client = region ? clients.get_s3_client_for_region(*profile, *region)
                       : clients.get_s3_client(*profile);
  return value_or_throw(std::move(client));
}

std::vector<std::string> list_destination_buckets(
    const std::string &profile_id,
    const std::shared_ptr<credentials::ProfileManager> &profiles,
    const std::shared_ptr<s3::S3ClientManager> &clients) {
  const auto client =
      destination_client(*profiles, *clients, profile_id, std::nullopt);
  const auto buckets = value_or_throw(list_all_buckets(*client));
  std::vector<std::string> names;
  names.reserve(buckets.size());
  for (const auto &bucket : buckets)
    names.push_back(bucket.name);
  // Byte order is not numeric order: "logs-10" comes before "logs-2".
  std::ranges::stable_sort(names);
  return names;
}

std::vector<std::string> list_destination_folders(
    const std::string &profile_id, const std::string &bucket,
    const std::string &prefix,
    const std::shared_ptr<credentials::ProfileManager> &profiles,
    const std::shared_ptr<s3::S3ClientManager> &clients) {
  const std::string normalized = transfer::normalize_destination_prefix(prefix);
  const auto client =
      destination_client(*profiles, *clients, profile_id, bucket);
  std::vector<std::string> folders;
  std::optional<std::string> token;
  for (;;) {
    s3::ListObjectsV2Request request;
    request.bucket = bucket;
    request.prefix = normalized;
    request.delimiter = "/";
    request.continuation_token = token;
    s3::CallOptions options;
    // The limit holds for one page, so a listing of several pages may take longer in total.
    options.timeouts.total = kFolderPageLimit;
    auto page = client->list_objects_v2(request, options);
    if (!page) {
      if (page.error().kind() == s3::S3FailureKind::TimedOut)
        throw AppError::s3("Listing folders timed out");
      throw AppError::s3(page.error().error_text());
    }
    for (auto &folder : page->common_prefixes) {
      if (!folder.empty())
        folders.push_back(std::move(folder));
    }
    // The cap is tested after a whole page is added, so the result can exceed it: 4,999 held plus
    // a page of 1,000 gives 5,999.
    if (!page->next_continuation_token ||
        folders.size() >= kMaxDestinationFolders)
      break;
    token = std::move(page->next_continuation_token);
  }
  return folders;
}

} // namespace quelt::commands
