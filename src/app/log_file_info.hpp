#pragma once
// Where the log files are, for the settings page.

#include <string>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"

namespace quelt::app {

/// The answer of `get_log_file_info`.
struct LogFileInfo {
  std::string log_file_path;
  std::string log_dir_path;
  std::string panic_log_path;
  bool panic_log_exists = false;
};

void to_json(nlohmann::ordered_json& j, const LogFileInfo& info);

/// The log file, the log folder and `panic.log` (and whether it exists). Creates nothing. Fails
/// with the reason when a folder cannot be named.
LogFileInfo get_log_file_info(AppHandle& app);

}  // namespace quelt::app
