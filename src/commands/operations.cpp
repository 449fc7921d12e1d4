/*
 * Carries out metadata reads, Content-Type changes and deletions on stored objects. Each public
 * operation refuses keys with NUL, picks a client for the bucket and reports failures as values.
 * Metadata reads and deletions look up the bucket's region again after a failure, while a
 * Content-Type change does not. That change rewrites the object by copying it onto itself, so its
 * type is validated first and its permissions and attributes are collected before the copy.
 * Operations that write drop the cached listings of the bucket afterwards, so that later listings
 * show the change.
 */
#include "commands/operations.hpp"
#include "commands/text_checks.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "s3/describe.hpp"
#include "s3/region.hpp"
#include "s3/object_texts.hpp"

namespace quelt::commands {
namespace {


std::shared_ptr<spdlog::logger> ops_log() { return log::get(log::targets::kOperations); }

// Separates a service without ACL support, where the work can go on, from an ACL error that must
// stop it.
bool acl_unsupported(std::string_view described) {
  auto found = classify_acl_error(described);
  return found && found->kind == "unsupported";
}

/// A HeadObject the service refused for lack of rights.
bool is_access_denial(const s3::S3Failure& failure) {
  const auto* service = failure.service();
  // Without an answer from the service, as after a broken connection, there is nothing that could
  // count as a denial.
  if (!service) return false;
  return service->http_status == 403 || service->message == "Access Denied";
}

// ---- media types ----------------------------------------------------------------------------

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

/// The code point starting at `at` and its length in bytes; a stray byte counts as itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  // The caller must pass a position inside the text. The leading bits of this byte give the
  // length: C3 A9 starts with 110, so n is 2, and 0x03 shifted by six plus 0x29 gives 0xE9.
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text, or broken by a wrong following byte, is taken as
  // one byte, so the caller still moves forward.
  if (at + n > s.size()) return {b, 1};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    const auto cont = static_cast<unsigned char>(s[at + i]);
    if ((cont >> 6) != 0x2) return {b, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, n};
}

/// Whether the characters of a quoted value are acceptable: no double quote, no control
/// character (C0, DEL, C1).
bool quoted_char_ok(std::string_view s, std::size_t at, std::size_t& length) {
  auto [c, n] = decode_at(s, at);
  length = n;
  // A stray byte from 0x80 to 0x9F is refused here too, since decode_at returns it as its own
  // value. A backslash has no special meaning, so a quote after it still ends the value.
  if (c == '"' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return true;
}

// Holds the normalized text to store next to the two halves as they were typed. The halves are
// kept for the wildcard check in validate_content_type.
struct ParsedMediaType {
  std::string stored;
  std::string type;
  std::string subtype;
};

// Reads from left to right with one shared position i and must use up the whole text. Type,
// subtype, parameter names and the charset value are lower-cased; other values keep their case, as
// it may matter. Text/HTML; Charset=UTF-8 becomes text/html; charset=utf-8.
std::optional<ParsedMediaType> parse_media_type(std::string_view s) {
  std::size_t i = 0;
  // Takes as many token characters as follow and moves i past them. An empty result means that
  // none was there, which each caller has to check.
  auto token = [&]() -> std::string_view {
    const std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    return s.substr(start, i - start);
  };
  ParsedMediaType out;
  const auto type = token();
  if (type.empty() || i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  const auto subtype = token();
  if (subtype.empty()) return std::nullopt;
  out.type = std::string(type);
  out.subtype = std::string(subtype);
  out.stored = ascii_lower(type) + "/" + ascii_lower(subtype);

  // A parameter part of nothing but a semicolon and spaces is dropped.
  if (i < s.size() && s[i] == ';' && s.substr(i + 1).find_first_not_of(' ') == std::string_view::npos) {
    return out;
  }
  while (i < s.size()) {
    // A space before a semicolon ends up here and is refused, except after a quoted value, which
    // takes the spaces behind it along.
    if (s[i] != ';') return std::nullopt;
    std::string param = ";";
    ++i;
    while (i < s.size() && s[i] == ' ') param += s[i++];
    const auto name = token();
    if (name.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    const std::string lower_name = ascii_lower(name);
    param += lower_name;
    param += '=';
    std::string value;
    if (i < s.size() && s[i] == '"') {
      // start stays on the opening quote, so the stored value keeps its quotes.
      const std::size_t start = i++;
      std::size_t length = 0;
      while (i < s.size() && quoted_char_ok(s, i, length)) i += length;
      // Refuses an empty quoted value, one that never closes and one stopped by a forbidden
      // character.
      if (i == start + 1 || i >= s.size() || s[i] != '"') return std::nullopt;
      ++i;
      while (i < s.size() && s[i] == ' ') ++i;
      value = std::string(s.substr(start, i - start));
    } else {
      value = std::string(token());
      if (value.empty()) return std::nullopt;
    }
    // Quotes do not matter to the lower-casing, so a quoted charset is normalized as well.
    if (lower_name == "charset") value = ascii_lower(value);
    param += value;
    out.stored += param;
  }
  return out;
}

}  // namespace

// Returns the normalized form of the media type, which callers should store and compare instead of
// their input. Checks run from cheap to detailed, and the first one that fails decides the
// message.
std::expected<std::string, AppError> validate_content_type(std::string_view requested) {
  const std::string_view trimmed = trim_unicode_whitespace(requested);
  if (trimmed.empty()) return std::unexpected(AppError::config("Content-Type cannot be empty"));
  if (trimmed.size() > kMaxContentTypeBytes) {
    return std::unexpected(AppError::config("Content-Type cannot exceed 255 characters"));
  }
  auto parsed = parse_media_type(trimmed);
  if (!parsed) {
    return std::unexpected(AppError::config(fmt::format(
        "Invalid Content-Type '{}'. Use a media type such as text/html or application/json.", trimmed)));
  }
  // The parser lets these through because an asterisk is a valid token character. Only a type or
  // subtype that is exactly an asterisk is refused.
  if (parsed->type == "*" || parsed->subtype == "*") {
    return std::unexpected(AppError::config("Content-Type cannot contain a wildcard"));
  }
  return std::move(parsed->stored);
}

// Copies what a head answer says into the record for the caller. The key comes from the request.
records::ObjectMetadata object_metadata_from_head(const std::string& key, const s3::ObjectHead& head) {
  records::ObjectMetadata m;
  m.key = key;
  // A size the service did not send shows up as 0, the same as an empty object.
  m.size = head.content_length.value_or(0);
  m.last_modified = head.last_modified;
  m.content_type = head.attributes.content_type;
  m.e_tag = head.etag;
  m.storage_class = s3::storage_class_text(head.attributes.storage_class);
  m.user_metadata = head.attributes.metadata;
  return m;
}

// Asks for the head of the object and, unless access was denied, asks once more through a client
// for the rediscovered region. A denial is returned as its own kind of error in both tries.
std::expected<records::ObjectMetadata, AppError> get_object_metadata(const std::string& bucket,
                                                                     const std::optional<std::string>& region,
                                                                     const std::string& key,
                                                                     const records::Profile& profile,
                                                                     s3::S3ClientManager& manager) {
  if (auto refused = refuse_nul(Named::ObjectKey, {key}); !refused) return std::unexpected(refused.error());
  auto client = s3::first_request_client(manager, profile, bucket, region);
  if (!client) return std::unexpected(std::move(client.error()));
  s3::HeadObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  auto head = (*client)->head_object(request);
  if (!head) {
    // Refers into head and must not be used after head is assigned again for the second try.
    const auto& first = head.error();
    if (is_access_denial(first)) return std::unexpected(AppError::access_denied(std::string(first.kind_text())));
    ops_log()->warn("head_object failed, attempting region discovery: {}", first.kind_text());
    auto regional = s3::rediscover_bucket_client(manager, profile, bucket);
    if (!regional) return std::unexpected(std::move(regional.error()));
    // No other client was found, so the first error is reported without the retry prefix.
    if (!*regional) return std::unexpected(AppError::s3(std::string(first.kind_text())));
    head = (*regional)->client->head_object(request);
    if (!head) {
      if (is_access_denial(head.error())) {
        return std::unexpected(AppError::access_denied(std::string(head.error().kind_text())));
      }
      return std::unexpected(AppError::s3(fmt::format("Retry head failed: {}", head.error().kind_text())));
    }
  }
  return object_metadata_from_head(key, *head);
}

// Builds the copy of an object onto itself, which is how S3 changes the type of a stored object.
// Grants may be null, and the request then carries no ACL headers.
s3::CopyObjectRequest build_content_type_copy_request(const std::string& bucket, const std::string& key,
                                                      const std::string& copy_source, const std::string& content_type,
                                                      const std::string& etag, const s3::ObjectHead& head,
                                                      const AclGrantLists* grants) {
  s3::CopyObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  r.copy_source = copy_source;
  // With REPLACE the service takes the metadata from this request instead of the source, so an
  // attribute left out here would be lost.
  r.metadata_directive = "REPLACE";
  r.tagging_directive = "COPY";
  // Makes the copy fail if the object changed after its head was read; otherwise old attributes
  // could be written over a newer version.
  r.copy_source_if_match = etag;
  // Everything the object carries is written again, with only the Content-Type changed.
  r.attributes = head.attributes;
  // Has to follow the line above, which would overwrite it with the old type.
  r.attributes.content_type = content_type;
  if (grants) r.grants = grants->to_headers();
  return r;
}

// Writes `tags` onto the new version when the copy did not keep them.
std::expected<void, AppError> restore_dropped_tags(const s3::S3Client& client, const std::string& bucket,
                                                   const std::string& key, const std::optional<std::string>& version,
                                                   const std::vector<s3::Tag>& tags) {
  auto now = client.get_object_tagging({bucket, key, version});
  // The lists are compared in order, so the same tags in another order cause one more write. A
  // failed read also leads to a write, because it does not show that the tags were kept.
  if (now && now->tags == tags) return {};
  ops_log()->warn("The copy of s3://{}/{} did not keep its tags; writing them again", bucket, key);
  s3::PutObjectTaggingRequest request;
  request.bucket = bucket;
  request.key = key;
  // Aims at the version the copy made, so a version written since then is not tagged by mistake.
  // It is empty if the copy named none.
  request.version_id = version;
  request.tags = tags;
  auto put = client.put_object_tagging(request);
  if (!put) {
    // The copy is already done at this point, so the message says that the type did change.
    return std::unexpected(AppError::s3(
        "Content-Type was changed, but the object's tags could not be kept: " + s3::describe_get_acl_error(put.error())));
  }
  return {};
}

// Validates the input, reads the head and the permissions, copies the object onto itself with the
// new type and then checks its tags. Everything that could be lost is read before the copy, and
// what cannot be preserved ends the call without writing.
std::expected<void, AppError> set_object_content_type(const std::string& bucket,
                                                      const std::optional<std::string>& region,
                                                      const std::string& key, const std::string& content_type,
                                                      const ActiveProfile& active, s3::S3ClientManager& manager) {
  if (auto refused = refuse_nul(Named::ObjectKey, {key}); !refused) return std::unexpected(refused.error());
  auto validated = validate_content_type(content_type);
  if (!validated) return std::unexpected(std::move(validated.error()));
  // Fetched only after the input checks, so a bad key or type is reported first.
  auto profile = active();
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto client = s3::first_request_client(manager, *profile, bucket, region);
  if (!client) return std::unexpected(std::move(client.error()));
  const auto& c = *client;

  s3::HeadObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  auto head = c->head_object(request);
  if (!head) return std::unexpected(AppError::s3(std::string(head.error().kind_text())));
  // Compares with the normalized form, so asking for TEXT/HTML on a text/html object writes
  // nothing and keeps the cached listings.
  if (head->attributes.content_type == *validated) return {};
  // The copy is made conditional on this ETag, so without it a change in between would go
  // unnoticed.
  if (!head->etag) {
    return std::unexpected(AppError::s3(fmt::format(
        "Cannot safely update Content-Type because S3 did not return an ETag for s3://{}/{}", bucket, key)));
  }
  if (!head->content_length) {
    return std::unexpected(AppError::s3(fmt::format("S3 did not return the size of s3://{}/{}", bucket, key)));
  }
  // checked_object_size reports by throwing, while this function returns its errors; the catch
  // turns one into the other.
  try {
    (void)checked_object_size(*head->content_length, bucket, key);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  // The service would need the customer key to read the source of the copy.
  if (head->sse_customer_algorithm) {
    return std::unexpected(AppError::config(
        "Content-Type cannot be changed safely for an SSE-C encrypted object because its customer encryption key "
        "is not available"));
  }

  std::optional<AclGrantLists> grants;
  // Reads the permissions of the version that the head described, which is also the one named as
  // the copy source.
  auto acl = c->get_object_acl({bucket, key, head->version_id});
  if (acl) {
    auto lists = grants_to_acl_headers(acl->grants);
    if (!lists) return std::unexpected(std::move(lists.error()));
    // Stays empty when the service has no ACLs, and the copy then sends no grant headers.
    grants = std::move(*lists);
  } else {
    const std::string described = s3::describe_get_acl_error(acl.error());
    if (!acl_unsupported(described)) {
      return std::unexpected(AppError::s3(
          "Cannot safely update Content-Type because the current object ACL could not be read and preserved: " +
          described));
    }
  }

  const std::string copy_source = build_copy_source(bucket, key, head->version_id);
  // An object of exactly the limit still goes through the single copy; only larger ones are copied
  // in parts.
  if (*head->content_length > kSingleCopyLimit) {
    auto copied = multipart_server_side_copy(c, bucket, key, c, bucket, key, *validated, *head,
                                             grants ? &*grants : nullptr);
    if (!copied) return std::unexpected(std::move(copied.error()));
  } else {
    // The tags as they are now, so that a service which drops them on a copy with replaced
    // metadata (Ceph RGW does, whatever the tagging directive says) can be caught afterwards.
    // A service that cannot read them is left to the tagging directive.
    auto tags_before = c->get_object_tagging({bucket, key, head->version_id});
    auto copied = c->copy_object(build_content_type_copy_request(bucket, key, copy_source, *validated, *head->etag,
                                                                 *head, grants ? &*grants : nullptr));
    if (!copied) {
      const std::string described = s3::describe_get_acl_error(copied.error());
      // The second try only makes sense if grants were sent and were the reason for the refusal.
      if (!grants || !acl_unsupported(described)) {
        return std::unexpected(AppError::s3("Content-Type update failed: " + described));
      }
      // Still carries the ETag condition, so dropping the ACL headers does not drop the protection
      // against a change in between.
      copied = c->copy_object(
          build_content_type_copy_request(bucket, key, copy_source, *validated, *head->etag, *head, nullptr));
      if (!copied) {
        return std::unexpected(AppError::s3(fmt::format(
            "Content-Type update failed after retrying without ACL headers: {}", copied.error().kind_text())));
      }
    }
    // A failed read and an empty list both skip the check, as there is nothing known to restore.
    if (tags_before && !tags_before->tags.empty()) {
      auto kept = restore_dropped_tags(*c, bucket, key, copied->version_id, tags_before->tags);
      if (!kept) {
        // The object was already rewritten although the call reports an error, so the cached
        // listings are out of date.
        manager.invalidate_cached_listings(profile->id, bucket);
        return std::unexpected(std::move(kept.error()));
      }
    }
  }
  manager.invalidate_cached_listings(profile->id, bucket);
  return {};
}

// ---- deletion -------------------------------------------------------------------------------

std::expected<s3::DeleteObjectsRequest, AppError> build_delete_request(const std::string& bucket,
                                                                        const std::vector<std::string>& chunk) {
  s3::DeleteObjectsRequest r;
  r.bucket = bucket;
  r.objects.reserve(chunk.size());
  // The second field is left empty, so no entry names a version.
  for (const auto& key : chunk) r.objects.push_back({key, std::nullopt});
  return r;
}

// Gives one line per failed key and fills in what the service left out. Key a.txt with code
// AccessDenied and no message becomes "a.txt (AccessDenied: Delete failed)".
std::vector<std::string> describe_delete_errors(const std::vector<s3::DeleteError>& errors) {
  std::vector<std::string> lines;
  lines.reserve(errors.size());
  for (const auto& e : errors) {
    lines.push_back(fmt::format("{} ({}: {})", e.key.value_or("<unknown>"), e.code.value_or("Unknown"),
                                e.message.value_or("Delete failed")));
  }
  return lines;
}

// A batch deletion can succeed as a request and still fail for single keys, so the error list of
// the answer decides the result.
std::expected<void, AppError> check_batch_delete_errors(const std::string& bucket,
                                                        const s3::DeleteObjectsResult& answer) {
  if (answer.errors.empty()) return {};
  return std::unexpected(AppError::s3(fmt::format("Failed to delete some objects in bucket '{}': {}", bucket,
                                                  fmt::join(describe_delete_errors(answer.errors), ", "))));
}

// Deletes the keys one after another and stops at the first failure. Keys before it stay deleted,
// and keys after it are not tried.
std::expected<void, AppError> delete_each_key(const s3::S3Client& client, const std::string& bucket,
                                              const std::vector<std::string>& chunk) {
  for (const auto& key : chunk) {
    s3::DeleteObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    if (auto deleted = client.delete_object(r); !deleted) {
      return std::unexpected(
          AppError::s3(fmt::format("Fallback delete failed for '{}': {}", key, deleted.error().kind_text())));
    }
  }
  return {};
}

// Deletes one key, with one repeat through the rediscovered region. The request names no version.
std::expected<void, AppError> delete_object(const std::string& bucket, const std::optional<std::string>& region,
                                            const std::string& key, const records::Profile& profile,
                                            s3::S3ClientManager& manager) {
  if (auto refused = refuse_nul(Named::ObjectKey, {key}); !refused) return std::unexpected(refused.error());
  auto client = s3::first_request_client(manager, profile, bucket, region);
  if (!client) return std::unexpected(std::move(client.error()));
  s3::DeleteObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  auto deleted = (*client)->delete_object(r);
  if (!deleted) {
    const std::string first(deleted.error().kind_text());
    ops_log()->warn("delete_object failed, attempting region discovery: {}", first);
    auto regional = s3::rediscover_bucket_client(manager, profile, bucket);
    if (!regional) return std::unexpected(std::move(regional.error()));
    if (!*regional) return std::unexpected(AppError::s3(first));
    // The same request is sent again; only the client differs.
    deleted = (*regional)->client->delete_object(r);
    if (!deleted) {
      return std::unexpected(AppError::s3(fmt::format("Retry delete failed: {}", deleted.error().kind_text())));
    }
  }
  // Reached only after a deletion that succeeded; the error paths above return before it.
  manager.invalidate_cached_listings(profile.id, bucket);
  return {};
}

namespace {

/// One chunk of `delete_objects`, with its region repeat and its key-by-key fallback.
std::expected<void, AppError> delete_chunk(const s3::S3Client& client, const std::string& bucket,
                                           const std::vector<std::string>& chunk, const records::Profile& profile,
                                           s3::S3ClientManager& manager) {
  auto request = build_delete_request(bucket, chunk);
  if (!request) return std::unexpected(std::move(request.error()));
  auto log = ops_log();
  auto answer = client.delete_objects(*request);
  // An answer with errors for single keys is final: it leads neither to a region lookup nor to
  // single deletions. Those are for a request that failed as a whole.
  if (answer) return check_batch_delete_errors(bucket, *answer);

  const std::string first(answer.error().kind_text());
  log->warn("delete_objects failed, attempting region discovery: {}", first);
  auto regional = s3::rediscover_bucket_client(manager, profile, bucket);
  // An error of the lookup itself ends the chunk, while an empty result moves on to single
  // deletions.
  if (!regional) return std::unexpected(std::move(regional.error()));
  if (!*regional) {
    log->warn("delete_objects region discovery failed, falling back to single deletes: {}", first);
    // No other region is known, so the single deletions use the client that just failed on the
    // batch. A service without batch deletion can still accept them.
    return delete_each_key(client, bucket, chunk);
  }
  const s3::S3Client& regional_client = *(*regional)->client;
  answer = regional_client.delete_objects(*request);
  if (answer) return check_batch_delete_errors(bucket, *answer);
  log->warn("delete_objects retry failed, falling back to single deletes: {}", answer.error().kind_text());
  // Uses the client of the rediscovered region, as the lookup named it for this bucket.
  return delete_each_key(regional_client, bucket, chunk);
}

}  // namespace

// Checks all keys before the first deletion, then works through them in batches and returns the
// first failure. An empty list sends no deletion and succeeds.
std::expected<void, AppError> delete_objects(const std::string& bucket, const std::optional<std::string>& region,
                                             const std::vector<std::string>& keys, const records::Profile& profile,
                                             s3::S3ClientManager& manager) {
  if (auto refused = refuse_nul(Named::ObjectKey, keys); !refused) return std::unexpected(refused.error());
  auto client = s3::first_request_client(manager, profile, bucket, region);
  if (!client) return std::unexpected(std::move(client.error()));
  // Starts out as success, which lets the loop begin and is the result for an empty list.
  std::expected<void, AppError> outcome;
  // Stops after the first failed batch. With a batch size of n and 2n + 1 keys there are three
  // batches, the last with one key; if the second fails, the last key is not tried.
  for (std::size_t start = 0; start < keys.size() && outcome; start += kDeleteBatchKeys) {
    const auto end = std::min(keys.size(), start + kDeleteBatchKeys);
    const std::vector<std::string> chunk(keys.begin() + static_cast<std::ptrdiff_t>(start),
                                         keys.begin() + static_cast<std::ptrdiff_t>(end));
    // Each batch starts with the client chosen above, even if an earlier one had to switch to
    // another region.
    outcome = delete_chunk(**client, bucket, chunk, profile, manager);
  }
  // Runs on failure as well, because earlier batches or part of the failed one may already be
  // deleted.
  manager.invalidate_cached_listings(profile.id, bucket);
  return outcome;
}

}  // namespace quelt::commands
