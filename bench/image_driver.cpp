// An LVM image plan through the real program, timed by scripts/bench-lvm: starts `quelt-data
// --headless` in a home folder of its own, saves an SFTP connection to the image test server
// (scripts/image-server: IMAGE_HOST_NAME, IMAGE_PORT, IMAGE_PASSWORD; the channel records its
// host keys) as the given user, an LVM plan of one volume into a local folder, runs it once
// through the command channel and follows the event WebSocket until its record is finished.
//
//   image_driver PROGRAM USER GROUP/VOLUME FOLDER
//
// As IMAGE_BARE_USER (no qemu-img on its PATH) the snapshot is streamed over SSH and packed
// here; as IMAGE_NOPW_USER it is packed on the server and copied by the sync engine.
// Prints "SECONDS PEAK_KIB BYTES": from the run command to its finished record, the program's
// peak resident memory (VmHWM) then, and the bytes of the image set. A run that does not
// complete ends the driver with exit code 1.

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
using Clock = std::chrono::steady_clock;
using quelt::testing::EventClient;
using quelt::bench::required_env;
using quelt::testing::TestProgram;

/// No run of the benchmark may take longer; past it the run is a hang.
constexpr auto kRunLimit = std::chrono::minutes(60);
constexpr auto kCallLimit = std::chrono::seconds(120);

int fail(const std::string& text) {
  std::fprintf(stderr, "image_driver: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: image_driver PROGRAM USER GROUP/VOLUME FOLDER");
  try {
    TestProgram program(argv[1]);
    program.start();
    EventClient events(program.port(), {{"Authorization", "Bearer " + program.token()}});
    const Json kind = {{"type", "sftp"},
                       {"host", required_env("IMAGE_HOST_NAME")},
                       {"port", std::stoi(required_env("IMAGE_PORT"))},
                       {"user", argv[2]}};
    const Json saved = program.call_ok(
        "sync_save_connection",
        {{"input",
          {{"id", nullptr},
           {"name", "Bench host"},
           {"kind", kind},
           {"secret", required_env("IMAGE_PASSWORD")},
           {"sign_in_id", nullptr}}}},
        kCallLimit);

    quelt::records::ImageSource image;
    image.platform = quelt::records::ImagePlatform::Lvm;
    image.connection_id = saved.at("id");
    image.machines = {argv[3]};
    image.temp_dir = required_env("IMAGE_WORK");
    image.sudo = true;
    image.snapshot_size = "10G";
    const auto [plan_id, target_id] =
        quelt::bench::save_new_plan(program, quelt::bench::plan_into_folder(image, argv[4]));

    const auto started = Clock::now();
    const Json ids = program.call_ok("sync_run_job", {{"id", plan_id}, {"targetId", target_id}}, kCallLimit);
    const Json record = quelt::bench::wait_finished(program, events, ids.at(0), kRunLimit);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::fprintf(stderr, "image_driver: %s\n", record.at("message").get<std::string>().c_str());
    if (record.at("status") != "completed") return fail(record.dump() + "\n" + program.output());
    std::printf("%.3f %ld %llu\n", seconds, quelt::testing::peak_resident_kib(program.pid()),
                static_cast<unsigned long long>(record.at("copied_bytes").get<std::uint64_t>()));
    program.stop();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
