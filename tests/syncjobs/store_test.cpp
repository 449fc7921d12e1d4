// The plan store's operations: what each changes and refuses, the limits, and the save pattern
// (a refused or failed save leaves the file and the data as they were).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/uuid.hpp"
#include "records/backup/plan_store.hpp"
#include "support/temp_dir.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {
namespace {

using namespace records;

// A fixed clock in seconds. The operations take the time as an argument, so the tests can compare
// stored times exactly.
constexpr std::int64_t kNow = 1'717'236'000;

// Each target writes below a prefix made of its own id and is due every 60 minutes, which the
// tests below see as 3600 seconds.
PlanSpec plan_spec(std::string name, std::vector<std::string> target_ids = {"t1"}) {
  PlanSpec spec;
  spec.name = std::move(name);
  spec.source = LocalSource{"/srv/data"};
  for (const auto& id : target_ids) {
    Target target;
    target.id = id;
    target.destination = QueltPlace{"p1", "bucket", id + "/"};
    target.schedule = IntervalSchedule{60};
    spec.targets.push_back(target);
  }
  return spec;
}

GuardReport guard_of(std::uint64_t source_bytes, bool blocked = false) {
  GuardReport report;
  report.blocked = blocked;
  report.source_bytes = source_bytes;
  return report;
}

// A run that started 100 seconds and ended 10 seconds before kNow. Tests that check the next run
// set the times themselves, because the schedule depends on them.
RunRecord finished(std::string id, std::string plan_id, std::string target_id, RunStatus status) {
  RunRecord record;
  record.id = std::move(id);
  record.job_id = std::move(plan_id);
  record.target_id = std::move(target_id);
  record.name = "plan";
  record.started_at = kNow - 100;
  record.finished_at = kNow - 10;
  record.status = status;
  return record;
}

class PlanStoreOps : public ::testing::Test {
 protected:
  // Must stay the same path as the one `store_` is opened with, or file() would read something
  // other than what the store writes.
  std::filesystem::path path() const { return dir_ / "data" / "sync.json"; }
  SyncStore& store() { return store_; }
  std::string file() const { return quelt::testing::read_text(path()); }

  // Passing no id is what makes save_plan create a plan. The returned copy carries the id the
  // store chose, which later calls need.
  StoredPlan add_plan(std::string name, std::vector<std::string> targets = {"t1"}) {
    return save_plan(store_, std::nullopt, plan_spec(std::move(name), std::move(targets)), kNow).value();
  }

  // Must come before `store_`, whose initialiser already uses this folder.
  quelt::testing::TempDir dir_;
  SyncStore store_ = SyncStore::open(dir_ / "data" / "sync.json");
};

TEST_F(PlanStoreOps, NewPlanIsEnabledScheduledAndWritten) {
  const StoredPlan plan = add_plan("Office", {"a", "b"});
  EXPECT_TRUE(is_uuid_v4_text(plan.id));
  EXPECT_TRUE(plan.enabled);
  EXPECT_EQ(plan.created_at, kNow);
  EXPECT_EQ(plan.updated_at, kNow);
  ASSERT_EQ(plan.targets.size(), 2U);
  EXPECT_EQ(plan.targets[1].target_id, "b");
  EXPECT_EQ(plan.targets[0].next_run, kNow + 3600);
  // Parsing the file back must give exactly the data in memory, so a field lost in writing or
  // reading shows up here.
  EXPECT_EQ(read_plan_store_text(file()).value(), store().data());
}

TEST_F(PlanStoreOps, PlanLimitAndEdits) {
  for (int i = 0; i < 100; ++i) add_plan("plan " + std::to_string(i));
  // 100 plans are stored, so the next new one is refused.
  EXPECT_EQ(save_plan(store(), std::nullopt, plan_spec("101"), kNow).error().display(), kTooManyPlans);
  const std::string id = store().data().jobs[5].id;
  // An edit adds no plan and therefore passes at the limit. It keeps the plan's position and
  // creation time and moves only updated_at.
  auto edited = save_plan(store(), id, plan_spec("renamed"), kNow + 5);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->created_at, kNow);
  EXPECT_EQ(edited->updated_at, kNow + 5);
  EXPECT_EQ(store().data().jobs[5].spec.name, "renamed");
  // An unknown id is an error; it does not turn into a new plan.
  EXPECT_EQ(save_plan(store(), "gone", plan_spec("x"), kNow).error().display(), kPlanNotFound);
}

TEST_F(PlanStoreOps, EditClearsBlockedRunsOfChangedTargetsOnly) {
  StoredPlan plan = add_plan("p", {"a", "b"});
  for (const char* target : {"a", "b"}) {
    // A blocked run that saw 7 bytes, against 500 in the completed one below. The size still reads
    // 500 after the second block, which shows that a blocked run does not replace the last good
    // size.
    RunRecord blocked = finished(std::string("run-") + target, plan.id, target, RunStatus::Blocked);
    blocked.guard = guard_of(7, true);
    ASSERT_TRUE(record_run_result(store(), plan.id, target, blocked, kNow));
    RunRecord done = finished(std::string("ok-") + target, plan.id, target, RunStatus::Completed);
    done.guard = guard_of(500);
    // A completed run sets the source size; block again afterwards.
    ASSERT_TRUE(record_run_result(store(), plan.id, target, done, kNow));
    ASSERT_TRUE(record_run_result(store(), plan.id, target, blocked, kNow));
  }
  PlanSpec spec = plan.spec;
  // Changes target "a" alone. Its block is lifted, but its source and destination are the same, so
  // the size of 500 stays valid for comparison. Target "b" is unchanged and stays blocked.
  spec.targets[0].keep = 3;
  ASSERT_TRUE(save_plan(store(), plan.id, spec, kNow));
  const auto& states = store().data().jobs[0].targets;
  EXPECT_FALSE(states[0].blocked);
  EXPECT_EQ(states[0].last_source_bytes, 500U);
  EXPECT_TRUE(states[1].blocked);

  // A new destination also drops the remembered size, but just for this target. `spec` still holds
  // keep = 3 from the first edit, so "a" does not change in this save.
  spec.targets[1].destination = QueltPlace{"p1", "bucket", "moved/"};
  ASSERT_TRUE(save_plan(store(), plan.id, spec, kNow));
  EXPECT_FALSE(store().data().jobs[0].targets[1].blocked);
  EXPECT_FALSE(store().data().jobs[0].targets[1].last_source_bytes);
  EXPECT_EQ(store().data().jobs[0].targets[0].last_source_bytes, 500U);

  // The source is shared by the plan's targets, so changing it makes the size remembered for "a"
  // meaningless too.
  spec.source = LocalSource{"/srv/other"};
  ASSERT_TRUE(save_plan(store(), plan.id, spec, kNow));
  EXPECT_FALSE(store().data().jobs[0].targets[0].last_source_bytes);
}

TEST_F(PlanStoreOps, EnablingNeedsASchedule) {
  StoredPlan plan = add_plan("p");
  PlanSpec manual = plan.spec;
  manual.targets[0].schedule = ManualSchedule{};
  ASSERT_TRUE(save_plan(store(), plan.id, manual, kNow));
  ASSERT_TRUE(set_plan_enabled(store(), plan.id, false, kNow));
  EXPECT_FALSE(store().data().jobs[0].enabled);
  // The refusal must leave the plan disabled, as the next line checks.
  EXPECT_EQ(set_plan_enabled(store(), plan.id, true, kNow).error().display(), kNoSchedule);
  EXPECT_FALSE(store().data().jobs[0].enabled);
  ASSERT_TRUE(save_plan(store(), plan.id, plan.spec, kNow));
  ASSERT_TRUE(set_plan_enabled(store(), plan.id, true, kNow + 1));
  // The interval counts from the moment of enabling: kNow + 1 plus 60 minutes, not from the
  // earlier save at kNow.
  EXPECT_EQ(store().data().jobs[0].targets[0].next_run, kNow + 1 + 3600);
}

TEST_F(PlanStoreOps, RunStartAndResult) {
  const StoredPlan plan = add_plan("p");
  // An approved start needs a blocked run to approve, and this new target has none. Neither this
  // refusal nor the next may leave a history record.
  EXPECT_EQ(record_run_start(store(), plan.id, "t1", "r0", RunTrigger::Approved, kNow).error().display(),
            kNoBlockedRun);
  EXPECT_EQ(record_run_start(store(), plan.id, "zz", "r0", RunTrigger::Manual, kNow).error().display(),
            kTargetNotInPlan);
  EXPECT_TRUE(store().data().history.empty());

  const StoredPlan started = record_run_start(store(), plan.id, "t1", "r1", RunTrigger::Manual, kNow).value();
  const TargetState& state = started.targets[0];
  // While a run is under way its target has no next run; recording the result sets it again.
  EXPECT_FALSE(state.next_run);
  EXPECT_EQ(state.last_run->status, RunStatus::Running);
  EXPECT_EQ(state.last_run->message, kWaitingToStart);
  EXPECT_EQ(store().data().history.size(), 1U);

  // Uses the id "r1" of the started run, so the result replaces the running record and the history
  // stays at one entry.
  RunRecord done = finished("r1", plan.id, "t1", RunStatus::Completed);
  done.started_at = kNow;
  done.finished_at = kNow + 20;
  done.guard = guard_of(42);
  ASSERT_TRUE(record_run_result(store(), plan.id, "t1", done, kNow + 20));
  const TargetState& after = store().data().jobs[0].targets[0];
  EXPECT_EQ(after.last_success_at, kNow + 20);
  EXPECT_EQ(after.last_source_bytes, 42U);
  // Counted from the start of the run, not its end: started at kNow and ended at kNow + 20, it is
  // due at kNow + 3600, not kNow + 3620.
  EXPECT_EQ(after.next_run, kNow + 3600);
  ASSERT_EQ(store().data().history.size(), 1U);
  EXPECT_EQ(store().data().history[0].status, RunStatus::Completed);

  // A result for a plan deleted meanwhile still reaches the history.
  ASSERT_TRUE(delete_plan(store(), plan.id));
  ASSERT_TRUE(record_run_result(store(), plan.id, "t1", finished("r2", plan.id, "t1", RunStatus::Failed), kNow));
  EXPECT_EQ(store().data().history.size(), 2U);
}

TEST_F(PlanStoreOps, HistoryKeepsTheNewest300) {
  // Stores r0 to r300, one more than the limit, so r0 drops out and r1 becomes the first entry.
  for (int i = 0; i < 301; ++i) {
    ASSERT_TRUE(store_run_record(store(), finished("r" + std::to_string(i), "p", "t", RunStatus::Completed)));
  }
  EXPECT_EQ(store().data().history.size(), 300U);
  EXPECT_EQ(store().data().history.front().id, "r1");
  // A known id is updated in place and pushes nothing out. With r1 at index 0, r150 is at index
  // 149.
  ASSERT_TRUE(store_run_record(store(), finished("r150", "p", "t", RunStatus::Failed)));
  EXPECT_EQ(store().data().history.size(), 300U);
  EXPECT_EQ(store().data().history[149].status, RunStatus::Failed);
}

TEST_F(PlanStoreOps, InterruptedRunsAreEndedAndScheduledAgain) {
  const StoredPlan plan = add_plan("p");
  ASSERT_TRUE(record_run_start(store(), plan.id, "t1", "r1", RunTrigger::Schedule, kNow - 50));
  // A restore belongs to no plan here, so it is stored in the history alone and has no target
  // state to end.
  RunRecord restore;
  restore.id = "restore";
  restore.trigger = RunTrigger::Restore;
  restore.status = RunStatus::Running;
  ASSERT_TRUE(store_run_record(store(), restore));
  const std::string before = file();
  EXPECT_EQ(finish_interrupted_runs(store(), kNow).value(), 3U);  // two history records, one state
  const auto& history = store().data().history;
  EXPECT_EQ(history[0].status, RunStatus::Failed);
  EXPECT_EQ(history[0].message, kInterruptedRun);
  EXPECT_EQ(history[0].finished_at, kNow);
  // The trigger decides the wording: a restore gets its own message.
  EXPECT_EQ(history[1].message, kInterruptedRestore);
  const TargetState& state = store().data().jobs[0].targets[0];
  EXPECT_EQ(state.last_run->status, RunStatus::Failed);
  // Again counted from the start of the interrupted run, kNow - 50, not from the moment it was
  // ended.
  EXPECT_EQ(state.next_run, kNow - 50 + 3600);
  EXPECT_NE(file(), before);
  // Nothing left to end: nothing is written.
  EXPECT_EQ(finish_interrupted_runs(store(), kNow).value(), 0U);
}

TEST_F(PlanStoreOps, ConnectionsInUse) {
  Connection connection{"c1", "NAS", SftpConnection{"nas", 22, "u", std::nullopt, std::nullopt}, kNow, kNow};
  ASSERT_TRUE(save_connection(store(), connection));
  connection.name = "NAS 2";
  // The same id replaces the stored connection, so a rename does not add a second one.
  ASSERT_TRUE(save_connection(store(), connection));
  EXPECT_EQ(store().data().connections.size(), 1U);
  PlanSpec from = plan_spec("From NAS");
  from.source = ConnectionSource{"c1", "/docs"};
  ASSERT_TRUE(save_plan(store(), std::nullopt, from, kNow));
  PlanSpec to = plan_spec("To NAS");
  to.targets[0].destination = ConnectionPlace{"c1", "/backup"};
  ASSERT_TRUE(save_plan(store(), std::nullopt, to, kNow));
  // A connection is in use as a plan's source or as a target's destination; the message names both
  // plans in stored order.
  EXPECT_EQ(delete_connection(store(), "c1").error().display(),
            "Used by From NAS, To NAS. Delete or change those plans first.");
  EXPECT_EQ(store().data().connections.size(), 1U);

  // c1 is already stored, so c2 to c100 fill the limit of 100. They share one name, as the id
  // alone tells connections apart.
  for (int i = 2; i <= 100; ++i) {
    connection.id = "c" + std::to_string(i);
    ASSERT_TRUE(save_connection(store(), connection));
  }
  connection.id = "c101";
  EXPECT_EQ(save_connection(store(), connection).error().display(), kTooManyConnections);
}

TEST_F(PlanStoreOps, RepositoriesAndCollectors) {
  Repository repository{"r0", "Backup", SavedPlace{QueltPlace{"p1", "b", "enc/"}}, "AAAA-BBBB-CCCC", kNow, {}, false};
  for (int i = 0; i < 200; ++i) {
    repository.id = "r" + std::to_string(i);
    ASSERT_TRUE(add_repository(store(), repository));
  }
  // `repository` still holds the last id, r199. With 200 stored, the limit is the error reported,
  // although that id is already in the list.
  EXPECT_EQ(add_repository(store(), repository).error().display(), kTooManyRepositories);
  repository.id = "r7";
  repository.name = "imported";
  // Importing an id that is already listed passes even at the limit, and the imported entry then
  // stands last.
  ASSERT_TRUE(import_repository(store(), repository));
  EXPECT_EQ(store().data().repositories.back().name, "imported");
  ASSERT_TRUE(mark_key_saved(store(), "r7", kNow + 9));
  EXPECT_EQ(store().data().repositories.back().key_saved_at, kNow + 9);

  // The plan does not name a repository. It counts as a user of r7 because its encrypted target
  // has the same place: p1, b, enc/.
  PlanSpec encrypted = plan_spec("Encrypted");
  encrypted.targets[0].engine = Engine::Encrypted;
  encrypted.targets[0].destination = QueltPlace{"p1", "b", "enc/"};
  ASSERT_TRUE(save_plan(store(), std::nullopt, encrypted, kNow));
  EXPECT_EQ(forget_repository(store(), "r7").error().display(),
            "Used by Encrypted. Delete or change those plans first.");
  EXPECT_EQ(forget_repository(store(), "none").error().display(), kRepositoryNotFound);

  backup::CollectorLink link;
  link.id = "col";
  link.name = "srv";
  link.paired_at = 100;
  ASSERT_TRUE(save_collector_link(store(), link));
  // Saving a known link again takes the new name but keeps the first pairing time, 100 and not
  // 999.
  link.paired_at = 999;
  link.name = "renamed";
  ASSERT_TRUE(save_collector_link(store(), link));
  EXPECT_EQ(store().data().collectors[0].paired_at, 100);
  EXPECT_EQ(store().data().collectors[0].name, "renamed");
}

TEST_F(PlanStoreOps, RefusedAndFailedSavesChangeNothing) {
  add_plan("kept");
  const SyncData before = store().data();
  const std::string file_before = file();

  // Over 32 MiB once serialised.
  Connection huge{"big", std::string(kMaxPlanStoreBytes, 'x'), SmbConnection{"h", 445, "", ""}, 0, 0};
  EXPECT_EQ(save_connection(store(), huge).error().display(), kStoreFull);
  EXPECT_EQ(store().data(), before);
  EXPECT_EQ(file(), file_before);

  // A write that fails: the data folder has become a file.
  const auto folder = path().parent_path();
  // With a plain file where the folder was, no file can be created below it. Unlike removed
  // permissions, this also stops a test run as root.
  std::filesystem::rename(folder, dir_ / "moved");
  quelt::testing::write_text(folder, "not a folder");
  EXPECT_FALSE(save_plan(store(), std::nullopt, plan_spec("new"), kNow));
  EXPECT_EQ(store().data(), before);
  EXPECT_EQ(quelt::testing::read_text(dir_ / "moved" / "sync.json"), file_before);
}

TEST(PlanStoreErrorState, EveryOperationAnswersTheLoadError) {
  quelt::testing::TempDir dir;
  // Written before open(), which is where the file is read and the load error is set.
  quelt::testing::write_text(dir / "sync.json", R"({"version":2})");
  SyncStore store = SyncStore::open(dir / "sync.json");
  ASSERT_TRUE(store.load_error());
  EXPECT_EQ(*store.load_error(), kStoreNewer);
  EXPECT_EQ(save_plan(store, std::nullopt, plan_spec("p"), kNow).error().display(), kStoreNewer);
  // The load error comes before any look at the arguments: an empty connection here, and an
  // unknown plan id below, get the same answer.
  EXPECT_EQ(save_connection(store, {}).error().display(), kStoreNewer);
  EXPECT_EQ(record_report_result(store, std::nullopt, kNow).error().display(), kStoreNewer);
  EXPECT_EQ(finish_interrupted_runs(store, kNow).error().display(), kStoreNewer);
  EXPECT_EQ(convert_saved_jobs(store, kNow).error().display(), kStoreNewer);
  EXPECT_EQ(find_plan(store, "x").error().display(), kStoreNewer);
  EXPECT_TRUE(store.data().jobs.empty());
  // The newer file is left as it was.
  EXPECT_EQ(quelt::testing::read_text(dir / "sync.json"), R"({"version":2})");
}

}  // namespace
}  // namespace quelt::syncjobs
