// A collector image plan through the real program, timed by scripts/bench-collector: starts
// `quelt-data --headless` in a home folder of its own, pairs it with the stand-in collector
// (tests/collector/standin_collector.py, already serving the disk on loopback) through the
// channel's `collector_pair`, saves a server image plan of one disk with that collector as its
// source into a local folder, runs it once and follows the event WebSocket until its record is
// finished.
//
//   collector_plan_driver PROGRAM PORT CODE DISK FOLDER
//
// Prints "SECONDS PEAK_KIB BYTES IMAGE_SECONDS PACK_SECONDS": from the run command to its
// finished record (the image step, then the copy into FOLDER and its check), the program's peak
// resident memory (VmHWM) then, the bytes copied, and from the run's "sync-progress" stages: from
// the run command to the "Copying" stage (the image step whole: connecting, snapshots, the disk
// streamed and packed, Finish, machine.json and SHA256SUMS), and from the "Packing" stage to the
// "Copying" stage (the same without connecting and the snapshots). A stage not seen prints -1.
// A run that does not complete ends the driver with exit code 1.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "plan_runs.hpp"
#include "records/backup/plan.hpp"
#include "support/channel_client.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using quelt::testing::EventClient;
using quelt::testing::TestProgram;

/// No run of the benchmark may take longer; past it the run is a hang.
constexpr auto kRunLimit = std::chrono::minutes(60);
constexpr auto kCallLimit = std::chrono::seconds(120);

int fail(const std::string& text) {
  std::fprintf(stderr, "collector_plan_driver: %s\n", text.c_str());
  return 1;
}

double seconds_between(Clock::time_point from, std::optional<Clock::time_point> to) {
  return to ? std::chrono::duration<double>(*to - from).count() : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return fail("usage: collector_plan_driver PROGRAM PORT CODE DISK FOLDER");
  try {
    TestProgram program(argv[1]);
    program.start();
    EventClient events(program.port(), {{"Authorization", "Bearer " + program.token()}});
    const Json paired = program.call_ok(
        "collector_pair", {{"host", "127.0.0.1"}, {"port", std::stoi(argv[2])}, {"code", argv[3]}}, kCallLimit);

    quelt::records::ImageSource image;
    image.platform = quelt::records::ImagePlatform::Collector;
    image.collector_id = paired.at("link").at("id");
    image.machines = {argv[4]};
    image.snapshot_size = "10G";
    const auto [plan_id, target_id] =
        quelt::bench::save_new_plan(program, quelt::bench::plan_into_folder(image, argv[5]));

    // The stages' first "sync-progress" of this plan, stamped as they arrive.
    std::optional<Clock::time_point> packing;
    std::optional<Clock::time_point> copying;
    const auto note_stage = [&](const Json& e) {
      if (e.value("event", "") != "sync-progress") return;
      const Json& payload = e.at("payload");
      if (!payload.contains("job_id") || payload.at("job_id") != plan_id) return;
      const std::string phase = payload.value("phase", "");
      if (!packing && phase.starts_with("Packing ")) packing = Clock::now();
      if (!copying && phase.starts_with("Copying ")) copying = Clock::now();
    };

    const auto started = Clock::now();
    const Json ids = program.call_ok("sync_run_job", {{"id", plan_id}, {"targetId", target_id}}, kCallLimit);
    const Json record = quelt::bench::wait_finished(program, events, ids.at(0), kRunLimit, note_stage);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::fprintf(stderr, "collector_plan_driver: %s\n", record.at("message").get<std::string>().c_str());
    if (record.at("status") != "completed") return fail(record.dump() + "\n" + program.output());
    std::printf("%.3f %ld %llu %.3f %.3f\n", seconds, quelt::testing::peak_resident_kib(program.pid()),
                static_cast<unsigned long long>(record.at("copied_bytes").get<std::uint64_t>()),
                seconds_between(started, copying), packing ? seconds_between(*packing, copying) : -1.0);
    program.stop();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
