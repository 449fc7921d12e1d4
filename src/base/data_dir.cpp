/*
 * Settles portable mode as one optional path: a truthy variable or a marker yields the folder, and
 * the mode is on when a path comes back. The overloads without arguments pass the real environment
 * and executable to the same logic.
 */
#include "base/data_dir.hpp"

#include <system_error>

#include "base/text.hpp"

namespace quelt {

bool is_truthy_env_value(std::string_view value) {
  const std::string folded = ascii_lower(value);
  return folded == "1" || folded == "true" || folded == "yes";
}

std::optional<std::filesystem::path> portable_data_dir(const EnvLookup& env,
                                                       const std::optional<std::filesystem::path>& executable) {
  bool requested = false;
  // A falsy value does not veto: with "0" in the first variable and "YES" in the second, the
  // request still stands.
  for (auto name : kPortableEnvVars) {
    const auto value = env(name);
    if (value && is_valid_utf8(*value) && is_truthy_env_value(*value)) {
      requested = true;
      break;
    }
  }

  // Comes before either signal counts, since without a folder there is nowhere to put the data.
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  const auto exe_dir = executable->parent_path();
  if (exe_dir == *executable) return std::nullopt;  // the root itself has no parent
  auto data_dir = exe_dir / kPortableDataDirName;

  for (auto marker : kPortableMarkers) {
    // With `ec` a failed lookup does not throw but reads as absent, as does a dangling link.
    std::error_code ec;
    // Anything whose metadata can be read counts, a folder as well as a file.
    if (std::filesystem::exists(std::filesystem::status(exe_dir / marker, ec))) return data_dir;
  }
  if (requested) return data_dir;
  return std::nullopt;
}

std::optional<std::filesystem::path> portable_data_dir() {
  return portable_data_dir(process_env, current_executable_path());
}

bool is_portable_mode(const EnvLookup& env, const std::optional<std::filesystem::path>& executable) {
  return portable_data_dir(env, executable).has_value();
}

bool is_portable_mode() { return portable_data_dir().has_value(); }

}  // namespace quelt
