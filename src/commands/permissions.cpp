/*
 * Reads the access-control list of one object, or sets a canned ACL on one object or on everything
 * listed under a folder key. Both operations check the key first, then take a client and a key
 * list from `resolve_targets` and send their ACL requests through that client. Reading asks about
 * a single key and turns the failures `classify_acl_error` recognises into a status, while
 * applying walks the whole list. `apply_object_permissions` sends its ACL text as given, so it has
 * to go through `parse_canned_acl` beforehand.
 */
#include "commands/permissions.hpp"
#include "commands/text_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "s3/describe.hpp"
#include "s3/folder_pager.hpp"
#include "s3/region.hpp"

namespace quelt::commands {
namespace {

// Keeps the keys together with the client that goes with them: after a rediscovery this is the
// regional client, and the ACL requests must use it too.
struct Targets {
  std::shared_ptr<s3::S3Client> client;
  std::vector<std::string> keys;
};

// The start both commands share: the client of the bucket's region and the targets, listed once
// more in the detected region when a folder listing fails.
std::expected<Targets, AppError> resolve_targets(const records::Profile& profile, s3::S3ClientManager& manager,
                                                 const std::string& bucket, const std::optional<std::string>& region,
                                                 const std::string& key, bool is_folder) {
  auto client = s3::first_request_client(manager, profile, bucket, region);
  if (!client) return std::unexpected(std::move(client.error()));
  // For a plain object this sends no request and succeeds, so the rediscovery below is reached
  // only for folders.
  auto keys = list_permission_targets(**client, bucket, key, is_folder);
  if (keys) return Targets{std::move(*client), std::move(*keys)};

  log::get(log::targets::kOperations)->warn("Permission target listing failed, attempting region discovery: {}", keys.error().display());
  auto regional = s3::rediscover_bucket_client(manager, profile, bucket);
  if (!regional) return std::unexpected(std::move(regional.error()));
  // Rediscovery succeeded but holds no client to retry with, so the first listing's error is the
  // one reported.
  if (!*regional) return std::unexpected(std::move(keys.error()));
  auto again = list_permission_targets(*(*regional)->client, bucket, key, is_folder);
  if (!again) return std::unexpected(std::move(again.error()));
  return Targets{std::move((*regional)->client), std::move(*again)};
}

}  // namespace

std::expected<std::string, AppError> parse_canned_acl(std::string_view text) {
  // The result is a copy of the table entry and doesn't depend on the lifetime of `text`;
  // "Private" equals no entry and ends in the error.
  for (auto acl : kCannedAcls) {
    if (acl == text) return std::string(acl);
  }
  return std::unexpected(AppError::config(fmt::format("Unsupported object ACL '{}'", text)));
}

std::expected<std::vector<std::string>, AppError> list_permission_targets(const s3::S3Client& client,
                                                                          const std::string& bucket,
                                                                          const std::string& key, bool is_folder) {
  if (!is_folder) return std::vector<std::string>{key};
  auto listed = s3::list_folder_with_timeout(client, bucket, key);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> keys;
  keys.reserve(listed->size());
  for (auto& object : *listed) {
    // Entries listed without a key can't be addressed and are skipped, so the result may be
    // shorter than the listing.
    if (object.key) keys.push_back(std::move(*object.key));
  }
  // Keeps the result from ever being empty: a folder "a/" with nothing listed yields {"a/"}, a
  // target count of 1.
  if (keys.empty()) keys.push_back(key);
  return keys;
}

std::vector<records::AclGrant> acl_grant_views(const std::optional<std::vector<s3::Grant>>& grants) {
  std::vector<records::AclGrant> views;
  if (!grants) return views;
  views.reserve(grants->size());
  for (const auto& grant : *grants) {
    records::AclGrant view;
    // A grant without a grantee still yields a view carrying its permission, which keeps views and
    // grants aligned one to one.
    if (grant.grantee) {
      view.grantee_type = grant.grantee->type.value_or("");
      view.display_name = grant.grantee->display_name;
      view.id = grant.grantee->id;
      view.uri = grant.grantee->uri;
      view.email_address = grant.grantee->email_address;
    }
    view.permission = grant.permission;
    views.push_back(std::move(view));
  }
  return views;
}

std::expected<records::ObjectPermissions, AppError> read_object_permissions(const records::Profile& profile,
                                                                            s3::S3ClientManager& manager,
                                                                            const std::string& bucket,
                                                                            const std::optional<std::string>& region,
                                                                            const std::string& key, bool is_folder) {
  if (auto refused = refuse_nul(Named::ObjectKey, {key}); !refused) return std::unexpected(refused.error());
  auto targets = resolve_targets(profile, manager, bucket, region, key, is_folder);
  if (!targets) return std::unexpected(std::move(targets.error()));
  // Must precede the dereference of `first`, since `min_element` over an empty range returns the
  // end iterator.
  if (targets->keys.empty()) return std::unexpected(AppError::s3("No permission target found"));
  // For "a/b" and "a/B" this picks "a/B", because 'B' (0x42) sorts before 'b' (0x62), whatever the
  // listing order.
  const auto first = std::ranges::min_element(targets->keys);  // byte order of the UTF-8 keys

  records::ObjectPermissions permissions;
  // Key and count describe the request, not the object read: a folder with 40 targets reports 40,
  // with the owner and grants of `first` alone.
  permissions.key = key;
  permissions.is_folder = is_folder;
  permissions.target_count = targets->keys.size();

  auto acl = targets->client->get_object_acl({bucket, *first, std::nullopt});
  if (acl) {
    permissions.status = records::AclStatus::Available;
    if (acl->owner) {
      permissions.owner_display_name = acl->owner->display_name;
      permissions.owner_id = acl->owner->id;
    }
    permissions.grants = acl_grant_views(acl->grants);
    return permissions;
  }
  const std::string described = s3::describe_get_acl_error(acl.error());
  // Classification works on the described text, so the wording from `describe_get_acl_error`
  // decides between a status and an error.
  const auto cls = classify_acl_error(described);
  if (!cls) return std::unexpected(AppError::s3(described));
  // Every kind other than "unsupported" becomes `AccessDenied`, so a further kind would need its
  // own case here.
  permissions.status = cls->kind == "unsupported" ? records::AclStatus::Unsupported : records::AclStatus::AccessDenied;
  permissions.message = cls->message;
  return permissions;
}

std::expected<records::PermissionsUpdate, AppError> apply_object_permissions(
    const records::Profile& profile, s3::S3ClientManager& manager, const std::string& bucket,
    const std::optional<std::string>& region, const std::string& key, bool is_folder, const std::string& canned_acl) {
  if (auto refused = refuse_nul(Named::ObjectKey, {key}); !refused) return std::unexpected(refused.error());
  auto targets = resolve_targets(profile, manager, bucket, region, key, is_folder);
  if (!targets) return std::unexpected(std::move(targets.error()));
  // With three targets and a failure on the second, the first keeps its new ACL and the third is
  // never sent.
  for (const auto& target : targets->keys) {
    s3::PutObjectAclRequest request;
    request.bucket = bucket;
    request.key = target;
    request.acl = canned_acl;
    if (auto put = targets->client->put_object_acl(request); !put) {
      return std::unexpected(s3::acl_error_to_app_error(put.error()));
    }
  }
  manager.invalidate_cached_listings(profile.id, bucket);
  // Reached only after every request succeeded, so the number of targets is also the number
  // updated.
  return records::PermissionsUpdate{targets->keys.size()};
}

}  // namespace quelt::commands
