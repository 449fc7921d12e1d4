#pragma once
// `collector_install`: the collector put on a Linux server over SSH from a
// saved SFTP connection. The server's system and architecture are asked first;
// the build for it is taken only once its checksum list verified with the
// release key (collector/release.hpp), before any byte reaches the server; the
// build and this program's certificate go to a private temporary folder there,
// the agent's installer runs (through sudo as the caller asks) and prints its
// report, the folder is removed, and the new collector is reached over mutual
// TLS and stored as a paired collector.
//
// Undo: the server's temporary folder is removed on every path once it exists,
// and the SSH session is closed before the command answers, whatever the
// outcome.
//
// Locks: the sync service's store mutex only to look the connection up and to
// save the link, never across a server command or a download. Threads: the
// calling command task, blocked on each step in turn; server commands run one
// after another on the one SSH session. An installation cannot be cancelled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "records/backup/collector.hpp"

namespace quelt::syncjobs {
class SyncService;
}

namespace quelt::collector {

/// Where the collector's release comes from: the update setting's manifest
/// address (none: no release link), its key (Base64 of the minisign key file)
/// and the extra certificates its downloads trust.
struct ReleaseSetting {
  std::optional<std::string> endpoint;
  std::string pubkey;
  std::optional<std::filesystem::path> ca_file;
};

/// Time limits of the installation's server commands.
inline constexpr std::chrono::seconds kUnameLimit{60};
inline constexpr std::chrono::seconds kCopyBuildLimit{1800};
inline constexpr std::chrono::seconds kCopyTrustLimit{60};
inline constexpr std::chrono::seconds kInstallerLimit{600};
inline constexpr std::chrono::seconds kCleanUpLimit{60};
/// Attempts to reach the new collector, and the pause before each after the
/// first.
inline constexpr int kReachAttempts = 5;
inline constexpr std::chrono::seconds kReachPause{2};
/// The lowest port the collector may be given.
inline constexpr std::uint16_t kMinCollectorPort = 1024;
/// The prefix of the server's temporary folder (mktemp's template without its
/// X's).
inline constexpr std::string_view kServerFolderPrefix = "/tmp/quelt-data-collector.";

/// The build architecture from the output of "uname -sm": the first word must
/// be exactly "Linux" (else the `Sync` text that sends Windows servers to the
/// installer, naming the word or "unknown"), the second goes through
/// `collector_arch` (empty when missing).
std::expected<std::string, AppError> server_arch_of_uname(std::string_view output);

/// The folder the copy command printed: the text after the last line feed of
/// the trimmed output; none unless it begins with `kServerFolderPrefix`.
std::optional<std::string> server_folder_of(std::string_view output);

/// Installs the collector through the SFTP connection `connection_id` to listen
/// on `port`, running the installer through sudo when `sudo`; answers the
/// stored link, the collector's report (none when it could not be reached, with
/// the last reason as `warning`) and the installer's notes. Throws `AppError`
/// with the failing step's text; nothing is stored then.
records::backup::PairOutcome install_collector(syncjobs::SyncService& service, const ReleaseSetting& release,
                                               std::string_view connection_id, std::uint16_t port, bool sudo);

}  // namespace quelt::collector
