#pragma once
// Fixed facts about the program: its identifier, its product name and its version.

#include <string_view>

namespace quelt {

/// The application identifier; names the per-user data and log folders.
inline constexpr std::string_view kAppIdentifier = "vn.quelt.securedata";
/// The product name as the user sees it; also names the log file.
inline constexpr std::string_view kProductName = "Quelt Secure Data";
/// The package version, set by the build.
inline constexpr std::string_view kVersion = QUELT_VERSION;

}  // namespace quelt
