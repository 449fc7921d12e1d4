#pragma once
// Which package this installation came from and what that means for the self-update: the
// update target under which the release manifest lists its package ("linux-x86_64-appimage"),
// or the reason this copy cannot update itself; and whether it can install without asking.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "records/update_settings.hpp"

namespace quelt::update {

/// The package kinds a build can be made for.
enum class PackageKind { Nsis, Msi, Deb, Rpm, AppImage };

/// "nsis", "msi", "deb", "rpm" or "appimage".
std::string_view package_kind_name(PackageKind kind) noexcept;
/// The kind of one of those names; none for anything else (the empty name included).
std::optional<PackageKind> package_kind_from_name(std::string_view name) noexcept;

/// The build's operating-system and processor names ("linux", "x86_64").
std::string_view build_os_name() noexcept;
std::string_view build_arch_name() noexcept;

/// What the update target is worked out from.
struct TargetFacts {
  bool portable = false;
  /// The package kind the build was made for; none for a build no installer produced.
  std::optional<PackageKind> kind;
  std::string_view os = build_os_name();
  std::string_view arch = build_arch_name();
  /// The running executable; none when the system cannot tell it.
  std::optional<std::filesystem::path> executable;
};

/// The target "{os}-{arch}-{kind}", or why updates are manual: portable mode, no package kind
/// (development), a translocated executable, an RPM package (package); in that order.
std::expected<std::string, records::ManualUpdateReason> update_target(const TargetFacts& facts);

/// Whether an update can be installed without asking: never without a package kind or a known
/// executable; an NSIS installer can; an AppImage can when APPIMAGE names a file in a folder where
/// a new file can be created (a ".tmp" file is created there and removed); other kinds cannot.
bool can_install_silently(std::optional<PackageKind> kind, const std::optional<std::filesystem::path>& executable,
                          const EnvLookup& env);

/// A fresh name ".tmp" followed by six random letters and digits.
std::string temp_file_name();

/// The AppImage file that APPIMAGE names (set and not empty), or none.
std::optional<std::filesystem::path> appimage_path(const EnvLookup& env);

}  // namespace quelt::update
