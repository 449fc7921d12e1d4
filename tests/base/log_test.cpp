/*
 * Checks logging through the file it leaves behind: the layout of a line, the level filter,
 * appending, rotation and a start that fails. The fixture supplies a temporary folder and a log
 * path, and a test calls start() when output should begin. Logging is process-wide state, so what
 * one test starts must be stopped before the next. The assertions read the file while logging is
 * still running, so they also need a line to be in the file once the logging call returns.
 */
#include "base/log.hpp"

#include <regex>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/app_error.hpp"
#include "support/temp_dir.hpp"

namespace quelt::log {
namespace {

namespace fs = std::filesystem;

// A trailing newline adds no empty entry: "a\nb\n" gives two lines and an empty text none, which
// the size checks rely on.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(testing::read_text(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so logging ends while dir still exists.
  void TearDown() override { stop_logging(); }

  void start(Level level = Level::Info) {
    start_logging(LogSettings{.file = file, .level = level, .to_stdout = false});
  }

  // Must stay declared before file, whose initializer uses it.
  testing::TempDir dir;
  fs::path file = log_file_path(dir / "logs");
};

TEST_F(LogTest, LoggerFetchedBeforeStartWritesOnceLoggingStarts) {
  auto early = get("quelt_data_lib::tray");
  early->info("before start");
  start();
  early->info("after start");
  EXPECT_EQ(get("quelt_data_lib::tray"), early);

  EXPECT_EQ(file.filename(), "Quelt Secure Data.log");
  const auto lines = lines_of(file);
  // The line logged before the start is neither written nor held back for later.
  ASSERT_EQ(lines.size(), 1U);
  const std::regex layout(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[quelt_data_lib::tray\]\[INFO\] after start)");
  EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
}

struct LevelCase {
  const char* name;
  Level level;
  std::vector<std::string> expected;  // "TARGET LEVEL text" of each kept line
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LevelCase.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LogLevelTest : public LogTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelTest, KeepsLinesAtOrAboveTheLevel) {
  start(GetParam().level);
  auto logger = get("quelt_data_lib::updates");
  logger->error("e");
  logger->warn("w");
  logger->info("i");
  logger->debug("d");
  logger->trace("t");

  std::vector<std::string> kept;
  // Captures target, level and text and skips date and time, so a kept warning becomes
  // "quelt_data_lib::updates WARN w".
  const std::regex layout(R"(\[[^\]]+\]\[[^\]]+\]\[([^\]]+)\]\[([A-Z]+)\] (.*))");
  for (const auto& line : lines_of(file)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
    kept.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  EXPECT_EQ(kept, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LogLevelTest,
    ::testing::Values(LevelCase{"Info",
                                Level::Info,
                                {"quelt_data_lib::updates ERROR e", "quelt_data_lib::updates WARN w",
                                 "quelt_data_lib::updates INFO i"}},
                      LevelCase{"Error", Level::Error, {"quelt_data_lib::updates ERROR e"}},
                      LevelCase{"Trace",
                                Level::Trace,
                                {"quelt_data_lib::updates ERROR e", "quelt_data_lib::updates WARN w",
                                 "quelt_data_lib::updates INFO i", "quelt_data_lib::updates DEBUG d",
                                 "quelt_data_lib::updates TRACE t"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, AppendsToAnExistingFile) {
  // The newline matters: without it the new entry would join this line and the count would be 1.
  testing::write_text(file, "earlier run\n");
  start();
  get("quelt_data_lib")->info("this run");
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_TRUE(lines[1].ends_with("[quelt_data_lib][INFO] this run")) << lines[1];
}

TEST_F(LogTest, RotatesPastTheSizeLimitKeepingOneOlderFile) {
  start();
  auto logger = get("quelt_data_lib");
  const std::string padding(100, 'x');
  constexpr int kLines = 1'000;  // about 150 kB: several rotations
  for (int i = 0; i < kLines; ++i) logger->info("line {:04} {}", i, padding);

  const fs::path rotated = dir / "logs" / "Quelt Secure Data.1.log";
  ASSERT_TRUE(fs::exists(rotated));
  EXPECT_FALSE(fs::exists(dir / "logs" / "Quelt Secure Data.2.log"));
  EXPECT_LE(fs::file_size(file), kMaxLogFileBytes);
  EXPECT_LE(fs::file_size(rotated), kMaxLogFileBytes);
  // Nothing is lost across the last rotation: the older file ends where the current one begins.
  const auto older = lines_of(rotated);
  const auto current = lines_of(file);
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(current.empty());
  const std::regex number(R"(.*\] line (\d{4}) x+)");
  std::smatch last_older, first_current, last_current;
  ASSERT_TRUE(std::regex_match(older.back(), last_older, number));
  ASSERT_TRUE(std::regex_match(current.front(), first_current, number));
  ASSERT_TRUE(std::regex_match(current.back(), last_current, number));
  EXPECT_EQ(std::stoi(first_current[1]), std::stoi(last_older[1]) + 1);
  EXPECT_EQ(std::stoi(last_current[1]), kLines - 1);
}

TEST_F(LogTest, UnopenableFileIsAnIoErrorAndKeepsEarlierOutputs) {
  start();
  // A regular file where a folder is needed makes the open fail even for root, which a permission
  // bit would not.
  testing::write_text(dir / "blocker", "");
  try {
    start_logging(LogSettings{.file = dir / "blocker" / "x.log", .to_stdout = false});
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::IoError);
  }
  get("quelt_data_lib")->info("still here");
  // The failed start must leave the first file connected.
  ASSERT_EQ(lines_of(file).size(), 1U);
}

}  // namespace
}  // namespace quelt::log
