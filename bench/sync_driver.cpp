// The backup side through the whole program, timed by scripts/bench-sync:
//
//   sync_driver PROGRAM
//       Two headless starts of PROGRAM, each in a home of its own: one with no plan store, one
//       with the full store of bench/full_store.hpp written before it starts. After 5 s idle,
//       each one's resident and proportional memory; then 50 calls of `sync_list_jobs` on the
//       full one, each timed from the request to the last byte of the answer.
//   sync_driver --write-store FILE
//       Writes that full store to FILE and ends (the backup page's browser benchmark starts the
//       program on it).
//
// Each figure is one line "name value unit".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "driver_figures.hpp"
#include "full_store.hpp"
#include "records/record.hpp"
#include "support/channel_client.hpp"
#include "support/program.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quelt;

constexpr auto kIdle = std::chrono::seconds(5);
constexpr int kCalls = 50;

using bench::figure;
using bench::proc_kib;

void memory_figures(std::string_view label, int pid) {
  figure(fmt::format("{}_idle_rss", label),
         static_cast<double>(proc_kib(fmt::format("/proc/{}/status", pid), "VmRSS")) / 1024.0, "MiB");
  figure(fmt::format("{}_idle_pss", label),
         static_cast<double>(proc_kib(fmt::format("/proc/{}/smaps_rollup", pid), "Pss")) / 1024.0, "MiB");
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-store") {
    std::ofstream out(argv[2]);
    out << records::write_compact(bench::full_store(now_seconds())).value();
    return out.good() ? 0 : 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: sync_driver PROGRAM | sync_driver --write-store FILE\n");
    return 2;
  }
  // The program starts in a home of its own, so a relative path would not reach it.
  const fs::path program = fs::absolute(argv[1]);
  testing::TestProgram empty(program);
  empty.start();
  testing::TestProgram full(program);
  fs::create_directories(full.data_dir());
  const std::string text = records::write_compact(bench::full_store(now_seconds())).value();
  std::ofstream(full.data_dir() / "sync.json") << text;
  figure("full_store_file", static_cast<double>(text.size()) / 1024.0, "KiB");
  full.start();
  std::this_thread::sleep_for(kIdle);
  memory_figures("empty_store", empty.pid());
  memory_figures("full_store", full.pid());
  if (full.call_ok("sync_list_jobs").size() != 100) {
    std::fprintf(stderr, "sync_driver: the full store did not load\n");
    return 1;
  }

  // From the request to the last byte of the answer; the driver does not parse it.
  std::vector<double> ms;
  std::size_t answer_bytes = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    const auto reply = testing::post_command(full.port(), full.token(), "sync_list_jobs");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (reply.status != 200) {
      std::fprintf(stderr, "sync_driver: sync_list_jobs answered %d\n", reply.status);
      return 1;
    }
    answer_bytes = reply.body.size();
  }
  figure("sync_list_jobs_answer", static_cast<double>(answer_bytes) / 1024.0, "KiB");
  std::sort(ms.begin(), ms.end());
  figure("sync_list_jobs_median", ms[ms.size() / 2], "ms");
  figure("sync_list_jobs_p90", ms[ms.size() * 9 / 10], "ms");
  figure("sync_list_jobs_min", ms.front(), "ms");
  return 0;
}
