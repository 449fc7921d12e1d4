/*
 * Reads a qcow2 image back through pread and makes the disk contents the tests pack. The
 * constructor parses the header first, because it says where the L1 and refcount tables lie, and
 * keeps both tables in memory; l2_entry() and refcount() then need one small read per lookup.
 * cluster() turns an L2 entry into 64 KiB of guest data, while consistency_problems() walks the
 * same tables to recount host clusters. Separately, cluster_deflating_to() searches variants of
 * random_bytes() with raw_deflate_length().
 */
#include "support/qcow2_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "images/qcow2/compress.hpp"

namespace quelt::testing {
namespace {

// The lookups take clusters as 64 KiB; the header's cluster_bits is only handed to the tests.
constexpr std::uint64_t kCluster = 65536;
// Keeps bits 9 to 55, the host offset in an L1 or plain L2 entry, and drops the flags around it.
constexpr std::uint64_t kOffsetMask = 0x00fffffffffffe00ULL;
constexpr std::uint64_t kCopied = 1ULL << 63;
constexpr std::uint64_t kCompressed = 1ULL << 62;

// Reads a big-endian number, as qcow2 stores them: 00 01 00 00 gives 65,536. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended over the bits already gathered.
std::uint64_t be(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::vector<std::uint64_t> be64_entries(const std::string& bytes) {
  std::vector<std::uint64_t> entries(bytes.size() / 8);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = be(bytes, i * 8, 8);
  return entries;
}

// One xorshift step. A state of zero would stay zero for good, so callers add a constant to the
// multiplied seed.
std::uint64_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

Qcow2Image::Qcow2Image(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  struct stat st {};
  ::fstat(fd_, &st);
  length_ = static_cast<std::uint64_t>(st.st_size);
  // These 112 bytes reach the end of extension_end; a shorter file makes read() throw.
  const std::string h = read(0, 112);
  const auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(be(h, at, 4)); };
  header_.magic = u32(0);
  header_.version = u32(4);
  header_.backing_file_offset = be(h, 8, 8);
  header_.backing_file_size = u32(16);
  header_.cluster_bits = u32(20);
  header_.size = be(h, 24, 8);
  header_.crypt_method = u32(32);
  header_.l1_size = u32(36);
  header_.l1_table_offset = be(h, 40, 8);
  header_.refcount_table_offset = be(h, 48, 8);
  header_.refcount_table_clusters = u32(56);
  header_.nb_snapshots = u32(60);
  header_.snapshots_offset = be(h, 64, 8);
  header_.incompatible_features = be(h, 72, 8);
  header_.compatible_features = be(h, 80, 8);
  header_.autoclear_features = be(h, 88, 8);
  header_.refcount_order = u32(96);
  header_.header_length = u32(100);
  header_.extension_end = be(h, 104, 8);
  // The header gives the L1 size in entries of 8 bytes but the refcount table's size in clusters.
  l1_ = be64_entries(read(header_.l1_table_offset, 8 * std::size_t{header_.l1_size}));
  refcount_table_ = be64_entries(read(header_.refcount_table_offset, kCluster * header_.refcount_table_clusters));
}

Qcow2Image::~Qcow2Image() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Qcow2Image::read(std::uint64_t offset, std::size_t length) const {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop goes on from where it stopped. Zero means
  // the end of the file and counts as a failure, so callers get the full length or an exception.
  while (done < length) {
    const ssize_t n = ::pread(fd_, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) throw std::runtime_error(fmt::format("cannot read {} bytes at {}", length, offset));
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::uint64_t Qcow2Image::l2_entry(std::uint64_t index) const {
  // An L2 table is one cluster of 8-byte entries, 8,192 in all. Virtual cluster 10,000 is found
  // through L1 entry 1, slot 1,808, at byte 14,464 of that table.
  const std::uint64_t l1_index = index / 8192;
  if (l1_index >= l1_.size() || (l1_[l1_index] & kOffsetMask) == 0) return 0;
  return be(read((l1_[l1_index] & kOffsetMask) + (index % 8192) * 8, 8), 0, 8);
}

std::uint16_t Qcow2Image::refcount(std::uint64_t cluster) const {
  // A refcount block holds 32,768 counts of 16 bits. Host cluster 32,770 is entry 2 of block 1, at
  // byte 4.
  const std::uint64_t block = cluster / 32768;
  if (block >= refcount_table_.size() || refcount_table_[block] == 0) return 0;
  return static_cast<std::uint16_t>(be(read(refcount_table_[block] + (cluster % 32768) * 2, 2), 0, 2));
}

std::string Qcow2Image::cluster(std::uint64_t index) const {
  const std::uint64_t entry = l2_entry(index);
  // An unallocated cluster reads as zeros; these images are read without a backing file.
  if (entry == 0) return std::string(kCluster, '\0');
  if ((entry & kCompressed) == 0) return read(entry & kOffsetMask, kCluster);
  // With 64 KiB clusters a compressed entry has the byte offset in its low 54 bits and, in the 8
  // bits above, the number of sectors after the first. The offset need not be aligned: offset
  // 1,000 with a field of 2 covers three sectors from 512 to 2,048, so 1,048 bytes are read.
  const std::uint64_t offset = entry & ((1ULL << 54) - 1);
  const std::uint64_t sectors = ((entry >> 54) & 0xFF) + 1;
  // The last sector may reach past the end of the file, where read() would throw, so the range is
  // cut there. Extra bytes behind the stream do no harm, since inflate stops at its end mark.
  const std::uint64_t end = std::min<std::uint64_t>(length_, (offset & ~511ULL) + sectors * 512);
  std::string compressed = read(offset, end - offset);
  std::string out(kCluster, '\0');
  // A compressed cluster must read back through a 4 KiB window. Inflated in one call, zlib
  // would take references farther back from the output itself; in steps of 256 bytes it has
  // only its 4 KiB window and the step behind it, so such a reference fails here.
  z_stream stream{};
  // The minus sign selects raw deflate without a zlib header; 12 sets a window of 2^12 = 4,096
  // bytes.
  inflateInit2(&stream, -12);
  stream.next_in = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  int status = Z_OK;
  std::size_t produced = 0;
  // The end of the stream may follow the last byte: one more call with no room reads it.
  while (status == Z_OK) {
    // At 65,536 bytes the room is 0. A stream that holds still more data then ends the loop with
    // Z_BUF_ERROR once inflate makes no progress, and the check below rejects it.
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(256, out.size() - produced));
    status = inflate(&stream, Z_NO_FLUSH);
    produced = static_cast<std::size_t>(reinterpret_cast<char*>(stream.next_out) - out.data());
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END || produced != kCluster) {
    throw std::runtime_error(fmt::format("cluster {} does not inflate to a whole cluster", index));
  }
  return out;
}

std::string Qcow2Image::virtual_content() const {
  std::string content;
  // The last cluster may be partial: a size of 100,000 joins clusters 0 and 1 to 131,072 bytes,
  // which resize cuts back.
  for (std::uint64_t i = 0; i * kCluster < header_.size; ++i) content += cluster(i);
  content.resize(header_.size);
  return content;
}

std::vector<std::string> Qcow2Image::consistency_problems() const {
  std::vector<std::string> problems;
  const std::uint64_t file_clusters = (length_ + kCluster - 1) / kCluster;
  std::map<std::uint64_t, std::uint64_t> references;
  // Adds one reference to each host cluster the byte range touches. A compressed cluster of 1,024
  // bytes at 65,024 touches clusters 0 and 1 and counts in both; several compressed clusters
  // within one host cluster each add to its count.
  const auto reference = [&](std::uint64_t offset, std::uint64_t length, const char* what) {
    for (std::uint64_t c = offset / kCluster; c <= (offset + length - 1) / kCluster; ++c) {
      if (c >= file_clusters) problems.push_back(fmt::format("{} at {} lies beyond the file's end", what, offset));
      ++references[c];
    }
  };
  reference(0, kCluster, "the header");
  reference(header_.l1_table_offset, 8 * std::uint64_t{header_.l1_size}, "the L1 table");
  reference(header_.refcount_table_offset, kCluster * header_.refcount_table_clusters, "the refcount table");
  std::uint64_t blocks_end = 0;
  for (const std::uint64_t block : refcount_table_) {
    if (block == 0) continue;
    reference(block, kCluster, "a refcount block");
    // Blocks may be listed in any order, so the furthest end is kept for the check of the file's
    // length.
    blocks_end = std::max(blocks_end, block + kCluster);
  }
  for (std::size_t i = 0; i < l1_.size(); ++i) {
    if (l1_[i] == 0) continue;
    // The copied flag says that the count is exactly one, which is expected here of L2 tables and
    // plain clusters.
    if ((l1_[i] & kCopied) == 0) problems.push_back(fmt::format("L1 entry {} lacks the copied flag", i));
    const std::uint64_t table = l1_[i] & kOffsetMask;
    reference(table, kCluster, "an L2 table");
    const auto entries = be64_entries(read(table, kCluster));
    for (std::size_t j = 0; j < entries.size(); ++j) {
      const std::uint64_t e = entries[j];
      if (e == 0) continue;
      if (e & kCompressed) {
        // Compressed clusters can share a host cluster, so qcow2 does not let their entries carry
        // the flag.
        if (e & kCopied) problems.push_back(fmt::format("compressed L2 entry {} has the copied flag", j));
        // Rounded down to the sector, because the sector count starts from there and not from the
        // stream's first byte.
        const std::uint64_t start = (e & ((1ULL << 54) - 1)) & ~511ULL;
        reference(start, (((e >> 54) & 0xFF) + 1) * 512, "a compressed cluster");
      } else {
        if ((e & kCopied) == 0) problems.push_back(fmt::format("plain L2 entry {} lacks the copied flag", j));
        if ((e & kOffsetMask) % kCluster != 0) problems.push_back(fmt::format("plain L2 entry {} is not aligned", j));
        reference(e & kOffsetMask, kCluster, "a plain cluster");
      }
    }
  }
  for (std::uint64_t c = 0; c < file_clusters; ++c) {
    // Stored counts have 16 bits, so the recount is capped at their largest value before
    // comparing.
    const std::uint64_t expected = std::min<std::uint64_t>(references.count(c) ? references.at(c) : 0, 0xFFFF);
    // An unreferenced cluster is reported even if its stored count is 0 too, so gaps in the file
    // are found.
    if (expected == 0) problems.push_back(fmt::format("host cluster {} is not used", c));
    if (refcount(c) != expected) {
      problems.push_back(fmt::format("host cluster {} counts {}, referenced {}", c, refcount(c), expected));
    }
  }
  if (length_ != blocks_end) problems.push_back(fmt::format("the file ends at {}, not at {}", length_, blocks_end));
  return problems;
}

std::string padded_to_sector(std::string raw) {
  // Rounds up: 1 byte becomes 512, while 1,024 bytes or none stay as they are.
  raw.resize((raw.size() + 511) / 512 * 512, '\0');
  return raw;
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  // For seed 0 the product is zero; adding 1 gives the generator a state it can leave.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = next_random(state);
    // The last step copies only what is left: for a size of 10, the second value gives 2 bytes.
    std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

std::string text_bytes(std::size_t size, std::uint64_t seed) {
  static constexpr const char* kWords[] = {"disk",  "image", "backup", "server", "cluster", "table",
                                           "block", "error", "volume", "stream", "packing", "refcount"};
  std::string text;
  text.reserve(size + 32);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 7;
  while (text.size() < size) {
    const std::uint64_t r = next_random(state);
    text += kWords[r % 12];
    // Different bits of r choose the word, whether a number and line break follow (about one time
    // in seven), and the number.
    text += (r >> 8) % 7 == 0 ? fmt::format(" {}\n", (r >> 16) % 100000) : std::string(" ");
  }
  text.resize(size);
  return text;
}

std::optional<std::size_t> raw_deflate_length(const std::string& data) {
  // igzip needs this work buffer above level 0. Its size is the one for level 1, so it must change
  // along with kDeflateLevel.
  const auto level_buffer = std::make_unique<std::uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
  std::string out(data.size(), '\0');
  isal_zstream stream;
  // Sets the defaults, so it must come before the fields below or it would overwrite them.
  isal_deflate_stateless_init(&stream);
  stream.level = images::qcow2::kDeflateLevel;
  stream.level_buf = level_buffer.get();
  stream.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  stream.hist_bits = images::qcow2::kDeflateHistoryBits;
  stream.end_of_stream = 1;
  stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<std::uint32_t>(data.size());
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = static_cast<std::uint32_t>(out.size());
  if (isal_deflate_stateless(&stream) != COMP_OK) return std::nullopt;
  return stream.total_out;
}

std::optional<std::string> cluster_deflating_to(std::size_t length) {
  // Random bytes deflate to a little more than the cluster; each byte set to zero at scattered
  // places takes a fraction of a byte off, unevenly. Bisect the number of zeros to where the
  // length reaches the target, then look around it.
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    const std::string noise = random_bytes(kCluster, seed);
    const auto cluster_of = [&](std::size_t zeros) {
      std::string cluster = noise;
      // The multiplier is odd and the cluster's size a power of two, so the places are all
      // different: i = 1 gives 31,153. A larger count keeps the zeros of a smaller one and adds to
      // them.
      for (std::size_t i = 0; i < zeros; ++i) cluster[(i * 2'654'435'761ULL) % kCluster] = '\0';
      return cluster;
    };
    const auto length_of = [&](std::size_t zeros) {
      // A cluster that does not fit counts as longer than a whole cluster, which sends the
      // bisection towards more zeros.
      return raw_deflate_length(cluster_of(zeros)).value_or(kCluster + 1024);
    };
    std::size_t low = 0;
    std::size_t high = kCluster / 4;
    // low stands for too long and high for short enough; neither end is measured first. The gap of
    // 16,384 halves to 1 in 14 steps.
    while (low + 1 < high) {
      const std::size_t middle = (low + high) / 2;
      (length_of(middle) > length ? low : high) = middle;
    }
    // One more zero can also lengthen the result, so the exact length may lie on either side. With
    // low 1,000 this tries 600 to 1,401; the test against 400 keeps the unsigned subtraction from
    // wrapping. If no count fits, the next seed gives new noise.
    for (std::size_t zeros = low > 400 ? low - 400 : 0; zeros <= high + 400; ++zeros) {
      if (length_of(zeros) == length) return cluster_of(zeros);
    }
  }
  return std::nullopt;
}

}  // namespace quelt::testing
