// The transfer journal as the queue writes it after every status change and every finished part:
// a table of 1,000 jobs serialised anew (what the first save after a start does), and the whole
// save of the queue's table (temporary file, write, fsync, rename, fsync of the folder). The queue
// keeps each job's text and writes it anew only after the job changed, outside the table's lock,
// so a save holds the lock only to take the kept texts: its CPU time bounds the lock's (goal
// under 1 ms, judged by scripts/bench-compare).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "records/transfer_job.hpp"
#include "transfer/manager.hpp"

namespace {

using namespace quelt;

constexpr std::size_t kJobs = 1000;

records::TransferJob sample_job(std::size_t i) {
  records::TransferJob job;
  job.id = fmt::format("{:08x}-8d3b-4c5a-9e7f-{:012x}", i, i * 7919);
  job.profile_id = "3f2a9c1e-5b7d-4e8f-a1b2-c3d4e5f60718";
  job.bucket = "team-archive";
  job.bucket_region = "eu-central-1";
  job.key = fmt::format("projects/2025/reports/quarter-{}/file {}.pdf", i % 4, i);
  job.local_path = fmt::format("/home/user/Documents/projects/2025/reports/file {}.pdf", i);
  job.status = i % 3 == 0 ? records::TransferStatus::completed() : records::TransferStatus::paused();
  job.total_bytes = 524288000 + i;
  job.processed_bytes = 268435456;
  job.bytes_per_second = 1234567.25;
  job.created_at = 1700000000000 + static_cast<std::int64_t>(i);
  job.bandwidth_limit = 0;
  if (i % 2 == 0) {
    records::MultipartResume resume{"2~upload-id-0123456789abcdef", 134217728, 524288000, 1699999999000, {}};
    for (int part = 1; part <= 3; ++part) resume.completed.push_back({part, fmt::format("\"{:032x}\"", i + part)});
    job.multipart = resume;
  }
  return job;
}

std::vector<records::TransferJob> sample_jobs() {
  std::vector<records::TransferJob> jobs;
  for (std::size_t i = 0; i < kJobs; ++i) jobs.push_back(sample_job(i));
  return jobs;
}

void BM_SerializeJournal1000Jobs(benchmark::State& state) {
  const auto jobs = sample_jobs();
  for (auto _ : state) {
    auto text = records::write_transfer_journal(jobs);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SerializeJournal1000Jobs)->Unit(benchmark::kMicrosecond);

void BM_SaveJournal1000Jobs(benchmark::State& state) {
  char folder_template[] = "/tmp/quelt-journal-bench-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folder_template);
  {
    transfer::TransferManager manager;
    (void)manager.restore_transfer_journal(folder / "transfers.json");
    std::vector<transfer::QueuedJob> jobs;
    for (auto& record : sample_jobs()) jobs.push_back(transfer::restored_job(std::move(record)));
    manager.enqueue_transfer_job(std::move(jobs));
    for (auto _ : state) {
      auto saved = manager.write_transfer_journal();
      if (!saved) state.SkipWithError(saved.error().display().c_str());
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SaveJournal1000Jobs)->Unit(benchmark::kMicrosecond);

}  // namespace
