/*
 * Checks the paths reported for the log files, through the dispatcher and by a direct call,
 * against known folders placed under a temporary directory, and the error text that comes back
 * when no such folder can be named.
 */
#include "app/log_file_info.hpp"

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "support/fixed_folders.hpp"
#include "support/temp_dir.hpp"

namespace quelt::app {
namespace {

TEST(LogFileInfo, NamesTheFilesWithoutCreatingAnything) {
  testing::TempDir dir;
  AppHandle app(std::make_shared<testing::FixedKnownFolders>(dir.path()));
  TaskRuntime runtime(1);
  Dispatcher d(command_table(), app, runtime);

  const auto logs = dir / "local" / "vn.quelt.securedata" / "logs";
  const auto panic = dir / "roaming" / "vn.quelt.securedata" / "panic.log";
  const auto first = d.call_now("get_log_file_info", nlohmann::json::object());
  ASSERT_TRUE(first.ok) << first.body;
  const nlohmann::ordered_json expected = {{"log_file_path", (logs / "Quelt Secure Data.log").string()},
                                           {"log_dir_path", logs.string()},
                                           {"panic_log_path", panic.string()},
                                           {"panic_log_exists", false}};
  // Comparing the dump of an ordered_json pins the order of the four keys as well as their values.
  EXPECT_EQ(first.body, expected.dump());
  // Has to stay above write_text, which puts panic.log under the roaming folder; after it, the
  // second of these checks would fail.
  EXPECT_FALSE(std::filesystem::exists(dir / "local"));
  EXPECT_FALSE(std::filesystem::exists(dir / "roaming"));

  testing::write_text(panic, "Panic at x");
  EXPECT_TRUE(get_log_file_info(app).panic_log_exists);
}

TEST(LogFileInfo, FolderThatCannotBeNamedIsTheAnswer) {
  AppHandle app(std::make_shared<testing::MissingKnownFolders>());
  TaskRuntime runtime(1);
  Dispatcher d(command_table(), app, runtime);
  EXPECT_EQ(d.call_now("get_log_file_info", nlohmann::json::object()).message(), "no home folder");
}

}  // namespace
}  // namespace quelt::app
