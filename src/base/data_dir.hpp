#pragma once
// Portable mode: whether the program keeps its data in a folder `data` beside the executable
// instead of the per-user application-data folder.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/environment.hpp"

namespace quelt {

/// Environment variables that request portable mode, in the order they are tested.
inline constexpr std::string_view kPortableEnvVars[] = {"QUELT_DATA_PORTABLE", "QUELT_S3_CLIENT_PORTABLE"};
/// Entries beside the executable (file or folder) that switch portable mode on, in test order.
inline constexpr std::string_view kPortableMarkers[] = {"quelt-data.portable", "quelt-s3-client.portable"};
/// The name of the portable data folder inside the executable's folder.
inline constexpr std::string_view kPortableDataDirName = "data";

/// Whether an environment value requests portable mode: exactly "1", "true" or "yes" once
/// ASCII letters are folded to lower case; nothing is trimmed.
bool is_truthy_env_value(std::string_view value);

/// The portable data folder (<executable folder>/data) when a truthy variable is set (a value
/// that is not UTF-8 counts as unset) or a marker exists beside the executable; none otherwise,
/// and none whenever the executable path is unknown or has no parent. Creates nothing.
std::optional<std::filesystem::path> portable_data_dir(const EnvLookup& env,
                                                       const std::optional<std::filesystem::path>& executable);
/// The same from the real environment and executable; computed afresh on every call.
std::optional<std::filesystem::path> portable_data_dir();

/// True exactly when `portable_data_dir` names a folder.
bool is_portable_mode(const EnvLookup& env, const std::optional<std::filesystem::path>& executable);
bool is_portable_mode();

}  // namespace quelt
