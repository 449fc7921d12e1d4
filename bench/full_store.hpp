/*
 * Builds the whole store in memory from a single time, with no clock or random source, so the same
 * `now` gives the same ids, times and order. The plans name the connections by id, so both loops
 * must keep the same id format and count. The history is copied out of the finished plans, so it
 * has to be filled after them.
 */
#pragma once
// A plan store filled to its limits, for the backup benchmarks: 100 plans of 10 destinations each
// (every destination with a finished last run and a next run), 100 connections, 200 encrypted
// backups and 300 history records. Nothing in it is due before `now` + one hour.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "records/backup/plan_store.hpp"

namespace quelt::bench {

inline records::SyncData full_store(std::int64_t now) {
  using namespace records;
  SyncData data;
  for (int c = 0; c < 100; ++c) {
    data.connections.push_back(
        Connection{fmt::format("connection-{:03}", c), fmt::format("Server {}", c),
                   SftpConnection{fmt::format("nas{}.example.com", c), 22, "backup", std::nullopt,
                                  fmt::format("nas{}.example.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5"
                                              "AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n",
                                              c)},
                   now, now});
  }
  for (int p = 0; p < 100; ++p) {
    StoredPlan plan;
    plan.id = fmt::format("8c4f0000-0000-4000-8000-{:012}", p);
    plan.spec.name = fmt::format("Department {} files", p);
    plan.spec.source = LocalSource{fmt::format("/srv/departments/{}", p)};
    plan.spec.exclude = {"*.tmp", "~$*", "Thumbs.db"};
    plan.enabled = true;
    plan.created_at = now - 86'400;
    plan.updated_at = now - 3'600;
    for (int t = 0; t < 10; ++t) {
      Target target;
      // Counted across all plans, so no two targets share an id: plan 99, target 9 gives 999,
      // written as 0000000003e7.
      target.id = fmt::format("{:012x}", p * 10 + t);
      if (t % 2 == 0) {
        target.destination = QueltPlace{"profile-1", "backups", fmt::format("dept{}/copy{}/", p, t)};
      } else {
        // The remainder wraps round to a connection that exists: plan 99, target 9 gives 108 and
        // so connection-008. The odd targets of one plan share a folder path but each is on a
        // different connection.
        target.destination =
            ConnectionPlace{fmt::format("connection-{:03}", (p + t) % 100), fmt::format("/backup/dept{}", p)};
      }
      target.schedule = t % 3 == 0 ? Schedule{DailySchedule{2, 30}} : Schedule{IntervalSchedule{240}};
      plan.spec.targets.push_back(target);
      RunRecord run;
      run.id = fmt::format("run-{}-{}", p, t);
      run.job_id = plan.id;
      run.target_id = target.id;
      run.name = plan.spec.name;
      run.trigger = RunTrigger::Schedule;
      run.started_at = now - 600;
      run.finished_at = now - 300;
      run.status = RunStatus::Completed;
      run.message = "Copied 120 files (3.20 MB). Verified.";
      run.copied_files = 120;
      run.copied_bytes = 3'355'443;
      TargetState state;
      state.target_id = target.id;
      // Each target gets a second of its own, from `now` + 3,600 up to `now` + 4,599.
      state.next_run = now + 3'600 + p * 10 + t;
      state.last_run = run;
      state.last_success_at = now - 300;
      state.last_source_bytes = 1'000'000'000;
      plan.targets.push_back(state);
    }
    data.jobs.push_back(std::move(plan));
  }
  for (int r = 0; r < 200; ++r) {
    data.repositories.push_back(Repository{fmt::format("repo-{:03}", r), fmt::format("Encrypted {}", r),
                                           SavedPlace{QueltPlace{"profile-1", "vault", fmt::format("enc{}/", r)}},
                                           "0A1B-2C3D-4E5F", now - 1000, now - 900, false});
  }
  for (int h = 0; h < 300; ++h) {
    const auto& plan = data.jobs[static_cast<std::size_t>(h % 100)];
    // Dereferencing `last_run` relies on the plan loop having set it for every target. This is a
    // copy, so the new id leaves the plan's own record alone; record 123 comes from plan 23,
    // target 3, as do 23 and 223.
    RunRecord run = *plan.targets[static_cast<std::size_t>(h % 10)].last_run;
    run.id = fmt::format("history-{:03}", h);
    data.history.push_back(std::move(run));
  }
  return data;
}

}  // namespace quelt::bench
