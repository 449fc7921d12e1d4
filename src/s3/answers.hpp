#pragma once
// Readers of the service's XML answers and the writers of the XML bodies sent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "s3/failure.hpp"
#include "s3/types.hpp"

namespace quelt::s3 {

/// "2024-05-01T12:30:00.123Z" (ISO 8601 in UTC, fractions optional).
std::optional<Timestamp> parse_iso8601(std::string_view text);
/// "Wed, 01 May 2024 12:30:00 GMT" (IMF-fixdate).
std::optional<Timestamp> parse_http_date(std::string_view text);

/// The code, message, request id and host id of an error body; the status and headers are the
/// caller's. Elements that are absent stay none; a body that is no error document gives none.
std::optional<ServiceError> parse_error_body(std::string_view body);

// Each reader takes the whole answer body; the error text says what could not be read.
std::expected<ListBucketsResult, std::string> parse_list_buckets(std::string_view xml);
std::expected<GetBucketLocationResult, std::string> parse_bucket_location(std::string_view xml);
std::expected<GetBucketVersioningResult, std::string> parse_bucket_versioning(std::string_view xml);
std::expected<GetObjectLockConfigurationResult, std::string> parse_object_lock_configuration(std::string_view xml);
std::expected<ListObjectsV2Result, std::string> parse_list_objects_v2(std::string_view xml);
std::expected<ListObjectVersionsResult, std::string> parse_list_object_versions(std::string_view xml);
std::expected<CopyObjectResult, std::string> parse_copy_result(std::string_view xml);
std::expected<DeleteObjectsResult, std::string> parse_delete_objects(std::string_view xml);
std::expected<GetObjectAclResult, std::string> parse_object_acl(std::string_view xml);
std::expected<GetObjectTaggingResult, std::string> parse_tagging(std::string_view xml);
std::expected<CreateMultipartUploadResult, std::string> parse_create_multipart(std::string_view xml);
std::expected<CompleteMultipartUploadResult, std::string> parse_complete_multipart(std::string_view xml);
std::expected<ListPartsResult, std::string> parse_list_parts(std::string_view xml);
std::expected<ListMultipartUploadsResult, std::string> parse_list_multipart_uploads(std::string_view xml);

/// Text with the five XML special characters escaped.
std::string xml_escape(std::string_view text);
std::string delete_objects_body(const DeleteObjectsRequest& request);
std::string complete_multipart_body(const CompleteMultipartUploadRequest& request);
std::string tagging_body(const std::vector<Tag>& tags);
std::string create_bucket_body(std::string_view location_constraint);

}  // namespace quelt::s3
