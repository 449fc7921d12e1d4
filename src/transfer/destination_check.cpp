/*
 * Reads from the service what an upload must carry over from the object it replaces, and copies it
 * onto the creating request. The read makes up to three calls in order: a HEAD that compares the
 * ETag, then the ACL, then the tags, under one shared deadline. A feature reported as unsupported
 * leaves its field empty, while other failures end the read. Both kinds of creating request are
 * filled through one template.
 */
#include "transfer/destination_check.hpp"

#include "s3/describe.hpp"

namespace quelt::transfer {
namespace {

constexpr std::string_view kTimedOut = "Checking destination attributes timed out";

bool blank(const std::optional<std::string>& text) { return !text || text->empty(); }

// The time left of the check as the response limit of its next request; none once spent.
std::optional<s3::CallOptions> remaining(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  // The cast drops fractions, so less than a millisecond left counts as spent and no request
  // starts with a limit of 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  s3::CallOptions options;
  options.stop = stop;
  // Each limit gets the whole remainder: if the HEAD used 20 s of 60 s, the ACL request may take
  // about 40 s.
  options.timeouts.connect = left;
  options.timeouts.response = left;
  options.timeouts.total = left;
  return options;
}

}  // namespace

std::expected<std::optional<s3::AclGrantLists>, AppError> grants_to_preserve(const s3::GetObjectAclResult& acl) {
  const auto anonymous_owner = !acl.owner || (blank(acl.owner->id) && blank(acl.owner->display_name));
  if (anonymous_owner && acl.grants && acl.grants->size() == 1) {
    const auto& grant = acl.grants->front();
    if (grant.permission == "FULL_CONTROL" && grant.grantee && grant.grantee->type == "CanonicalUser" &&
        blank(grant.grantee->id) && blank(grant.grantee->display_name) && blank(grant.grantee->email_address) &&
        blank(grant.grantee->uri)) {
      // Success with no lists, which is different from an error: the caller goes on and sends no
      // grants from here.
      return std::optional<s3::AclGrantLists>();
    }
  }
  auto lists = s3::grants_to_acl_headers(acl.grants);
  if (!lists) return std::unexpected(std::move(lists.error()));
  return std::optional<s3::AclGrantLists>(std::move(*lists));
}

std::expected<DestinationAttributes, AppError> read_destination_attributes(const s3::S3Client& client,
                                                                           const std::string& bucket,
                                                                           const std::string& key,
                                                                           const std::string& expected_etag,
                                                                           std::stop_token stop,
                                                                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto timed_out = [] { return std::unexpected(AppError::io(std::string(kTimedOut))); };

  auto options = remaining(deadline, stop);
  if (!options) return timed_out();
  s3::HeadObjectRequest head_request;
  head_request.bucket = bucket;
  head_request.key = key;
  auto head = client.head_object(head_request, *options);
  if (!head) {
    if (head.error().kind() == s3::S3FailureKind::TimedOut) return timed_out();
    return std::unexpected(AppError::s3(s3::describe_get_acl_error(head.error())));
  }
  // A missing ETag proves nothing about the object, so it is refused like a different one. The
  // texts are compared exactly, quotes included.
  if (!head->etag || *head->etag != expected_etag) {
    return std::unexpected(AppError::io("Destination changed since preview. Preview again."));
  }
  if (head->sse_customer_algorithm) {
    // S3 does not store a customer-provided key, so what is read here would not be enough to
    // encrypt the replacement the same way.
    return std::unexpected(AppError::io("Cannot safely sync an object encrypted with a customer-provided key"));
  }

  DestinationAttributes out;
  out.attributes = head->attributes;
  out.etag = head->etag;
  out.version_id = head->version_id;

  options = remaining(deadline, stop);
  if (!options) return timed_out();
  s3::ObjectAclRequest version;
  version.bucket = bucket;
  version.key = key;
  // Ties the ACL and tag reads to the version whose ETag was just checked, if the service gave a
  // version id. The same request object serves both calls.
  version.version_id = head->version_id;
  auto acl = client.get_object_acl(version, *options);
  if (acl) {
    auto grants = grants_to_preserve(*acl);
    if (!grants) return std::unexpected(std::move(grants.error()));
    out.grants = std::move(*grants);
  } else {
    if (acl.error().kind() == s3::S3FailureKind::TimedOut) return timed_out();
    const auto text = s3::describe_get_acl_error(acl.error());
    const auto kind = classify_acl_error(text);
    // An error that cannot be classified also stops here, since going on could silently drop the
    // permissions. Only "unsupported" continues, with out.grants left empty.
    if (!kind || kind->kind != "unsupported") {
      return std::unexpected(AppError::io("Cannot preserve destination permissions: " + text));
    }
  }

  options = remaining(deadline, stop);
  if (!options) return timed_out();
  auto tags = client.get_object_tagging(version, *options);
  if (tags) {
    out.tagging = s3::encode_tagging_header(tags->tags);
  } else {
    if (tags.error().kind() == s3::S3FailureKind::TimedOut) return timed_out();
    const auto text = s3::describe_get_tagging_error(tags.error());
    const auto kind = classify_acl_error(text);
    // Same rule as for the ACL: tags that exist but cannot be read must not be lost unnoticed.
    if (!kind || kind->kind != "unsupported") {
      return std::unexpected(AppError::io("Cannot preserve destination tags: " + text));
    }
  }
  return out;
}

namespace {

// Works for request types that have attributes, tagging and grants members. The first two are
// overwritten even by empty values, but grants already on the request stay when none were read.
template <class Request>
void apply_attributes(Request& request, const DestinationAttributes& attributes) {
  request.attributes = attributes.attributes;
  request.tagging = attributes.tagging;
  if (attributes.grants) request.grants = attributes.grants->to_headers();
}

}  // namespace

void copy_attributes_to_put_object(s3::PutObjectRequest& request, const DestinationAttributes& attributes) {
  apply_attributes(request, attributes);
}

void copy_attributes_to_multipart_start(s3::CreateMultipartUploadRequest& request,
                                        const DestinationAttributes& attributes) {
  apply_attributes(request, attributes);
}

bool is_acl_not_supported(const s3::S3Failure& failure) {
  // S3 gives this code when ACLs are disabled on the bucket. A failure without a code compares
  // unequal, and one that is not a service error is ruled out first.
  return failure.is_service_error() && failure.code() == std::optional<std::string_view>("AccessControlListNotSupported");
}

}  // namespace quelt::transfer
