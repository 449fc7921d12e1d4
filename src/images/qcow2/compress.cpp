#include "images/qcow2/compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/log.hpp"

namespace quelt::images::qcow2 {
namespace {

// One raw deflate stream, reset between clusters so that a chunk sets it up once.
class Deflater {
 public:
  Deflater() {
    ready_ = deflateInit2(&stream_, kDeflateLevel, Z_DEFLATED, -kDeflateWindowBits, kDeflateMemoryLevel,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  CompressedCluster compress(std::span<const char> cluster) {
    if (!ready_ || cluster.size() <= kMinCompressionSaving) return std::nullopt;
    if (deflateReset(&stream_) != Z_OK) return std::nullopt;
    output_.resize(cluster.size());
    // zlib's interface takes non-const input; it does not write to it.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(cluster.data()));
    stream_.avail_in = static_cast<uInt>(cluster.size());
    stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
    stream_.avail_out = static_cast<uInt>(output_.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    const std::size_t length = output_.size() - stream_.avail_out;
    if (length + kMinCompressionSaving >= cluster.size()) return std::nullopt;
    return std::vector<char>(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(length));
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  std::vector<char> output_;
};

void warn_thread_refused(const std::system_error& e) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    log::get(kImagesLogTarget)
        ->warn("A compression thread could not be started; its clusters are compressed on the packing thread: {}",
               e.what());
  }
}

}  // namespace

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
  const std::size_t chunk_size = (clusters.size() + workers - 1) / workers;

  const auto run_chunk = [&](std::size_t first) {
    const auto chunk = clusters.subspan(first, std::min(chunk_size, clusters.size() - first));
    auto compressed = compress_cluster_chunk(chunk);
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
    for (const std::size_t first : refused) run_chunk(first);
  }  // every worker joined here
  return results;
}

unsigned compression_threads() { return std::clamp(std::thread::hardware_concurrency(), 1U, kMaxCompressionThreads); }

}  // namespace quelt::images::qcow2
