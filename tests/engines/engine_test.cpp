/*
 * Checks how the rclone engine is found, started and judged, mostly with shell scripts in its
 * place and once with the installed program. A script is wrapped by sync_engine_at,
 * run_sync_engine runs it with an EngineCall and EngineRunOptions, and the tests compare the
 * flags, output and kept errors of the run that comes back. A run that fails, times out or is
 * cancelled is still a value, whereas a program that cannot be started gives an error. The script
 * and the engine's data folder share the fixture's temporary folder.
 */
#include "engines/rclone/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engines/rclone/remote_settings.hpp"
#include "support/temp_dir.hpp"

namespace quelt::engines {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A stand-in for the engine: a shell script that gets the engine's command line.
fs::path write_script(const fs::path& path, const std::string& body) {
  // The first line names the shell, and the execute right set below lets the file be started like
  // a program. Returning the path allows the call to be used inside an expression.
  testing::write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

unsigned mode_of(const fs::path& p) {
  // Starts zeroed since a failed stat goes unchecked; such a path then reads as mode 0.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the lookup, so it outlives the temporary it was built from. A name not
  // listed gives nothing, and the real environment is never asked.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FindSyncEngine, TakesTheFirstUsableOfTheVariableTheBundledProgramAndPath) {
  testing::TempDir dir;
  const fs::path named = write_script(dir / "named-rclone", "exit 0\n");
  const fs::path program_folder = dir / "program";
  fs::create_directories(program_folder);
  const fs::path bundled = write_script(program_folder / "quelt-rclone", "exit 0\n");
  const fs::path path_a = dir / "a";
  const fs::path path_b = dir / "b";
  fs::create_directories(path_a);
  fs::create_directories(path_b);
  const fs::path on_path = write_script(path_b / "rclone", "exit 0\n");
  testing::write_text(dir / "empty", "");
  fs::create_symlink(on_path, path_a / "rclone");  // links are never taken
  // The folder holding just the link comes first, so finding the program in the second one shows
  // that the search went on past the link.
  const std::string path_var = path_a.string() + ":" + path_b.string();

  EXPECT_EQ(find_sync_engine_program(env_of({{"QUELT_RCLONE", named}, {"PATH", path_var}}), program_folder), named);
  // A folder or an empty file named by the variable passes on to the program beside us.
  EXPECT_EQ(find_sync_engine_program(env_of({{"QUELT_RCLONE", dir.path()}, {"PATH", path_var}}), program_folder),
            bundled);
  EXPECT_EQ(find_sync_engine_program(env_of({{"QUELT_RCLONE", dir / "empty"}}), program_folder), bundled);
  // The program folder given here has no quelt-rclone directly in it, which leaves PATH as the
  // next place.
  EXPECT_EQ(find_sync_engine_program(env_of({{"PATH", path_var}}), dir.path()), on_path);
  // Nothing usable remains: the one candidate on PATH is a link, and there is no program folder to
  // look in.
  EXPECT_EQ(find_sync_engine_program(env_of({{"PATH", path_a.string()}}), std::nullopt), std::nullopt);
}

TEST(EngineTexts, EnvKeysLineBreaksAndFailureTexts) {
  EXPECT_EQ(rclone_env_key("dst", "key_file_pass"), "RCLONE_CONFIG_DST_KEY_FILE_PASS");
  // The hyphen is kept and not turned into '_'.
  EXPECT_EQ(rclone_env_key("my-remote", "pass"), "RCLONE_CONFIG_MY-REMOTE_PASS");
  // Only ASCII letters are raised to upper case; the two bytes of a UTF-8 letter pass through
  // unchanged.
  EXPECT_EQ(rclone_env_key("d\xc3\xa9", "x"), "RCLONE_CONFIG_D\xc3\xa9_X");
  // Each line break character becomes one space, so "\r\n" leaves two.
  EXPECT_EQ(flatten_line_breaks("a\r\nb\nc\rd"), "a  b c d");

  EngineRun run;
  // The exit code serves only while no error line was kept; once there are some, the last of them
  // is the reason given.
  run.exit_code = 3;
  EXPECT_EQ(engine_failure_text(run, "Listing /x"), "Listing /x failed (rclone exit code 3).");
  run.exit_code.reset();
  EXPECT_EQ(engine_failure_text(run, "Signing in"), "Signing in failed (rclone exit code unknown).");
  run.recent_errors = {"first", "last"};
  EXPECT_EQ(engine_failure_text(run, "Signing in"), "Signing in failed: last");
}

TEST(EngineErrorLines, KeepsTheMessagePartOfErrorLinesOnly) {
  struct Case {
    std::string line;
    std::optional<std::string> kept;
  };
  // Plain lines lose their time stamp and level, and the word "error" alone does not make a line
  // count, as the usage line shows. In JSON lines the level decides, whatever the message says.
  // The object is put in front of the message unless the trimmed message already begins with it,
  // which avoids "a/b.txt: a/b.txt: denied".
  const std::vector<Case> cases = {
      {"2024/05/01 10:00:00 ERROR : docs/a.txt: Failed to copy: permission denied",
       "docs/a.txt: Failed to copy: permission denied"},
      {"CRITICAL: Failed to create file system", "Failed to create file system"},
      {"2024/05/01 Failed to configure token: no browser", "Failed to configure token: no browser"},
      {"Usage: rclone lsf remote:path [flags] error", std::nullopt},
      {"   ", std::nullopt},
      {"NOTICE: nothing wrong", std::nullopt},
      {"fatal error: out of memory", "fatal error: out of memory"},
      {R"({"level":"error","msg":"Failed to copy: denied","object":"a/b.txt"})", "a/b.txt: Failed to copy: denied"},
      {R"({"level":"error","msg":"  a/b.txt: denied  ","object":"a/b.txt"})", "a/b.txt: denied"},
      {R"({"level":"critical","msg":"directory not found"})", "directory not found"},
      {R"({"level":"info","msg":"error in the name but only info"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_error_text(c.line), c.kept) << c.line;

  std::vector<std::string> recent;
  for (int i = 1; i <= 25; ++i) keep_recent_line(recent, "line " + std::to_string(i));
  keep_recent_line(recent, "");
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front(), "line 6");
  EXPECT_EQ(recent.back(), "line 25");
}

class EngineRunTest : public ::testing::Test {
 protected:
  // Each call writes the same engine.sh, so an engine from an earlier call must not be run once a
  // later call has replaced the script.
  SyncEngine stand_in(const std::string& body) {
    return sync_engine_at(write_script(dir_ / "engine.sh", body), dir_ / "data");
  }
  testing::TempDir dir_;
};

TEST_F(EngineRunTest, PassesConfigurationAndEnvironmentAndRemovesTheFileAfterwards) {
  // The stand-in prints its arguments and environment and rewrites its configuration file.
  const SyncEngine engine = stand_in(
      "echo \"$@\"; env | grep -E '^(RCLONE|AWS)_' | sort; printf 'rewritten' > \"$2\"; "
      "echo '{\"level\":\"error\",\"msg\":\"x failed\",\"object\":\"docs/f.txt\"}' >&2; "
      "echo '{\"level\":\"info\",\"msg\":\"Copied (new)\",\"object\":\"f\",\"size\":4}' >&2; exit 0\n");
  ::setenv("RCLONE_CONFIG_LEAK_PASS", "inherited", 1);
  // The S3 library inside the engine reads these whatever the remote says: a CA bundle of the
  // surroundings makes it refuse a plain-http endpoint, and keys would stand in for the profile's.
  ::setenv("AWS_CA_BUNDLE", "/LEAK/ca.pem", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "LEAK", 1);
  // Arguments, extra environment and configuration text, in that order. The configuration option
  // is put in front of these arguments, so "$2" in the script is the path of the configuration
  // file.
  EngineCall call{{"lsf", "dst:"}, {{"RCLONE_CONFIG_DST_TYPE", "local"}}, "[dst]\ntype = local\n"};
  std::vector<std::string> observed;
  EngineRunOptions options;
  // Called for log lines of any level, unlike recent_errors, which keeps the errors only.
  options.observe_line = [&](const records::backup::LogLine& l) { observed.push_back(l.msg); };
  const auto run = run_sync_engine(engine, call, std::move(options));
  ::unsetenv("RCLONE_CONFIG_LEAK_PASS");
  ::unsetenv("AWS_CA_BUNDLE");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ASSERT_TRUE(run.has_value()) << run.error().display();
  EXPECT_TRUE(run->success);
  EXPECT_THAT(run->stdout_text, HasSubstr("--config " + (dir_ / "data" / "sync-run").string() + "/run-"));
  EXPECT_THAT(run->stdout_text,
              HasSubstr(".conf --cache-dir " + (dir_ / "data" / "sync-cache").string() + " lsf dst:"));
  EXPECT_THAT(run->stdout_text, HasSubstr("RCLONE_CONFIG_DST_TYPE=local"));
  // Each of the three inherited variables has LEAK in its name or its value, and the script prints
  // what starts with RCLONE_ or AWS_, so one check covers them all.
  EXPECT_THAT(run->stdout_text, Not(HasSubstr("LEAK")));
  // The file is read back before it is removed, because rclone stores renewed tokens in its
  // configuration and they would be lost otherwise.
  EXPECT_EQ(run->config_after, "rewritten");
  // The kept error carries the object's name in front, while the observer below receives the bare
  // message.
  EXPECT_THAT(run->recent_errors, ElementsAre("docs/f.txt: x failed"));
  EXPECT_THAT(observed, ElementsAre("x failed", "Copied (new)"));
  EXPECT_TRUE(fs::is_empty(dir_ / "data" / "sync-run")) << "the run file stays";
  EXPECT_EQ(mode_of(dir_ / "data" / "sync-run"), 0700u);
}

TEST_F(EngineRunTest, TimeOutCancelAndExitCodes) {
  // exec replaces the shell, so there is a single process to end and no sleep is left behind.
  const SyncEngine hanging = stand_in("exec sleep 1000\n");
  EngineRunOptions limited;
  limited.time_limit = std::chrono::seconds(1);
  const auto timed_out = run_sync_engine(hanging, EngineCall{{"version"}, {}, ""}, std::move(limited));
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_FALSE(timed_out->success);
  EXPECT_TRUE(timed_out->timed_out);
  EXPECT_EQ(engine_failure_text(*timed_out, "Checking the sync engine"),
            "Checking the sync engine failed: the operation timed out");

  std::stop_source stop;
  // Requested before the run begins, to cover a cancel that came earlier than the engine.
  stop.request_stop();
  EngineRunOptions cancelled;
  cancelled.cancel = stop.get_token();
  const auto ended = run_sync_engine(hanging, EngineCall{{"version"}, {}, ""}, std::move(cancelled));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->cancelled);
  EXPECT_FALSE(ended->success);

  // Exit 0 after a cancel is still no success.
  std::stop_source late;
  // A shell runs its trap only after the foreground command ends, so sleep is put in the
  // background and the shell waits: wait is interrupted at once, and the script leaves with 0.
  const SyncEngine quick = stand_in("trap 'exit 0' TERM; echo started >&2; sleep 1000 & wait\n");
  EngineRunOptions watched;
  watched.cancel = late.get_token();
  std::thread canceller([&] {
    // Gives the script time to set its trap; a cancel before that would end the shell by the
    // signal and not with exit code 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    late.request_stop();
  });
  const auto zero = run_sync_engine(quick, EngineCall{{"x"}, {}, ""}, std::move(watched));
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->cancelled);
  EXPECT_FALSE(zero->success);

  const auto failed = run_sync_engine(stand_in("exit 3\n"), EngineCall{{"x"}, {}, ""});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_EQ(engine_failure_text(*failed, "Copying"), "Copying failed (rclone exit code 3).");
}

TEST_F(EngineRunTest, AnEngineThatCannotStartIsNamed) {
  // Written without the execute right, so the start itself fails, with the system's "Permission
  // denied".
  testing::write_text(dir_ / "not-executable", "#!/bin/sh\n");
  const SyncEngine engine = sync_engine_at(dir_ / "not-executable", dir_ / "data");
  const auto run = run_sync_engine(engine, EngineCall{{"version"}, {}, ""});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().display(),
            "Could not start the sync engine (" + (dir_ / "not-executable").string() + "): Permission denied");
}

TEST_F(EngineRunTest, SweepRemovesWhatAKilledRunLeftInTheRunFolder) {
  const fs::path run_folder = dir_ / "data" / "sync-run";
  fs::create_directories(run_folder);
  // Four names are of the kinds a run leaves behind; "other" is not and has to survive.
  for (const char* name : {"run-abcdef.conf", "known-hosts-abcdef", "restic-rclone-x.conf", "verify-a", "other"}) {
    testing::write_text(run_folder / name, "secret");
    // Mode 0640 here and 0770 on the folder below are wider than wanted, so that the sweep has
    // something to narrow.
    fs::permissions(run_folder / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  fs::permissions(run_folder, fs::perms::owner_all | fs::perms::group_all);
  EXPECT_EQ(sweep_sync_run_folder(dir_ / "data"), 4u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(run_folder)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("other"));
  EXPECT_EQ(mode_of(run_folder), 0700u);
  // Even the file that is kept loses the group's read right: 0640 becomes 0600.
  EXPECT_EQ(mode_of(run_folder / "other"), 0600u);
  // A data folder that does not exist counts as nothing removed, not as a failure.
  EXPECT_EQ(sweep_sync_run_folder(dir_ / "missing"), 0u);
}

TEST_F(EngineRunTest, TheRealEngineAnswersItsVersionAndObscuresAPasswordFromStandardInput) {
  // A fixed PATH with no bundled folder makes sure the system's rclone is used, and it has to be a
  // regular file there, as links are passed over.
  const auto program = find_sync_engine_program(env_of({{"PATH", "/usr/bin:/bin"}}), std::nullopt);
  ASSERT_TRUE(program.has_value()) << "rclone is not installed (scripts/setup installs it)";
  const SyncEngine engine = sync_engine_at(*program, dir_ / "data");
  const auto version = run_sync_engine(engine, EngineCall{{"version"}, {}, ""});
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(version->success);
  EXPECT_TRUE(version->stdout_text.starts_with("rclone v")) << version->stdout_text;

  // Space, quotes and '$' would be changed by any shell or careless quoting on the way.
  const std::string password = "pa ss\"word'$x";
  const auto obscured = rclone_obscure(engine, password);
  ASSERT_TRUE(obscured.has_value()) << obscured.error().display();
  EXPECT_NE(*obscured, password);
  // rclone obscures with a random start value, so the result differs each time and cannot be
  // compared with a fixed text; revealing it again is the way to check it.
  const auto revealed = run_sync_engine(engine, EngineCall{{"reveal", *obscured}, {}, ""});
  ASSERT_TRUE(revealed.has_value());
  // The line break comes from the engine printing its answer, not from the password.
  EXPECT_EQ(revealed->stdout_text, password + "\n");

  // A failing engine must give an error with its own reason, never an empty or partial result
  // taken for the obscured password.
  const SyncEngine broken = stand_in("echo 'ERROR : cannot obscure' >&2; exit 1\n");
  const auto failed = rclone_obscure(broken, password);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "Preparing the saved password failed: cannot obscure");
}

}  // namespace
}  // namespace quelt::engines
