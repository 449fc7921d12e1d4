#pragma once
// Writing one new object with one PutObject: a local file's content or an empty body (a folder
// marker). It never replaces an existing object (If-None-Match "*") and is never repeated.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "records/profile.hpp"
#include "s3/client_manager.hpp"
#include "transfer/content_type.hpp"

namespace quelt::commands {

using transfer::guess_content_type;

/// Puts `local_path`'s content (or, without one, an empty body and no Content-Type) at `key`,
/// with the client of the bucket's remembered region, else `region`, else the profile's own.
/// `IoError` "IO error" when the file cannot be opened (nothing is sent); `S3Error` with the
/// detailed text of a failed request (an existing key is refused by the service). After a
/// success the bucket's cached sorted listings of this profile are dropped.
std::expected<void, AppError> put_new_object(const std::string& bucket, const std::string& key,
                                             const std::optional<std::string>& region,
                                             const std::optional<std::string>& local_path,
                                             const records::Profile& profile, s3::S3ClientManager& manager);

}  // namespace quelt::commands
