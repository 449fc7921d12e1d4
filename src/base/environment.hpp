#pragma once
// What the process learns about its own surroundings: environment variables and the path of
// its executable. Callers that must be testable take an `EnvLookup` instead of reading the
// environment themselves.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelt {

/// Looks up one environment variable: its raw bytes (not necessarily UTF-8), or none when the
/// variable is not set. An empty value is set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The real environment of this process.
std::optional<std::string> process_env(std::string_view name);

/// The absolute path of the running executable (symbolic links resolved), or none when the
/// system cannot tell it.
std::optional<std::filesystem::path> current_executable_path();

/// This computer's host name as text (bytes that are not UTF-8 replaced); "" when the system
/// cannot tell it.
std::string computer_host_name();

}  // namespace quelt
