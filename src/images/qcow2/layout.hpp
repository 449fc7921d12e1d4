#pragma once
// The fixed geometry of the qcow2 images the writer makes (format version 3, 64 KiB clusters,
// 16-bit reference counts) and the pure computations of their layout: table entries, the host
// clusters a compressed cluster touches, and the sizes of the reference-count structures. No
// state, no I/O; shared by the writer and its tests.

#include <cstdint>
#include <optional>

namespace quelt::images::qcow2 {

inline constexpr std::uint32_t kClusterBits = 16;
inline constexpr std::uint64_t kClusterSize = std::uint64_t{1} << kClusterBits;  // 65,536 bytes
/// Compressed clusters are counted in sectors of this size.
inline constexpr std::uint64_t kSectorSize = 512;
/// Entries of one L2 table (one cluster of 8-byte entries).
inline constexpr std::uint64_t kL2Entries = kClusterSize / 8;  // 8,192
inline constexpr std::uint32_t kL2Bits = 13;
/// Reference counts are 16 bits wide (refcount_order 4).
inline constexpr std::uint32_t kRefcountOrder = 4;
/// Counts of one refcount block.
inline constexpr std::uint64_t kRefcountsPerBlock = kClusterSize / 2;  // 32,768
/// Entries of one refcount-table cluster.
inline constexpr std::uint64_t kRefcountTableEntries = kClusterSize / 8;  // 8,192
/// A count stays here once reached.
inline constexpr std::uint16_t kMaxRefcount = 0xFFFF;
/// Clusters compressed together in one batch, and the most threads compressing them.
inline constexpr std::size_t kBatchClusters = 64;
/// Batches a writer holds at a time: one being filled, the others compressed or waiting to be
/// written, so the fourth full batch makes the first one be written.
inline constexpr std::size_t kBatchesHeld = 4;
inline constexpr unsigned kMaxCompressionThreads = 8;

/// The header: version 3 without extensions but the end mark.
inline constexpr std::uint32_t kVersion = 3;
inline constexpr std::uint32_t kHeaderLength = 104;
inline constexpr std::size_t kHeaderBytes = 112;  // the header and the end-of-extensions mark

/// Bit 63 of L1 and plain L2 entries: the cluster's reference count is exactly 1.
inline constexpr std::uint64_t kCopiedFlag = std::uint64_t{1} << 63;
/// Bit 62 of an L2 entry: the cluster is compressed.
inline constexpr std::uint64_t kCompressedFlag = std::uint64_t{1} << 62;
/// A compressed entry: the host offset in bits 0 to 53, the additional sectors in bits 54 to 61.
inline constexpr std::uint32_t kCompressedSectorsShift = 54;
inline constexpr std::uint64_t kCompressedOffsetMask = (std::uint64_t{1} << kCompressedSectorsShift) - 1;
inline constexpr std::uint64_t kCompressedSectorsMask = 0xFF;

/// The largest L1 table qemu opens (32 MiB of entries), and so the largest virtual size an image
/// of this geometry can have: 4,194,304 L2 tables of 512 MiB each, 2 PiB.
inline constexpr std::uint64_t kMaxL1Entries = (std::uint64_t{32} << 20) / 8;
inline constexpr std::uint64_t kMaxVirtualSize = kMaxL1Entries * kL2Entries * kClusterSize;

/// `value` rounded up to a multiple of the cluster size.
constexpr std::uint64_t round_up_to_cluster(std::uint64_t value) {
  return (value + kClusterSize - 1) & ~(kClusterSize - 1);
}

/// The clusters needed to hold `bytes`.
constexpr std::uint64_t clusters_for(std::uint64_t bytes) { return (bytes + kClusterSize - 1) >> kClusterBits; }

/// The size field of the header for a disk of `virtual_size` bytes: rounded up to a whole
/// sector, as qemu reads a virtual disk in whole sectors only and would drop the bytes of a
/// last partial one. The padding reads as zeros.
constexpr std::uint64_t header_size_field(std::uint64_t virtual_size) {
  return (virtual_size + kSectorSize - 1) & ~(kSectorSize - 1);
}

/// The L1 size of a disk of `virtual_size` bytes: one entry per 512 MiB, at least one.
constexpr std::uint64_t l1_entries_for(std::uint64_t virtual_size) {
  const std::uint64_t l2_tables = (clusters_for(virtual_size) + kL2Entries - 1) / kL2Entries;
  return l2_tables == 0 ? 1 : l2_tables;
}

/// The L2 entry of a plain cluster stored at `host_offset`.
constexpr std::uint64_t plain_entry(std::uint64_t host_offset) { return host_offset | kCopiedFlag; }

/// The additional 512-byte sectors that `length` compressed bytes from `host_offset` reach into,
/// beyond the sector holding the first byte.
constexpr std::uint64_t additional_sectors(std::uint64_t host_offset, std::uint64_t length) {
  return ((host_offset + length - 1) >> 9) - (host_offset >> 9);
}

/// The L2 entry of a compressed cluster of `length` bytes stored from `host_offset`.
constexpr std::uint64_t compressed_entry(std::uint64_t host_offset, std::uint64_t length) {
  return kCompressedFlag | (additional_sectors(host_offset, length) << kCompressedSectorsShift) | host_offset;
}

/// The host clusters an L2 entry holds a reference to, first and last included.
struct HostClusters {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

/// What a non-zero L2 entry references: a plain cluster its one host cluster; a compressed one
/// every host cluster its sector range touches (from its offset rounded down to a sector to the
/// end of the sector holding its last byte). Nothing for 0, an unallocated cluster.
constexpr std::optional<HostClusters> referenced_clusters(std::uint64_t entry) {
  if (entry == 0) return std::nullopt;
  if ((entry & kCompressedFlag) == 0) {
    const std::uint64_t offset = entry & ~kCopiedFlag;
    return HostClusters{offset >> kClusterBits, offset >> kClusterBits};
  }
  const std::uint64_t start = (entry & kCompressedOffsetMask) & ~(kSectorSize - 1);
  const std::uint64_t sectors = ((entry >> kCompressedSectorsShift) & kCompressedSectorsMask) + 1;
  return HostClusters{start >> kClusterBits, (start + sectors * kSectorSize - 1) >> kClusterBits};
}

/// The sizes of the reference-count structures that follow `first_free_cluster` clusters.
struct RefcountLayout {
  std::uint64_t table_clusters = 1;  // F
  std::uint64_t blocks = 1;          // E
};

/// Finds by fixed point how many refcount blocks (E) and refcount-table clusters (F) count
/// every cluster of an image whose first `first_free_cluster` clusters are used, the
/// structures themselves included.
constexpr RefcountLayout refcount_layout(std::uint64_t first_free_cluster) {
  RefcountLayout layout;
  for (;;) {
    const std::uint64_t total = first_free_cluster + layout.blocks + layout.table_clusters;
    const std::uint64_t blocks = (total + kRefcountsPerBlock - 1) / kRefcountsPerBlock;
    const std::uint64_t table_clusters = (blocks + kRefcountTableEntries - 1) / kRefcountTableEntries;
    if (blocks == layout.blocks && table_clusters == layout.table_clusters) return layout;
    layout = {table_clusters, blocks};
  }
}

}  // namespace quelt::images::qcow2
