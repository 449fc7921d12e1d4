#include "shell/headless.hpp"

#include <nlohmann/json.hpp>

#include "base/app_info.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"

namespace quelt::shell {

bool display_available(const EnvLookup& env) {
  for (const std::string_view name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const auto value = env(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

std::string listening_line(std::string_view launch_url) {
  return std::string(kProductName) + " is listening on " + std::string(launch_url);
}

void print_listening_line(std::string_view launch_url) {
  // Through the log's own writer of standard output: one write that log lines never split, ahead
  // of any log line still waiting, and a reader that does not read cannot hold up the caller.
  log::print_line_first(listening_line(launch_url));
}

std::string ChannelFile::content(std::string_view url, std::string_view token) {
  return nlohmann::ordered_json{{"url", url}, {"token", token}}.dump(2) + "\n";
}

ChannelFile::ChannelFile(const std::filesystem::path& data_dir, std::string_view url, std::string_view token)
    : path_(data_dir / kChannelFileName) {
  write_file_atomic(path_, content(url, token));
}

ChannelFile::~ChannelFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace quelt::shell
