#pragma once
// The texts of S3 object fields as the program writes them in its records: times and storage classes.

#include <optional>
#include <string>

#include "s3/types.hpp"

namespace quelt::s3 {

/// None when absent; otherwise RFC 3339 in UTC with "Z" ("2024-05-01T12:30:00Z"), with a point
/// and the microseconds (trailing zeros dropped) only when they are not zero. A time whose year
/// lies outside 0 to 9999 is written as seconds since 1970 instead, with a point and the
/// nanoseconds (trailing zeros dropped) when they are not zero.
std::optional<std::string> last_modified_text(const std::optional<Timestamp>& time);

/// The storage class as it travels on the wire ("STANDARD", "GLACIER", or an unknown class as
/// the service sent it); none when absent.
std::optional<std::string> storage_class_text(const std::optional<std::string>& storage_class);

}  // namespace quelt::s3
