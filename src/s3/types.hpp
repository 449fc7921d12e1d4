#pragma once
// Requests and results of the S3 operations. Field names follow the S3 API; an optional field
// that is absent is not sent (requests) or was not in the answer (results).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace quelt::s3 {

/// A point in time as S3 reports it (millisecond precision on the wire).
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

/// How one call is run: its stop signal and time limits. Each limit left absent is filled from
/// `default_request_limits()` (request_limits.hpp), so no call waits for ever; a set one is kept.
/// The shared transport also ends every call on the program's shutdown.
struct CallOptions {
  std::stop_token stop;
  net::Timeouts timeouts;
};

/// The object attributes that a write sets and a HEAD reports: content headers, user metadata,
/// encryption, storage class and object lock. Texts are sent and reported as they travel.
struct ObjectAttributes {
  std::optional<std::string> content_type;
  std::optional<std::string> cache_control;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_language;
  /// The Expires header text as written.
  std::optional<std::string> expires;
  std::optional<std::string> website_redirect_location;
  /// User metadata without the "x-amz-meta-" prefix (names in lower case when reported).
  std::map<std::string, std::string> metadata;
  std::optional<std::string> storage_class;
  std::optional<std::string> server_side_encryption;
  std::optional<std::string> sse_kms_key_id;
  std::optional<bool> bucket_key_enabled;
  std::optional<std::string> object_lock_mode;
  /// ISO 8601 text as written.
  std::optional<std::string> object_lock_retain_until_date;
  std::optional<std::string> object_lock_legal_hold;
};

/// Customer-provided encryption key (SSE-C). The key never appears in a failure or log.
struct CustomerKey {
  std::string algorithm = "AES256";
  /// Base64 of the raw key.
  std::string key;
  /// Base64 of the key's MD5 digest; computed when empty.
  std::string key_md5;
};

/// The grant headers of a write, each already joined ("id=..., uri=...").
struct GrantHeaders {
  std::optional<std::string> full_control;
  std::optional<std::string> read;
  std::optional<std::string> read_acp;
  std::optional<std::string> write_acp;
  std::optional<std::string> write;  // bucket ACLs only
};

struct Owner {
  std::optional<std::string> id;
  std::optional<std::string> display_name;
};

// ---- Buckets -------------------------------------------------------------------------------

struct BucketSummary {
  std::optional<std::string> name;
  std::optional<Timestamp> creation_date;
};
/// One page of ListBuckets. A service that pages its answer sends a continuation token with
/// every page but the last; without `max_buckets` most services answer everything at once.
struct ListBucketsRequest {
  /// The token of the page to read: the previous page's `continuation_token`.
  std::optional<std::string> continuation_token;
  std::optional<int> max_buckets;
};
struct ListBucketsResult {
  std::vector<BucketSummary> buckets;
  std::optional<Owner> owner;
  /// Set when more buckets follow: the token of the next page.
  std::optional<std::string> continuation_token;
};

struct CreateBucketRequest {
  std::string bucket;
  /// Sent in a CreateBucketConfiguration body when set.
  std::optional<std::string> location_constraint;
  std::optional<std::string> acl;
  std::optional<bool> object_lock_enabled;
};
struct CreateBucketResult {
  std::optional<std::string> location;
};

struct HeadBucketResult {
  std::optional<std::string> bucket_region;
};

struct GetBucketLocationResult {
  /// The LocationConstraint as written; none when absent or empty.
  std::optional<std::string> location_constraint;
};

struct GetBucketVersioningResult {
  std::optional<std::string> status;
  std::optional<std::string> mfa_delete;
};

struct ObjectLockRule {
  std::optional<std::string> mode;
  std::optional<int> days;
  std::optional<int> years;
};
struct GetObjectLockConfigurationResult {
  std::optional<std::string> object_lock_enabled;
  std::optional<ObjectLockRule> rule;
};

// ---- Listing -------------------------------------------------------------------------------

struct ObjectSummary {
  std::optional<std::string> key;
  std::optional<Timestamp> last_modified;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::string> storage_class;
  std::optional<Owner> owner;
};

struct ListObjectsV2Request {
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  std::optional<std::string> continuation_token;
  std::optional<std::int32_t> max_keys;
  std::optional<std::string> start_after;
  std::optional<bool> fetch_owner;
  /// "url" asks for percent-encoded keys; they are reported as the service sent them.
  std::optional<std::string> encoding_type;
};
struct ListObjectsV2Result {
  std::vector<ObjectSummary> contents;
  std::vector<std::string> common_prefixes;
  std::optional<bool> is_truncated;
  std::optional<std::string> next_continuation_token;
  std::optional<std::string> continuation_token;
  std::optional<std::int32_t> key_count;
  std::optional<std::int32_t> max_keys;
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  std::optional<std::string> start_after;
  std::optional<std::string> encoding_type;
};

struct ObjectVersionEntry {
  std::optional<std::string> key;
  std::optional<std::string> version_id;
  std::optional<bool> is_latest;
  std::optional<Timestamp> last_modified;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::string> storage_class;
  std::optional<Owner> owner;
};
struct DeleteMarkerEntry {
  std::optional<std::string> key;
  std::optional<std::string> version_id;
  std::optional<bool> is_latest;
  std::optional<Timestamp> last_modified;
  std::optional<Owner> owner;
};
struct ListObjectVersionsRequest {
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  std::optional<std::string> key_marker;
  std::optional<std::string> version_id_marker;
  std::optional<std::int32_t> max_keys;
};
struct ListObjectVersionsResult {
  std::vector<ObjectVersionEntry> versions;
  std::vector<DeleteMarkerEntry> delete_markers;
  std::vector<std::string> common_prefixes;
  std::optional<bool> is_truncated;
  std::optional<std::string> next_key_marker;
  std::optional<std::string> next_version_id_marker;
};

// ---- Objects -------------------------------------------------------------------------------

/// What HeadObject and GetObject report about an object.
struct ObjectHead {
  std::optional<std::string> etag;
  std::optional<std::int64_t> content_length;
  std::optional<Timestamp> last_modified;
  std::optional<std::string> version_id;
  std::optional<bool> delete_marker;
  std::optional<std::string> content_range;
  std::optional<std::string> accept_ranges;
  std::optional<std::int32_t> tag_count;
  std::optional<std::int32_t> parts_count;
  std::optional<std::string> sse_customer_algorithm;
  std::optional<std::string> sse_customer_key_md5;
  ObjectAttributes attributes;
  /// Every response header, as received.
  net::Headers headers;
};

/// Conditions and selection shared by HeadObject and GetObject.
struct ObjectReadRequest {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  std::optional<std::string> range;
  std::optional<std::string> if_match;
  std::optional<std::string> if_none_match;
  std::optional<std::string> if_modified_since;
  std::optional<std::string> if_unmodified_since;
  std::optional<std::int32_t> part_number;
  std::optional<CustomerKey> customer_key;
};
using HeadObjectRequest = ObjectReadRequest;

/// Response header overrides of a GetObject (response-content-type and so on).
struct ResponseOverrides {
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_language;
  std::optional<std::string> content_encoding;
  std::optional<std::string> cache_control;
  std::optional<std::string> expires;
};

struct GetObjectRequest : ObjectReadRequest {
  ResponseOverrides overrides;
};

struct PresignGetObjectRequest {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  ResponseOverrides overrides;
  /// At most `kMaxPresignExpiry`.
  std::chrono::seconds expires_in{3600};
};

struct PutObjectRequest {
  std::string bucket;
  std::string key;
  /// The body; none sends an empty object. Its size must be known.
  std::shared_ptr<net::BodySource> body;
  ObjectAttributes attributes;
  /// The x-amz-tagging value ("k1=v1&k2=v2", encoded).
  std::optional<std::string> tagging;
  std::optional<std::string> acl;
  GrantHeaders grants;
  std::optional<std::string> if_match;
  std::optional<std::string> if_none_match;
  std::optional<std::string> content_md5;
  std::optional<CustomerKey> customer_key;
};
struct PutObjectResult {
  std::optional<std::string> etag;
  std::optional<std::string> version_id;
};

struct CopyObjectRequest {
  std::string bucket;
  std::string key;
  /// The x-amz-copy-source value exactly as sent: "bucket/encoded-key[?versionId=...]".
  std::string copy_source;
  std::optional<std::string> copy_source_if_match;
  std::optional<std::string> copy_source_if_none_match;
  std::optional<std::string> if_match;
  std::optional<std::string> if_none_match;
  /// "COPY" or "REPLACE".
  std::optional<std::string> metadata_directive;
  std::optional<std::string> tagging_directive;
  ObjectAttributes attributes;
  std::optional<std::string> tagging;
  std::optional<std::string> acl;
  GrantHeaders grants;
  std::optional<CustomerKey> customer_key;
  std::optional<CustomerKey> copy_source_customer_key;
};
struct CopyObjectResult {
  std::optional<std::string> etag;
  std::optional<Timestamp> last_modified;
  std::optional<std::string> version_id;
  std::optional<std::string> copy_source_version_id;
};

struct DeleteObjectRequest {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  std::optional<std::string> if_match;
  std::optional<bool> bypass_governance_retention;
};
struct DeleteObjectResult {
  std::optional<bool> delete_marker;
  std::optional<std::string> version_id;
};

struct ObjectIdentifier {
  std::string key;
  std::optional<std::string> version_id;
};
struct DeleteObjectsRequest {
  std::string bucket;
  std::vector<ObjectIdentifier> objects;
  std::optional<bool> quiet;
  std::optional<bool> bypass_governance_retention;
};
struct DeletedObject {
  std::optional<std::string> key;
  std::optional<std::string> version_id;
  std::optional<bool> delete_marker;
  std::optional<std::string> delete_marker_version_id;
};
struct DeleteError {
  std::optional<std::string> key;
  std::optional<std::string> version_id;
  std::optional<std::string> code;
  std::optional<std::string> message;
};
struct DeleteObjectsResult {
  std::vector<DeletedObject> deleted;
  std::vector<DeleteError> errors;
};

// ---- ACLs and tags ---------------------------------------------------------------------------

struct Grantee {
  /// "CanonicalUser", "Group", "AmazonCustomerByEmail" or the type text as sent.
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<std::string> display_name;
  std::optional<std::string> uri;
  std::optional<std::string> email_address;
};
struct Grant {
  std::optional<Grantee> grantee;
  std::optional<std::string> permission;
};
struct ObjectAclRequest {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
};
struct GetObjectAclResult {
  std::optional<Owner> owner;
  /// None when the answer had no AccessControlList element.
  std::optional<std::vector<Grant>> grants;
};
struct PutObjectAclRequest {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  std::optional<std::string> acl;
  GrantHeaders grants;
};

struct Tag {
  std::string key;
  std::string value;
  friend bool operator==(const Tag&, const Tag&) = default;
};
using GetObjectTaggingRequest = ObjectAclRequest;
struct GetObjectTaggingResult {
  std::vector<Tag> tags;
  std::optional<std::string> version_id;
};
struct PutObjectTaggingRequest {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  std::vector<Tag> tags;
};

// ---- Multipart -------------------------------------------------------------------------------

struct CreateMultipartUploadRequest {
  std::string bucket;
  std::string key;
  ObjectAttributes attributes;
  std::optional<std::string> tagging;
  std::optional<std::string> acl;
  GrantHeaders grants;
  std::optional<CustomerKey> customer_key;
};
struct CreateMultipartUploadResult {
  std::optional<std::string> bucket;
  std::optional<std::string> key;
  std::optional<std::string> upload_id;
};

struct UploadPartRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::int32_t part_number = 1;
  std::shared_ptr<net::BodySource> body;
  std::optional<std::string> content_md5;
  std::optional<CustomerKey> customer_key;
};
struct UploadPartResult {
  std::optional<std::string> etag;
};

struct UploadPartCopyRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::int32_t part_number = 1;
  std::string copy_source;
  /// "bytes=first-last".
  std::optional<std::string> copy_source_range;
  std::optional<std::string> copy_source_if_match;
};
struct UploadPartCopyResult {
  std::optional<std::string> etag;
  std::optional<Timestamp> last_modified;
};

struct CompletedPart {
  std::int32_t part_number = 0;
  std::string etag;
};
struct CompleteMultipartUploadRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::vector<CompletedPart> parts;
  std::optional<std::string> if_match;
  std::optional<std::string> if_none_match;
};
struct CompleteMultipartUploadResult {
  std::optional<std::string> location;
  std::optional<std::string> bucket;
  std::optional<std::string> key;
  /// May be empty: some services (Ceph RGW 16) send an empty ETag here.
  std::optional<std::string> etag;
  std::optional<std::string> version_id;
};

struct AbortMultipartUploadRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
};

struct ListPartsRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::optional<std::int32_t> max_parts;
  std::optional<std::string> part_number_marker;
};
struct PartSummary {
  std::optional<std::int32_t> part_number;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<Timestamp> last_modified;
};
struct ListPartsResult {
  std::vector<PartSummary> parts;
  std::optional<bool> is_truncated;
  std::optional<std::string> next_part_number_marker;
  std::optional<std::string> part_number_marker;
  std::optional<std::int32_t> max_parts;
  std::optional<std::string> upload_id;
};

struct ListMultipartUploadsRequest {
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  std::optional<std::string> key_marker;
  std::optional<std::string> upload_id_marker;
  std::optional<std::int32_t> max_uploads;
};
struct MultipartUploadSummary {
  std::optional<std::string> key;
  std::optional<std::string> upload_id;
  std::optional<Timestamp> initiated;
  std::optional<std::string> storage_class;
};
struct ListMultipartUploadsResult {
  std::vector<MultipartUploadSummary> uploads;
  std::vector<std::string> common_prefixes;
  std::optional<bool> is_truncated;
  std::optional<std::string> next_key_marker;
  std::optional<std::string> next_upload_id_marker;
};

}  // namespace quelt::s3
