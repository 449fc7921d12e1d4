#pragma once
// The texts by which object commands report failed S3 requests.

#include <string>

#include "base/app_error.hpp"
#include "s3/failure.hpp"

namespace quelt::s3 {

/// A failed PutObject as one text: "{code}: {message}" for an error answer of the service
/// ("S3Error" and "Request failed" for a missing code or message), else the failure-kind text.
std::string describe_put_object_error(const S3Failure& failure);
/// The same rule for a failed GetObjectAcl (also used for CopyObject).
std::string describe_get_acl_error(const S3Failure& failure);
/// The same rule for a failed GetObjectTagging (also used for CreateMultipartUpload).
std::string describe_get_tagging_error(const S3Failure& failure);

/// A failed PutObjectAcl as `S3Error`: the sentence of its ACL class when `classify_acl_error`
/// recognises the described text, else that text.
AppError acl_error_to_app_error(const S3Failure& failure);

}  // namespace quelt::s3
