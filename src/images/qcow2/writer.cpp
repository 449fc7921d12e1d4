#include "images/qcow2/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "images/qcow2/batches.hpp"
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
    log::get(log::targets::kImages)->warn("The scratch file {} of an image could not be removed: {}", name,
                                     std::error_code(errno, std::generic_category()).message());
  }
  return named;
}

// One record of the written list.
struct Record {
  std::uint64_t index;
  std::uint64_t entry;
};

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
    std::fill(counts_.begin(), counts_.end(), 0);
    ++block_;
    return {};
  }

  int fd_;
  std::uint64_t blocks_offset_;
  std::uint64_t block_ = 0;
  std::vector<std::uint16_t> counts_ = std::vector<std::uint16_t>(kRefcountsPerBlock);
};

}  // namespace

struct Qcow2Writer::State {
  int file = -1;
  int scratch = -1;
  std::uint64_t virtual_size = 0;
  std::uint64_t virtual_clusters = 0;
  // The batches, used in turn: `filling` takes the clusters received, its slot after the last
  // cluster holding `filled` bytes of the cluster being received; the others are compressed or
  // wait to be written, oldest first after `filling`.
  std::array<Batch, kBatchesHeld> batches;
  std::size_t filling = 0;
  std::size_t filled = 0;
  std::uint64_t next_host_offset = kClusterSize;  // cluster 0 holds the header
  std::uint64_t next_cluster_index = 0;
  // The written list: (cluster index, L2 entry) of every stored cluster, in the order written,
  // which is ascending in both. The newest ones are in memory; whenever `records_in_memory` have
  // gathered they go to the unnamed scratch file beside the image (made when first needed).
  std::filesystem::path folder;
  std::vector<Record> records;
  std::uint64_t spilled_records = 0;
  std::uint64_t l2_tables = 0;  // distinct L2 indexes among the records
  std::uint64_t last_index = 0;  // of the newest record
  std::size_t records_in_memory = kRecordsInMemory;
  // Declared last, so that its threads end before the batches they read go.
  std::unique_ptr<Compressors> compressors;

  State() = default;
  ~State() {
    compressors.reset();
    if (file >= 0) ::close(file);
    if (scratch >= 0) ::close(scratch);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Batch& current() { return batches[filling]; }
  char* cluster_buffer() { return current().clusters.get() + current().indexes.size() * kClusterBytes; }

  // Whether a whole cluster of the input may be skipped as zeros: its index still lies inside
  // the disk and nothing of a cluster is pending.
  std::expected<bool, Qcow2Error> skip_zero_cluster(const char* bytes) {
    if (filled != 0 || !all_zero(bytes, kClusterBytes)) return false;
    if (next_cluster_index >= virtual_clusters) return invalid_data(std::string(kMoreDataThanSize));
    ++next_cluster_index;
    return true;
  }

  std::expected<void, Qcow2Error> push_cluster() {
    const std::uint64_t index = next_cluster_index++;
    if (index >= virtual_clusters) return invalid_data(std::string(kMoreDataThanSize));
    // Bytes sent past the disk's end in its last cluster are not the disk's: the header rounds
    // the size up to a sector, and what qemu reads there must be zeros.
    if (const std::uint64_t tail = virtual_size % kClusterSize; tail > 0 && index == virtual_clusters - 1) {
      std::memset(cluster_buffer() + tail, 0, kClusterBytes - tail);
    }
    if (all_zero(cluster_buffer(), kClusterBytes)) return {};
    current().indexes.push_back(index);
    if (current().indexes.size() == kBatchClusters) return submit_batch();
    return {};
  }

  // Hands the batch being filled to the compressors and takes the next one, written out first
  // when it still holds an earlier batch.
  std::expected<void, Qcow2Error> submit_batch() {
    if (current().indexes.empty()) return {};
    if (!compressors) compressors = std::make_unique<Compressors>(compression_threads());
    compressors->submit(current());
    filling = (filling + 1) % kBatchesHeld;
    if (!current().indexes.empty()) return write_batch(current());
    return {};
  }

  // Waits for `batch`'s compression and writes its clusters in order, compressed ones byte after
  // byte and plain ones on the next cluster boundary.
  std::expected<void, Qcow2Error> write_batch(Batch& batch) {
    compressors->wait(batch);
    for (std::size_t i = 0; i < batch.indexes.size(); ++i) {
      std::uint64_t entry = 0;
      if (batch.lengths[i] > 0) {
        const std::uint64_t offset = next_host_offset;
        if (auto written = write_at(file, batch.packed_form(i), offset); !written) return written;
        entry = compressed_entry(offset, batch.lengths[i]);
        next_host_offset = offset + batch.lengths[i];
      } else {
        const std::uint64_t offset = round_up_to_cluster(next_host_offset);
        if (auto written = write_at(file, batch.cluster(i), offset); !written) return written;
        entry = plain_entry(offset);
        next_host_offset = offset + kClusterSize;
      }
      if (auto recorded = record(batch.indexes[i], entry); !recorded) return recorded;
    }
    batch.indexes.clear();
    return {};
  }

  // Compresses and writes every batch still held, oldest first.
  std::expected<void, Qcow2Error> flush_cluster_batches() {
    if (auto submitted = submit_batch(); !submitted) return submitted;
    for (std::size_t n = 0; n < kBatchesHeld; ++n) {
      Batch& batch = batches[(filling + n) % kBatchesHeld];
      if (batch.indexes.empty()) continue;
      if (auto written = write_batch(batch); !written) return written;
    }
    return {};
  }

  std::expected<void, Qcow2Error> record(std::uint64_t cluster_index, std::uint64_t entry) {
    const bool first = spilled_records + records.size() == 0;
    if (first || (cluster_index >> kL2Bits) != (last_index >> kL2Bits)) ++l2_tables;
    last_index = cluster_index;
    records.push_back({cluster_index, entry});
    if (records.size() < records_in_memory) return {};
    if (scratch < 0) {
      auto opened = open_scratch_file(folder);
      if (!opened) return std::unexpected(opened.error());
      scratch = *opened;
    }
    const std::span<const char> bytes(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(Record));
    if (auto written = write_at(scratch, bytes, spilled_records * sizeof(Record)); !written) return written;
    spilled_records += records.size();
    records.clear();
    return {};
  }

  // Builds the L2 tables from the written list, one at a time, and writes them in ascending L2
  // index from `at`, setting their L1 entries and counting what their entries reference.
  std::expected<void, Qcow2Error> place_l2_tables(std::uint64_t at, std::vector<char>& l1, RefcountBlocks& refcounts) {
    std::vector<char> table(kClusterBytes);
    std::optional<std::uint64_t> open_table;
    const auto close_table = [&]() -> std::expected<void, Qcow2Error> {
      if (auto written = write_at(file, table, at); !written) return written;
      store_be64(l1.data() + *open_table * 8, at | kCopiedFlag);
      at += kClusterSize;
      std::fill(table.begin(), table.end(), 0);
      return {};
    };
    const auto place = [&](std::span<const Record> part) -> std::expected<void, Qcow2Error> {
      for (const Record& r : part) {
        if (open_table && *open_table != r.index >> kL2Bits) {
          if (auto closed = close_table(); !closed) return closed;
        }
        open_table = r.index >> kL2Bits;
        store_be64(table.data() + (r.index & (kL2Entries - 1)) * 8, r.entry);
        if (const auto clusters = referenced_clusters(r.entry)) {
          if (auto added = refcounts.add(clusters->first, clusters->last); !added) return added;
        }
      }
      return {};
    };
    std::vector<Record> part;
    for (std::uint64_t done = 0; done < spilled_records; done += part.size()) {
      part.resize(static_cast<std::size_t>(std::min<std::uint64_t>(records_in_memory, spilled_records - done)));
      const std::span<char> bytes(reinterpret_cast<char*>(part.data()), part.size() * sizeof(Record));
      if (auto read = read_at(scratch, bytes, done * sizeof(Record)); !read) return read;
      if (auto placed = place(part); !placed) return placed;
    }
    if (auto placed = place(records); !placed) return placed;
    if (open_table) return close_table();
    return {};
  }

  std::expected<std::uint64_t, Qcow2Error> finish() {
    if (filled > 0) {
      std::memset(cluster_buffer() + filled, 0, kClusterBytes - filled);
      filled = 0;
      if (auto pushed = push_cluster(); !pushed) return std::unexpected(pushed.error());
    }
    if (auto flushed = flush_cluster_batches(); !flushed) return std::unexpected(flushed.error());
    compressors.reset();
    if (next_cluster_index < virtual_clusters) {
      return std::unexpected(Qcow2Error{
          Qcow2ErrorKind::UnexpectedEnd,
          fmt::format("the disk ended after {} of {} bytes", next_cluster_index * kClusterSize, virtual_size),
          {}});
    }

    // Where everything goes, before anything is written: the refcount blocks are written while
    // the L2 tables are built.
    const std::uint64_t l1_size = l1_entries_for(virtual_size);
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
    if (auto placed = place_l2_tables(l2_offset, l1, refcounts); !placed) return std::unexpected(placed.error());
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
    store_be64(&header[24], header_size_field(virtual_size));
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

std::expected<Qcow2Writer, Qcow2Error> qcow2_create(const std::filesystem::path& path, std::uint64_t virtual_size,
                                                    const Qcow2Options& options) {
  if (virtual_size > kMaxVirtualSize) {
    return invalid_data(fmt::format("the disk's size of {} bytes is more than a qcow2 image can hold ({} bytes)",
                                    virtual_size, kMaxVirtualSize));
  }
  auto state = std::make_unique<Qcow2Writer::State>();
  state->virtual_size = virtual_size;
  state->virtual_clusters = clusters_for(virtual_size);
  state->records_in_memory = std::max<std::size_t>(1, options.records_in_memory);
  state->file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (state->file < 0) return std::unexpected(os_error(errno));
  state->folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return Qcow2Writer(std::move(state));
}

std::expected<void, Qcow2Error> qcow2_write(Qcow2Writer& writer, std::span<const char> bytes) {
  auto& s = *writer.state_;
  while (!bytes.empty()) {
    // A whole cluster of zeros in the input is only counted, never copied.
    if (bytes.size() >= kClusterBytes) {
      auto skipped = s.skip_zero_cluster(bytes.data());
      if (!skipped) return std::unexpected(skipped.error());
      if (*skipped) {
        bytes = bytes.subspan(kClusterBytes);
        continue;
      }
    }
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
