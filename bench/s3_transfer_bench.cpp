// A large multipart upload and its download against the gateway that scripts/s3-server starts
// (S3_ENDPOINT and the keys in the environment; scripts/bench starts it). A run that cannot reach
// the gateway, or whose transfer fails, ends with exit code 1. The body is generated,
// so the process holds no copy of it: peak_rss_mib shows that memory stays flat whatever the
// size. QUELT_BENCH_S3_MB sets the size (1024 by default).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>

#include "s3/client.hpp"

namespace {

using namespace quelt;
using namespace quelt::s3;

// Measures a full round trip of one large object: parallel workers upload generated parts, the
// upload is completed, and the object is read back and discarded while its bytes are counted. The
// two directions are timed by hand within one iteration and reported as separate rates beside peak
// memory. Errors inside the loop break out of it rather than return, so the cleanup after it still
// runs. A custom reporter remembers any error, and main turns that into the exit code.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kPartSize = 16 * kMiB;
constexpr std::size_t kParallelParts = 4;

/// Pseudo-random bytes that any offset can be regenerated from.
class GeneratedBody final : public net::BodySource {
 public:
  // The offset is the position within the whole object, so bodies for neighbouring parts join into
  // one continuous stream.
  GeneratedBody(std::uint64_t offset, std::uint64_t length) : offset_(offset), length_(length) {}
  [[nodiscard]] std::optional<std::uint64_t> size() const override { return length_; }
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    // Gives 0 once the length is used up, which tells the reader that the body has ended.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - done_));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t at = offset_ + done_ + i;
      // The product wraps modulo 2^64 and the shift keeps its top byte, so a byte depends on its
      // position alone: position 1 gives 0x9e and position 2 gives 0x3c.
      buffer[i] = static_cast<char>((at * 0x9e3779b97f4a7c15ULL) >> 56);
    }
    done_ += n;
    return n;
  }
  // Only the position needs resetting, as the same bytes can be computed again for another send.
  bool rewind() override {
    done_ = 0;
    return true;
  }

 private:
  std::uint64_t offset_;
  std::uint64_t length_;
  // Never exceeds length_, so the subtraction in read cannot wrap.
  std::uint64_t done_ = 0;
};

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Linux reports this line in kB, and strtod skips the padding and stops at the unit: "VmHWM:
    // 51200 kB" gives 50 MiB. Without such a line the result is 0.
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

std::shared_ptr<S3Client> gateway_client() {
  const char* endpoint = std::getenv("S3_ENDPOINT");
  if (!endpoint) return nullptr;
  const char* region = std::getenv("S3_REGION");
  auto c = S3Client::create({endpoint, region ? region : "us-east-1", true,
                             {std::getenv("S3_ACCESS_KEY"), std::getenv("S3_SECRET_KEY"), std::nullopt}});
  return c ? *c : nullptr;
}

void BM_MultipartUploadAndDownload(benchmark::State& state) {
  auto s3 = gateway_client();
  if (!s3) {
    state.SkipWithError("no S3 server: S3_ENDPOINT is not set");
    return;
  }
  const char* mb = std::getenv("QUELT_BENCH_S3_MB");
  const std::uint64_t size = (mb ? std::strtoull(mb, nullptr, 10) : 1024) * kMiB;
  // The random suffix keeps separate runs from meeting in one bucket.
  const std::string bucket = "qt-bench-" + std::to_string(std::random_device{}());
  if (!s3->create_bucket({bucket, std::nullopt, std::nullopt, std::nullopt})) {
    state.SkipWithError("could not create the bucket");
    return;
  }
  double upload_seconds = 0;
  double download_seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    CreateMultipartUploadRequest create;
    create.bucket = bucket;
    create.key = "large.bin";
    auto upload = s3->create_multipart_upload(create);
    if (!upload) {
      state.SkipWithError(upload.error().detailed_text().c_str());
      break;
    }
    // Rounds up: 100 MiB gives 7 parts, the last of 4 MiB.
    const std::uint64_t count = (size + kPartSize - 1) / kPartSize;
    std::vector<CompletedPart> parts(count);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::future<void>> workers;
    for (std::size_t w = 0; w < kParallelParts; ++w) {
      workers.push_back(std::async(std::launch::async, [&] {
        for (std::uint64_t i; (i = next++) < count && !failed;) {
          UploadPartRequest part;
          part.bucket = bucket;
          part.key = "large.bin";
          part.upload_id = *upload->upload_id;
          part.part_number = static_cast<std::int32_t>(i + 1);
          part.body = std::make_shared<GeneratedBody>(i * kPartSize, std::min(kPartSize, size - i * kPartSize));
          auto done = s3->upload_part(part);
          if (!done) {
            failed = true;
            return;
          }
          // Each worker fills only the slot of its own index, so no lock is needed and the parts
          // stay in order.
          parts[i] = {static_cast<std::int32_t>(i + 1), *done->etag};
        }
      }));
    }
    // Every worker must end before failed and parts are read, and before the locals they refer to
    // go away.
    for (auto& w : workers) w.get();
    if (failed || !s3->complete_multipart_upload({bucket, "large.bin", *upload->upload_id, parts, {}, {}})) {
      state.SkipWithError("the upload failed");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    GetObjectRequest get;
    get.bucket = bucket;
    get.key = "large.bin";
    auto got = s3->get_object(get);
    std::vector<char> chunk(256 * 1024);
    std::uint64_t received = 0;
    while (got) {
      auto n = got->body.read(chunk);
      // A read error and the end of the body leave the loop alike; the comparison of received with
      // size tells them apart.
      if (!n || *n == 0) break;
      received += *n;
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (received != size) state.SkipWithError("the download was short");
    upload_seconds += std::chrono::duration<double>(t1 - t0).count();
    download_seconds += std::chrono::duration<double>(t2 - t1).count();
    (void)s3->delete_object({bucket, "large.bin", std::nullopt, std::nullopt, std::nullopt});
  }
  // What a failed run left: its open upload and the object, so that the bucket can go.
  ListMultipartUploadsRequest list;
  list.bucket = bucket;
  // The upload id was local to the loop, so an upload left open is found again by listing the
  // bucket.
  if (auto open = s3->list_multipart_uploads(list)) {
    for (const auto& u : open->uploads) {
      if (u.key && u.upload_id) (void)s3->abort_multipart_upload({bucket, *u.key, *u.upload_id});
    }
  }
  (void)s3->delete_object({bucket, "large.bin", std::nullopt, std::nullopt, std::nullopt});
  (void)s3->delete_bucket(bucket);
  const double mib = static_cast<double>(size) / kMiB;
  const double runs = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["size_mib"] = mib;
  // The lower bound avoids dividing by zero when the loop stopped before any time was added.
  state.counters["upload_mib_s"] = mib * runs / std::max(upload_seconds, 1e-9);
  state.counters["download_mib_s"] = mib * runs / std::max(download_seconds, 1e-9);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
// Real time is used because the work happens in other threads and on the network, which the main
// thread's CPU time would miss.
BENCHMARK(BM_MultipartUploadAndDownload)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The console report, remembering whether any run ended with an error.
class FailureReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Once set, the flag stays set, so a later good run cannot hide an earlier error.
    for (const auto& run : runs) failed_ = failed_ || run.error_occurred;
    ConsoleReporter::ReportRuns(runs);
  }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FailureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
