#pragma once
// Browsing upload destinations of any stored profile (not only the active one):
// its buckets and the folders directly below a prefix, for the quick-upload
// dialog.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "s3/client.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::commands {

/// Each folder page must answer within this.
inline constexpr std::chrono::seconds kFolderPageLimit{30};
/// The folder listing stops after the page that brings it to this many
/// prefixes.
inline constexpr std::size_t kMaxDestinationFolders = 5000;

/// The client of the stored profile `profile_id`: for the bucket's remembered
/// region when one is known, else for the profile's own region.
/// `ProfileNotFound` for an unknown id.
std::shared_ptr<s3::S3Client>
destination_client(const credentials::ProfileManager &profiles,
                   s3::S3ClientManager &clients, const std::string &profile_id,
                   const std::optional<std::string> &bucket);

/// The profile's bucket names, sorted by bytes.
std::vector<std::string> list_destination_buckets(
    const std::string &profile_id,
    const std::shared_ptr<credentials::ProfileManager> &profiles,
    const std::shared_ptr<s3::S3ClientManager> &clients);

/// The full prefixes ("photos/2024/") directly below the normalized `prefix`,
/// in listing order.
std::vector<std::string> list_destination_folders(
    const std::string &profile_id, const std::string &bucket,
    const std::string &prefix,
    const std::shared_ptr<credentials::ProfileManager> &profiles,
    const std::shared_ptr<s3::S3ClientManager> &clients);

} // namespace quelt::commands
