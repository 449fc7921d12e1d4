#include "shell/headless.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/app_info.hpp"
#include "base/atomic_file.hpp"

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
  // One write, so that log lines on standard output from other threads never split it.
  const std::string line = listening_line(launch_url) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string ChannelFile::content(std::string_view url, std::string_view token) {
  return nlohmann::ordered_json{{"url", url}, {"token", token}}.dump(2) + "\n";
}

ChannelFile::ChannelFile(const std::filesystem::path& data_dir, std::string_view url, std::string_view token)
    : path_(data_dir / kChannelFileName) {
  write_file_atomic(path_, content(url, token), kPrivateFileMode);
}

ChannelFile::~ChannelFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace quelt::shell
