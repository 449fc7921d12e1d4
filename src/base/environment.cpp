/*
 * Asks the system about the process and turns a failed query into an empty result.
 */
#include "base/environment.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "base/text.hpp"

namespace quelt {

std::optional<std::string> process_env(std::string_view name) {
  // `getenv` needs a terminating null, which a view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty() || !path.is_absolute()) return std::nullopt;
  return path;
}

std::string computer_host_name() {
  std::array<char, 256> name{};
  // Holding back the last zeroed byte keeps the name terminated even if the system cuts it short.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return to_utf8_lossy(std::string_view(name.data()));
}

}  // namespace quelt
