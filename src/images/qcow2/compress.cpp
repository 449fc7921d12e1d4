/*
 * Turns disk clusters into raw deflate, or reports that a cluster is better stored plain. A single
 * deflate routine makes that decision for every path; the one-cluster and chunk functions wrap it
 * and copy out the result. The batch function splits its input into contiguous chunks, runs them
 * on short-lived threads and the caller, and joins before returning the results in input order.
 */
#include "images/qcow2/compress.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

#include "base/log.hpp"

namespace quelt::images::qcow2 {
namespace {

// A chunk's deflater also keeps the buffer its clusters are compressed into.
class Deflater {
 public:
  // The output buffer is reused from cluster to cluster; only the compressed bytes are copied into
  // the result.
  CompressedCluster compress(std::span<const char> cluster) {
    output_.resize(cluster.size());
    const std::size_t length = deflater_.compress_into(cluster, output_);
    if (length == 0) return std::nullopt;
    return std::vector<char>(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(length));
  }

 private:
  ClusterDeflater deflater_;
  std::vector<char> output_;
};

void warn_thread_refused(const std::system_error& e) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    log::get(log::targets::kImages)
        ->warn("A compression thread could not be started; its clusters are compressed on the packing thread: {}",
               e.what());
  }
}

}  // namespace

struct ClusterDeflater::Stream {
  isal_zstream z{};
  // igzip's hash tables and token buffer for level 1, kept between clusters.
  std::unique_ptr<std::uint8_t[]> level_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
};

ClusterDeflater::ClusterDeflater() : stream_(std::make_unique<Stream>()) {}

// Defined here because `Stream` is incomplete in the header, and the unique_ptr needs the whole
// type to delete it.
ClusterDeflater::~ClusterDeflater() = default;

std::size_t ClusterDeflater::compress_into(std::span<const char> cluster, std::span<char> out) {
  // A cluster of 512 bytes or fewer can never save more than 512. The second test matters because
  // `avail_out` is set from the cluster's size, not from `out`.
  if (cluster.size() <= kMinCompressionSaving || out.size() < cluster.size()) return 0;
  isal_zstream& z = stream_->z;
  isal_deflate_stateless_init(&z);
  z.level = kDeflateLevel;
  z.level_buf = stream_->level_buffer.get();
  z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  z.hist_bits = kDeflateHistoryBits;
  z.gzip_flag = IGZIP_DEFLATE;
  z.flush = NO_FLUSH;
  z.end_of_stream = 1;
  // igzip's interface takes non-const input; it does not write to it.
  z.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(cluster.data()));
  z.avail_in = static_cast<std::uint32_t>(cluster.size());
  z.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  z.avail_out = static_cast<std::uint32_t>(cluster.size());
  // STATELESS_OVERFLOW: the form would not be shorter than the cluster.
  if (isal_deflate_stateless(&z) != COMP_OK) return 0;
  const std::size_t length = z.total_out;
  // The saving must exceed 512 bytes: of a 65,536-byte cluster a form of 65,023 bytes is kept, one
  // of 65,024 is dropped.
  if (length + kMinCompressionSaving >= cluster.size()) return 0;
  return length;
}

CompressedCluster compress_cluster(std::span<const char> cluster) { return Deflater().compress(cluster); }

std::vector<CompressedCluster> compress_cluster_chunk(std::span<const std::span<const char>> chunk) {
  std::vector<CompressedCluster> results;
  results.reserve(chunk.size());
  Deflater deflater;
  for (const auto& cluster : chunk) results.push_back(deflater.compress(cluster));
  return results;
}

std::vector<CompressedCluster> map_cluster_chunks(std::span<const std::span<const char>> clusters, unsigned threads) {
  std::vector<CompressedCluster> results(clusters.size());
  if (clusters.empty()) return results;
  const std::size_t workers = std::clamp(threads, 1U, kMaxCompressionThreads);
  // Rounded up, so there are never more chunks than workers: 10 clusters on 4 threads give chunks
  // of 3, starting at 0, 3 and 6 on threads and at 9 on the caller.
  const std::size_t chunk_size = (clusters.size() + workers - 1) / workers;

  const auto run_chunk = [&](std::size_t first) {
    const auto chunk = clusters.subspan(first, std::min(chunk_size, clusters.size() - first));
    auto compressed = compress_cluster_chunk(chunk);
    // Each chunk writes its own range of the presized results, so no lock is needed.
    std::move(compressed.begin(), compressed.end(), results.begin() + static_cast<std::ptrdiff_t>(first));
  };
  std::vector<std::size_t> refused;
  {
    std::vector<std::jthread> running;
    running.reserve(workers);
    // The calling thread compresses the last chunk itself rather than wait idle for it.
    const std::size_t last = (clusters.size() - 1) / chunk_size * chunk_size;
    for (std::size_t first = 0; first < last; first += chunk_size) {
      try {
        running.emplace_back(run_chunk, first);
      } catch (const std::system_error& e) {
        warn_thread_refused(e);
        refused.push_back(first);
      }
    }
    run_chunk(last);
    // Refused chunks run here one after another, while started threads may still be working.
    for (const std::size_t first : refused) run_chunk(first);
  }  // every worker joined here
  return results;
}

// `hardware_concurrency` may answer 0 when the count is unknown; the clamp makes that 1.
unsigned compression_threads() { return std::clamp(std::thread::hardware_concurrency(), 1U, kMaxCompressionThreads); }

}  // namespace quelt::images::qcow2
