#include "images/qcow2/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "images/qcow2/compress.hpp"
#include "images/qcow2/layout.hpp"

namespace quelt::images::qcow2 {
namespace {

constexpr std::uint32_t kMagic = 0x514649FB;  // "QFI" 0xFB
constexpr std::size_t kClusterBytes = kClusterSize;
constexpr std::string_view kScratchTemplate = ".quelt-data-qcow2-XXXXXX";

Qcow2Error os_error(int error) {
  std::error_code code{error, std::generic_category()};
  return {Qcow2ErrorKind::System, code.message(), code};
}

std::unexpected<Qcow2Error> invalid_data(std::string message) {
  return std::unexpected(Qcow2Error{Qcow2ErrorKind::InvalidData, std::move(message), {}});
}

void store_be32(char* at, std::uint32_t value) {
  for (int i = 3; i >= 0; --i, value >>= 8) at[i] = static_cast<char>(value & 0xFF);
}

void store_be64(char* at, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) at[i] = static_cast<char>(value & 0xFF);
}

std::uint64_t load_be64(const char* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

std::expected<void, Qcow2Error> write_at(int fd, std::span<const char> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(os_error(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, Qcow2Error> read_at(int fd, std::span<char> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(os_error(EIO));  // the scratch file is shorter than written
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

bool all_zero(const char* bytes, std::size_t size) {
  return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

// An unnamed read-write file in `folder`, gone when closed: O_TMPFILE, or on a file system
// without it a private file unlinked at once.
std::expected<int, Qcow2Error> open_scratch_file(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(os_error(errno));
  std::string name = (folder / kScratchTemplate).string();
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return std::unexpected(os_error(errno));
  if (::unlink(name.c_str()) != 0) {
    log::get(kImagesLogTarget)->warn("The scratch file {} of an image could not be removed: {}", name,
                                     std::error_code(errno, std::generic_category()).message());
  }
  return named;
}

// Counts references to host clusters handed in ascending order and writes each refcount block
// to its place as soon as a later block is reached, so that only one block is in memory.
class RefcountBlocks {
 public:
  RefcountBlocks(int fd, std::uint64_t blocks_offset) : fd_(fd), blocks_offset_(blocks_offset) {}

  std::expected<void, Qcow2Error> add(std::uint64_t first_cluster, std::uint64_t last_cluster) {
    for (std::uint64_t cluster = first_cluster; cluster <= last_cluster; ++cluster) {
      while (cluster / kRefcountsPerBlock > block_) {
        if (auto written = write_block(); !written) return written;
      }
      std::uint16_t& count = counts_[cluster % kRefcountsPerBlock];
      if (count < kMaxRefcount) ++count;
    }
    return {};
  }

  /// Writes the block in memory; every block up to it has been written already.
  std::expected<void, Qcow2Error> finish() { return write_block(); }

 private:
  std::expected<void, Qcow2Error> write_block() {
    std::vector<char> bytes(kClusterBytes);
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      bytes[2 * i] = static_cast<char>(counts_[i] >> 8);
      bytes[2 * i + 1] = static_cast<char>(counts_[i] & 0xFF);
    }
    if (auto written = write_at(fd_, bytes, blocks_offset_ + block_ * kClusterSize); !written) return written;
    counts_.fill(0);
    ++block_;
    return {};
  }

  int fd_;
  std::uint64_t blocks_offset_;
  std::uint64_t block_ = 0;
  std::array<std::uint16_t, kRefcountsPerBlock> counts_{};
};

}  // namespace

struct Qcow2Writer::State {
  int file = -1;
  int scratch = -1;
  std::uint64_t virtual_size = 0;
  std::uint64_t virtual_clusters = 0;
  // The batch: full clusters waiting for compression, slot by slot; the slot after the last
  // one is the cluster buffer, holding `filled` bytes of the cluster being received.
  std::vector<char> batch = std::vector<char>(kBatchClusters * kClusterBytes);
  std::vector<std::uint64_t> batch_indexes;
  std::size_t filled = 0;
  std::uint64_t next_host_offset = kClusterSize;  // cluster 0 holds the header
  std::uint64_t next_cluster_index = 0;
  // The L2 table being filled (entries big-endian, as stored), and the L2 indexes of the
  // completed ones, which lie in the scratch file one cluster each in this order.
  std::vector<char> l2_table = std::vector<char>(kClusterBytes);
  std::uint64_t l2_index = 0;
  bool l2_used = false;
  std::vector<std::uint64_t> spilled_l2;

  State() { batch_indexes.reserve(kBatchClusters); }
  ~State() {
    if (file >= 0) ::close(file);
    if (scratch >= 0) ::close(scratch);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  char* cluster_buffer() { return batch.data() + batch_indexes.size() * kClusterBytes; }

  std::expected<void, Qcow2Error> push_cluster() {
    const std::uint64_t index = next_cluster_index++;
    if (index >= virtual_clusters) return invalid_data(std::string(kMoreDataThanSize));
    if (all_zero(cluster_buffer(), kClusterBytes)) return {};
    batch_indexes.push_back(index);
    if (batch_indexes.size() == kBatchClusters) return flush_cluster_batch();
    return {};
  }

  std::expected<void, Qcow2Error> flush_cluster_batch() {
    if (batch_indexes.empty()) return {};
    std::vector<std::span<const char>> clusters;
    clusters.reserve(batch_indexes.size());
    for (std::size_t i = 0; i < batch_indexes.size(); ++i) {
      clusters.emplace_back(batch.data() + i * kClusterBytes, kClusterBytes);
    }
    const auto compressed = map_cluster_chunks(clusters, compression_threads());
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      std::uint64_t entry = 0;
      if (compressed[i]) {
        const std::uint64_t offset = next_host_offset;
        if (auto written = write_at(file, *compressed[i], offset); !written) return written;
        entry = compressed_entry(offset, compressed[i]->size());
        next_host_offset = offset + compressed[i]->size();
      } else {
        const std::uint64_t offset = round_up_to_cluster(next_host_offset);
        if (auto written = write_at(file, clusters[i], offset); !written) return written;
        entry = plain_entry(offset);
        next_host_offset = offset + kClusterSize;
      }
      if (auto set = set_l2_entry(batch_indexes[i], entry); !set) return set;
    }
    batch_indexes.clear();
    return {};
  }

  std::expected<void, Qcow2Error> set_l2_entry(std::uint64_t cluster_index, std::uint64_t entry) {
    const std::uint64_t index = cluster_index >> kL2Bits;
    if (l2_used && index != l2_index) {
      const std::uint64_t at = spilled_l2.size() * kClusterSize;
      if (auto written = write_at(scratch, l2_table, at); !written) return written;
      spilled_l2.push_back(l2_index);
      std::fill(l2_table.begin(), l2_table.end(), 0);
    }
    l2_index = index;
    l2_used = true;
    store_be64(l2_table.data() + (cluster_index & (kL2Entries - 1)) * 8, entry);
    return {};
  }

  // Writes one L2 table at `at` and counts the host clusters its entries reference.
  std::expected<void, Qcow2Error> place_l2_table(std::span<const char> table, std::uint64_t at,
                                                 RefcountBlocks& refcounts) {
    if (auto written = write_at(file, table, at); !written) return written;
    for (std::size_t i = 0; i < kL2Entries; ++i) {
      if (const auto clusters = referenced_clusters(load_be64(table.data() + i * 8))) {
        if (auto added = refcounts.add(clusters->first, clusters->last); !added) return added;
      }
    }
    return {};
  }

  std::expected<std::uint64_t, Qcow2Error> finish() {
    if (filled > 0) {
      std::memset(cluster_buffer() + filled, 0, kClusterBytes - filled);
      filled = 0;
      if (auto pushed = push_cluster(); !pushed) return std::unexpected(pushed.error());
    }
    if (auto flushed = flush_cluster_batch(); !flushed) return std::unexpected(flushed.error());
    if (next_cluster_index < virtual_clusters) {
      return std::unexpected(Qcow2Error{
          Qcow2ErrorKind::UnexpectedEnd,
          fmt::format("the disk ended after {} of {} bytes", next_cluster_index * kClusterSize, virtual_size),
          {}});
    }

    // Where everything goes, before anything is written: the refcount blocks are written while
    // the L2 tables are read back.
    const std::uint64_t l1_size = l1_entries_for(virtual_size);
    const std::uint64_t l2_tables = spilled_l2.size() + (l2_used ? 1 : 0);
    const std::uint64_t l2_offset = round_up_to_cluster(next_host_offset);
    const std::uint64_t l1_offset = l2_offset + l2_tables * kClusterSize;
    const std::uint64_t first_free = clusters_for(l1_offset + 8 * l1_size);
    const RefcountLayout refcount = refcount_layout(first_free);
    const std::uint64_t table_offset = first_free * kClusterSize;
    const std::uint64_t blocks_offset = table_offset + refcount.table_clusters * kClusterSize;
    const std::uint64_t end = blocks_offset + refcount.blocks * kClusterSize;

    RefcountBlocks refcounts(file, blocks_offset);
    if (auto added = refcounts.add(0, 0); !added) return std::unexpected(added.error());  // the header
    std::vector<char> l1(8 * l1_size);
    std::vector<char> table(kClusterBytes);
    std::uint64_t at = l2_offset;
    for (std::size_t i = 0; i < spilled_l2.size(); ++i, at += kClusterSize) {
      if (auto read = read_at(scratch, table, i * kClusterSize); !read) return std::unexpected(read.error());
      if (auto placed = place_l2_table(table, at, refcounts); !placed) return std::unexpected(placed.error());
      store_be64(l1.data() + spilled_l2[i] * 8, at | kCopiedFlag);
    }
    if (l2_used) {
      if (auto placed = place_l2_table(l2_table, at, refcounts); !placed) return std::unexpected(placed.error());
      store_be64(l1.data() + l2_index * 8, at | kCopiedFlag);
    }
    if (auto written = write_at(file, l1, l1_offset); !written) return std::unexpected(written.error());
    // The L2 tables, the L1 table and the refcount structures fill every cluster from the
    // first L2 table to the end, each counted once.
    if (auto added = refcounts.add(l2_offset / kClusterSize, end / kClusterSize - 1); !added) {
      return std::unexpected(added.error());
    }
    if (auto written = refcounts.finish(); !written) return std::unexpected(written.error());

    std::vector<char> refcount_table(refcount.table_clusters * kClusterBytes);
    for (std::uint64_t i = 0; i < refcount.blocks; ++i) {
      store_be64(refcount_table.data() + i * 8, blocks_offset + i * kClusterSize);
    }
    if (auto written = write_at(file, refcount_table, table_offset); !written) return std::unexpected(written.error());
    if (::ftruncate(file, static_cast<off_t>(end)) != 0) return std::unexpected(os_error(errno));

    std::array<char, kHeaderBytes> header{};
    store_be32(&header[0], kMagic);
    store_be32(&header[4], kVersion);
    store_be32(&header[20], kClusterBits);
    store_be64(&header[24], virtual_size);
    store_be32(&header[36], static_cast<std::uint32_t>(l1_size));
    store_be64(&header[40], l1_offset);
    store_be64(&header[48], table_offset);
    store_be32(&header[56], static_cast<std::uint32_t>(refcount.table_clusters));
    store_be32(&header[96], kRefcountOrder);
    store_be32(&header[100], kHeaderLength);
    // Bytes 104 to 111 stay zero: the end of the (absent) header extensions.
    if (auto written = write_at(file, header, 0); !written) return std::unexpected(written.error());
    if (::fsync(file) != 0) return std::unexpected(os_error(errno));
    return end;
  }
};

Qcow2Writer::Qcow2Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Qcow2Writer::Qcow2Writer(Qcow2Writer&&) noexcept = default;
Qcow2Writer& Qcow2Writer::operator=(Qcow2Writer&&) noexcept = default;
Qcow2Writer::~Qcow2Writer() = default;

std::expected<Qcow2Writer, Qcow2Error> qcow2_create(const std::filesystem::path& path, std::uint64_t virtual_size) {
  if (virtual_size > kMaxVirtualSize) {
    return invalid_data(fmt::format("the disk's size of {} bytes is more than a qcow2 image can hold ({} bytes)",
                                    virtual_size, kMaxVirtualSize));
  }
  auto state = std::make_unique<Qcow2Writer::State>();
  state->virtual_size = virtual_size;
  state->virtual_clusters = clusters_for(virtual_size);
  state->file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (state->file < 0) return std::unexpected(os_error(errno));
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto scratch = open_scratch_file(folder);
  if (!scratch) return std::unexpected(scratch.error());
  state->scratch = *scratch;
  return Qcow2Writer(std::move(state));
}

std::expected<void, Qcow2Error> qcow2_write(Qcow2Writer& writer, std::span<const char> bytes) {
  auto& s = *writer.state_;
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kClusterBytes - s.filled);
    std::memcpy(s.cluster_buffer() + s.filled, bytes.data(), take);
    s.filled += take;
    bytes = bytes.subspan(take);
    if (s.filled == kClusterBytes) {
      s.filled = 0;
      if (auto pushed = s.push_cluster(); !pushed) return pushed;
    }
  }
  return {};
}

std::expected<void, Qcow2Error> qcow2_write_zeros(Qcow2Writer& writer, std::uint64_t count) {
  auto& s = *writer.state_;
  if (s.filled > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, kClusterBytes - s.filled));
    std::memset(s.cluster_buffer() + s.filled, 0, take);
    s.filled += take;
    count -= take;
    if (s.filled == kClusterBytes) {
      s.filled = 0;
      if (auto pushed = s.push_cluster(); !pushed) return pushed;
    }
  }
  if (const std::uint64_t skipped = count / kClusterSize; skipped > 0) {
    s.next_cluster_index += skipped;
    if (s.next_cluster_index - 1 >= s.virtual_clusters) return invalid_data(std::string(kMoreDataThanSize));
  }
  if (const std::size_t rest = static_cast<std::size_t>(count % kClusterSize); rest > 0) {
    std::memset(s.cluster_buffer(), 0, rest);
    s.filled = rest;
  }
  return {};
}

std::expected<std::uint64_t, Qcow2Error> qcow2_finish(Qcow2Writer writer) { return writer.state_->finish(); }

}  // namespace quelt::images::qcow2
