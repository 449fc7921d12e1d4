// Database plan runs through the whole program, timed by scripts/bench-databases:
//
//   dump_driver PROGRAM postgres|mysql HOST PORT USER DATABASE DESTINATION
//
// Starts PROGRAM headless in a home of its own, saves a database plan of DATABASE into the local
// folder DESTINATION (the password is read from QUELT_BENCH_DB_PASSWORD and handed over the
// channel as the plan's secret), runs it once and prints "{seconds} {peak KiB} {dump s} {copy s}
// {check s} {rest s}": the time from the run command to the finished record, the program's peak
// resident memory (VmHWM), and the run's stages as its "sync-progress" events stamp them (from
// the first "Dumping {database}" to "Copying", from there to "Verifying", from there to
// "Cleaning up" or the end, and what is left of the whole: the start before the first dump and
// the clean-up and record after the check).

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "driver_figures.hpp"
#include "plan_runs.hpp"
#include "records/backup/plan_store.hpp"
#include "support/channel_client.hpp"
#include "support/program.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using quelt::testing::EventClient;
using quelt::testing::TestProgram;

constexpr auto kRunLimit = std::chrono::minutes(60);

int fail(const std::string& text) {
  std::fprintf(stderr, "dump_driver: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return fail("usage: dump_driver PROGRAM postgres|mysql HOST PORT USER DATABASE DESTINATION");
  const char* password = std::getenv("QUELT_BENCH_DB_PASSWORD");
  if (password == nullptr) return fail("QUELT_BENCH_DB_PASSWORD is not set");
  try {
    TestProgram program(argv[1]);
    program.start();
    EventClient events(program.port(), {{"Authorization", "Bearer " + program.token()}});

    quelt::records::DatabaseSource source;
    source.engine =
        std::string(argv[2]) == "postgres" ? quelt::records::DbEngine::Postgres : quelt::records::DbEngine::Mysql;
    source.host = argv[3];
    source.port = static_cast<std::uint16_t>(std::stoi(argv[4]));
    source.user = argv[5];
    source.tls = quelt::records::TlsMode::Off;
    source.databases = {argv[6]};
    quelt::records::PlanSpec spec;
    spec.name = "Database benchmark";
    spec.source = source;
    quelt::records::Target target;
    target.schedule = quelt::records::ManualSchedule{};
    target.destination = quelt::records::LocalPlace{std::filesystem::absolute(argv[7]).string()};
    spec.targets.push_back(target);
    const Json plan =
        program.call_ok("sync_save_job", {{"id", nullptr},
                                          {"spec", Json::parse(quelt::records::write_compact(spec).value())},
                                          {"sourceSecret", password}});
    // The first "sync-progress" of each stage of this plan's run, stamped as it arrives.
    std::map<std::string, Clock::time_point> stages;
    const auto note_stage = [&](const Json& e) {
      if (e.value("event", "") != "sync-progress") return;
      const Json& payload = e.at("payload");
      if (!payload.contains("job_id") || payload.at("job_id") != plan.at("id")) return;
      std::string phase = payload.value("phase", "");
      if (phase.starts_with("Dumping ")) phase = "Dumping {database}";
      stages.try_emplace(phase, Clock::now());
    };
    const auto started = Clock::now();
    const Json ids = program.call_ok("sync_run_job", {{"id", plan.at("id")}, {"targetId", nullptr}});
    const Json record = quelt::bench::wait_finished(program, events, ids.at(0), kRunLimit, note_stage);
    const auto ended = Clock::now();
    const double seconds = std::chrono::duration<double>(ended - started).count();
    std::fprintf(stderr, "dump_driver: %s\n", record.at("message").get<std::string>().c_str());
    if (record.at("status") != "completed") return fail(record.dump());
    const auto at = [&](const char* stage, Clock::time_point otherwise) {
      const auto found = stages.find(stage);
      return found == stages.end() ? otherwise : found->second;
    };
    const auto verifying = at("Verifying", ended);
    const auto dump_from = at("Dumping {database}", started);
    const auto copy_from = at("Copying", verifying);
    const auto check_end = at("Cleaning up", ended);
    const auto span = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double>(b - a).count();
    };
    const double dump = span(dump_from, copy_from);
    const double copy = span(copy_from, verifying);
    const double check = span(verifying, check_end);
    std::printf("%.3f %ld %.3f %.3f %.3f %.3f\n", seconds,
                quelt::bench::proc_kib(fmt::format("/proc/{}/status", program.pid()), "VmHWM"), dump, copy, check,
                seconds - dump - copy - check);
    program.stop();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
