#pragma once
// The collector builds this program installs, and how they are checked: the
// build's name for a server's architecture, the local folders a build may come
// from, the published checksum list "collector-SHA256SUMS" and its minisign
// signature "collector-SHA256SUMS.minisig", which must be made with the
// self-update's key before any build (local, cached or downloaded) is taken,
// and the key line the one-line installers check with.
//
// No state, no locks, no threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace quelt::net {
class HttpTransport;
}

namespace quelt::collector {

/// The environment variable naming a folder of local collector builds.
inline constexpr std::string_view kCollectorBinariesVariable = "QUELT_COLLECTOR_BINARIES";

/// The build architecture of a server's machine word: "x86_64" for "x86_64" and
/// "amd64", "aarch64" for "aarch64", "arm64" and "armv8l" (exact, after
/// trimming). Any other: `Sync` "The collector is made for x86_64 and ARM64
/// Linux servers; this server is {machine}."
std::expected<std::string, AppError> collector_arch(std::string_view machine);

/// "quelt-data-collector-linux-{arch}".
std::string collector_build_name(std::string_view arch);

/// The digest the checksum list gives `file_name`: the first word of the first
/// line whose second word, without its leading '*', is the name; unchanged (no
/// case folding). None without one.
std::optional<std::string> published_checksum(std::string_view list, std::string_view file_name);

/// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// The local build for `arch`: in the folder of `binaries_folder` (the
/// variable's value, when set), then in `resource_folder`; none when neither
/// holds a file of the build's name.
std::optional<std::filesystem::path> find_collector_build(const std::optional<std::filesystem::path>& binaries_folder,
                                                          const std::optional<std::filesystem::path>& resource_folder,
                                                          std::string_view arch);

/// The key line (Base64) of the update setting's key, which the setting holds
/// as Base64 of the whole minisign key file; none when the setting is not such
/// a key.
std::optional<std::string> release_key_line(std::string_view pubkey_setting);

/// Checks the checksum list `sums` against its minisign `signature` with the
/// update setting's key. The error says why it does not verify.
std::expected<void, std::string> verify_release_sums(std::string_view sums, std::string_view signature,
                                                     std::string_view pubkey_setting);

/// The `Sync` error for a checksum list that does not verify.
AppError unsigned_sums_error(std::string_view where, std::string_view reason);

/// Limits of the release downloads.
inline constexpr std::chrono::seconds kReleaseConnectTimeout{20};
inline constexpr std::chrono::seconds kReleaseRequestTimeout{600};
/// The largest build (and checksum list) taken.
inline constexpr std::size_t kMaxBuildBytes = 512ull * 1024 * 1024;
inline constexpr std::size_t kMaxSumsBytes = 1024 * 1024;

/// Where a build may come from, and what it is checked with.
struct BuildSources {
  /// `QUELT_COLLECTOR_BINARIES`, when set.
  std::optional<std::filesystem::path> binaries_folder;
  /// The program's resource folder "collector", when it has one.
  std::optional<std::filesystem::path> resource_folder;
  /// The download cache, "collector" in the data folder.
  std::filesystem::path cache_folder;
  /// The release folder ("…/latest/"), when the update setting names one.
  std::optional<std::string> release_link;
  /// The update setting's key (Base64 of the minisign key file).
  std::string pubkey_setting;
  std::shared_ptr<net::HttpTransport> transport;
};

/// The bytes of the build for `arch`, checked against a checksum list whose
/// minisign signature the release key verifies, before the caller sends any of
/// them anywhere:
/// - a local build (`find_collector_build`) with the list and signature beside
/// it, or, without
///   them, the release folder's;
/// - else the release folder's list, then the cached build when its digest is
/// the listed one,
///   else a download, which refreshes the cache (a failing cache write is
///   ignored).
/// Errors: `Sync` texts for a list that does not verify, a build that is not
/// listed or differs, no release link, a failed download; `IoError` for a local
/// build that cannot be read.
std::expected<std::string, AppError> obtain_collector_build(const BuildSources& sources, std::string_view arch);

}  // namespace quelt::collector
