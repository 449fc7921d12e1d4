// The backup side's store at its limits (bench/full_store.hpp: 100 plans of 10 destinations, 100
// connections, 200 encrypted backups, 300 history records): a scheduler pass over it with
// nothing due (goal: under 1 ms), serialising it (goal: under 5 ms), and the whole save with
// its writes to disk beside that.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "full_store.hpp"
#include "records/record.hpp"
#include "syncjobs/plan_commands.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/scheduler.hpp"
#include "syncjobs/service.hpp"

namespace {

using namespace quelt;
namespace fs = std::filesystem;

// A service over a data folder of its own that holds the full store.
struct Service {
  Service() {
    dir = fs::temp_directory_path() / fmt::format("quelt-sync-bench-{}", ::getpid());
    fs::create_directories(dir);
    std::ofstream(dir / "sync.json") << records::write_compact(bench::full_store(syncjobs::unix_now())).value();
    syncjobs::SyncServiceOptions options;
    options.data_dir = dir;
    options.portable = true;
    service = std::make_shared<syncjobs::SyncService>(std::move(options));
  }
  ~Service() {
    service.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::shared_ptr<syncjobs::SyncService> service;
};

void BM_SchedulerPassOverFullStore(benchmark::State& state) {
  Service s;
  const auto now = syncjobs::unix_now();
  for (auto _ : state) syncjobs::scheduler_pass(s.service, now);
}
BENCHMARK(BM_SchedulerPassOverFullStore)->Unit(benchmark::kMicrosecond);

void BM_SerialiseFullStore(benchmark::State& state) {
  const auto data = bench::full_store(syncjobs::unix_now());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = records::write_compact(data);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerialiseFullStore)->Unit(benchmark::kMillisecond);

// Copy, serialise, the atomic write with its two fsyncs, and the swap in memory.
void BM_SaveFullStore(benchmark::State& state) {
  Service s;
  for (auto _ : state) {
    auto store = s.service->lock_sync_store();
    auto copy = store->data();
    copy.reporting.machine_name = std::to_string(state.iterations());
    auto saved = store->save(std::move(copy));
    if (!saved) state.SkipWithError(saved.error().display().c_str());
  }
}
BENCHMARK(BM_SaveFullStore)->Unit(benchmark::kMillisecond);

// The plan list's answer as the channel sends it: the summaries and their compact text.
void BM_ListJobsAnswer(benchmark::State& state) {
  Service s;
  for (auto _ : state) {
    auto text = records::write_compact(syncjobs::sync_list_jobs(*s.service));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ListJobsAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
