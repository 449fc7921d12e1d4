#pragma once
// The command that fills a bucket folder from web files: the whole list checked first, every
// destination that may be replaced checked against the bucket, then one upload job per entry
// queued as one group. Either every entry is queued or none is; the fetch itself happens when
// each job runs (transfer/url_import.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/command_arguments.hpp"
#include "transfer/manager.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::commands {

inline constexpr std::size_t kMaxImportEntries = 500;
inline constexpr std::size_t kMaxImportKeyBytes = 1'024;
inline constexpr std::size_t kMaxImportConfigBytes = 2'097'152;
inline constexpr std::uint64_t kMaxImportBytes = 5'497'558'138'880;  // 5 TiB
inline constexpr std::size_t kMaxDestinationChecks = 8;

/// The checks of one entry, in order: attempts 1 to 5, the URL (no fragment), the destination
/// path, the size limit, the SHA-256 text, the headers (credential headers only over https).
/// Every failure is `ConfigError`.
std::expected<void, AppError> validate_import_entry(const records::ImportEntry& entry);

/// Queues one URL-import job per entry below `prefix` of `bucket`; answers how many.
std::size_t queue_url_imports(const std::string& bucket, const std::optional<std::string>& region,
                              const std::string& prefix, const std::vector<records::ImportEntry>& entries,
                              const std::string& expected_profile_id, const transfer::EventChannel& events,
                              const std::shared_ptr<credentials::ProfileManager>& profiles,
                              const std::shared_ptr<s3::S3ClientManager>& clients,
                              const std::shared_ptr<transfer::TransferManager>& transfers);

}  // namespace quelt::commands
