/*
 * Finds a helper executable by trying candidates in a fixed order and returning the first that
 * passes one shared file test. The environment arrives as a function, so the lookups read no
 * variables by themselves.
 */
#include "engines/process/program_lookup.hpp"

#include <string>
#include <system_error>

namespace quelt::engines {

namespace fs = std::filesystem;

bool is_usable_program(const fs::path& candidate) {
  if (candidate.empty()) return false;
  std::error_code ec;
  // Does not follow a link at the end of the path, so a link is turned down even when it points to
  // a regular file.
  const auto status = fs::symlink_status(candidate, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(candidate, ec);
  return !ec && size > 0;
}

std::optional<fs::path> find_on_path(std::string_view name, const EnvLookup& env) {
  const auto path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    // Without a further colon this is the whole rest, so the last folder is still tried before the
    // loop ends.
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / name;
      if (is_usable_program(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> find_helper_program(std::string_view env_var, std::string_view bundled_name,
                                            std::string_view system_name, const EnvLookup& env,
                                            const std::optional<fs::path>& folder) {
  // An unusable file named here is no error; the search just moves on.
  if (const auto named = env(env_var); named && is_usable_program(*named)) return fs::path(*named);
  if (folder) {
    fs::path beside = *folder / bundled_name;
    if (is_usable_program(beside)) return beside;
  }
  return find_on_path(system_name, env);
}

std::optional<fs::path> program_folder() {
  const auto exe = current_executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

}  // namespace quelt::engines
