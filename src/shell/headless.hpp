#pragma once
// Running without a window: how the program tells where its channel listens.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/environment.hpp"

namespace quelt::shell {

/// The file in the data folder that names the running channel.
inline constexpr std::string_view kChannelFileName = "channel.json";

/// Whether a desktop display is there to open a window on: DISPLAY or WAYLAND_DISPLAY is set
/// and not empty.
bool display_available(const EnvLookup& env);

/// The one line printed on standard output in headless mode (without its line end):
/// "Quelt Secure Data is listening on <launch url>".
std::string listening_line(std::string_view launch_url);

/// Writes the line and a line end to standard output in one write, ahead of log lines still
/// waiting there (`log::print_line_first`); never waits for the output's reader.
void print_listening_line(std::string_view launch_url);

/// channel.json in a data folder while the channel runs: {"url": ..., "token": ...}, readable by
/// the owner only. Written through the atomic writer on construction (the folder is created with
/// its parents) and removed on destruction.
class ChannelFile {
 public:
  /// Throws `AppError` when the file cannot be written.
  ChannelFile(const std::filesystem::path& data_dir, std::string_view url, std::string_view token);
  ~ChannelFile();
  ChannelFile(const ChannelFile&) = delete;
  ChannelFile& operator=(const ChannelFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  /// The content written: pretty-printed with two-space indentation.
  static std::string content(std::string_view url, std::string_view token);

 private:
  std::filesystem::path path_;
};

}  // namespace quelt::shell
