#pragma once
// Where the helper programs are: the variable that names one, the copy shipped beside the
// program's own executable, the search path. Pure lookups over an `EnvLookup`; no lock, no thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/environment.hpp"

namespace quelt::engines {

/// A regular file (never a link) of non-zero length.
bool is_usable_program(const std::filesystem::path& candidate);

/// The first folder of PATH (from `env`) holding `name` as a usable program, or none.
std::optional<std::filesystem::path> find_on_path(std::string_view name, const EnvLookup& env);

/// The first usable of: the file the variable `env_var` names; `bundled_name` in
/// `program_folder`; `system_name` on PATH. None when none is usable.
std::optional<std::filesystem::path> find_helper_program(std::string_view env_var, std::string_view bundled_name,
                                                         std::string_view system_name, const EnvLookup& env,
                                                         const std::optional<std::filesystem::path>& program_folder);

/// The folder of this process's executable, when the system tells it.
std::optional<std::filesystem::path> program_folder();

}  // namespace quelt::engines
