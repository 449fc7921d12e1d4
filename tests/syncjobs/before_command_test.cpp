// The command a plan runs first: the failure messages from its exit and its output, the tail
// that is kept of the output, the working folder, cancel and the time limit ending the whole
// process group.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "support/proc_stats.hpp"
#include "support/temp_dir.hpp"
#include "syncjobs/before_command.hpp"

namespace quelt::syncjobs {
namespace {

using Kind = BeforeCommandOutcome::Kind;
using namespace std::chrono_literals;

BeforeCommandOutcome run(std::string_view command, std::optional<std::filesystem::path> folder = std::nullopt) {
  return run_before_command(command, folder, std::stop_token{}, 60s);
}

TEST(BeforeCommand, OutcomesAndMessages) {
  struct Case {
    std::string command;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"true", Kind::Succeeded, ""},
      {"echo 'disk not mounted' >&2; exit 3", Kind::Failed,
       "The command to run first failed (exit code 3): disk not mounted"},
      {"exit 1", Kind::Failed, "The command to run first failed (exit code 1)."},
      {"printf 'first\\nlast line\\n\\n\\n'; exit 2", Kind::Failed,
       "The command to run first failed (exit code 2): last line"},
      // Standard error wins over standard output.
      {"echo out; echo err >&2; exit 4", Kind::Failed, "The command to run first failed (exit code 4): err"},
      // A blank standard error leaves the detail to standard output.
      {"echo out; printf '  \\n\\t\\n' >&2; exit 5", Kind::Failed,
       "The command to run first failed (exit code 5): out"},
      // Ended by a signal: no exit code.
      {"kill -9 $$", Kind::Failed, "The command to run first failed (exit code unknown)."},
      {"echo 'no newline at the end' >&2; printf '   ' >&2; exit 6", Kind::Failed,
       "The command to run first failed (exit code 6): no newline at the end"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.command);
    EXPECT_EQ(outcome.kind, c.kind) << c.command;
    EXPECT_EQ(outcome.message, c.message) << c.command;
  }
}

TEST(BeforeCommand, WorkingFolderWhenItExists) {
  quelt::testing::TempDir dir;
  EXPECT_EQ(run("test \"$(pwd)\" = '" + dir.path().string() + "'", dir.path()).kind, Kind::Succeeded);
  // A folder that is gone (a removed drive) does not stop the command.
  EXPECT_EQ(run("true", dir / "missing").kind, Kind::Succeeded);
}

std::string many(std::size_t count, std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(BeforeCommand, TailLineRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \n \r\n\t", ""},
      {"one\ntwo\n", "two"},
      {"one\r\ntwo\r\n", "two"},
      {"  padded  \n\n", "padded"},
      {std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"},
      {"x\n" + std::string(5000, 'a'), std::string(4001, 'a')},
      // 4,001 characters, not bytes.
      {std::string(3000, 'b') + many(4001, "é"), many(4001, "é")},
      // The cut comes before the last line is looked for: a short last line after a long one.
      {std::string(5000, 'a') + "\nend", "end"},
      // Lines of white space only, ASCII or not, do not count.
      {"first\nsecond\n \u3000 \n\t\r\n\u00a0\n", "second"},
      {"\u00a0 shown \u2003\n", "shown"},
      // A long line ended early in a piece, blank lines after it.
      {"x\n" + std::string(40000, 'a') + "z \t\n\n  \n", std::string(4000, 'a') + "z"},
      {"x\n" + many(9000, "é") + "\n", many(4001, "é")},
      // Blanks inside a line are kept, at its ends not.
      {"  a" + std::string(3000, ' ') + "b  ", "a" + std::string(3000, ' ') + "b"},
      {"  a" + std::string(20000, ' ') + "b  ", "b"},
      {"a  b\t\r\n", "a  b"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(output_tail_line(input), expected) << input.substr(0, 40);
    // The tail kept while streaming gives the same line, whatever the pieces.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, input.size() + 1}) {
      OutputTail tail;
      for (std::size_t at = 0; at < input.size(); at += piece) tail.feed(std::string_view(input).substr(at, piece));
      EXPECT_EQ(tail.line(), expected) << input.substr(0, 40) << " in pieces of " << piece;
    }
  }
}

pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(BeforeCommand, CancelAndTimeLimitEndTheWholeGroup) {
  quelt::testing::TempDir dir;
  // The command leaves a child of its own behind, which holds the group.
  const std::string command = "sleep 600 & echo $$ > '" + (dir / "pid").string() + "'; wait";
  {
    std::stop_source cancel;
    std::jthread canceller([&] {
      const pid_t group = read_pid(dir / "pid");
      EXPECT_GT(group, 0);
      cancel.request_stop();
    });
    const auto outcome = run_before_command(command, std::nullopt, cancel.get_token(), 600s);
    canceller.join();
    EXPECT_EQ(outcome.kind, Kind::Cancelled);
    const pid_t group = read_pid(dir / "pid");
    ASSERT_GT(group, 0);
    EXPECT_TRUE(quelt::testing::live_group_members(group).empty());
  }
  std::filesystem::remove(dir / "pid");
  const auto outcome = run_before_command(command, std::nullopt, std::stop_token{}, 2s);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.message, "The command to run first did not finish within 6 hours.");
  // The shell may not have written its id before the limit on a slow machine; then there is
  // nothing to look for.
  if (const pid_t group = read_pid(dir / "pid"); group > 0) {
    EXPECT_TRUE(quelt::testing::live_group_members(group).empty());
  }
}

}  // namespace
}  // namespace quelt::syncjobs
