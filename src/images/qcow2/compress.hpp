#pragma once
// The compression of disk-image clusters: raw deflate of one cluster (`compress_cluster`), of
// one chunk of clusters on one thread (`compress_cluster_chunk`), and of a whole batch on up to
// eight short-lived threads (`map_cluster_chunks`). No shared state: each call and each worker
// thread has a deflate stream of its own.
//
// The deflate is ISA-L's igzip (Debian's libisal), one-shot, level 1, with its history limited
// to 4 KiB: compressed clusters are inflated with a 4 KiB window (qemu's window bits are 12),
// and a stream that refers further back (igzip's default history is 32 KiB) cannot be read by
// an inflater that keeps only that window. zlib (level 6, the same window) made forms up to 23 %
// (mostly 7 to 11 %) shorter on text and programs, but took 9 to 40 times as long on every kind
// of cluster (nearly empty, text, programs, and random bytes, where igzip gives up at once), so
// the writer uses igzip for every cluster.
//
// Threads: `map_cluster_chunks` starts one scoped thread per chunk but the last, which the
// calling thread compresses itself, and joins them all before it returns; nothing outlives the
// call.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "images/qcow2/layout.hpp"

namespace quelt::images::qcow2 {

/// The compressed form of one cluster, or none when it is stored plain.
using CompressedCluster = std::optional<std::vector<char>>;

/// Deflate settings of the clusters: the format's default compression (raw deflate, no zlib
/// wrapper) at igzip's level 1, referring at most 4 KiB back (2^12), the window qemu inflates with.
inline constexpr unsigned kDeflateLevel = 1;
inline constexpr unsigned kDeflateHistoryBits = 12;
/// A compressed form is kept only when it is more than this much shorter than the cluster.
inline constexpr std::size_t kMinCompressionSaving = 512;

/// One raw deflate stream with the settings above and its working memory (about 300 KiB), set up
/// once and reset for each cluster, for one thread at a time.
class ClusterDeflater {
 public:
  ClusterDeflater();
  ~ClusterDeflater();
  ClusterDeflater(const ClusterDeflater&) = delete;
  ClusterDeflater& operator=(const ClusterDeflater&) = delete;

  /// Compresses `cluster` into `out` (as long as the cluster) as `compress_cluster` does;
  /// answers the length of the compressed form, or 0 when the cluster is stored plain.
  std::size_t compress_into(std::span<const char> cluster, std::span<char> out);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

/// Compresses `cluster` in one pass into a buffer as long as the cluster; answers the
/// compressed bytes when the stream finished inside that buffer and is more than
/// `kMinCompressionSaving` bytes shorter than the cluster, otherwise none. Never fails: a
/// cluster the deflate refuses is stored plain.
CompressedCluster compress_cluster(std::span<const char> cluster);

/// `compress_cluster` of each cluster of `chunk`, in order: exactly one result per cluster.
std::vector<CompressedCluster> compress_cluster_chunk(std::span<const std::span<const char>> chunk);

/// Compresses `clusters` in chunks of ceil(size / threads) clusters, one thread per chunk
/// (`threads` clamped to 1 to `kMaxCompressionThreads`; the calling thread takes the last
/// chunk), and answers the results in the order of `clusters`. A chunk whose thread the system
/// refuses to start is compressed on the calling thread as well (logged once per process).
std::vector<CompressedCluster> map_cluster_chunks(std::span<const std::span<const char>> clusters, unsigned threads);

/// The number of processors the system reports, between 1 and `kMaxCompressionThreads`.
unsigned compression_threads();

}  // namespace quelt::images::qcow2
