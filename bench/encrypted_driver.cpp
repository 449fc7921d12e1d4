// Encrypted plan runs through the real program, timed by scripts/bench-encrypted: starts
// `quelt-data --headless` in a home folder of its own, saves an encrypted plan from a folder into
// a folder of this computer or into a bucket of the gateway (S3_ENDPOINT and the keys in the
// environment), runs it twice through the command channel (the first run makes the repository;
// the second finds nothing changed), then restores the second run's snapshot into an empty
// folder with `backup_restore_snapshot`, following the event WebSocket until each record is
// finished.
//
//   encrypted_driver PROGRAM local SOURCE REPOSITORY_FOLDER RESTORE_FOLDER
//   encrypted_driver PROGRAM bucket SOURCE BUCKET PREFIX RESTORE_FOLDER
//
// Prints "FIRST SECOND RESTORE PEAK_KIB": the seconds of the two runs and of the restore, each
// from its command to its finished record, and the program's peak resident memory (VmHWM) after
// all three. A run or restore that does not complete ends the driver with exit code 1.
// QUELT_RESTIC, when set, is handed to the program (scripts/bench-encrypted times each restic
// call through it).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plan_runs.hpp"
#include "records/backup/plan.hpp"
#include "support/channel_client.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quelt::bench::kPlanCommandLimit;
using quelt::bench::wait_finished;
using quelt::testing::EventClient;
using quelt::testing::TestProgram;

/// Snapshots the plan keeps, as the bare runs of scripts/bench-encrypted do ("--keep-last 5").
constexpr std::uint32_t kKeepLast = 5;

int fail(const std::string& text) {
  std::fprintf(stderr, "encrypted_driver: %s\n", text.c_str());
  return 1;
}

double seconds_since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    return fail("usage: encrypted_driver PROGRAM local SOURCE FOLDER RESTORE | bucket SOURCE BUCKET PREFIX RESTORE");
  }
  const std::string mode = argv[2];
  try {
    std::map<std::string, std::string> env;
    if (const char* restic = std::getenv("QUELT_RESTIC")) env.emplace("QUELT_RESTIC", restic);
    TestProgram program(argv[1], env);
    program.start();
    EventClient events(program.port(), {{"Authorization", "Bearer " + program.token()}});

    quelt::records::PlanSpec spec;
    spec.name = "Benchmark";
    spec.source = quelt::records::LocalSource{fs::absolute(argv[3]).string()};
    quelt::records::Target target;
    target.schedule = quelt::records::ManualSchedule{};
    target.engine = quelt::records::Engine::Encrypted;
    target.retention = quelt::records::Retention{kKeepLast, 0, 0, 0, 0};
    std::string restore_folder;
    if (mode == "local" && argc == 6) {
      target.destination = quelt::records::LocalPlace{fs::absolute(argv[4]).string()};
      restore_folder = fs::absolute(argv[5]).string();
    } else if (mode == "bucket" && argc == 7) {
      const std::string profile =
          program.call_ok("add_profile", {{"profile", quelt::testing::gateway_profile_json("Bench")}}).at("id");
      target.destination = quelt::records::QueltPlace{profile, argv[4], argv[5]};
      restore_folder = fs::absolute(argv[6]).string();
    } else {
      return fail("unknown mode or arguments");
    }
    spec.targets.push_back(target);
    const auto [plan_id, target_id] = quelt::bench::save_new_plan(program, spec);

    double seconds[3] = {0, 0, 0};
    std::string snapshot_id;
    for (int i = 0; i < 2; ++i) {
      const auto started = Clock::now();
      const Json ids = program.call_ok("sync_run_job", {{"id", plan_id}, {"targetId", target_id}}, kPlanCommandLimit);
      const Json record = wait_finished(program, events, ids.at(0));
      seconds[i] = seconds_since(started);
      std::fprintf(stderr, "encrypted_driver: run %d: %s\n", i + 1, record.at("message").get<std::string>().c_str());
      if (record.at("status") != "completed") return fail(record.dump() + "\n" + program.output());
      snapshot_id = record.at("snapshot_id");
    }

    const std::string repository_id = program.call_ok("backup_list_repositories").at(0).at("id");
    const auto started = Clock::now();
    const std::string restore_id =
        program.call_ok("backup_restore_snapshot", {{"request",
                                                     {{"repository_id", repository_id},
                                                      {"snapshot_id", snapshot_id},
                                                      {"root", nullptr},
                                                      {"target", restore_folder}}}},
                        kPlanCommandLimit);
    const Json restored = wait_finished(program, events, restore_id);
    seconds[2] = seconds_since(started);
    std::fprintf(stderr, "encrypted_driver: restore: %s\n", restored.at("message").get<std::string>().c_str());
    if (restored.at("status") != "completed") return fail(restored.dump() + "\n" + program.output());

    std::printf("%.3f %.3f %.3f %ld\n", seconds[0], seconds[1], seconds[2],
                quelt::testing::peak_resident_kib(program.pid()));
    program.stop();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
