/*
 * Derives the log and panic file paths from the application's two folders and writes them as a
 * JSON object for the page. Either folder being unavailable ends the command with an error before
 * any path is built.
 */
#include "app/log_file_info.hpp"

#include <system_error>

#include "base/app_error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"

namespace quelt::app {

void to_json(nlohmann::ordered_json& j, const LogFileInfo& info) {
  j = nlohmann::ordered_json{{"log_file_path", info.log_file_path},
                             {"log_dir_path", info.log_dir_path},
                             {"panic_log_path", info.panic_log_path},
                             {"panic_log_exists", info.panic_log_exists}};
}

LogFileInfo get_log_file_info(AppHandle& app) {
  const auto log_dir = app.app_log_dir();
  if (!log_dir) throw make_sync_error(log_dir.error());
  const auto data_dir = app.app_data_dir();
  if (!data_dir) throw make_sync_error(data_dir.error());

  const auto panic_path = panic_log_path(*data_dir);
  std::error_code ec;
  // The overload with an error code does not throw on a failed query; such a failure, for example
  // a denied folder, is reported below as a file that does not exist.
  const auto status = std::filesystem::status(panic_path, ec);
  return LogFileInfo{
      .log_file_path = to_utf8_lossy(log::log_file_path(*log_dir).native()),
      .log_dir_path = to_utf8_lossy(log_dir->native()),
      .panic_log_path = to_utf8_lossy(panic_path.native()),
      .panic_log_exists = !ec && status.type() != std::filesystem::file_type::not_found,
  };
}

}  // namespace quelt::app
