// Plan runs through the real program, timed by scripts/bench-copy: starts `quelt-data --headless`
// in a home folder of its own, saves a plan from a folder into a bucket of the gateway (S3_ENDPOINT
// and the keys in the environment) or into a folder of the SFTP test server (SFTP_HOST, SFTP_PORT,
// SFTP_USER, SFTP_PASSWORD; the connection is saved through the channel, which records the
// server's host keys), runs it twice through the command channel and follows the event WebSocket
// until each run's record is finished.
//
//   copy_driver PROGRAM bucket SOURCE BUCKET PREFIX
//   copy_driver PROGRAM sftp SOURCE FOLDER
//
// Prints "FIRST SECOND PEAK_KIB": the seconds of the first run (everything copied) and of the
// second (nothing changed), each from the run command to its finished record, and the program's
// peak resident memory (VmHWM) after both. A run that does not complete ends the driver with
// exit code 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
using quelt::bench::wait_finished;
using quelt::testing::EventClient;
using quelt::bench::required_env;
using quelt::testing::TestProgram;

int fail(const std::string& text) {
  std::fprintf(stderr, "copy_driver: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    return fail("usage: copy_driver PROGRAM bucket SOURCE BUCKET PREFIX | sftp SOURCE FOLDER");
  }
  const std::string mode = argv[2];
  try {
    TestProgram program(argv[1]);
    program.start();
    EventClient events(program.port(), {{"Authorization", "Bearer " + program.token()}});

    quelt::records::PlanSpec spec;
    spec.name = "Benchmark";
    spec.source = quelt::records::LocalSource{fs::absolute(argv[3]).string()};
    quelt::records::Target target;
    target.schedule = quelt::records::ManualSchedule{};
    if (mode == "bucket" && argc == 6) {
      const std::string profile =
          program.call_ok("add_profile", {{"profile", quelt::testing::gateway_profile_json("Bench")}}).at("id");
      target.destination = quelt::records::QueltPlace{profile, argv[4], argv[5]};
    } else if (mode == "sftp" && argc == 5) {
      const Json kind = {{"type", "sftp"},
                         {"host", required_env("SFTP_HOST")},
                         {"port", std::stoi(required_env("SFTP_PORT"))},
                         {"user", required_env("SFTP_USER")},
                         {"key_file", nullptr},
                         {"host_keys", nullptr}};
      const Json saved = program.call_ok("sync_save_connection", {{"input",
                                                                   {{"id", nullptr},
                                                                    {"name", "Bench server"},
                                                                    {"kind", kind},
                                                                    {"secret", required_env("SFTP_PASSWORD")},
                                                                    {"sign_in_id", nullptr}}}});
      target.destination = quelt::records::ConnectionPlace{saved.at("id"), argv[4]};
    } else {
      return fail("unknown mode or arguments");
    }
    spec.targets.push_back(target);
    const auto [plan_id, target_id] = quelt::bench::save_new_plan(program, spec);

    double seconds[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const auto started = Clock::now();
      const Json ids = program.call_ok("sync_run_job", {{"id", plan_id}, {"targetId", target_id}});
      const Json record = quelt::bench::wait_finished(program, events, ids.at(0));
      seconds[i] = std::chrono::duration<double>(Clock::now() - started).count();
      std::fprintf(stderr, "copy_driver: run %d: %s\n", i + 1, record.at("message").get<std::string>().c_str());
      if (record.at("status") != "completed") return fail(record.dump() + "\n" + program.output());
    }
    std::printf("%.3f %.3f %ld\n", seconds[0], seconds[1], quelt::testing::peak_resident_kib(program.pid()));
    program.stop();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
