// Whole transfers through the real program, timed by scripts/bench-compare: starts `quelt-data
// --headless` in a home folder of its own, adds the gateway's profile (S3_ENDPOINT and the keys
// in the environment), queues the transfers through the command channel and follows the event
// WebSocket until the last job's "transfer-update" says Completed.
//
//   queue_driver PROGRAM upload FILE BUCKET KEY
//   queue_driver PROGRAM download BUCKET KEY FILE
//   queue_driver PROGRAM upload-many DIR BUCKET PREFIX     every file of DIR queued at once
//
// Prints "SECONDS PEAK_KIB": the time from the first queue command to the last Completed, and the
// program's peak resident memory (VmHWM) at that moment. Any job that fails ends the driver with
// exit code 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/channel_client.hpp"
#include "support/program.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quelt::testing::EventClient;
using quelt::testing::TestProgram;

/// No single transfer of the benchmark may take longer; past it the run is a hang.
constexpr auto kTransferLimit = std::chrono::minutes(10);

long peak_kib(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "queue_driver: %s\n", text.c_str());
  return 1;
}

// Waits until every job of `ids` has reported its final status; false on a failure or time-out.
bool wait_completed(EventClient& events, std::set<std::string> ids, std::string& problem) {
  const auto deadline = Clock::now() + kTransferLimit;
  while (!ids.empty()) {
    if (Clock::now() > deadline) {
      problem = fmt::format("{} job(s) did not finish in time", ids.size());
      return false;
    }
    const auto text = events.receive(std::chrono::seconds(1));
    if (!text) {
      if (events.closed()) {
        problem = "the event socket closed";
        return false;
      }
      continue;
    }
    const auto e = Json::parse(*text, nullptr, false);
    if (!e.is_object() || e.value("event", "") != "transfer-update") continue;
    const auto& payload = e["payload"];
    const std::string id = payload.value("job_id", "");
    if (!ids.contains(id)) continue;
    const auto& status = payload["status"];
    if (status == "Completed") {
      ids.erase(id);
    } else if (status.is_object() || status == "Cancelled") {
      problem = fmt::format("job {} ended with {}", id, status.dump());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    return fail("usage: queue_driver PROGRAM upload FILE BUCKET KEY | download BUCKET KEY FILE | "
                "upload-many DIR BUCKET PREFIX");
  }
  const std::string mode = argv[2];
  try {
    TestProgram program(argv[1]);
    program.start();
    const std::string profile =
        program.call_ok("add_profile", {{"profile", quelt::testing::gateway_profile_json("Bench")}}).at("id");
    EventClient events(program.port(), {{"Authorization", "Bearer " + program.token()}});

    const auto upload_args = [&](const std::string& bucket, const std::string& key, const fs::path& file) {
      return Json{{"bucketName", bucket}, {"bucketRegion", nullptr},        {"key", key},
                  {"localPath", file.string()}, {"totalBytes", 0}, {"expectedProfileId", profile}};
    };
    std::set<std::string> ids;
    const auto started = Clock::now();
    if (mode == "upload") {
      ids.insert(program.call_ok("queue_upload", upload_args(argv[4], argv[5], fs::absolute(argv[3]))));
    } else if (mode == "download") {
      ids.insert(program.call_ok("queue_download", {{"bucketName", argv[3]},
                                                    {"key", argv[4]},
                                                    {"localPath", fs::absolute(argv[5]).string()},
                                                    {"totalBytes", 0},
                                                    {"expectedProfileId", profile}}));
    } else if (mode == "upload-many") {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(argv[3])) files.push_back(fs::absolute(entry.path()));
      for (const auto& file : files) {
        ids.insert(program.call_ok("queue_upload", upload_args(argv[4], argv[5] + file.filename().string(), file)));
      }
    } else {
      return fail("unknown mode " + mode);
    }
    std::string problem;
    if (!wait_completed(events, ids, problem)) return fail(problem + "\n" + program.output());
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%.3f %ld\n", seconds, peak_kib(program.pid()));
    program.stop();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
