#pragma once
// The updater component: asks the release manifest for a newer release of this installation's
// target, streams its package into an owner-only temporary file with progress, checking its
// size as it arrives and its minisign signature against the embedded public key on the file
// before handing it on, and installs a package of the build's kind. `HttpUpdater` is the one
// the program uses; tests of the update service's decisions put their own in its place.
// Memory stays flat whatever the package's size: a download holds one 64 KiB piece, a check
// and an installation read the file in pieces (the older whole-file signature form maps it).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/environment.hpp"
#include "net/http.hpp"
#include "update/manifest.hpp"
#include "update/target.hpp"

namespace quelt::update {

/// A release newer than the running program, with the package for this target.
struct Release {
  std::string version;
  /// As the manifest gives them (possibly blank).
  std::optional<std::string> notes;
  ReleasePackage package;
};

struct NoUpdate {};
/// The manifest lists no package for the target.
struct NoPackage {
  std::string target;
};
struct UpdateError {
  std::string message;
};
/// The time limit passed.
struct TimedOut {};

using CheckOutcome = std::variant<NoUpdate, Release, NoPackage, UpdateError, TimedOut>;

/// A downloaded update package: one owner-only file (0600) in a folder of its own (0700) in the
/// system's temporary folder, both removed when it is dropped.
class PackageFile {
 public:
  /// A new empty file named `name` (a plain file name); the error says what failed.
  static std::expected<std::unique_ptr<PackageFile>, std::string> create(std::string_view name);
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return file_; }
  /// The file, open for reading and writing.
  [[nodiscard]] int fd() const noexcept { return fd_; }
  /// Appends `bytes`; false on a write error.
  bool append(std::string_view bytes);
  /// The bytes appended so far.
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

 private:
  PackageFile(std::filesystem::path dir, std::filesystem::path file, int fd);
  std::filesystem::path dir_;
  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

/// The package, verified.
struct Downloaded {
  std::shared_ptr<const PackageFile> package;
};
using DownloadOutcome = std::variant<Downloaded, UpdateError, TimedOut>;

/// Called for each received chunk: its length and the size the server announced (none when it
/// announced none).
using DownloadProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

/// What an installation leaves to do: start this program file again.
struct InstallDone {
  std::filesystem::path restart_program;
};

class UpdaterComponent {
 public:
  virtual ~UpdaterComponent() = default;
  /// Asks the manifest whether a release newer than the running program exists for `target`.
  virtual CheckOutcome check(const std::string& target, std::chrono::steady_clock::time_point deadline,
                             std::stop_token stop) = 0;
  /// Downloads the release's package into a `PackageFile` and checks its signature there.
  virtual DownloadOutcome download(const Release& release, const DownloadProgress& progress,
                                   std::chrono::steady_clock::time_point deadline, std::stop_token stop) = 0;
  /// Installs a verified package of the build's kind; blocks until done.
  virtual std::expected<InstallDone, std::string> install(const Release& release, const PackageFile& package) = 0;
};

/// What the updater section of the embedded configuration holds.
struct UpdaterConfig {
  /// Addresses of the release manifest, tried in order; only https addresses are used.
  std::vector<std::string> endpoints;
  /// Base64 of the minisign public key file.
  std::string pubkey;
};

/// The largest package taken: an announced size above it is refused at once, a body that grows
/// past it as soon as it does.
inline constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;

struct HttpUpdaterOptions {
  UpdaterConfig config;
  std::string current_version;
  std::optional<PackageKind> kind;
  std::shared_ptr<net::HttpTransport> transport;
  /// The running executable (a Debian package's program is started again from it).
  std::optional<std::filesystem::path> executable;
  EnvLookup env = process_env;
  /// The command that installs a Debian package as the administrator, the package's path
  /// appended; "pkexec dpkg -i" unless given.
  std::vector<std::string> deb_installer;
};

class HttpUpdater final : public UpdaterComponent {
 public:
  explicit HttpUpdater(HttpUpdaterOptions options);
  CheckOutcome check(const std::string& target, std::chrono::steady_clock::time_point deadline,
                     std::stop_token stop) override;
  DownloadOutcome download(const Release& release, const DownloadProgress& progress,
                           std::chrono::steady_clock::time_point deadline, std::stop_token stop) override;
  std::expected<InstallDone, std::string> install(const Release& release, const PackageFile& package) override;

 private:
  HttpUpdaterOptions options_;
};

/// Replaces the AppImage `file` with `package`: a temporary file in the same folder, given the
/// old file's permissions (at least owner read and execute), flushed and renamed over it.
std::expected<void, std::string> replace_appimage(const std::filesystem::path& file, const PackageFile& package);

/// Checks `package` against the Base64 signature file text `signature` with the Base64 key file
/// text `pubkey`.
std::expected<void, std::string> verify_package(const std::string& pubkey, const std::string& signature,
                                                const PackageFile& package);

}  // namespace quelt::update
