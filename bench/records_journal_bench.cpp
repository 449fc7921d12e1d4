// Reading and writing a transfer journal of about 10 MB, the size a long queue with multipart
// state reaches. The goal: a 10 MB journal reads in well under a second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "records/transfer_job.hpp"

namespace {

using namespace quelt::records;

// Builds one journal text of about 10 MiB from synthetic transfer jobs, then measures parsing it
// and serializing it as two separate benchmarks. The text is made once, on first use, and both
// benchmarks share it. The write benchmark parses it back into jobs before its timed loop starts.
// Both report throughput against the length of that shared text.
constexpr std::size_t kJournalBytes = 10 * 1024 * 1024;

// Every varying field derives from the index, so the same index gives the same job on each run.
// Job 6, for example, is a completed upload with multipart state under quarter-2, while job 7 is a
// failed download without it.
TransferJob sample_job(std::size_t i) {
  TransferJob job;
  job.id = fmt::format("{:08x}-8d3b-4c5a-9e7f-{:012x}", i, i * 7919);
  job.profile_id = "3f2a9c1e-5b7d-4e8f-a1b2-c3d4e5f60718";
  job.bucket = "team-archive";
  job.bucket_region = "eu-central-1";
  job.key = fmt::format("projects/2025/reports/quarter-{}/file \"{}\" é.pdf", i % 4, i);
  job.local_path = fmt::format("/home/user/Documents/projects/2025/reports/file {}.pdf", i);
  job.transfer_type = i % 2 == 0 ? TransferType::Upload : TransferType::Download;
  job.status = i % 3 == 0 ? TransferStatus::completed() : TransferStatus::failed("Network error: connection reset");
  job.total_bytes = 52428800 + i;
  job.processed_bytes = 8388608;
  job.bytes_per_second = 1234567.25;
  job.created_at = 1700000000000 + static_cast<std::int64_t>(i);
  job.finished_at = job.created_at + 5000;
  job.parent_group_id = "group-1";
  job.group_name = "Reports";
  if (i % 2 == 0) {
    MultipartResume resume{"upload-id-0123456789abcdef", 8388608, 52428800, 1699999999000, {}};
    for (int part = 1; part <= 4; ++part) resume.completed.push_back({part, fmt::format("\"{:032x}\"", i + part)});
    job.multipart = resume;
  }
  return job;
}

std::string make_journal() {
  std::vector<TransferJob> jobs;
  std::size_t bytes = 2;
  for (std::size_t i = 0; bytes < kJournalBytes; ++i) {
    jobs.push_back(sample_job(i));
    // Each job is serialized here only to learn its length, so the loop can stop soon after the
    // target without rewriting the whole journal each time.
    bytes += serialize_transfer_job(jobs.back())->size() + 1;
  }
  return *write_transfer_journal(jobs);
}

// The local static is initialized by the first caller, outside the timed loops.
const std::string& journal() {
  static const std::string text = make_journal();
  return text;
}

void BM_ReadJournal10MB(benchmark::State& state) {
  const std::string& text = journal();
  for (auto _ : state) {
    auto jobs = read_transfer_journal(text);
    if (!jobs) state.SkipWithError(jobs.error().c_str());
    benchmark::DoNotOptimize(jobs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadJournal10MB)->Unit(benchmark::kMillisecond);

void BM_WriteJournal10MB(benchmark::State& state) {
  const auto jobs = *read_transfer_journal(journal());
  for (auto _ : state) {
    auto text = write_transfer_journal(jobs);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * journal().size()));
}
BENCHMARK(BM_WriteJournal10MB)->Unit(benchmark::kMillisecond);

}  // namespace
