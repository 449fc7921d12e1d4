// The run lifecycle inside one process: a service over a data folder of the test and a host that
// records what the runs send (events, notifications): the start's refusals, the stages and the
// end of a run, the notification texts and the reminder to save an encrypted backup's key file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/backup/plan_store.hpp"
#include "support/temp_dir.hpp"
#include "syncjobs/plan_commands.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/runs.hpp"
#include "syncjobs/scheduler.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {
namespace {

using namespace records;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Everything the runs send to the application, kept in order.
class RecordingHost {
 public:
  std::shared_ptr<SyncHost> host() {
    auto host = std::make_shared<SyncHost>();
    host->emit = [this](std::string_view event, const nlohmann::json& payload) {
      std::scoped_lock lock(mutex_);
      events_.push_back({std::string(event), payload});
      changed_.notify_all();
    };
    host->notify = [this](const std::string& title, const std::string& body) {
      std::scoped_lock lock(mutex_);
      notifications_.push_back({title, body});
      changed_.notify_all();
    };
    return host;
  }
  std::vector<std::pair<std::string, std::string>> wait_notifications(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return notifications_.size() >= count; });
    return notifications_;
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::scoped_lock lock(mutex_);
    return events_;
  }
  // The events so far, once at least `count` of them are named `name` (or after 30 s).
  std::vector<std::pair<std::string, nlohmann::json>> wait_events(std::string_view name, std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] {
      return static_cast<std::size_t>(std::ranges::count(events_, name, [](const auto& e) { return e.first; })) >=
             count;
    });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

class RunLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "source");
    SyncServiceOptions options;
    options.data_dir = dir_ / "data";
    options.portable = true;
    options.host = recorder_.host();
    service_ = std::make_shared<SyncService>(std::move(options));
  }

  StoredPlan add_plan(PlanSpec spec) {
    auto store = service_->lock_sync_store();
    return save_plan(*store, std::nullopt, std::move(spec), unix_now()).value();
  }
  PlanSpec encrypted_plan() {
    PlanSpec spec;
    spec.name = "Ledger";
    spec.source = LocalSource{(dir_ / "source").string()};
    Target target;
    target.id = "vault";
    target.destination = QueltPlace{"p1", "vault", "ledger/"};
    target.engine = Engine::Encrypted;
    target.schedule = ManualSchedule{};
    spec.targets.push_back(target);
    return spec;
  }
  RunRecord wait_finished(const std::string& plan_id) {
    for (int i = 0; i < 600; ++i) {
      {
        auto store = service_->lock_sync_store();
        auto plan = find_plan(*store, plan_id);
        if (plan && (*plan)->targets[0].last_run && (*plan)->targets[0].last_run->status != RunStatus::Running &&
            service_->active_run_count() == 0) {
          return *(*plan)->targets[0].last_run;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
  void add_repository(std::int64_t created_at, std::optional<std::int64_t> key_saved_at) {
    auto store = service_->lock_sync_store();
    Repository repository{
        "r1",         "Ledger", SavedPlace{QueltPlace{"p1", "vault", "ledger/"}}, "AAAA-BBBB-CCCC", created_at,
        key_saved_at, false};
    ASSERT_TRUE(import_repository(*store, repository));
  }

  quelt::testing::TempDir dir_;
  RecordingHost recorder_;
  std::shared_ptr<SyncService> service_;
};

TEST_F(RunLifecycle, StartRefusals) {
  const StoredPlan plan = add_plan(encrypted_plan());
  EXPECT_EQ(start_run(service_, "nope", "vault", RunTrigger::Manual).error().display(), kPlanNotFound);
  EXPECT_EQ(start_run(service_, plan.id, "other", RunTrigger::Manual).error().display(), kTargetNotInPlan);
  EXPECT_EQ(start_run(service_, plan.id, "vault", RunTrigger::Approved).error().display(), kNoBlockedRun);
  EXPECT_EQ(start_plan_targets(service_, plan.id, std::string("other"), RunTrigger::Manual).error().display(),
            kTargetNotInPlan);
  EXPECT_EQ(service_->active_run_count(), 0U);
  EXPECT_EQ(service_->cancel_runs(plan.id).error().display(), "This run has already finished.");
}

TEST_F(RunLifecycle, KeyFileReminderForARepositoryThisRunMade) {
  const StoredPlan plan = add_plan(encrypted_plan());
  const std::int64_t before = unix_now() - 1000;
  // A repository made before the run, or one whose key is saved, gets no reminder.
  add_repository(before, std::nullopt);
  ASSERT_TRUE(start_run(service_, plan.id, "vault", RunTrigger::Manual));
  // The bucket's profile is not there: the run fails before restic starts.
  const std::string failure = wait_finished(plan.id).message;
  EXPECT_FALSE(failure.empty());
  add_repository(unix_now() + 60, unix_now());
  ASSERT_TRUE(start_run(service_, plan.id, "vault", RunTrigger::Manual));
  wait_finished(plan.id);
  // One made during the run (created at or after its start) without a saved key: whatever the
  // run's status, the reminder comes.
  add_repository(unix_now() + 60, std::nullopt);
  ASSERT_TRUE(start_run(service_, plan.id, "vault", RunTrigger::Manual));
  wait_finished(plan.id);

  const auto shown = recorder_.wait_notifications(4);
  ASSERT_EQ(shown.size(), 4U);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(shown[i == 2 ? 3 : i].first, "Sync failed");
    EXPECT_EQ(shown[i == 2 ? 3 : i].second, "\"Ledger\": " + failure);
  }
  EXPECT_EQ(shown[2].first, "Save the decryption key");
  EXPECT_EQ(shown[2].second,
            "\"Ledger\" is now backed up encrypted. Save its key file in Quelt Secure Data: without it the backup "
            "cannot be restored on another computer.");
}

TEST_F(RunLifecycle, EventsOfARunAndTheEndsThatNotify) {
  PlanSpec spec = encrypted_plan();
  spec.targets[0].engine = Engine::Files;
  spec.targets[0].destination = LocalPlace{(dir_ / "destination").string()};
  spec.before_command = "exit 3";
  fs::create_directories(dir_ / "destination");
  const StoredPlan plan = add_plan(spec);
  const auto ids = start_plan_targets(service_, plan.id, std::nullopt, RunTrigger::Manual).value();
  ASSERT_EQ(ids.size(), 1U);
  const RunRecord record = wait_finished(plan.id);
  EXPECT_EQ(record.id, ids[0]);

  bool preparing = false;
  int changed = 0;
  // The start, the end, and the report's task after it, which may still be on its way.
  for (const auto& [event, payload] : recorder_.wait_events(kSyncChangedEvent, 3)) {
    if (event == kSyncChangedEvent) ++changed;
    if (event == kSyncProgressEvent && payload["phase"] == kPreparingStage) {
      preparing = true;
      EXPECT_EQ(payload["run_id"], ids[0]);
      EXPECT_EQ(payload["job_id"], plan.id);
      EXPECT_EQ(payload["bytes"], 0);
    }
  }
  EXPECT_TRUE(preparing);
  EXPECT_GE(changed, 3);

  // The texts of the ends that notify, and the ends that do not.
  RunRecord ended = record;
  ended.name = "Ledger";
  ended.message = "3 files did not match.";
  for (const auto& [status, title] : std::vector<std::pair<RunStatus, std::string>>{
           {RunStatus::Warning, "Sync finished with warnings"}, {RunStatus::Completed, ""}, {RunStatus::Skipped, ""}}) {
    ended.status = status;
    notify_run_result(*service_->host_handle(), ended);
  }
  ended.status = RunStatus::Blocked;
  notify_run_result(*service_->host_handle(), ended);
  const auto shown = recorder_.wait_notifications(3);
  ASSERT_EQ(shown.size(), 3U);
  EXPECT_EQ(shown[1],
            (std::pair<std::string, std::string>{"Sync finished with warnings", "\"Ledger\": 3 files did not match."}));
  EXPECT_EQ(shown[2],
            (std::pair<std::string, std::string>{
                "Sync stopped: possible ransomware",
                "\"Ledger\" was stopped before writing anything. Open Quelt Secure Data to review the changes."}));
}

// A result that cannot be saved (here the data folder has become a file) is not lost, and its
// target does not stay "running" without a next run: the scheduler's passes write it again until
// it is saved, and the target is due again at its next run.
TEST_F(RunLifecycle, AResultThatCouldNotBeSavedIsSavedOnALaterPass) {
  PlanSpec spec = encrypted_plan();
  spec.targets[0].engine = Engine::Files;
  spec.targets[0].destination = LocalPlace{(dir_ / "destination").string()};
  spec.targets[0].schedule = IntervalSchedule{60};
  const fs::path started = dir_ / "started";
  const fs::path go = dir_ / "go";
  spec.before_command =
      "touch '" + started.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; exit 3";
  fs::create_directories(dir_ / "destination");
  StoredPlan plan = add_plan(spec);
  {
    auto store = service_->lock_sync_store();
    ASSERT_TRUE(set_plan_enabled(*store, plan.id, true, unix_now()));
  }
  const std::string run_id = start_run(service_, plan.id, "vault", RunTrigger::Manual).value();
  for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(started));

  const fs::path data = dir_ / "data";
  fs::rename(data, dir_ / "moved");
  quelt::testing::write_text(data, "not a folder");
  quelt::testing::write_text(go, "");
  for (int i = 0; i < 600 && service_->unsaved_result_count() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(service_->unsaved_result_count(), 1U);
  const auto target_state = [&] {
    auto store = service_->lock_sync_store();
    return (*find_plan(*store, plan.id))->targets[0];
  };
  EXPECT_EQ(target_state().last_run->status, RunStatus::Running);
  EXPECT_FALSE(target_state().next_run);

  // The start, the end and the report's task after it each said "sync-changed".
  const auto changes = [&] {
    return std::ranges::count(recorder_.wait_events(kSyncChangedEvent, 3), std::string(kSyncChangedEvent),
                              [](const auto& e) { return e.first; });
  };
  EXPECT_EQ(changes(), 3);

  // Still failing: kept for the next pass.
  scheduler_pass(service_, unix_now());
  EXPECT_EQ(service_->unsaved_result_count(), 1U);
  EXPECT_EQ(changes(), 3);

  fs::remove(data);
  fs::rename(dir_ / "moved", data);
  scheduler_pass(service_, unix_now());
  EXPECT_EQ(changes(), 4);
  EXPECT_EQ(service_->unsaved_result_count(), 0U);
  const TargetState state = target_state();
  ASSERT_TRUE(state.last_run);
  EXPECT_EQ(state.last_run->id, run_id);
  EXPECT_EQ(state.last_run->status, RunStatus::Failed);
  EXPECT_EQ(state.last_run->message, "The command to run first failed (exit code 3).");
  ASSERT_TRUE(state.next_run);
  EXPECT_EQ(*state.next_run, state.last_run->started_at + 3600);
  const SyncData on_disk = read_plan_store_text(quelt::testing::read_text(data / "sync.json")).value();
  EXPECT_EQ(on_disk.jobs[0].targets[0], state);
  EXPECT_EQ(on_disk.history[0].status, RunStatus::Failed);
  EXPECT_EQ(due_targets(on_disk, *state.next_run), (std::vector<DueTarget>{{plan.id, "vault", RunTrigger::Schedule}}));
}

}  // namespace
}  // namespace quelt::syncjobs
