/*
 * Starts real helper processes, mostly /bin/sh scripts, and checks what they print, how they end
 * and that nothing of their process group outlives the run. A script becomes a ProcessSpec in
 * shell(), and run_ok passes it to run_process and hands back the outcome. Where a group must be
 * looked up afterwards, the script prints its own id first and a GroupProbe keeps it. The group
 * record tests share the setting made by record_groups_in, which must be in place before a child
 * starts and is switched off again within each test. The environment filter and the line splitter
 * are tested in memory, without a child.
 */
#include "engines/process/child_process.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engines/process/group_records.hpp"
#include "support/proc_stats.hpp"
#include "support/temp_dir.hpp"

namespace quelt::engines {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The environment rules and the working folder stay empty; a test that needs them sets them on the
// returned spec.
ProcessSpec shell(std::string script) { return ProcessSpec{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

// Runs `spec`, expecting it to start.
ProcessOutcome run_ok(const ProcessSpec& spec, RunOptions options) {
  auto outcome = run_process(spec, std::move(options));
  // A value-returning function cannot use a fatal assertion, so a failed start is recorded as a
  // failure and the caller goes on with a default outcome.
  if (!outcome) ADD_FAILURE() << outcome.error().message;
  return outcome.value_or(ProcessOutcome{});
}

TEST(ChildEnvironment, DropsWhatTheRulesNameAndAddsTheCallersEntries) {
  const std::vector<std::string> inherited{
      "PATH=/bin", "RCLONE_CONFIG_X_TYPE=s3", "RCLONE_=x", "RCLONEX=1", "pgpassword=a", "PGHOST=h", "MYSQL_PWD=p",
      "HOME=/h",   "SHELL=/bin/bash",         "BROKEN"};
  ChildEnvironment env;
  // The flag says whether case is ignored: "pgpassword" falls under "PG", but "rclone_x" does not
  // fall under "RCLONE_". The underscore belongs to the prefix, so RCLONEX stays.
  env.remove = {{"RCLONE_", false}, {"PG", true}, {"MYSQL", true}};
  // Removal applies to inherited entries alone, so an added name may match a rule. Adding HOME
  // replaces the inherited one instead of leaving two.
  env.add = {{"RCLONE_CONFIG_DST_TYPE", "sftp"}, {"HOME", "/other"}};
  // Kept entries come first in their old order, then the added ones. "BROKEN" has no equals sign
  // and is dropped.
  EXPECT_THAT(child_environment(inherited, env),
              ElementsAre("PATH=/bin", "RCLONEX=1", "SHELL=/bin/bash", "RCLONE_CONFIG_DST_TYPE=sftp", "HOME=/other"));

  struct Case {
    const char* name;
    EnvPrefixRule rule;
    bool removed;
  };
  // A prefix must match from the first character and in full: "XPG" only contains "PG", and
  // "RCLONE" is shorter than "RCLONE_".
  for (const Case& c : {Case{"RCLONE_X", {"RCLONE_", false}, true}, Case{"rclone_x", {"RCLONE_", false}, false},
                        Case{"RCLONE", {"RCLONE_", false}, false}, Case{"sqlcmdpassword", {"SQLCMD", true}, true},
                        Case{"Mongo_URL", {"MONGO", true}, true}, Case{"XPG", {"PG", true}, false}}) {
    EXPECT_EQ(env_name_removed(c.name, std::span(&c.rule, 1)), c.removed) << c.name;
  }
}

TEST(LineSplitter, SplitsOnLineFeedsDropsCarriageReturnsAndCutsOverlongLines) {
  std::vector<std::string> lines;
  LineSplitter split([&](std::string_view l) { lines.emplace_back(l); });
  // The pieces cut lines at awkward places. "b" waits until the next feed completes it to "bc",
  // the two line feeds in a row give an empty line, and "d" has no line feed, so finish() must
  // deliver it.
  split.feed("a\r\nb");
  split.feed("c\n\nd\r");
  split.finish();
  EXPECT_THAT(lines, ElementsAre("a", "bc", "", "d"));

  lines.clear();
  // Ten bytes over the limit: the surplus is dropped and does not turn up as a line of its own.
  // The same splitter is used again after finish().
  const std::string long_line(kMaxLineBytes + 10, 'x');
  split.feed(long_line.substr(0, 5000));
  split.feed(long_line.substr(5000));
  split.feed("\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), kMaxLineBytes);
  EXPECT_EQ(lines[1], "next");
}

TEST(RunProcess, ReportsOutputExitCodesSignalsAndStartFailures) {
  RunOptions collect;
  collect.stdout_handling = OutputHandling::collect();
  collect.stderr_handling = OutputHandling::collect();
  const auto done = run_ok(shell("printf 'out\\n'; printf 'err\\n' >&2; exit 3"), collect);
  EXPECT_EQ(done.stdout_text, "out\n");
  EXPECT_EQ(done.stderr_text, "err\n");
  EXPECT_EQ(done.exit_code, 3);
  EXPECT_FALSE(done.success());

  // A child ended by a signal has no exit code, so callers must not expect a number there.
  const auto killed = run_ok(shell("kill -USR1 $$"), {});
  EXPECT_EQ(killed.exit_code, std::nullopt);
  EXPECT_EQ(killed.signal, SIGUSR1);

  const auto ok = run_ok(ProcessSpec{"/bin/true", {}, {}, {}}, {});
  EXPECT_TRUE(ok.success());

  // Calls run_process directly, since run_ok would report the expected start error as a test
  // failure. The missing program comes back as an error with the system's text, not as an outcome
  // with an exit code.
  const auto missing = run_process(ProcessSpec{"/nonexistent/helper", {}, {}, {}}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProcessError::Kind::Start);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(RunProcess, TheChildSeesOnlyTheCleanedEnvironmentAndTheWorkingFolder) {
  ::setenv("RCLONE_CONFIG_LEAK_PASS", "inherited", 1);
  // pwd runs last, so the output must end with the working folder whatever the environment holds.
  ProcessSpec spec = shell("env; pwd");
  spec.env.remove = {{"RCLONE_", false}};
  spec.env.add = {{"RCLONE_CONFIG_DST_TYPE", "local"}};
  spec.cwd = "/tmp";
  RunOptions options;
  options.stdout_handling = OutputHandling::collect();
  const auto done = run_ok(spec, options);
  ::unsetenv("RCLONE_CONFIG_LEAK_PASS");
  EXPECT_EQ(done.stdout_text.find("RCLONE_CONFIG_LEAK_PASS"), std::string::npos);
  EXPECT_NE(done.stdout_text.find("RCLONE_CONFIG_DST_TYPE=local\n"), std::string::npos);
  EXPECT_TRUE(done.stdout_text.ends_with("/tmp\n"));
}

TEST(RunProcess, ASecretOnStandardInputReachesTheChildButNoCommandLine) {
  // The process id makes the text unique, so the arguments of some other process do not match by
  // chance.
  const std::string secret = "s3cr3t-" + std::to_string(::getpid()) + "-pw";
  // Starts with a dummy entry, so the final check fails if the "ready" line never came and the
  // search never ran.
  std::vector<pid_t> seen_on_command_lines{-1};
  RunOptions options;
  // There is no line feed at the end, so the shell's read returns only once its standard input is
  // closed after these bytes.
  options.stdin_bytes = secret;
  std::string echoed;
  options.stdout_handling = OutputHandling::lines([&](std::string_view line) {
    if (line == "ready") {
      seen_on_command_lines = testing::processes_with_cmdline_containing(secret);
    } else {
      echoed = line;
    }
  });
  // The child keeps running while the test looks at every command line.
  const auto done = run_ok(shell("read s; echo \"$s\"; echo ready; sleep 0.2"), options);
  EXPECT_TRUE(done.success());
  EXPECT_EQ(echoed, secret);
  EXPECT_THAT(seen_on_command_lines, IsEmpty());
}

TEST(RunProcess, InputTheChildDoesNotReadNeitherBlocksNorEndsTheProgram) {
  RunOptions options;
  // The child closes its input without reading. The write therefore cannot finish, and a write to
  // a pipe without a reader raises SIGPIPE, which by default would end the test program. The run
  // must report stdin_failed beside the child's own exit code 0.
  options.stdin_bytes = std::string(1024 * 1024, 'x');  // beyond any pipe buffer
  const auto done = run_ok(shell("exec 0<&-; exit 0"), options);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_TRUE(done.stdin_failed);
}

TEST(RunProcess, A100MegabyteOutputKeepsMemoryFlat) {
  constexpr std::uint64_t kBytes = 100'000'000;
  const long before = testing::resident_kib(::getpid());
  long peak = before;
  std::uint64_t line_bytes = 0;
  std::uint64_t lines = 0;
  RunOptions by_line;
  by_line.stdout_handling = OutputHandling::lines([&](std::string_view line) {
    // The handler gets lines without their line feed, so one byte is added back to make the sum
    // match the output.
    line_bytes += line.size() + 1;
    // One million lines give ten memory samples; reading the figure for every line would slow the
    // test down.
    if (++lines % 100'000 == 0) peak = std::max(peak, testing::resident_kib(::getpid()));
  });
  // 100 bytes a line: 99 letters and the line feed.
  const auto done = run_ok(
      shell("yes aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
            " | head -c 100000000"),
      by_line);
  // A pipeline's exit status is that of its last command, so yes failing on the closed pipe does
  // not matter.
  EXPECT_TRUE(done.success());
  EXPECT_EQ(line_bytes, kBytes);

  std::uint64_t chunk_bytes = 0;
  RunOptions by_chunk;
  by_chunk.stderr_handling = OutputHandling::lines([&](std::string_view) {});
  by_chunk.stdout_handling = OutputHandling::chunks([&](std::span<const char> bytes) {
    chunk_bytes += bytes.size();
    // True when this chunk crossed a multiple of 8 MiB, because the remainder is then smaller than
    // the chunk. That samples the memory about once per 8 MiB.
    if (chunk_bytes % (8 * 1024 * 1024) < bytes.size()) peak = std::max(peak, testing::resident_kib(::getpid()));
    return true;
  });
  EXPECT_TRUE(run_ok(shell("head -c 100000000 /dev/zero"), by_chunk).success());
  EXPECT_EQ(chunk_bytes, kBytes);
  // Both figures are in KiB, so the limit is 16 MiB for either run of 100 MB.
  EXPECT_LT(peak - before, 16 * 1024) << "resident memory grew from " << before << " KiB to " << peak << " KiB";
}

// The process group of a shell that printed its own id (its first output line).
struct GroupProbe {
  // Zero means no id has been read yet. Tests assert a positive value before looking up members,
  // since zero names no group of theirs.
  std::atomic<pid_t> group{0};
  // The handler keeps a pointer to this probe, so the probe must outlive the run. With a stop
  // source it also requests the stop, but not before the id is stored; null means no stop.
  OutputHandling handling(std::stop_source* stop_on_first_line) {
    return OutputHandling::lines([this, stop_on_first_line](std::string_view line) {
      if (group.load() == 0) {
        group = static_cast<pid_t>(std::stol(std::string(line)));
        if (stop_on_first_line) stop_on_first_line->request_stop();
      }
    });
  }
};

TEST(RunProcess, CancelAndTimeOutEndEveryProcessOfTheGroup) {
  // The shell and its children ignore SIGTERM, so the group must be killed after the grace.
  const std::string script = "trap '' TERM; sleep 1000 & sleep 1000 & echo $$; wait";
  {
    std::stop_source stop;
    GroupProbe probe;
    RunOptions options;
    options.stop = stop.get_token();
    // Stopping on the first line makes the order certain: the script echoes its id after starting
    // both sleeps, so the whole group exists when the cancel arrives.
    options.stdout_handling = probe.handling(&stop);
    const auto done = run_ok(shell(script), options);
    EXPECT_TRUE(done.cancelled);
    EXPECT_FALSE(done.success());
    ASSERT_GT(probe.group.load(), 0);
    EXPECT_THAT(testing::live_group_members(probe.group), IsEmpty());
  }
  {
    GroupProbe probe;
    RunOptions options;
    // Long enough for the shell to print its id, which the assertion below needs, while the script
    // itself would run for 1000 seconds.
    options.time_limit = 300ms;
    options.stdout_handling = probe.handling(nullptr);
    const auto done = run_ok(shell(script), options);
    EXPECT_TRUE(done.timed_out);
    EXPECT_FALSE(done.cancelled);
    ASSERT_GT(probe.group.load(), 0);
    EXPECT_THAT(testing::live_group_members(probe.group), IsEmpty());
  }
}

TEST(RunProcess, AStopAlreadyRequestedEndsTheChildAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  RunOptions options;
  options.stop = stop.get_token();
  const auto started = std::chrono::steady_clock::now();
  const auto done = run_ok(shell("sleep 1000"), options);
  EXPECT_TRUE(done.cancelled);
  // A wide margin for slow machines, yet far below the 1000 seconds the child would take if the
  // early stop were missed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(RunProcess, ALeaderThatLeftAChildBehindEndsTheRunAndTheChild) {
  GroupProbe probe;
  RunOptions options;
  options.stdout_handling = probe.handling(nullptr);
  // The background sleep inherits the shell's output pipe and holds it open, so waiting for end of
  // file would last 1000 seconds. The run has to end with the leader, whose exit code 0 makes it a
  // success.
  const auto done = run_ok(shell("echo $$; sleep 1000 & exit 0"), options);
  EXPECT_TRUE(done.success());
  ASSERT_GT(probe.group.load(), 0);
  EXPECT_THAT(testing::live_group_members(probe.group), IsEmpty());
}

TEST(RunProcess, ARefusedChunkOrAThrowingHandlerEndsTheGroup) {
  GroupProbe probe;
  RunOptions refuse;
  // The id goes to standard error because the first chunk on standard output is refused. The
  // script's short sleep gives that line time to arrive before the refusal ends the run.
  refuse.stderr_handling = probe.handling(nullptr);
  refuse.stdout_handling = OutputHandling::chunks([](std::span<const char>) { return false; });
  const auto done = run_ok(shell("echo $$ >&2; sleep 0.2; while :; do echo data; sleep 0.05; done"), refuse);
  EXPECT_TRUE(done.output_failed);
  EXPECT_FALSE(done.success());
  ASSERT_GT(probe.group.load(), 0);
  EXPECT_THAT(testing::live_group_members(probe.group), IsEmpty());

  GroupProbe thrown;
  RunOptions throwing;
  throwing.stdout_handling = OutputHandling::lines([&](std::string_view line) {
    // Stored before the throw, because no outcome comes back from a run whose handler throws.
    if (thrown.group.load() == 0) thrown.group = static_cast<pid_t>(std::stol(std::string(line)));
    throw std::runtime_error("handler failed");
  });
  // The exception reaches the caller, and the group must already be gone by then, as the check
  // below shows.
  EXPECT_THROW(run_process(shell("echo $$; sleep 1000"), throwing), std::runtime_error);
  ASSERT_GT(thrown.group.load(), 0);
  EXPECT_THAT(testing::live_group_members(thrown.group), IsEmpty());
}

TEST(ChildProcessHandle, ADroppedHandleEndsItsGroup) {
  // Declared outside the block so that the id is still known once the handle is destroyed.
  pid_t group = 0;
  {
    auto child = ChildProcess::start(shell("sleep 1000 & sleep 1000"));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    group = child->pid();
    // The child leads its own group, so its process id serves as the group id too.
    EXPECT_EQ(::getpgid(group), group);
  }
  EXPECT_THAT(testing::live_group_members(group), IsEmpty());
}

// A group is recorded while it runs and its record goes with it. At a later start (the owner
// killed), a recorded group whose leader is still that process is ended; a record whose id now
// belongs to another process, and a file that is no record, are only removed.
TEST(GroupRecords, RecordedWhileRunningAndEndedByTheNextStart) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path folder = dir / "sync-run";
  fs::create_directories(folder);
  record_groups_in(folder);
  EXPECT_TRUE(run_ok(shell("exit 0"), {}).success());
  EXPECT_TRUE(fs::is_empty(folder));

  // The handle stays in scope for the whole test, so its destructor cannot be what ends this group
  // before the check.
  auto left = ChildProcess::start(shell("sleep 1000 & sleep 1000"));
  ASSERT_TRUE(left.has_value()) << left.error().message;
  const pid_t group = left->pid();
  const fs::path record = folder / fmt::format("group-{}", group);
  ASSERT_TRUE(fs::exists(record));
  // Masking with the group and other bits must leave nothing: the record is open to its owner
  // alone.
  EXPECT_EQ(fs::status(record).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  const ProcessIdentity leader = process_identity(group).value();
  EXPECT_FALSE(leader.boot_id.empty());
  // A record holds the process id, its start time in ticks and the boot id. The last two tell
  // whether the id still means the same process.
  EXPECT_EQ(testing::read_text(record), fmt::format("{} {} {}\n", group, leader.start_ticks, leader.boot_id));

  // Recording is switched off so that the next child gets no record; the test writes a false one
  // for it.
  record_groups_in(std::nullopt);
  auto unrelated = ChildProcess::start(ProcessSpec{"/bin/sleep", {"1000"}, {}, {}});
  ASSERT_TRUE(unrelated.has_value()) << unrelated.error().message;
  const pid_t other = unrelated->pid();
  ASSERT_FALSE(fs::exists(folder / fmt::format("group-{}", other)));
  const ProcessIdentity other_identity = process_identity(other).value();
  // The id and the boot are right but the start time is off by one tick, as when an id has been
  // given to a new process. That process must survive.
  testing::write_text(folder / fmt::format("group-{}", other),
                      fmt::format("{} {} {}\n", other, other_identity.start_ticks + 1, other_identity.boot_id));
  testing::write_text(folder / "group-1", "1 0 x\n");
  testing::write_text(folder / "group-x", "no record");
  testing::write_text(folder / "run-kept.conf", "not a record");

  // Counts ended groups, not removed files: four "group-" files go, but one group is ended. The
  // .conf file lacks that prefix and stays.
  EXPECT_EQ(end_recorded_groups(folder, 2s), 1U);
  EXPECT_THAT(testing::live_group_members(group), IsEmpty());
  EXPECT_TRUE(left->exited());
  EXPECT_FALSE(unrelated->exited());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ElementsAre("run-kept.conf"));
}

// A program killed just after a helper started, before its record was written: the next start
// finds the helper by the folder's marker in its environment and ends its group, and leaves alone
// a helper whose groups are recorded in another folder.
TEST(GroupRecords, AHelperWithoutItsRecordIsFoundByItsMarker) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path folder = dir / "sync-run";
  // Its last part is also "sync-run", so the marker must tell folders apart by more than their
  // name.
  const fs::path elsewhere = dir / "other" / "sync-run";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  record_groups_in(folder);
  auto unrecorded = ChildProcess::start(shell("sleep 1000 & sleep 1000"));
  ASSERT_TRUE(unrecorded.has_value()) << unrecorded.error().message;
  const pid_t group = unrecorded->pid();
  // Removing the record recreates the moment between the helper's start and the writing of its
  // record.
  fs::remove(folder / fmt::format("group-{}", group));
  // The folder set at the time of the start decides where a helper belongs, so the next child
  // counts towards the other folder.
  record_groups_in(elsewhere);
  auto other_program = ChildProcess::start(ProcessSpec{"/bin/sleep", {"1000"}, {}, {}});
  ASSERT_TRUE(other_program.has_value()) << other_program.error().message;
  record_groups_in(std::nullopt);

  EXPECT_EQ(end_recorded_groups(folder, 2s), 1U);
  EXPECT_THAT(testing::live_group_members(group), IsEmpty());
  EXPECT_TRUE(unrecorded->exited());
  EXPECT_FALSE(other_program->exited());
  // A second pass finds nothing left to end, although the other folder's helper is still running.
  EXPECT_EQ(end_recorded_groups(folder, 2s), 0U);
}

}  // namespace
}  // namespace quelt::engines
