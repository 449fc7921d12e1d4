// Database plan runs through the whole program, timed by scripts/bench-databases:
//
//   dump_driver PROGRAM postgres|mysql HOST PORT USER DATABASE DESTINATION
//
// Starts PROGRAM headless in a home of its own, saves a database plan of DATABASE into the local
// folder DESTINATION (the password is read from QUELT_BENCH_DB_PASSWORD and handed over the
// channel as the plan's secret), runs it once and prints "{seconds} {peak KiB}": the time from
// the run command to the finished record, and the program's peak resident memory (VmHWM).

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    const auto started = Clock::now();
    const Json ids = program.call_ok("sync_run_job", {{"id", plan.at("id")}, {"targetId", nullptr}});
    const Json record = quelt::bench::wait_finished(program, events, ids.at(0), kRunLimit);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::fprintf(stderr, "dump_driver: %s\n", record.at("message").get<std::string>().c_str());
    if (record.at("status") != "completed") return fail(record.dump());
    std::printf("%.3f %ld\n", seconds, quelt::bench::proc_kib(fmt::format("/proc/{}/status", program.pid()), "VmHWM"));
    program.stop();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
