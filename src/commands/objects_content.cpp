// Presigned links and the text preview and edit of one object.

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/acl_rules.hpp"
#include "commands/text_checks.hpp"
#include "commands/objects.hpp"
#include "commands/objects_text.hpp"
#include "s3/describe.hpp"
#include "s3/region.hpp"

namespace quelt::commands {
namespace {

constexpr std::string_view kWeekLimit = "`expires_in` must be no longer than one week";
constexpr std::string_view kBinaryContent =
    "This object appears to contain binary data and cannot be edited safely in the text editor. Download it to "
    "inspect locally.";
constexpr std::string_view kCustomerKey = "This object requires a customer encryption key and cannot be edited safely.";
// The most that one read of a body may return, 65536 bytes; the same buffer is reused for each
// read.
constexpr std::size_t kReadChunk = 64 * 1024;
// Both statuses mean that the conditional write lost against another change, so save_content
// reports them with the same message as an ETag that differs.
constexpr int kConflict = 409;
constexpr int kPreconditionFailed = 412;


// The phrase of a body that broke off while it was read.
std::string_view stream_failure_phrase(const s3::S3Failure& failure) {
  // Only failures of the connection or of waiting count as IO errors; other kinds fall to the
  // default, including kinds added later.
  switch (failure.kind()) {
    case s3::S3FailureKind::DispatchFailure:
    case s3::S3FailureKind::TimedOut:
    case s3::S3FailureKind::Cancelled:
      return "IO error";
    default:
      return "streaming error";
  }
}

// Builds and signs one link with the given client. The caller sets failure_prefix to tell the
// second try from the first; it is empty for the first one.
std::expected<std::string, AppError> presign_once(const s3::S3Client& client, const std::string& bucket,
                                                  const std::string& key, std::uint64_t expires_in,
                                                  std::string_view failure_prefix) {
  // This check has to come before the cast to a signed number below, which a very large unsigned
  // value would not survive.
  if (expires_in > kMaxPresignSeconds) return std::unexpected(AppError::s3(std::string(kWeekLimit)));
  s3::PresignGetObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  request.overrides = presigned_link_overrides(key);
  request.expires_in = std::chrono::seconds(static_cast<std::int64_t>(expires_in));
  auto url = client.presign_get_object(request);
  if (!url) return std::unexpected(AppError::s3(fmt::format("{}{}", failure_prefix, url.error().kind_text())));
  return std::move(*url);
}

// The ETag without its surrounding double quotes, or none when it has none.
std::optional<std::string> unquoted_etag(const std::string& etag) {
  // The length check keeps a lone quote, which is both front and back, from being cut. For the
  // five characters "abc" with its quotes, substr(1, 3) gives abc. A weak tag such as W/"abc"
  // starts with W and gives none.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
  return std::nullopt;
}

// Tells a service that lacks the feature from one that failed to answer. The save goes on in the
// first case and stops in the second, because going on would lose permissions or tags that do
// exist.
bool acl_feature_unsupported(const std::string& described) {
  const auto found = classify_acl_error(described);
  return found && found->kind == "unsupported";
}

// Steps of a save after the client is chosen; the caller drops the cached listings afterwards.
std::expected<std::optional<std::string>, AppError> save_content(const s3::S3Client& client, const std::string& bucket,
                                                                 const std::string& key, const std::string& content,
                                                                 const std::string& expected_etag) {
  const auto changed = [] { return std::unexpected(AppError::s3(std::string(kObjectChangedMessage))); };
  // Without an ETag there is no version to compare with, so the save ends before any request is
  // sent.
  if (expected_etag.empty()) return changed();

  s3::HeadObjectRequest head_args;
  head_args.bucket = bucket;
  head_args.key = key;
  auto head = client.head_object(head_args);
  if (!head) return std::unexpected(AppError::s3(std::string(head.error().kind_text())));
  // This catches most stale edits before the slower steps. It cannot replace the If-Match of the
  // write below, since the object may still change between the two requests.
  if (!head->etag || *head->etag != expected_etag) return changed();
  // The write below sends no customer key, so it could not keep such an object encrypted in the
  // same way.
  if (head->sse_customer_algorithm) return std::unexpected(AppError::config(std::string(kCustomerKey)));

  // Pins the reads of permissions and tags to the version that the head request saw, so they
  // belong to the content being replaced.
  const s3::ObjectAclRequest version{bucket, key, head->version_id};
  std::optional<s3::GrantHeaders> grants;
  // A put creates a new object that does not inherit the old permissions, so they are read here
  // and sent along. If the service has no ACLs, grants stays empty and the save continues.
  if (auto acl = client.get_object_acl(version)) {
    auto lists = grants_to_acl_headers(acl->grants);
    // Grants that cannot be written as headers stop the save, as leaving them out would change who
    // has access.
    if (!lists) return std::unexpected(std::move(lists.error()));
    grants = lists->to_headers();
  } else if (!acl_feature_unsupported(s3::describe_get_acl_error(acl.error()))) {
    return std::unexpected(AppError::s3(fmt::format(
        "Cannot save because the current permissions could not be preserved: {}", acl.error().kind_text())));
  }

  // Attributes come from the head answer; tags need a request of their own. When the service does
  // not support tags, tagging stays empty.
  ContentCarryOver carry{head->attributes, std::nullopt};
  if (auto tags = client.get_object_tagging(version)) {
    carry.tagging = encode_tagging_header(tags->tags);
  } else if (!acl_feature_unsupported(s3::describe_get_tagging_error(tags.error()))) {
    return std::unexpected(
        AppError::s3(fmt::format("Cannot save because the current tags could not be preserved: {}",
                                 tags.error().kind_text())));
  }

  auto put = client.put_object(build_content_put_request(bucket, key, expected_etag, content, carry, grants));
  // Repeats the write without permissions only if some were sent and the service says it does not
  // support them. Other failures keep their first error.
  if (!put && grants && acl_feature_unsupported(s3::describe_put_object_error(put.error()))) {
    // Clearing the variable, rather than passing none once, also keeps the headers out of the try
    // with the bare ETag further down.
    grants.reset();
    put = client.put_object(build_content_put_request(bucket, key, expected_etag, content, carry, grants));
  }
  // Some services (Ceph RGW) compare If-Match with the bare ETag and refuse its quoted form even
  // when it matches. The bare form matches only the same version, so one more try stays safe.
  if (!put && put.error().http_status() == kPreconditionFailed) {
    if (auto bare = unquoted_etag(expected_etag)) {
      put = client.put_object(build_content_put_request(bucket, key, *bare, content, carry, grants));
    }
  }
  // Looks at the last try only. A lost race becomes the changed-object message; other errors keep
  // their own text.
  if (!put) {
    const auto status = put.error().http_status();
    if (status == kConflict || status == kPreconditionFailed) return changed();
    return std::unexpected(AppError::s3(fmt::format("Save failed: {}", put.error().kind_text())));
  }
  return std::move(put->etag);
}

}  // namespace

// Sets what the answer behind the link will claim about itself. Every key is shown inline, and the
// type is forced only for PDF. The comparison uses the lower-cased key, so Report.PDF matches as
// well.
s3::ResponseOverrides presigned_link_overrides(std::string_view key) {
  s3::ResponseOverrides overrides;
  overrides.content_disposition = "inline";
  if (unicode_lower(key).ends_with(".pdf")) overrides.content_type = "application/pdf";
  return overrides;
}

// Tries the client for the given region first and looks up the bucket's region only when signing
// fails. The key is checked for NUL and for being linkable before anything is signed.
std::expected<std::string, AppError> get_presigned_url(const records::Profile& profile, s3::S3ClientManager& manager,
                                                       const std::string& bucket,
                                                       const std::optional<std::string>& bucket_region,
                                                       const std::string& key, std::uint64_t expires_in) {
  if (auto refused = refuse_nul(Named::ObjectKey, {key}); !refused) return std::unexpected(refused.error());
  auto client = s3::first_request_client(manager, profile, bucket, bucket_region);
  if (!client) return std::unexpected(std::move(client.error()));
  if (!(*client)->can_link(bucket, key)) return std::unexpected(AppError::config(std::string(kUnlinkableKey)));
  auto first = presign_once(**client, bucket, key, expires_in, "");
  if (first) return first;

  log::get(kObjectsLogTarget)->warn("Presigning failed, attempting region discovery: {}", first.error().display());
  // There are three outcomes: an error of the lookup itself, an empty result that means no other
  // client to try, and a client for the second try.
  auto regional = s3::rediscover_bucket_client(manager, profile, bucket);
  if (!regional) return std::unexpected(std::move(regional.error()));
  // With nothing else to try, the first error is the useful one.
  if (!*regional) return first;
  return presign_once(*(*regional)->client, bucket, key, expires_in, "Retry presign failed: ");
}

// Fetches the object, once more through a rediscovered region if needed, and reads it under a size
// limit that is checked twice: against the announced length and against the bytes that really
// arrive. Only complete text that passes the binary and UTF-8 checks is returned.
std::expected<records::ObjectContent, AppError> get_object_content(const records::Profile& profile,
                                                                   s3::S3ClientManager& manager,
                                                                   const std::string& bucket,
                                                                   const std::optional<std::string>& bucket_region,
                                                                   const std::string& key,
                                                                   std::optional<std::uint64_t> max_bytes) {
  if (auto refused = refuse_nul(Named::ObjectKey, {key}); !refused) return std::unexpected(refused.error());
  const std::uint64_t limit = preview_limit(max_bytes);
  auto client = s3::first_request_client(manager, profile, bucket, bucket_region);
  if (!client) return std::unexpected(std::move(client.error()));

  s3::GetObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  auto got = (*client)->get_object(request);
  if (!got) {
    const std::string first = std::string(got.error().kind_text());
    log::get(kObjectsLogTarget)->warn("get_object_content failed, attempting region discovery: {}", first);
    auto regional = s3::rediscover_bucket_client(manager, profile, bucket);
    if (!regional) return std::unexpected(std::move(regional.error()));
    if (!*regional) return std::unexpected(AppError::s3(first));
    got = (*regional)->client->get_object(request);
    if (!got) {
      return std::unexpected(AppError::s3(fmt::format("Retry get content failed: {}", got.error().kind_text())));
    }
  }

  const auto length = got->head.content_length;
  // Refuses a large object before its body is read. An absent or negative length skips this test,
  // and the loop below enforces the limit alone.
  if (length && *length >= 0 && static_cast<std::uint64_t>(*length) > limit) {
    return std::unexpected(
        text_preview_limit_error(PreviewLimit::KnownSize, static_cast<std::uint64_t>(*length), limit));
  }
  std::string text;
  // Only saves reallocations; the loop does not depend on the announced length being right.
  if (length && *length >= 0) text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, limit)));
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    // Cannot go below zero, because text never grows past the limit. With a limit of 100000 and
    // 65536 bytes read, room is 34464 and want is 34465; receiving all 34465 proves the body too
    // long.
    const std::uint64_t room = limit - text.size();
    // One byte more than fits is enough to tell that the body is too long.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), room + 1));
    auto read = got->body.read(std::span<char>(chunk.data(), want));
    if (!read) return std::unexpected(AppError::s3(std::string(stream_failure_phrase(read.error()))));
    // A read of zero bytes marks the end of the body.
    if (*read == 0) break;
    if (room < *read) return std::unexpected(text_preview_limit_error(PreviewLimit::Exceeded, 0, limit));
    text.append(chunk.data(), *read);
  }
  // Runs before the UTF-8 check because a NUL byte is valid UTF-8. Both look at the whole text, so
  // a character split between two chunks is not misjudged.
  if (looks_binary(text)) return std::unexpected(AppError::invalid_content(std::string(kBinaryContent)));
  if (!is_valid_utf8(text)) return std::unexpected(not_utf8_text_error());
  return records::ObjectContent{std::move(text), std::move(got->head.etag), profile.id};
}

// Builds each write that save_content tries, so the tries differ only in the ETag and the grants
// passed in.
s3::PutObjectRequest build_content_put_request(const std::string& bucket, const std::string& key,
                                               const std::string& if_match, const std::string& content,
                                               const ContentCarryOver& carry,
                                               const std::optional<s3::GrantHeaders>& grants) {
  s3::PutObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  // Each request gets a body of its own, so a repeated write does not start from one that was
  // already read.
  request.body = std::make_shared<net::MemoryBody>(content);
  request.attributes = carry.attributes;
  request.tagging = carry.tagging;
  if (grants) request.grants = *grants;
  request.if_match = if_match;
  return request;
}

// Chooses the client and leaves the work to save_content. Unlike the reading functions, it does
// not look for another region when a request fails.
std::expected<std::optional<std::string>, AppError> put_object_content(
    const records::Profile& profile, s3::S3ClientManager& manager, const std::string& bucket,
    const std::optional<std::string>& bucket_region, const std::string& key, const std::string& content,
    const std::string& expected_etag) {
  if (auto refused = refuse_nul(Named::ObjectKey, {key}); !refused) return std::unexpected(refused.error());
  auto client = s3::first_request_client(manager, profile, bucket, bucket_region);
  if (!client) return std::unexpected(std::move(client.error()));
  auto saved = save_content(**client, bucket, key, content, expected_etag);
  // Runs after a failed save too, since a write that ended in an error may still have reached the
  // service.
  manager.invalidate_cached_listings(profile.id, bucket);
  return saved;
}

}  // namespace quelt::commands
