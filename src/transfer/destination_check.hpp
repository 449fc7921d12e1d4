#pragma once
// Before an upload replaces an object the user saw, the object must still be the one seen, and
// the replacement keeps its attributes, permissions and tags. `read_destination_attributes`
// proves the first and reads the rest; the apply functions put them on the creating request.

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "base/app_error.hpp"
#include "s3/acl_rules.hpp"
#include "s3/client.hpp"

namespace quelt::transfer {

/// The whole destination check is given this long.
inline constexpr std::chrono::seconds kDestinationCheckTimeout{60};

/// What a replacing upload must keep of the object it replaces.
struct DestinationAttributes {
  /// Content headers, metadata, redirect, storage class, encryption and object lock.
  s3::ObjectAttributes attributes;
  std::optional<std::string> etag;
  std::optional<std::string> version_id;
  /// The grants as header lists; none when the service has no ACLs or only the anonymous
  /// default grant was found.
  std::optional<s3::AclGrantLists> grants;
  /// The tagging header; none without tags.
  std::optional<std::string> tagging;
};

/// Within `limit`: HeadObject (its failure `S3Error` with the described text); an ETag absent or
/// not exactly `expected_etag` is `IoError` "Destination changed since preview. Preview again.";
/// an SSE-C object `IoError` "Cannot safely sync an object encrypted with a customer-provided
/// key"; then the ACL and the tags of that version (unsupported features skipped, other
/// failures `IoError` "Cannot preserve destination permissions: ..." / "... tags: ...").
/// `IoError` "Checking destination attributes timed out" when the limit passes.
std::expected<DestinationAttributes, AppError> read_destination_attributes(
    const s3::S3Client& client, const std::string& bucket, const std::string& key, const std::string& expected_etag,
    std::stop_token stop = {}, std::chrono::milliseconds limit = kDestinationCheckTimeout);

/// None for a lone FULL_CONTROL grant to an anonymous canonical user under an anonymous owner
/// (what services without real ACLs answer); otherwise `grants_to_acl_headers`.
std::expected<std::optional<s3::AclGrantLists>, AppError> grants_to_preserve(const s3::GetObjectAclResult& acl);

/// Replaces the request's attributes, tagging and (when a grants record is present) grant
/// headers by those of the replaced object; an absent attribute clears the field.
void copy_attributes_to_put_object(s3::PutObjectRequest& request, const DestinationAttributes& attributes);
void copy_attributes_to_multipart_start(s3::CreateMultipartUploadRequest& request,
                                        const DestinationAttributes& attributes);

/// Whether a creating request that carried grants may be sent once more without them.
bool is_acl_not_supported(const s3::S3Failure& failure);

}  // namespace quelt::transfer
