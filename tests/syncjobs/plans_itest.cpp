// Backup plans through the real program's channel: the plan commands, runs on the scheduler's
// passes (the test build of the program, quelt-data-synctest, with short waits), the two run
// permits, the before-run command (failure, time limit, endless output, cancel with no process
// of its group left), and runs interrupted by kill -9 recorded at the next start, which ends the
// helpers they left running; a copy plan killed half-way runs again to a whole destination. Most
// runs end early and deterministically: by the before-run command, a missing destination folder
// or a target that is gone.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/backup/plan_store.hpp"
#include "support/channel_client.hpp"
#include "syncjobs/copy_step_fixture.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace records;

constexpr auto kPlansWait = 60s;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json plan_spec_json(const PlanSpec& spec) { return Json::parse(write_compact(spec).value()); }

// A plan from a folder of the test to a folder of the test, every `minutes`.
PlanSpec folder_plan(const std::string& name, const fs::path& source, const fs::path& destination,
                     std::string before_command = "") {
  PlanSpec spec;
  spec.name = name;
  spec.source = LocalSource{source.string()};
  Target target;
  target.destination = LocalPlace{destination.string()};
  target.schedule = IntervalSchedule{60};
  spec.targets.push_back(target);
  spec.before_command = std::move(before_command);
  return spec;
}

// Due at once: the first plan's first target gets a next run in the past while the program is
// stopped; the program starts again.
void make_first_target_due(TestProgram& program) {
  program.stop();
  auto data = read_plan_store_text(read_text(program.data_dir() / "sync.json")).value();
  data.jobs[0].targets[0].next_run = now_seconds() - 1;
  std::ofstream(program.data_dir() / "sync.json") << write_compact(data).value();
  program.start();
}

class SyncProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source());
    fs::create_directories(destination());
  }

  // The program, not started, with the scheduler's first pass after `first_pass_ms` and 200 ms
  // between passes.
  TestProgram& prepare(int first_pass_ms = 600'000, std::map<std::string, std::string> env = {}) {
    env.emplace("QUELT_TEST_SYNC_FIRST_PASS_MS", std::to_string(first_pass_ms));
    env.emplace("QUELT_TEST_SYNC_PAUSE_MS", "200");
    program_ = std::make_unique<TestProgram>(QUELT_DATA_SYNCTEST_EXECUTABLE, std::move(env));
    return *program_;
  }
  TestProgram& start(int first_pass_ms = 600'000, std::map<std::string, std::string> env = {}) {
    prepare(first_pass_ms, std::move(env)).start();
    return *program_;
  }

  fs::path source() const { return work_ / "source"; }
  fs::path destination() const { return work_ / "destination"; }
  fs::path work() const { return work_.path(); }

  Json save(const PlanSpec& spec, const Json& id = nullptr) {
    return program_->call_ok("sync_save_job", {{"id", id}, {"spec", plan_spec_json(spec)}, {"sourceSecret", nullptr}});
  }
  Json history(const std::string& plan_id) { return program_->call_ok("sync_list_history", {{"jobId", plan_id}}); }
  // The plan's newest record once it has finished.
  Json finished_run(const std::string& plan_id, std::chrono::milliseconds limit = kPlansWait) {
    Json last;
    eventually(
        [&] {
          const Json runs = history(plan_id);
          if (runs.empty() || runs[0]["status"] == "running") return false;
          last = runs[0];
          return true;
        },
        limit);
    return last;
  }
  Json plan_summary(const std::string& plan_id) {
    for (const auto& plan : program_->call_ok("sync_list_jobs")) {
      if (plan["id"] == plan_id) return plan;
    }
    return nullptr;
  }

  // Writes a plan store into the program's data folder, the plan's target due at `next_run`.
  void write_due_store(std::vector<std::pair<PlanSpec, std::int64_t>> plans) {
    SyncData data;
    int n = 0;
    for (auto& [spec, next_run] : plans) {
      StoredPlan plan;
      plan.id = "plan-" + std::to_string(++n);
      spec.targets[0].id = "t";
      plan.spec = spec;
      plan.enabled = true;
      TargetState state;
      state.target_id = "t";
      state.next_run = next_run;
      plan.targets = {state};
      data.jobs.push_back(plan);
    }
    const fs::path dir = program_->data_dir();
    fs::create_directories(dir);
    std::ofstream(dir / "sync.json") << write_compact(data).value();
  }

  TempDir work_;
  std::unique_ptr<TestProgram> program_;
};

TEST_F(SyncProgram, PlansSavedListedEnabledAndDeleted) {
  auto& program = start();
  PlanSpec spec = folder_plan("Office", source(), destination());
  const Json saved = save(spec);
  const std::string id = saved["id"];
  EXPECT_EQ(saved["enabled"], true);
  ASSERT_EQ(saved["spec"]["targets"].size(), 1U);
  const std::string target_id = saved["spec"]["targets"][0]["id"];
  EXPECT_EQ(target_id.size(), 12U);
  EXPECT_TRUE(saved["targets"][0]["next_run"].is_number());

  Json summary = plan_summary(id);
  EXPECT_EQ(summary["running"], Json::array());
  EXPECT_EQ(summary["has_source_secret"], false);
  EXPECT_EQ(summary["spec"]["name"], "Office");

  // Refusals of the checks, the place check and the store come through as they are.
  PlanSpec bad = spec;
  bad.targets[0].schedule = IntervalSchedule{5};
  EXPECT_EQ(
      program.call("sync_save_job", {{"id", nullptr}, {"spec", plan_spec_json(bad)}, {"sourceSecret", nullptr}}).error(),
      "Repeat every 15 minutes to 7 days.");
  PlanSpec missing = folder_plan("Gone", work() / "no-such-folder", destination());
  EXPECT_EQ(
      program.call("sync_save_job", {{"id", nullptr}, {"spec", plan_spec_json(missing)}, {"sourceSecret", nullptr}}).error(),
      "Folder " + (work() / "no-such-folder").string() + " does not exist on this computer.");
  EXPECT_EQ(
      program.call("sync_save_job", {{"id", "nope"}, {"spec", plan_spec_json(spec)}, {"sourceSecret", nullptr}}).error(),
      "Backup plan not found. Refresh the list.");
  // A destination folder on this computer that does not exist yet is accepted.
  const Json later = save(folder_plan("Later", source(), work() / "not-yet"));

  // Edits keep the id, the target ids and the creation time.
  spec.name = "Office files";
  spec.targets[0].id = target_id;
  const Json edited = save(spec, id);
  EXPECT_EQ(edited["id"], id);
  EXPECT_EQ(edited["created_at"], saved["created_at"]);
  EXPECT_EQ(edited["spec"]["targets"][0]["id"], target_id);

  program.call_ok("sync_set_job_enabled", {{"id", id}, {"enabled", false}});
  summary = plan_summary(id);
  EXPECT_EQ(summary["enabled"], false);
  EXPECT_TRUE(summary["targets"][0]["next_run"].is_null());
  program.call_ok("sync_set_job_enabled", {{"id", id}, {"enabled", true}});
  EXPECT_TRUE(plan_summary(id)["targets"][0]["next_run"].is_number());

  PlanSpec manual = spec;
  manual.targets[0].schedule = ManualSchedule{};
  save(manual, id);
  program.call_ok("sync_set_job_enabled", {{"id", id}, {"enabled", false}});
  EXPECT_EQ(program.call("sync_set_job_enabled", {{"id", id}, {"enabled", true}}).error(),
            "This plan has no schedule. Edit it to add one.");

  program.call_ok("sync_delete_job", {{"id", id}});
  EXPECT_TRUE(plan_summary(id).is_null());
  EXPECT_EQ(program.call("sync_delete_job", {{"id", id}}).error(), "Backup plan not found. Refresh the list.");
  EXPECT_EQ(program.call_ok("sync_list_jobs").size(), 1U);
  EXPECT_EQ(program.call("sync_approve_blocked", {{"id", later["id"]}, {"targetId", later["spec"]["targets"][0]["id"]}})
                .error(),
            "There is no stopped run to continue.");
  EXPECT_EQ(program.call("sync_cancel_run", {{"id", "no-run"}}).error(), "This run has already finished.");
}

TEST_F(SyncProgram, SourceSecretIsKeptOnlyWhileTheSourceNeedsIt) {
  auto& program = start();
  PlanSpec db = folder_plan("Database", source(), destination());
  DatabaseSource database;
  database.host = "db.local";
  database.port = 5432;
  database.user = "backup";
  db.source = database;
  const std::string too_long(4097, 's');
  EXPECT_EQ(
      program.call("sync_save_job", {{"id", nullptr}, {"spec", plan_spec_json(db)}, {"sourceSecret", too_long}}).error(),
      "The password is too long.");
  const Json saved = program.call_ok(
      "sync_save_job", {{"id", nullptr}, {"spec", plan_spec_json(db)}, {"sourceSecret", std::string(4096, 's')}});
  const std::string id = saved["id"];
  EXPECT_EQ(plan_summary(id)["has_source_secret"], true);
  // An empty secret leaves the stored one.
  db.targets[0].id = saved["spec"]["targets"][0]["id"];
  program.call_ok("sync_save_job", {{"id", id}, {"spec", plan_spec_json(db)}, {"sourceSecret", ""}});
  EXPECT_EQ(plan_summary(id)["has_source_secret"], true);
  // A folder source needs none: the stored one is deleted.
  PlanSpec folder = folder_plan("Database", source(), destination());
  folder.targets[0].id = db.targets[0].id;
  program.call_ok("sync_save_job", {{"id", id}, {"spec", plan_spec_json(folder)}, {"sourceSecret", nullptr}});
  db.targets[0].id = folder.targets[0].id;
  program.call_ok("sync_save_job", {{"id", id}, {"spec", plan_spec_json(db)}, {"sourceSecret", nullptr}});
  EXPECT_EQ(plan_summary(id)["has_source_secret"], false);
}

TEST_F(SyncProgram, DuePlansRunOnTheSchedulersPass) {
  const std::int64_t now = now_seconds();
  // The store is written before the program starts: one target due now, one long overdue, one
  // whose destination folder is missing, one not due yet.
  auto& program = prepare(1500);
  write_due_store({{folder_plan("On time", source(), destination(), "exit 3"), now - 5},
                   {folder_plan("Overdue", source(), destination(), "echo 'stale lock' >&2; exit 4"), now - 4000},
                   {folder_plan("Unplugged", source(), work() / "usb-drive", "touch ran"), now - 5},
                   {folder_plan("Not yet", source(), destination(), "exit 5"), now + 3600}});
  program.start();

  const Json on_time = finished_run("plan-1");
  EXPECT_EQ(on_time["trigger"], "schedule");
  EXPECT_EQ(on_time["status"], "failed");
  EXPECT_EQ(on_time["message"], "The command to run first failed (exit code 3).");
  const Json overdue = finished_run("plan-2");
  EXPECT_EQ(overdue["trigger"], "catch_up");
  EXPECT_EQ(overdue["message"], "The command to run first failed (exit code 4): stale lock");
  const Json unplugged = finished_run("plan-3");
  EXPECT_EQ(unplugged["status"], "skipped");
  EXPECT_EQ(unplugged["message"], "Folder " + (work() / "usb-drive").string() +
                                      " is not available. If it is on a USB or external drive, connect the drive; "
                                      "the plan runs again at its next time.");
  // The missing destination is found before the command to run first runs.
  EXPECT_FALSE(fs::exists(source() / "ran"));
  EXPECT_TRUE(history("plan-4").empty());

  // Each ran target is scheduled again from its run's start.
  const Json plan = plan_summary("plan-1");
  EXPECT_EQ(plan["targets"][0]["last_run"]["status"], "failed");
  EXPECT_GE(plan["targets"][0]["next_run"].get<std::int64_t>(), on_time["started_at"].get<std::int64_t>() + 3600);
}

// The command of three plans: wait for the go file, note the start, end with exit 7.
std::string gated_command(const fs::path& work, const std::string& name) {
  return "touch '" + (work / (name + ".started")).string() + "'; while [ ! -e '" + (work / "go").string() +
         "' ]; do sleep 0.05; done; exit 7";
}

TEST_F(SyncProgram, TwoPermitsTheThirdWaitsAndCanBeCancelledWhileItWaits) {
  auto& program = start();
  std::vector<std::string> ids;
  for (const char* name : {"one", "two", "three"}) {
    ids.push_back(save(folder_plan(name, source(), destination(), gated_command(work(), name)))["id"]);
  }
  std::vector<std::string> runs;
  for (const auto& id : ids) {
    const Json started = program.call_ok("sync_run_job", {{"id", id}, {"targetId", nullptr}});
    ASSERT_EQ(started.size(), 1U);
    runs.push_back(started[0]);
  }
  // Two commands start; the third run holds no permit and shows no progress.
  ASSERT_TRUE(eventually([&] { return fs::exists(work() / "one.started") && fs::exists(work() / "two.started"); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(work() / "three.started"));
  const Json waiting = plan_summary(ids[2]);
  ASSERT_EQ(waiting["running"].size(), 1U);
  EXPECT_EQ(waiting["running"][0]["run_id"], runs[2]);
  EXPECT_TRUE(waiting["running"][0]["progress"].is_null());
  EXPECT_EQ(plan_summary(ids[0])["running"][0]["progress"]["phase"], "Preparing");
  EXPECT_EQ(program.call("sync_run_job", {{"id", ids[2]}, {"targetId", waiting["targets"][0]["target_id"]}}).error(),
            "This destination is already being backed up.");
  EXPECT_EQ(program.call("sync_run_job", {{"id", ids[2]}, {"targetId", nullptr}}).error(),
            "Every destination of this plan is already being backed up.");
  EXPECT_EQ(program.call("sync_delete_job", {{"id", ids[2]}}).error(),
            "Cancel the current run before deleting this plan.");

  program.call_ok("sync_cancel_run", {{"id", runs[2]}});
  std::ofstream(work() / "go") << "go";
  const Json third = finished_run(ids[2]);
  EXPECT_EQ(third["status"], "cancelled");
  EXPECT_EQ(third["message"], "Cancelled before it started.");
  EXPECT_FALSE(fs::exists(work() / "three.started"));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(finished_run(ids[i])["message"], "The command to run first failed (exit code 7).");
  EXPECT_TRUE(eventually([&] { return plan_summary(ids[2])["running"].empty(); }));
}

TEST_F(SyncProgram, BeforeCommandTimeLimitAndCancelEndTheGroup) {
  auto& program = start(600'000, {{"QUELT_TEST_BEFORE_COMMAND_LIMIT_MS", "1500"}});
  const fs::path pid_file = work() / "pid";
  const std::string sleeper = "echo $$ > '" + pid_file.string() + "'; sleep 600 & wait";

  // Past the (shortened) limit: the group ends and the run fails.
  const std::string slow = save(folder_plan("Slow", source(), destination(), sleeper))["id"];
  program.call_ok("sync_run_job", {{"id", slow}, {"targetId", nullptr}});
  const Json timed_out = finished_run(slow);
  EXPECT_EQ(timed_out["message"], "The command to run first did not finish within 6 hours.");
  std::ifstream pid_in(pid_file);
  pid_t group = 0;
  ASSERT_TRUE(pid_in >> group);
  EXPECT_TRUE(live_group_members(group).empty());

  // Cancel while it runs.
  fs::remove(pid_file);
  PlanSpec cancelled_spec = folder_plan("Cancelled", source(), destination(), sleeper);
  const std::string cancelled = save(cancelled_spec)["id"];
  program.call_ok("sync_run_job", {{"id", cancelled}, {"targetId", nullptr}});
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  program.call_ok("sync_cancel_run", {{"id", cancelled}});
  const Json ended = finished_run(cancelled);
  EXPECT_EQ(ended["status"], "cancelled");
  EXPECT_EQ(ended["message"], "Cancelled while running the command to run first.");
  std::ifstream cancelled_pid(pid_file);
  ASSERT_TRUE(cancelled_pid >> group);
  EXPECT_TRUE(live_group_members(group).empty());
}

TEST_F(SyncProgram, BeforeCommandOutputKeepsMemoryFlat) {
  auto& program = start();
  // 100 MB on one line: the program keeps only the tail the message needs.
  const long before_kib = resident_kib(program.pid());
  const std::string loud =
      save(folder_plan("Loud", source(), destination(), "head -c 100000000 /dev/zero | tr '\\0' x; echo; exit 9"))["id"];
  program.call_ok("sync_run_job", {{"id", loud}, {"targetId", nullptr}});
  long peak_kib = before_kib;
  Json loud_run;
  eventually([&] {
    peak_kib = std::max(peak_kib, resident_kib(program.pid()));
    const Json runs = history(loud);
    if (runs.empty() || runs[0]["status"] == "running") return false;
    loud_run = runs[0];
    return true;
  });
  const std::string expected = "The command to run first failed (exit code 9): " + std::string(4001, 'x');
  EXPECT_TRUE(loud_run["message"] == expected) << loud_run.dump().substr(0, 300);
  EXPECT_LT(peak_kib - before_kib, 32 * 1024) << "resident memory grew from " << before_kib << " KiB";
}

TEST_F(SyncProgram, RunInterruptedByKillIsRecordedAndScheduledAgain) {
  auto& program = start();
  const fs::path pid_file = work() / "pid";
  PlanSpec spec =
      folder_plan("Interrupted", source(), destination(), "echo $$ > '" + pid_file.string() + "'; sleep 600");
  const std::string id = save(spec)["id"];
  const Json started = program.call_ok("sync_run_job", {{"id", id}, {"targetId", nullptr}});
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  pid_t group = 0;
  std::ifstream(pid_file) >> group;
  ASSERT_GT(group, 0);
  // The program records the group once the command has started, which may be after the command
  // wrote its id: the kill waits for the record.
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(program.data_dir() / "sync-run" / ("group-" + std::to_string(group))); }));
  program.kill();
  // The killed program could not end its command's group, which still sleeps.
  EXPECT_FALSE(live_group_members(group, 0ms).empty());

  // A process of the test's own whose id a record names with another start time (as if the id
  // had been reused since) is not touched by the next start.
  ChildProcess bystander({"/usr/bin/setsid", "/bin/sleep", "600"}, test_environment({}), work());
  ASSERT_TRUE(eventually([&] { return proc_text(bystander.pid(), "cmdline").starts_with("/bin/sleep"); }));
  const std::string stat = proc_text(bystander.pid(), "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
  ASSERT_GE(after_name.size(), 20U);
  const std::string boot_id = read_text("/proc/sys/kernel/random/boot_id");
  std::ofstream(program.data_dir() / "sync-run" / ("group-" + std::to_string(bystander.pid())))
      << bystander.pid() << " " << std::stoull(after_name[19]) + 7 << " " << boot_id.substr(0, boot_id.find('\n'))
      << "\n";

  // The next start ends the command's whole group before its first pass.
  program.start();
  EXPECT_TRUE(live_group_members(group).empty());
  EXPECT_FALSE(bystander.wait_exit(200ms)) << "a process the record did not match was ended";
  EXPECT_EQ(live_group_members(bystander.pid(), 0ms), std::vector<pid_t>{bystander.pid()});
  EXPECT_FALSE(fs::exists(program.data_dir() / "sync-run" / ("group-" + std::to_string(bystander.pid()))));

  const Json runs = history(id);
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0]["id"], started[0]);
  EXPECT_EQ(runs[0]["status"], "failed");
  EXPECT_EQ(runs[0]["message"],
            "The run was interrupted because Quelt Secure Data stopped during it. It runs again at its next time.");
  const Json plan = plan_summary(id);
  EXPECT_EQ(plan["targets"][0]["last_run"]["status"], "failed");
  EXPECT_EQ(plan["targets"][0]["next_run"].get<std::int64_t>(), runs[0]["started_at"].get<std::int64_t>() + 3600);
}

// A copy plan killed with the program half-way through its copy (held back by its bandwidth
// limit): the run is recorded as interrupted, no engine of it is left running, and the next run,
// late enough to be a catch-up run, completes with the destination equal to the source.
TEST_F(SyncProgram, CopyPlanKilledMidCopyRunsAgainAndCompletes) {
  const std::map<std::string, std::string> files = {{"big.bin", random_bytes(3 << 20, 11)},
                                                    {"notes/a.txt", "first\n"},
                                                    {"notes/b.txt", random_bytes(5'000, 12)}};
  for (const auto& [name, content] : files) write_text(source() / name, content);
  auto& program = prepare(500);
  program.start();
  PlanSpec spec = folder_plan("Copied", source(), destination());
  spec.targets[0].bandwidth_kib = 256;
  const std::string id = save(spec)["id"];
  const std::string run_id = program.call_ok("sync_run_job", {{"id", id}, {"targetId", nullptr}})[0];
  ASSERT_TRUE(eventually(
      [&] {
        const Json running = plan_summary(id)["running"];
        return !running.empty() && running[0]["progress"].is_object() && running[0]["progress"]["phase"] == "Copying" &&
               running[0]["progress"]["bytes"].get<std::uint64_t>() > 0;
      },
      kPlansWait));
  std::vector<pid_t> helpers = process_tree(program.pid());
  std::erase(helpers, program.pid());
  ASSERT_FALSE(helpers.empty());
  program.kill();
  EXPECT_NE(tree_hashes(destination()), tree_hashes(source()));

  // The restart records the run as interrupted and ends what was left of its engine.
  program.start();
  for (const pid_t helper : helpers) EXPECT_TRUE(live_group_members(helper).empty()) << helper;
  const Json interrupted = history(id);
  ASSERT_EQ(interrupted.size(), 1U);
  EXPECT_EQ(interrupted[0]["id"], run_id);
  EXPECT_EQ(interrupted[0]["status"], "failed");
  EXPECT_EQ(interrupted[0]["message"],
            "The run was interrupted because Quelt Secure Data stopped during it. It runs again at its next time.");

  // Its next run, 700 s late and without the limit.
  program.stop();
  auto data = read_plan_store_text(read_text(program.data_dir() / "sync.json")).value();
  data.jobs[0].spec.targets[0].bandwidth_kib = 0;
  data.jobs[0].targets[0].next_run = now_seconds() - 700;
  std::ofstream(program.data_dir() / "sync.json") << write_compact(data).value();
  program.start();
  Json run;
  ASSERT_TRUE(eventually(
      [&] {
        const Json runs = history(id);
        if (runs.empty() || runs[0]["id"] == run_id || runs[0]["status"] == "running") return false;
        run = runs[0];
        return true;
      },
      120s));
  EXPECT_EQ(run["trigger"], "catch_up");
  EXPECT_EQ(run["status"], "completed") << run.dump();
  EXPECT_EQ(tree_hashes(destination()), tree_hashes(source()));
}

TEST_F(SyncProgram, ARunEndsWithTheProgram) {
  auto& program = start();
  const fs::path pid_file = work() / "pid";
  const std::string id =
      save(folder_plan("Long", source(), destination(), "echo $$ > '" + pid_file.string() + "'; sleep 600"))["id"];
  program.call_ok("sync_run_job", {{"id", id}, {"targetId", nullptr}});
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  pid_t group = 0;
  std::ifstream(pid_file) >> group;
  ASSERT_GT(group, 0);
  // SIGTERM: the run is cancelled with the program, its command's group ended, its end recorded.
  EXPECT_EQ(program.terminate(30s), 0);
  EXPECT_TRUE(live_group_members(group).empty());
  program.start();
  const Json runs = history(id);
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0]["status"], "cancelled");
  EXPECT_EQ(runs[0]["message"], "Cancelled while running the command to run first.");
}

TEST_F(SyncProgram, StoreIsTheOldOrTheNewFileAfterAKillDuringSaves) {
  auto& program = start();
  const std::string id = save(folder_plan("Saved often", source(), destination()))["id"];
  const fs::path store = program.data_dir() / "sync.json";
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> stop{false};
    std::jthread saver([&, port = program.port(), token = program.token()] {
      // Saves of plans of changing size, so that a cut file could not pass for a whole one.
      PlanSpec spec = folder_plan("Saved often", source(), destination());
      for (int i = 0; !stop; ++i) {
        spec.name = "Saved often " + std::to_string(i);
        spec.exclude.assign(static_cast<std::size_t>(i % 50), "*.tmp");
        const Json args = {{"id", id}, {"spec", plan_spec_json(spec)}, {"sourceSecret", nullptr}};
        try {
          (void)post_command(port, token, "sync_save_job", args.dump());
        } catch (const std::exception&) {
          return;  // the program is gone
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    program.kill();
    stop = true;
    saver.join();
    const auto text = read_text(store);
    EXPECT_TRUE(read_plan_store_text(text)) << "round " << round << ": " << text.substr(0, 200);
    program.start();
    EXPECT_FALSE(plan_summary(id).is_null());
  }
}

// A folder plan into a bucket of the real gateway, run by the scheduler's pass: the objects are
// the files, byte for byte, as read back by the test's own client.
TEST_F(SyncProgram, ScheduledFolderToBucketRun) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  auto client = *s3::S3Client::create({env->endpoint, env->region, true, env->main_user});
  const std::string bucket = unique_bucket_name("plan");
  ASSERT_TRUE(client->create_bucket({bucket, std::nullopt, std::nullopt, std::nullopt}));
  BucketCleanup cleanup{*env, bucket};
  const std::map<std::string, std::string> files = {
      {"a.txt", "first file\n"}, {"sub/b.bin", std::string(70'000, '\x07')}, {"sub/deeper/c.csv", "x;y\n1;2\n"}};
  for (const auto& [name, content] : files) {
    fs::create_directories((source() / name).parent_path());
    std::ofstream(source() / name, std::ios::binary) << content;
  }

  auto& program = prepare(500);
  program.start();
  const std::string profile = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  PlanSpec spec = folder_plan("To the bucket", source(), destination());
  spec.targets[0].destination = QueltPlace{profile, bucket, "office/"};
  const std::string id = save(spec)["id"];
  make_first_target_due(program);

  const Json run = finished_run(id, 120s);
  EXPECT_EQ(run["trigger"], "schedule");
  EXPECT_EQ(run["status"], "completed") << run.dump();
  EXPECT_EQ(run["copied_files"], 3);
  for (const auto& [name, content] : files) {
    s3::GetObjectRequest get;
    get.bucket = bucket;
    get.key = "office/" + name;
    auto object = client->get_object(get);
    ASSERT_TRUE(object) << name;
    EXPECT_EQ(object->body.read_all(1 << 20).value_or(""), content) << name;
  }
}

// An encrypted plan run by the scheduler's pass: restic makes the repository in the empty
// destination folder and the first snapshot, and the run's record names it.
TEST_F(SyncProgram, ScheduledEncryptedRun) {
  std::ofstream(source() / "ledger.csv", std::ios::binary) << "date,amount\n2026-01-01,10\n";
  auto& program = prepare(500);
  program.start();
  PlanSpec spec = folder_plan("Encrypted", source(), destination());
  spec.targets[0].engine = Engine::Encrypted;
  const std::string id = save(spec)["id"];
  make_first_target_due(program);

  const Json run = finished_run(id, 300s);
  EXPECT_EQ(run["trigger"], "schedule");
  EXPECT_EQ(run["status"], "completed") << run.dump();
  EXPECT_EQ(run["copied_files"], 1);
  EXPECT_EQ(run["snapshot_id"].get<std::string>().size(), 64u);
  EXPECT_TRUE(fs::exists(destination() / "config"));
}

}  // namespace
}  // namespace quelt::testing
