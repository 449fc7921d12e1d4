#pragma once
// A reader of the qcow2 files the image writer makes, written for the tests from the format
// alone (it shares no code with the writer): the header, the tables, the reference counts, the
// virtual content of a cluster, and a consistency check that recounts every reference as
// `qemu-img check` does. Plus the disk contents the image tests pack.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelt::testing {

struct Qcow2Header {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  std::uint64_t backing_file_offset = 0;
  std::uint32_t backing_file_size = 0;
  std::uint32_t cluster_bits = 0;
  std::uint64_t size = 0;
  std::uint32_t crypt_method = 0;
  std::uint32_t l1_size = 0;
  std::uint64_t l1_table_offset = 0;
  std::uint64_t refcount_table_offset = 0;
  std::uint32_t refcount_table_clusters = 0;
  std::uint32_t nb_snapshots = 0;
  std::uint64_t snapshots_offset = 0;
  std::uint64_t incompatible_features = 0;
  std::uint64_t compatible_features = 0;
  std::uint64_t autoclear_features = 0;
  std::uint32_t refcount_order = 0;
  std::uint32_t header_length = 0;
  std::uint64_t extension_end = 0;  // bytes 104 to 111: type and length of the end mark
};

/// One qcow2 file, read with pread as the tests ask (never loaded whole). Throws
/// std::runtime_error on a file it cannot read.
class Qcow2Image {
 public:
  explicit Qcow2Image(const std::filesystem::path& path);
  ~Qcow2Image();
  Qcow2Image(const Qcow2Image&) = delete;
  Qcow2Image& operator=(const Qcow2Image&) = delete;

  const Qcow2Header& header() const { return header_; }
  std::uint64_t file_length() const { return length_; }
  const std::vector<std::uint64_t>& l1() const { return l1_; }
  /// The L2 entry of virtual cluster `index` (0 when its L2 table is absent).
  std::uint64_t l2_entry(std::uint64_t index) const;
  /// The stored count of host cluster `cluster` (0 beyond the refcount blocks).
  std::uint16_t refcount(std::uint64_t cluster) const;
  /// The 65,536 bytes of virtual cluster `index`, inflated when compressed (with the 4 KiB
  /// window qemu inflates with).
  std::string cluster(std::uint64_t index) const;
  /// The whole virtual disk as qemu reads it, to the header's size (for small images).
  std::string virtual_content() const;
  /// Bytes of the file at `offset`.
  std::string read(std::uint64_t offset, std::size_t length) const;
  /// Problems found by recounting every reference (header, L1, L2 tables, data, refcount
  /// structures) against the stored counts over the whole file, and by checking that the file
  /// ends with the last refcount block; empty when consistent.
  std::vector<std::string> consistency_problems() const;

 private:
  int fd_ = -1;
  std::uint64_t length_ = 0;
  Qcow2Header header_;
  std::vector<std::uint64_t> l1_;
  std::vector<std::uint64_t> refcount_table_;
};

/// `raw` padded with zeros to a whole number of 512-byte sectors: a disk as its image holds it.
std::string padded_to_sector(std::string raw);
/// Bytes of a deterministic random stream (xorshift), incompressible.
std::string random_bytes(std::size_t size, std::uint64_t seed);
/// Bytes of text made of words and numbers, which deflate shrinks to about a third.
std::string text_bytes(std::size_t size, std::uint64_t seed);
/// The raw deflate length of `data` with the image writer's settings (igzip level 1, 4 KiB of
/// history), or none when it does not fit in a buffer as long as the data.
std::optional<std::size_t> raw_deflate_length(const std::string& data);
/// A cluster whose raw deflate is exactly `length` bytes long (random bytes with zeros
/// scattered among them; searched), or none when no such cluster was found.
std::optional<std::string> cluster_deflating_to(std::size_t length);

}  // namespace quelt::testing
