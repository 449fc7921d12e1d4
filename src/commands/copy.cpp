/*
 * Copies and moves objects by asking the storage service to do the copying, so no object bytes
 * pass through this process. `copy_object` and `move_object` run `copy_preflight`, ask for the
 * active profile, then branch on whether the source key ends in "/"; each object goes through
 * `server_side_copy`. That function inspects the source and picks one CopyObject or the multipart
 * path by size. The ETag it returns ties a move together: `delete_source_if_unchanged` uses it as
 * its condition, so copies must come before deletes. Clients and cached listings live in the
 * `S3ClientManager`, and a changed bucket's listings are dropped there.
 */
#include "commands/copy.hpp"
#include "commands/text_checks.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "s3/describe.hpp"
#include "s3/folder_pager.hpp"
#include "s3/multipart_guard.hpp"
#include "s3/region.hpp"
#include "s3/signer.hpp"
#include "transfer/multipart_plan.hpp"

namespace quelt::commands {
namespace {


std::shared_ptr<spdlog::logger> copy_ops_log() { return log::get(log::targets::kOperations); }

/// Whether a failed ACL-bearing request means the provider does not take ACLs.
bool copy_acl_unsupported(std::string_view described) {
  // An error the classifier does not recognise gives no value and counts as not unsupported, so
  // callers stop with it instead of going on without the ACL.
  auto found = classify_acl_error(described);
  return found && found->kind == "unsupported";
}

// The empty check has to come first, since `back()` on an empty view is undefined. An empty key is
// therefore not a folder.
bool is_folder_key(std::string_view key) { return !key.empty() && key.back() == '/'; }

// Adds a "/" only when it is missing, so "b" and "b/" both give "b/" and a folder lands in the
// same place either way. An empty key gives "/".
std::string destination_prefix(std::string_view destination_key) {
  std::string prefix(destination_key);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

/// The key's part below the folder (the whole key when it is not below it).
std::string_view relative_part(std::string_view key, std::string_view folder) {
  // The result is a view into `key`'s own characters, so it must not outlive them; the callers
  // copy it into a string at once. For the folder's own marker the result is empty: "a/" below
  // "a/" leaves "".
  if (key.starts_with(folder)) key.remove_prefix(folder.size());
  return key;
}

/// Refuses a destination that already holds an object. The copy's If-None-Match "*" says the
/// same, but some services ignore it on CopyObject (Ceph RGW 16 copies over the object), so the
/// destination is asked first; the refusal reads as the refused condition would.
std::expected<void, AppError> ensure_destination_free(const s3::S3Client& client, const std::string& bucket,
                                                      const std::string& key) {
  // Only a successful answer blocks the copy. After a failed HeadObject the copy goes on, and the
  // If-None-Match of the request that creates the object is the remaining check.
  s3::HeadObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  auto head = client.head_object(r);
  if (head) return std::unexpected(AppError::s3(std::string(s3::failure_kind_text(s3::S3FailureKind::ServiceError))));
  return {};
}

/// The keys of a folder listing in listing order; objects that came without a key are skipped.
std::vector<std::string> listed_keys(const std::vector<s3::ObjectSummary>& objects) {
  std::vector<std::string> keys;
  keys.reserve(objects.size());
  for (const auto& o : objects) {
    if (o.key) keys.push_back(*o.key);
  }
  return keys;
}

}  // namespace

std::string build_copy_source(std::string_view bucket, std::string_view key,
                              const std::optional<std::string>& version_id) {
  // The version suffix is added after the key was encoded, so its "?" stays a separator while one
  // inside the key does not. Bucket "b", key "a?b" and version "v1" give "b/a%3Fb?versionId=v1".
  std::string source(bucket);
  source += '/';
  source += s3::uri_encode(key, false);
  if (version_id) {
    source += "?versionId=";
    source += s3::uri_encode(*version_id, false);
  }
  return source;
}

// Only the storage class and encryption settings are taken from `source.attributes`, because
// CopyObject carries metadata over but not these. With null `grants` no grant headers are set,
// which is how `server_side_copy` builds its second attempt.
s3::CopyObjectRequest build_copy_request(const std::string& bucket, const std::string& key,
                                         const std::string& copy_source, const s3::ObjectHead& source,
                                         const AclGrantLists* grants) {
  s3::CopyObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  r.copy_source = copy_source;
  r.if_none_match = "*";
  r.copy_source_if_match = source.etag;
  const auto& a = source.attributes;
  r.attributes.storage_class = a.storage_class;
  r.attributes.server_side_encryption = a.server_side_encryption;
  r.attributes.sse_kms_key_id = a.sse_kms_key_id;
  r.attributes.bucket_key_enabled = a.bucket_key_enabled;
  if (grants) r.grants = grants->to_headers();
  return r;
}

// Takes the whole attribute set, since a multipart upload inherits nothing from the source object.
// The content type is assigned after the attributes so that the caller's value, with its fallback,
// replaces the source's. No If-None-Match is set here; that condition goes on the completion.
s3::CreateMultipartUploadRequest build_copy_upload_request(const std::string& bucket, const std::string& key,
                                                           const std::string& content_type,
                                                           const s3::ObjectHead& source,
                                                           const std::optional<std::string>& tagging,
                                                           const AclGrantLists* grants) {
  s3::CreateMultipartUploadRequest r;
  r.bucket = bucket;
  r.key = key;
  r.attributes = source.attributes;
  r.attributes.content_type = content_type;
  r.tagging = tagging;
  if (grants) r.grants = grants->to_headers();
  return r;
}

// Everything that can fail without touching the destination comes first: the ETag and size checks,
// the tags and the part plan. Only then is the upload created, so those early returns leave no
// upload behind. From the moment the guard exists, failures go through `give_up`.
std::expected<void, AppError> multipart_server_side_copy(const std::shared_ptr<s3::S3Client>& source_client,
                                                         const std::string& source_bucket,
                                                         const std::string& source_key,
                                                         const std::shared_ptr<s3::S3Client>& destination_client,
                                                         const std::string& destination_bucket,
                                                         const std::string& destination_key,
                                                         const std::string& content_type,
                                                         const s3::ObjectHead& source,
                                                         const AclGrantLists* grants) {
  const std::string target = fmt::format("s3://{}/{}", destination_bucket, destination_key);
  if (!source.etag) return std::unexpected(AppError::s3("Cannot safely copy an object without an ETag"));
  // The size is signed and optional in the HeadObject answer, so both cases are ruled out before
  // the cast. A negative value would turn into a huge unsigned size and a meaningless part plan.
  if (!source.content_length || *source.content_length < 0) {
    return std::unexpected(AppError::s3("S3 returned an invalid size for " + target));
  }
  const auto size = static_cast<std::uint64_t>(*source.content_length);
  const std::string copy_source = build_copy_source(source_bucket, source_key, source.version_id);

  // Stays empty when the provider does not support tagging, and the upload is then created without
  // a tagging value. Any other read error ends the copy, since the new object would silently lose
  // its tags. The tags are read from the same version as the bytes.
  std::optional<std::string> tagging;
  auto tags = source_client->get_object_tagging({source_bucket, source_key, source.version_id});
  if (tags) {
    tagging = encode_tagging_header(tags->tags);
  } else {
    const std::string described = s3::describe_get_tagging_error(tags.error());
    if (!copy_acl_unsupported(described)) {
      return std::unexpected(AppError::s3(
          "Cannot safely copy the object because the object's tags could not be read and preserved: " + described));
    }
  }

  auto plan = transfer::plan_multipart_parts(size);
  if (!plan) return std::unexpected(std::move(plan.error()));

  auto started = destination_client->create_multipart_upload(
      build_copy_upload_request(destination_bucket, destination_key, content_type, source, tagging, grants));
  if (!started) {
    const std::string described = s3::describe_get_tagging_error(started.error());
    // The second attempt is made only if grant headers were sent and the provider rejected them as
    // unsupported. Without grants the same request would just be repeated. The retry keeps the
    // tags and attributes and drops only the ACL.
    if (!grants || !copy_acl_unsupported(described)) {
      return std::unexpected(AppError::s3("Could not start multipart object copy: " + described));
    }
    started = destination_client->create_multipart_upload(
        build_copy_upload_request(destination_bucket, destination_key, content_type, source, tagging, nullptr));
    if (!started) {
      return std::unexpected(AppError::s3(
          fmt::format("Could not start multipart object copy after retrying without ACL headers: {}",
                      started.error().kind_text())));
    }
  }
  // Without an id the upload can be neither continued nor aborted, so this returns directly and
  // not through `give_up`.
  if (!started->upload_id || started->upload_id->empty()) {
    return std::unexpected(AppError::s3("S3 did not return an upload ID while copying the object for " + target));
  }

  auto guard = s3::multipart_guard(destination_client, destination_bucket, destination_key, *started->upload_id);
  // Aborts the upload, then hands back the error that caused it. A failed abort is only logged, so
  // that it does not hide the reason the copy failed.
  auto give_up = [&](AppError error) -> std::expected<void, AppError> {
    if (auto aborted = s3::abort_upload_with_timeout(guard); !aborted) {
      copy_ops_log()->error("{}", aborted.error().display());
    }
    return std::unexpected(std::move(error));
  };

  // Filled in plan order because parts are copied one after another. S3 wants the completion's
  // part list in ascending part number order, so copying parts concurrently would require sorting
  // it first.
  std::vector<s3::CompletedPart> completed;
  completed.reserve(plan->parts.size());
  for (const auto& part : plan->parts) {
    s3::UploadPartCopyRequest r;
    r.bucket = destination_bucket;
    r.key = destination_key;
    r.upload_id = guard.upload_id();
    r.part_number = static_cast<std::int32_t>(part.part_number);
    r.copy_source = copy_source;
    // HTTP byte ranges include their last byte, hence the minus one: a part at offset 0 with
    // length 100 is "bytes=0-99", and the next one starts at 100.
    r.copy_source_range = fmt::format("bytes={}-{}", part.offset, part.offset + part.length - 1);
    // Repeated on each part, so a source replaced halfway through fails the next part instead of
    // mixing bytes of two objects.
    r.copy_source_if_match = source.etag;
    auto copied = destination_client->upload_part_copy(r);
    if (!copied) {
      return give_up(AppError::s3(fmt::format("Multipart object copy failed at part {} of {} for {}: {}",
                                              part.part_number, plan->parts.size(), target,
                                              copied.error().kind_text())));
    }
    // The completion must name each part's ETag, so a part answered without one cannot be used
    // even though the request succeeded.
    if (!copied->etag || copied->etag->empty()) {
      return give_up(
          AppError::s3(fmt::format("S3 did not return an ETag for copied part {} of {}", part.part_number, target)));
    }
    completed.push_back({r.part_number, *copied->etag});
  }

  s3::CompleteMultipartUploadRequest finish;
  finish.bucket = destination_bucket;
  finish.key = destination_key;
  finish.upload_id = guard.upload_id();
  finish.parts = std::move(completed);
  // With source and destination equal, the object being replaced exists by definition, and
  // If-None-Match "*" would refuse the completion. In other cases the condition also catches an
  // object that appeared at the destination while the parts were being copied.
  const bool in_place = source_bucket == destination_bucket && source_key == destination_key;
  if (!in_place) finish.if_none_match = "*";
  if (auto done = destination_client->complete_multipart_upload(finish); !done) {
    return give_up(AppError::s3(
        fmt::format("Could not complete multipart object copy for {}: {}", target, done.error().kind_text())));
  }
  // Must stay after the successful completion: until then the upload still has to be abortable.
  guard.disarm();
  return {};
}

// Resolves both clients, reads the source's head and ACL, probes the destination, and writes last,
// so a refusal in the earlier steps changes nothing. The version id and ETag from the one
// HeadObject are used in the later requests, which keeps ACL, tags and bytes on the same version.
// The returned ETag is meant to be passed unchanged to `delete_source_if_unchanged`.
std::expected<std::string, AppError> server_side_copy(const std::string& source_bucket,
                                                      const std::optional<std::string>& source_region,
                                                      const std::string& source_key,
                                                      const std::string& destination_bucket,
                                                      const std::optional<std::string>& destination_region,
                                                      const std::string& destination_key,
                                                      const records::Profile& profile, s3::S3ClientManager& manager) {
  auto destination = s3::first_request_client(manager, profile, destination_bucket, destination_region);
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto source_client = s3::first_request_client(manager, profile, source_bucket, source_region);
  if (!source_client) return std::unexpected(std::move(source_client.error()));
  // A reference to the pointer held by `source_client`, which must stay alive and unmoved for the
  // rest of the function.
  const auto& src = *source_client;

  s3::HeadObjectRequest head_request;
  head_request.bucket = source_bucket;
  head_request.key = source_key;
  auto head = src->head_object(head_request);
  if (!head) return std::unexpected(AppError::s3(std::string(head.error().kind_text())));
  if (!head->etag) return std::unexpected(AppError::s3("Cannot safely copy an object without an ETag"));

  // Empty means the provider does not support ACLs, and the copy is then sent without grant
  // headers. Other read errors, and grants that cannot be expressed as headers, end the copy
  // before it writes, so permissions are not dropped unnoticed.
  std::optional<AclGrantLists> grants;
  auto acl = src->get_object_acl({source_bucket, source_key, head->version_id});
  if (acl) {
    auto lists = grants_to_acl_headers(acl->grants);
    if (!lists) return std::unexpected(std::move(lists.error()));
    grants = std::move(*lists);
  } else if (!copy_acl_unsupported(s3::describe_get_acl_error(acl.error()))) {
    return std::unexpected(AppError::s3(fmt::format("Cannot preserve source permissions: {}", acl.error().kind_text())));
  }

  if (!head->content_length || *head->content_length < 0) {
    return std::unexpected(AppError::s3("S3 did not return a valid object size"));
  }

  if (auto free = ensure_destination_free(**destination, destination_bucket, destination_key); !free) {
    return std::unexpected(std::move(free.error()));
  }

  // The limit itself still fits one request: 5,368,709,120 bytes go through CopyObject, one byte
  // more goes in parts.
  if (*head->content_length > kSingleCopyLimit) {
    // HeadObject may come without a content type, while the multipart path needs a value to set on
    // the new object.
    const std::string content_type = head->attributes.content_type.value_or("application/octet-stream");
    auto copied = multipart_server_side_copy(src, source_bucket, source_key, *destination, destination_bucket,
                                             destination_key, content_type, *head, grants ? &*grants : nullptr);
    if (!copied) return std::unexpected(std::move(copied.error()));
  } else {
    const std::string copy_source = build_copy_source(source_bucket, source_key, head->version_id);
    auto copied = (*destination)->copy_object(
        build_copy_request(destination_bucket, destination_key, copy_source, *head, grants ? &*grants : nullptr));
    // Repeats the copy once without the grants when the provider answers that it does not take
    // them. The other conditions stay the same, so the retry still refuses an existing destination
    // or a changed source.
    if (!copied && grants && copy_acl_unsupported(s3::describe_get_acl_error(copied.error()))) {
      copied = (*destination)->copy_object(
          build_copy_request(destination_bucket, destination_key, copy_source, *head, nullptr));
    }
    if (!copied) return std::unexpected(AppError::s3(std::string(copied.error().kind_text())));
  }

  // Reached only after a successful copy; a listing cached before it would not show the new
  // object.
  manager.invalidate_cached_listings(profile.id, destination_bucket);
  return *head->etag;
}

std::expected<void, AppError> check_not_into_own_subtree(std::string_view source_bucket, std::string_view source_key,
                                                         std::string_view destination_bucket,
                                                         std::string_view destination_key) {
  // Only folders within one bucket can contain themselves. Both sides end in "/" when compared, so
  // whole path segments are matched: "a/" to "a/b" gives "a/b/" and is refused, "a/" to "ab" gives
  // "ab/" and passes. "a/" to "a" is refused as well, which the plain key comparison in
  // `copy_preflight` does not catch.
  if (source_bucket != destination_bucket || !is_folder_key(source_key)) return {};
  const std::string prefix = destination_prefix(destination_key);
  if (!prefix.starts_with(source_key)) return {};
  return std::unexpected(AppError::config(
      fmt::format("Cannot copy or move folder '{}' into its own subtree '{}'", source_key, prefix)));
}

std::expected<void, AppError> delete_source_if_unchanged(const s3::S3Client& client, const std::string& bucket,
                                                         const std::string& key, const std::string& etag) {
  // Shared by both requests, because in either case the copy already exists and the user has to
  // learn that source and destination are now both there.
  auto refused = [&](const s3::S3Failure& failure) {
    return std::unexpected(AppError::s3(fmt::format(
        "Copied {}, but could not conditionally remove the source. It may have changed, or the provider may not "
        "support conditional deletion. The destination copy remains: {}",
        key, failure.kind_text())));
  };
  // Some services ignore If-Match on DeleteObject (Ceph RGW 16 deletes whatever is there), so
  // the source is first asked with the same condition, which they do honour on HeadObject.
  s3::HeadObjectRequest still;
  still.bucket = bucket;
  still.key = key;
  still.if_match = etag;
  if (auto head = client.head_object(still); !head) return refused(head.error());
  s3::DeleteObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  // Needed in addition to the HeadObject above: the source can change between the two requests,
  // and where the service honours the condition, the delete then fails.
  r.if_match = etag;
  auto deleted = client.delete_object(r);
  if (deleted) return {};
  return refused(deleted.error());
}

// No body is set, so the object is empty. An object already at `key` makes the request fail, and
// the cached listings are then left alone.
std::expected<void, AppError> put_empty_object(const std::string& bucket, const std::optional<std::string>& region,
                                               const std::string& key, const records::Profile& profile,
                                               s3::S3ClientManager& manager) {
  auto client = s3::first_request_client(manager, profile, bucket, region);
  if (!client) return std::unexpected(std::move(client.error()));
  s3::PutObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  r.if_none_match = "*";
  auto put = (*client)->put_object(r);
  if (!put) return std::unexpected(AppError::s3(put.error().detailed_text()));
  manager.invalidate_cached_listings(profile.id, bucket);
  return {};
}

namespace {

/// The steps before the profile is read; false when there is nothing to do at all.
std::expected<bool, AppError> copy_preflight(const CopyTarget& t) {
  // Comes first so that a key with a NUL character is refused even when source and destination are
  // equal. Equality looks at buckets and keys only; differing regions do not make it a different
  // object.
  if (auto refused = refuse_nul(Named::ObjectKey, {t.source_key, t.destination_key}); !refused) {
    return std::unexpected(refused.error());
  }
  if (t.source_bucket == t.destination_bucket && t.source_key == t.destination_key) return false;
  if (auto ok = check_not_into_own_subtree(t.source_bucket, t.source_key, t.destination_bucket, t.destination_key);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return true;
}

// Returns the complete key list before any copying starts, so objects created by the copy itself
// do not join the work.
std::expected<std::vector<std::string>, AppError> list_source_folder(const CopyTarget& t,
                                                                     const records::Profile& profile,
                                                                     s3::S3ClientManager& manager) {
  auto client = s3::first_request_client(manager, profile, t.source_bucket, t.source_region);
  if (!client) return std::unexpected(std::move(client.error()));
  auto objects = s3::list_folder_with_timeout(**client, t.source_bucket, t.source_key);
  if (!objects) return std::unexpected(std::move(objects.error()));
  return listed_keys(*objects);
}

// Copies one object at a time and stops at the first failure; what was copied before that stays at
// the destination. Running the same copy again is then refused at the first key that already
// arrived.
std::expected<void, AppError> copy_folder(const CopyTarget& t, const records::Profile& profile,
                                          s3::S3ClientManager& manager) {
  auto log = copy_ops_log();
  log->info("Starting recursive folder copy from {}/{} to {}/{}", t.source_bucket, t.source_key,
            t.destination_bucket, t.destination_key);
  auto keys = list_source_folder(t, profile, manager);
  if (!keys) return std::unexpected(std::move(keys.error()));
  log->info("Found {} objects to copy in folder", keys->size());

  const std::string prefix = destination_prefix(t.destination_key);
  // A folder may exist only through the keys below it. If its own key was listed, the loop copies
  // it like any object, "a/" becoming "b/"; otherwise the marker is written after the loop, also
  // when the listing was empty.
  const bool has_marker = std::ranges::find(*keys, t.source_key) != keys->end();
  for (const auto& key : *keys) {
    // Swaps the source folder for the destination prefix: with "a/" copied to "b", key "a/x/y.txt"
    // becomes "b/x/y.txt".
    const std::string destination = prefix + std::string(relative_part(key, t.source_key));
    auto copied = server_side_copy(t.source_bucket, t.source_region, key, t.destination_bucket, t.destination_region,
                                   destination, profile, manager);
    if (!copied) return std::unexpected(std::move(copied.error()));
  }
  if (!has_marker) {
    if (auto put = put_empty_object(t.destination_bucket, t.destination_region, prefix, profile, manager); !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  log->info("Recursive folder copy completed: {} objects copied", keys->size());
  return {};
}

// The source is removed only under the ETag its copy was made from. If that removal is refused,
// the error is returned and the copy stays.
std::expected<void, AppError> move_single(const CopyTarget& t, const records::Profile& profile,
                                          s3::S3ClientManager& manager) {
  auto etag = server_side_copy(t.source_bucket, t.source_region, t.source_key, t.destination_bucket,
                               t.destination_region, t.destination_key, profile, manager);
  if (!etag) return std::unexpected(std::move(etag.error()));
  auto client = s3::first_request_client(manager, profile, t.source_bucket, t.source_region);
  if (!client) return std::unexpected(std::move(client.error()));
  auto deleted = delete_source_if_unchanged(**client, t.source_bucket, t.source_key, *etag);
  // Done whatever the delete answered, since a failed request does not prove that the source is
  // still there.
  manager.invalidate_cached_listings(profile.id, t.source_bucket);
  return deleted;
}

// Works in two passes, copying all keys and then deleting all sources, so a copy that fails
// returns while the source folder is still complete. Copies made up to then remain at the
// destination.
std::expected<void, AppError> move_folder(const CopyTarget& t, const records::Profile& profile,
                                          s3::S3ClientManager& manager) {
  auto client = s3::first_request_client(manager, profile, t.source_bucket, t.source_region);
  if (!client) return std::unexpected(std::move(client.error()));
  auto objects = s3::list_folder_with_timeout(**client, t.source_bucket, t.source_key);
  if (!objects) return std::unexpected(std::move(objects.error()));
  auto keys = listed_keys(*objects);
  // Sorting brings equal keys together, which `unique` needs. A key listed twice would otherwise
  // be copied twice, and the second copy would be refused because the first already occupies the
  // destination, failing the whole move.
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  const std::string prefix = destination_prefix(t.destination_key);
  // Each copied key with the ETag it had when it was copied. The delete pass works from this list
  // and not from a new listing, so objects added to the folder meanwhile are not deleted uncopied.
  std::vector<std::pair<std::string, std::string>> ledger;
  ledger.reserve(keys.size());
  for (const auto& key : keys) {
    const std::string destination = prefix + std::string(relative_part(key, t.source_key));
    auto etag = server_side_copy(t.source_bucket, t.source_region, key, t.destination_bucket, t.destination_region,
                                 destination, profile, manager);
    if (!etag) return std::unexpected(std::move(etag.error()));
    ledger.emplace_back(key, std::move(*etag));
  }

  // Starts as success, which is also the answer when there was nothing to delete. The first
  // refused delete ends the loop, leaving that source and the ones after it in place.
  std::expected<void, AppError> outcome;
  for (const auto& [key, etag] : ledger) {
    outcome = delete_source_if_unchanged(**client, t.source_bucket, key, etag);
    if (!outcome) break;
  }
  // Runs after a refused delete too, because earlier sources in the ledger may already be gone.
  manager.invalidate_cached_listings(profile.id, t.source_bucket);
  return outcome;
}

}  // namespace

std::expected<void, AppError> copy_object(const CopyTarget& target, const ActiveProfile& active,
                                          s3::S3ClientManager& manager) {
  auto proceed = copy_preflight(target);
  if (!proceed) return std::unexpected(std::move(proceed.error()));
  // False from the preflight means source and destination are the same object; that counts as
  // success, without a profile being needed.
  if (!*proceed) return {};
  auto profile = active();
  if (!profile) return std::unexpected(std::move(profile.error()));
  // The source key alone decides between folder and object; a destination ending in "/" does not
  // turn a single object's copy into a folder copy, and is used as the literal key.
  if (is_folder_key(target.source_key)) return copy_folder(target, *profile, manager);
  auto copied = server_side_copy(target.source_bucket, target.source_region, target.source_key,
                                 target.destination_bucket, target.destination_region, target.destination_key,
                                 *profile, manager);
  if (!copied) return std::unexpected(std::move(copied.error()));
  return {};
}

// Follows the same order as `copy_object`. The self-copy exit matters more here, as a move onto
// itself must not reach the step that deletes the source.
std::expected<void, AppError> move_object(const CopyTarget& target, const ActiveProfile& active,
                                          s3::S3ClientManager& manager) {
  auto proceed = copy_preflight(target);
  if (!proceed) return std::unexpected(std::move(proceed.error()));
  if (!*proceed) return {};
  auto profile = active();
  if (!profile) return std::unexpected(std::move(profile.error()));
  if (is_folder_key(target.source_key)) return move_folder(target, *profile, manager);
  return move_single(target, *profile, manager);
}

}  // namespace quelt::commands
