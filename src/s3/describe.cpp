/*
 * Gives each operation's failure text a function of its own over `S3Failure::error_text`, and
 * passes the ACL text on to become an `AppError`.
 */
#include "s3/describe.hpp"

namespace quelt::s3 {

std::string describe_put_object_error(const S3Failure& failure) { return failure.error_text(); }

std::string describe_get_acl_error(const S3Failure& failure) { return failure.error_text(); }

std::string describe_get_tagging_error(const S3Failure& failure) { return failure.error_text(); }

AppError acl_error_to_app_error(const S3Failure& failure) { return acl_text_to_app_error(describe_get_acl_error(failure)); }

}  // namespace quelt::s3
