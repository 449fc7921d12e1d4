// The qcow2 writer's layout, size rules, compression choices and batches, read back through the
// tests' own qcow2 reader (support/qcow2_image.hpp); qemu-img checks the same kinds of images
// in qcow2_qemu_itest.cpp.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "images/qcow2/batches.hpp"
#include "images/qcow2/compress.hpp"
#include "images/qcow2/layout.hpp"
#include "images/qcow2/writer.hpp"
#include "support/qcow2_image.hpp"
#include "support/temp_dir.hpp"

namespace quelt::images::qcow2 {
namespace {

using testing::padded_to_sector;
using testing::Qcow2Image;
using testing::random_bytes;
using testing::text_bytes;

// The tests work with 64 KiB clusters, and many expectations spell out offsets that follow from
// that, such as 65'536 for cluster 1 or 262'144 for a file of four clusters. Another cluster size
// would need those numbers worked out again.
constexpr std::uint64_t kCluster = kClusterSize;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// One call of a delivery: bytes for `qcow2_write`, a count for `qcow2_write_zeros`.
using Piece = std::variant<std::string, std::uint64_t>;

// Gives the virtual size that a delivery fills exactly: the bytes of its strings plus the counts
// of its zero runs. Passing this to `pack` rules out both a disk that ends early and one that runs
// over.
std::uint64_t delivered_size(const std::vector<Piece>& pieces) {
  std::uint64_t size = 0;
  for (const auto& piece : pieces) {
    size += std::holds_alternative<std::string>(piece) ? std::get<std::string>(piece).size() : std::get<std::uint64_t>(piece);
  }
  return size;
}

// Builds the same disk as plain bytes, with the zero runs written out. The whole string is in
// memory, so tests with runs of many gibibytes compare selected clusters instead.
std::string raw_content(const std::vector<Piece>& pieces) {
  std::string raw;
  for (const auto& piece : pieces) {
    if (const auto* bytes = std::get_if<std::string>(&piece)) {
      raw += *bytes;
    } else {
      raw.append(std::get<std::uint64_t>(piece), '\0');
    }
  }
  return raw;
}

// Where a delivery stopped: the index of the failing call (pieces.size() for `qcow2_finish`)
// and its error, or the file's length.
struct Outcome {
  std::optional<std::size_t> failed_at;
  Qcow2Error error;
  // Taken from `qcow2_finish` when every call succeeded, and 0 after a failure.
  std::uint64_t length = 0;
};

// Runs one whole delivery in the order the writer needs, create, pieces, finish, and stops at the
// first call that fails. A failed create is reported with index 0, the same index as a failing
// first piece, so the error has to tell them apart. With no pieces, a failing finish has index 0
// too.
Outcome pack(const std::filesystem::path& path, std::uint64_t size, const std::vector<Piece>& pieces,
            const Qcow2Options& options = {}) {
  auto writer = qcow2_create(path, size, options);
  if (!writer) return {0, writer.error(), 0};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto result = std::holds_alternative<std::string>(pieces[i])
                            ? qcow2_write(*writer, std::get<std::string>(pieces[i]))
                            : qcow2_write_zeros(*writer, std::get<std::uint64_t>(pieces[i]));
    if (!result) return {i, result.error(), 0};
  }
  // The writer is moved into the finish, so nothing may be written through it afterwards.
  auto length = qcow2_finish(std::move(*writer));
  if (!length) return {pieces.size(), length.error(), 0};
  return {std::nullopt, {}, *length};
}

// Asks the file system directly instead of the image reader, so it also works while a writer is
// still open and the file is not yet a readable image.
std::uint64_t size_on_disk(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_size);
}

// Packs `pieces` as a disk of exactly their size and expects a consistent image of it.
std::uint64_t pack_and_check(const std::filesystem::path& path, const std::vector<Piece>& pieces) {
  const std::uint64_t size = delivered_size(pieces);
  const Outcome outcome = pack(path, size, pieces);
  // EXPECT is used here because gtest's ASSERT macros can't be used in a function that returns a
  // value. After a failed delivery the checks below still run.
  EXPECT_FALSE(outcome.failed_at) << outcome.error.message;
  const Qcow2Image image(path);
  // The header holds the size rounded up to whole sectors, not the delivered size itself: 100,000
  // bytes become 100,352.
  EXPECT_EQ(image.header().size, header_size_field(size));
  EXPECT_EQ(image.consistency_problems(), std::vector<std::string>{});
  // The length that the finish reported must be the real length of the file.
  EXPECT_EQ(image.file_length(), outcome.length);
  return outcome.length;
}

TEST(Qcow2Layout, EmptyDiskHoldsHeaderL1AndOneRefcountBlock) {
  testing::TempDir dir;
  const auto path = dir / "empty.qcow2";
  // Four clusters of 65,536 bytes: header, L1 table, refcount table and refcount block.
  EXPECT_EQ(pack_and_check(path, {}), 262'144U);

  const Qcow2Image image(path);
  const auto& h = image.header();
  EXPECT_EQ(h.magic, 0x514649FBU);
  // The magic number as it lies in the file, high byte first: 0x51 is Q, 0x46 is F, 0x49 is I.
  EXPECT_EQ(image.read(0, 4), "QFI\xFB");
  EXPECT_EQ(h.version, 3U);
  EXPECT_EQ(h.backing_file_offset, 0U);
  EXPECT_EQ(h.backing_file_size, 0U);
  EXPECT_EQ(h.cluster_bits, 16U);
  EXPECT_EQ(h.size, 0U);
  EXPECT_EQ(h.crypt_method, 0U);
  // Even a disk of 0 bytes gets one L1 entry, so the table still takes up a cluster.
  EXPECT_EQ(h.l1_size, 1U);
  EXPECT_EQ(h.l1_table_offset, 65'536U);
  EXPECT_EQ(h.refcount_table_offset, 131'072U);
  EXPECT_EQ(h.refcount_table_clusters, 1U);
  EXPECT_EQ(h.nb_snapshots, 0U);
  EXPECT_EQ(h.snapshots_offset, 0U);
  EXPECT_EQ(h.incompatible_features, 0U);
  EXPECT_EQ(h.compatible_features, 0U);
  EXPECT_EQ(h.autoclear_features, 0U);
  // The order is a power of two: 2^4 gives 16-bit refcounts, so a block of 65,536 bytes counts
  // 32,768 clusters.
  EXPECT_EQ(h.refcount_order, 4U);
  EXPECT_EQ(h.header_length, 104U);
  EXPECT_EQ(h.extension_end, 0U);
  // The header's 104 bytes are followed by the 8 bytes of the end marker for header extensions,
  // which makes 112. The rest of the cluster must be zero.
  EXPECT_EQ(image.read(112, kCluster - 112), std::string(kCluster - 112, '\0'));
  EXPECT_EQ(image.l1(), std::vector<std::uint64_t>{0});
  // The entry is big-endian: 0x030000 is 196,608, the start of cluster 3. The length 8 is passed
  // because the literal holds NUL bytes, at which a plain C string would end.
  EXPECT_EQ(image.read(131'072, 8), std::string("\0\0\0\0\0\x03\0\0", 8));  // block 0 at 196,608
  // Each of the file's four clusters is used once, and the count for cluster 4, just past the end,
  // stays 0.
  for (std::uint64_t c = 0; c < 4; ++c) EXPECT_EQ(image.refcount(c), 1) << c;
  EXPECT_EQ(image.refcount(4), 0);
}

TEST(Qcow2Layout, AllZeroGibibyteStoresNothing) {
  // Zeros skipped as one run, and zeros delivered as bytes and dropped after a scan.
  const std::string zero_chunk(std::size_t{1} << 20, '\0');
  for (const bool as_bytes : {false, true}) {
    SCOPED_TRACE(as_bytes ? "bytes" : "run");
    testing::TempDir dir;
    const auto path = dir / "zeros.qcow2";
    auto writer = qcow2_create(path, kGiB);
    ASSERT_TRUE(writer);
    if (as_bytes) {
      // 1,024 writes of 1 MiB make up the gibibyte without holding it in memory.
      for (std::uint64_t done = 0; done < kGiB; done += zero_chunk.size()) ASSERT_TRUE(qcow2_write(*writer, zero_chunk));
    } else {
      ASSERT_TRUE(qcow2_write_zeros(*writer, kGiB));
    }
    // A failed finish turns into 0 here and so fails the comparison. The length is that of the
    // empty disk, because the second L1 entry still fits in the same cluster.
    EXPECT_EQ(qcow2_finish(std::move(*writer)).value_or(0), 262'144U);
    const Qcow2Image image(path);
    EXPECT_EQ(image.consistency_problems(), std::vector<std::string>{});
    // One L1 entry reaches 512 MiB, so 1 GiB needs two. Both stay 0 because no L2 table is stored
    // for a reach without data.
    EXPECT_EQ(image.header().l1_size, 2U);
    EXPECT_EQ(image.l1(), (std::vector<std::uint64_t>{0, 0}));
  }
}

TEST(Qcow2Layout, DataThenTablesThenRefcountsInAscendingOrder) {
  testing::TempDir dir;
  const auto path = dir / "mixed.qcow2";
  const std::string plain0 = random_bytes(kCluster, 1);
  const std::string text1 = text_bytes(kCluster, 2);
  const std::string text2 = text_bytes(kCluster, 3);
  const std::string plain3 = random_bytes(kCluster, 4);
  const std::string tail = text_bytes(1234, 5);  // the last cluster, padded
  // The zero run covers guest clusters 4 to 8, so the tail becomes cluster 9. The two kinds of
  // data alternate so that each change between plain and compressed storage occurs.
  const std::vector<Piece> pieces{plain0, text1, text2, plain3, std::uint64_t{5 * kCluster}, tail};
  const std::uint64_t length = pack_and_check(path, pieces);

  const Qcow2Image image(path);
  EXPECT_EQ(image.virtual_content(), padded_to_sector(raw_content(pieces)));
  // Cluster 0 of the file is the header, so the first data cluster is stored at cluster 1.
  EXPECT_EQ(image.l2_entry(0), plain_entry(kCluster));
  const std::uint64_t e1 = image.l2_entry(1);
  const std::uint64_t e2 = image.l2_entry(2);
  ASSERT_NE(e1 & kCompressedFlag, 0U);
  ASSERT_NE(e2 & kCompressedFlag, 0U);
  EXPECT_EQ(e1 & kCompressedOffsetMask, 2 * kCluster);  // right after the plain cluster
  // The test compresses the same text itself to learn the lengths. The expected offsets rest on
  // the writer getting exactly the same result from `compress_cluster`.
  const std::uint64_t c1 = compress_cluster(text1).value().size();
  const std::uint64_t c2 = compress_cluster(text2).value().size();
  EXPECT_EQ(e1, compressed_entry(2 * kCluster, c1));
  EXPECT_EQ(e2, compressed_entry(2 * kCluster + c1, c2));  // byte after byte
  // A plain cluster after compressed ones starts on the next cluster boundary; the gap is zero.
  const std::uint64_t compressed_end = 2 * kCluster + c1 + c2;
  const std::uint64_t plain3_at = round_up_to_cluster(compressed_end);
  EXPECT_EQ(image.l2_entry(3), plain_entry(plain3_at));
  EXPECT_EQ(image.read(compressed_end, plain3_at - compressed_end), std::string(plain3_at - compressed_end, '\0'));
  for (std::uint64_t i = 4; i < 9; ++i) EXPECT_EQ(image.l2_entry(i), 0U) << i;
  const std::uint64_t e9 = image.l2_entry(9);
  ASSERT_NE(e9 & kCompressedFlag, 0U);
  // The plain cluster before it ends on a boundary, so the compressed tail follows at once without
  // a gap.
  EXPECT_EQ(e9 & kCompressedOffsetMask, plain3_at + kCluster);

  // Then the L2 table, the L1 table, the refcount table and block, and nothing after.
  const auto tail_length = compress_cluster(tail + std::string(kCluster - tail.size(), '\0'))->size();
  // The tail is compressed as a whole cluster, filled up with zeros, so its length is taken from
  // the padded form. The tables then start on the next cluster boundary.
  const std::uint64_t l2_at = round_up_to_cluster(plain3_at + kCluster + tail_length);
  // The copied flag marks a cluster whose refcount is exactly 1, which holds for the one L2 table.
  EXPECT_EQ(image.l1(), std::vector<std::uint64_t>{l2_at | kCopiedFlag});
  EXPECT_EQ(image.header().l1_table_offset, l2_at + kCluster);
  EXPECT_EQ(image.header().refcount_table_offset, l2_at + 2 * kCluster);
  // The four clusters after the data are the L2 table, the L1 table, the refcount table and one
  // refcount block.
  EXPECT_EQ(length, l2_at + 4 * kCluster);
}

// Compressed clusters are packed byte after byte, so one can begin in one host cluster and end in
// the next. Each host cluster's refcount must then equal the number of compressed clusters that
// touch it, with the crossing one counted on both sides.
TEST(Qcow2Layout, CompressedClusterAcrossHostBoundaryCountsInBoth) {
  testing::TempDir dir;
  const auto path = dir / "across.qcow2";
  std::vector<Piece> pieces;
  for (std::uint64_t i = 0; i < 12; ++i) pieces.emplace_back(text_bytes(kCluster, 10 + i));
  pack_and_check(path, pieces);

  const Qcow2Image image(path);
  std::vector<HostClusters> ranges;
  // Every piece is text that gets stored, so each entry refers to host clusters and the result can
  // be dereferenced. For an unallocated entry it would be empty.
  for (std::uint64_t i = 0; i < pieces.size(); ++i) ranges.push_back(*referenced_clusters(image.l2_entry(i)));
  const auto crossing = std::find_if(ranges.begin(), ranges.end(), [](const auto& r) { return r.first != r.last; });
  ASSERT_NE(crossing, ranges.end()) << "no compressed cluster crosses a host cluster boundary";
  // A compressed form is shorter than a cluster, so it can touch two host clusters at most.
  ASSERT_EQ(crossing->last, crossing->first + 1);
  for (const std::uint64_t host : {crossing->first, crossing->last}) {
    const auto touching = std::count_if(ranges.begin(), ranges.end(),
                                        [&](const auto& r) { return r.first <= host && host <= r.last; });
    EXPECT_GE(touching, 2);  // the crossing one and a neighbour
    EXPECT_EQ(image.refcount(host), touching) << host;
  }
}

TEST(Qcow2Layout, SparseDiskOfManyL2TablesKeepsThemInOrder) {
  // 64 GiB with data in the last cluster of one L2 table's reach and the first of the next
  // (exact multiples of 512 MiB), then at the start of every later reach: 128 L2 tables.
  testing::TempDir dir;
  const auto path = dir / "sparse.qcow2";
  const std::uint64_t reach = kL2Entries * kCluster;
  // A reach is 8,192 clusters, so the first run covers clusters 0 to 8,190. The two texts land in
  // 8,191, the last of table 0, and 8,192, the first of table 1.
  std::vector<Piece> pieces{std::uint64_t{reach - kCluster}, text_bytes(kCluster, 1), text_bytes(kCluster, 2)};
  // Guest offset of the next byte to deliver. Each gap is measured from here, so it must be moved
  // on after every piece: for table 2 the gap is 2 * reach - (reach + kCluster), one reach less a
  // cluster.
  std::uint64_t at = reach + kCluster;
  for (std::uint64_t table = 2; table < 128; ++table) {
    pieces.emplace_back(table * reach - at);
    pieces.emplace_back(text_bytes(100, table));
    at = table * reach + 100;
  }
  // Fills the disk up to exactly 64 GiB, so that the delivered size gives 128 L1 entries.
  pieces.emplace_back(128 * reach - at);
  pack_and_check(path, pieces);

  const Qcow2Image image(path);
  ASSERT_EQ(image.header().l1_size, 128U);
  const std::uint64_t first_table = image.l1()[0] & ~kCopiedFlag;
  for (std::uint64_t i = 0; i < 128; ++i) {
    // The L2 tables lie next to each other in the order of their L1 entries, one cluster apart.
    EXPECT_EQ(image.l1()[i], (first_table + i * kCluster) | kCopiedFlag) << i;
  }
  // Chosen clusters are compared here, since `raw_content` would have to build a string of 64 GiB.
  EXPECT_EQ(image.cluster(reach / kCluster - 1), std::get<std::string>(pieces[1]));
  EXPECT_EQ(image.cluster(reach / kCluster), std::get<std::string>(pieces[2]));
  EXPECT_EQ(image.cluster(77 * reach / kCluster).substr(0, 100), text_bytes(100, 77));
  EXPECT_EQ(image.cluster(77 * reach / kCluster + 1), std::string(kCluster, '\0'));
}

TEST(Qcow2Layout, WrittenListBeyondItsMemoryBoundGoesThroughTheScratchFile) {
  // Stored clusters in several L2 tables, packed with the whole list in memory and with three
  // records at a time: the same file, and nothing left beside it.
  const std::uint64_t reach = kL2Entries * kCluster;
  std::vector<Piece> pieces;
  for (std::uint64_t i = 0; i < 20; ++i) {
    pieces.emplace_back(i % 4 == 0 ? random_bytes(kCluster, i) : text_bytes(kCluster, i));
    // The runs come after pieces 6 and 13 and cover 8,191 clusters each. With the 20 stored
    // clusters that makes 16,402, a little over two reaches of 8,192, hence the three L1 entries
    // expected below.
    if (i % 7 == 6) pieces.emplace_back(reach - kCluster);
  }
  const std::uint64_t size = delivered_size(pieces);
  testing::TempDir whole;
  testing::TempDir spilled;
  ASSERT_FALSE(pack(whole / "disk.qcow2", size, pieces).failed_at);
  // Twenty clusters are stored, so a bound of three records is passed several times over.
  const Outcome outcome = pack(spilled / "disk.qcow2", size, pieces, Qcow2Options{.records_in_memory = 3});
  ASSERT_FALSE(outcome.failed_at) << outcome.error.message;
  const Qcow2Image image(spilled / "disk.qcow2");
  EXPECT_EQ(image.header().l1_size, 3U);
  EXPECT_EQ(image.consistency_problems(), std::vector<std::string>{});
  // Comparing inside EXPECT_TRUE keeps gtest from printing both files in full when they differ.
  EXPECT_TRUE(image.read(0, outcome.length) == Qcow2Image(whole / "disk.qcow2").read(0, outcome.length));
  // The image must be the one entry left in the directory, so the scratch file has to be gone
  // after the finish.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spilled.path()), {}), 1);
}

TEST(Qcow2Layout, SameDiskGivesTheSameFileHoweverItIsDelivered) {
  const std::string text = text_bytes(1000, 1);
  const std::string noise = random_bytes(70'000, 2);
  const std::uint64_t zeros1 = 200'000;
  // The odd lengths make the zero runs begin and end inside clusters: the noise starts at byte
  // 201,000, in cluster 3, and ends at 271,000, in cluster 4. Such mixed clusters must come out
  // the same as when the zeros arrive as bytes.
  const std::uint64_t zeros2 = 3 * kCluster + 5;
  const std::vector<Piece> runs{text, zeros1, noise, zeros2, std::string("tail")};
  const std::string raw = raw_content(runs);
  std::vector<Piece> odd_chunks;
  // Chunks of 4,097 bytes drift by one byte against any 4 KiB grid, so on this disk of 467,617
  // bytes no chunk but the first starts on a cluster boundary.
  for (std::size_t at = 0; at < raw.size(); at += 4097) odd_chunks.emplace_back(raw.substr(at, 4097));

  testing::TempDir dir;
  std::optional<std::string> first;
  for (const auto& [name, pieces] : {std::pair{"runs", runs}, std::pair{"bytes", std::vector<Piece>{raw}},
                                     std::pair{"odd chunks", odd_chunks}}) {
    SCOPED_TRACE(name);
    const auto path = dir / (std::string(name) + ".qcow2");
    const std::uint64_t length = pack_and_check(path, pieces);
    const Qcow2Image image(path);
    EXPECT_EQ(image.virtual_content(), padded_to_sector(raw));
    const std::string bytes = image.read(0, length);
    // The delivery with zero runs comes first and its file is the reference for the other two.
    if (!first) first = bytes;
    EXPECT_TRUE(bytes == *first) << "the file differs from the one packed from zero runs";
  }
}

TEST(Qcow2Sizes, DataAndZerosAreCheckedInWholeClusters) {
  const std::string more(kMoreDataThanSize);
  struct Case {
    const char* name;
    std::uint64_t size;
    std::vector<Piece> pieces;
    // Empty means that the whole delivery must succeed and the image is then read back.
    std::optional<std::size_t> failed_at;  // the failing call, pieces.size() for the finish
    Qcow2ErrorKind kind = Qcow2ErrorKind::InvalidData;
    std::string message;
  };
  // The limit is the end of the last cluster, not the size: a disk of 100,000 bytes takes up to
  // 131,072 and refuses a run of 196,608. A whole cluster too many fails in the call that brings
  // it, while a single extra byte is accepted at first and fails at the finish, which is why the
  // first row, with one piece, expects index 1.
  const std::vector<Case> cases{
      {"one byte more than a whole cluster", kCluster, {std::string(kCluster + 1, 'x')}, 1, {}, more},
      {"the extra byte as a zero", kCluster, {std::string(kCluster, 'x'), std::uint64_t{1}}, 2, {}, more},
      {"a second whole cluster", kCluster, {std::string(kCluster, 'x'), std::string(kCluster, 'y')}, 1, {}, more},
      {"padding of the last cluster accepted", 100'000, {std::string(2 * kCluster, 'x')}, {}, {}, {}},
      {"zero run ending in the last cluster", 100'000, {std::uint64_t{100'000}}, {}, {}, {}},
      {"zero run filling the last cluster", 100'000, {std::uint64_t{2 * kCluster}}, {}, {}, {}},
      {"zero run skipping a cluster beyond the size", 100'000, {std::uint64_t{3 * kCluster}}, 0, {}, more},
      {"zeros after the whole disk", 2 * kCluster, {std::uint64_t{2 * kCluster}, std::uint64_t{kCluster}}, 1, {}, more},
      {"a disk that ends early",
       200'000,
       {std::string(kCluster, 'x')},
       1,
       Qcow2ErrorKind::UnexpectedEnd,
       "the disk ended after 65536 of 200000 bytes"},
      {"nothing delivered", 1, {}, 0, Qcow2ErrorKind::UnexpectedEnd, "the disk ended after 0 of 1 bytes"},
      {"one byte", 1, {std::string("x")}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const Outcome outcome = pack(dir / "disk.qcow2", c.size, c.pieces);
    EXPECT_EQ(outcome.failed_at, c.failed_at) << outcome.error.message;
    if (c.failed_at) {
      EXPECT_EQ(outcome.error.kind, c.kind);
      EXPECT_EQ(outcome.error.message, c.message);
    } else {
      const Qcow2Image image(dir / "disk.qcow2");
      EXPECT_EQ(image.consistency_problems(), std::vector<std::string>{});
      std::string expected = raw_content(c.pieces);
      // Bytes delivered beyond the size are cut off before padding, so the x bytes past 100,000
      // must not show up in the last sector of the image.
      expected.resize(c.size);
      EXPECT_TRUE(image.virtual_content() == padded_to_sector(expected));
    }
  }
}

TEST(Qcow2Sizes, HeaderHoldsTheSizeInWholeSectors) {
  // qemu reads a disk in whole sectors: an exact size of 100,000 bytes would hide its last 160.
  for (const auto& [size, field] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 0}, {1, 512}, {99'840, 99'840}, {100'000, 100'352}, {kCluster + 512, kCluster + 512}}) {
    testing::TempDir dir;
    const std::string data = text_bytes(size, 1);
    // For size 0 the delivery is a single write of an empty string, which must succeed as well.
    ASSERT_FALSE(pack(dir / "disk.qcow2", size, {data}).failed_at) << size;
    const Qcow2Image image(dir / "disk.qcow2");
    // 100,000 is 195 sectors and 160 bytes, so the field holds 196 * 512 = 100,352. Sizes that are
    // already whole sectors, such as 99,840, stay as they are.
    EXPECT_EQ(image.header().size, field) << size;
    EXPECT_EQ(image.header().l1_size, 1U);
    EXPECT_EQ(image.virtual_content(), padded_to_sector(data)) << size;
  }
}

// A compressed form is kept if it saves more than 512 of the 65,536 bytes: 65,023 saves 513 and is
// kept, 65,024 saves exactly 512 and is stored plain.
TEST(Qcow2Compression, KeepsOnlyFormsMoreThanASectorShorter) {
  const auto just_kept = testing::cluster_deflating_to(65'023);
  const auto just_plain = testing::cluster_deflating_to(65'024);
  ASSERT_TRUE(just_kept && just_plain) << "no fixture cluster of that deflated length was found";
  EXPECT_EQ(compress_cluster(*just_kept).value().size(), 65'023U);
  EXPECT_FALSE(compress_cluster(*just_plain));
  EXPECT_FALSE(compress_cluster(random_bytes(kCluster, 3)));  // does not finish inside the buffer
  EXPECT_FALSE(compress_cluster(std::string(100, 'a')));      // cannot save 512 bytes

  testing::TempDir dir;
  const auto path = dir / "threshold.qcow2";
  // The plain cluster goes first and fills file cluster 1, so the compressed one starts exactly at
  // cluster 2.
  const std::vector<Piece> pieces{*just_plain, *just_kept};
  pack_and_check(path, pieces);
  const Qcow2Image image(path);
  EXPECT_EQ(image.l2_entry(0), plain_entry(kCluster));
  EXPECT_EQ(image.l2_entry(1), compressed_entry(2 * kCluster, 65'023));
  EXPECT_EQ(image.virtual_content(), padded_to_sector(raw_content(pieces)));
}

TEST(Qcow2Compression, RefersNoFartherBackThanQemusWindow) {
  // Clusters are inflated with a 4 KiB window. Noise that repeats every 8 KiB shrinks with a
  // longer history and not at all within 4 KiB; text that repeats every 5 KiB still shrinks
  // within 4 KiB, and must read back through a 4 KiB window.
  const auto repeated = [](const std::string& block) {
    std::string cluster;
    while (cluster.size() < kCluster) cluster += block;
    // Cuts off the last copy where the block doesn't divide the cluster: 14 copies of 5,000 bytes
    // are 70,000 and are cut to 65,536, while 8 copies of 8,192 fit exactly.
    cluster.resize(kCluster);
    return cluster;
  };
  const std::string noise = repeated(random_bytes(8192, 5));
  const std::string text = repeated(text_bytes(5000, 6));
  EXPECT_FALSE(compress_cluster(noise));
  ASSERT_TRUE(compress_cluster(text));

  testing::TempDir dir;
  const auto path = dir / "window.qcow2";
  const std::vector<Piece> pieces{noise, text};
  pack_and_check(path, pieces);
  const Qcow2Image image(path);
  EXPECT_EQ(image.l2_entry(0), plain_entry(kCluster));
  EXPECT_EQ(image.cluster(1), text);  // the reader inflates with the 4 KiB window
}

TEST(Qcow2Compression, ChunkResultsMatchTheirClustersByPosition) {
  // An empty chunk is valid and gives no results.
  EXPECT_TRUE(compress_cluster_chunk({}).empty());
  const std::string noise1 = random_bytes(kCluster, 1);
  const std::string text = text_bytes(kCluster, 2);
  const std::string noise2 = random_bytes(kCluster, 3);
  const std::vector<std::span<const char>> chunk{noise1, text, noise2};
  const auto results = compress_cluster_chunk(chunk);
  ASSERT_EQ(results.size(), 3U);
  // A cluster that doesn't shrink enough keeps its place with an empty result, so the positions of
  // the others don't shift.
  EXPECT_FALSE(results[0]);
  ASSERT_TRUE(results[1]);
  EXPECT_FALSE(results[2]);
  EXPECT_EQ(*results[1], *compress_cluster(text));
  EXPECT_LT(results[1]->size(), kCluster / 2);
}

TEST(Qcow2Compression, ChunksOnThreadsKeepTheBatchOrder) {
  std::vector<std::string> clusters;
  for (std::uint64_t i = 0; i < kBatchClusters; ++i) {
    // Every third cluster is noise with an empty result, and each has its own seed, so a result in
    // the wrong place shows up in the comparison.
    clusters.push_back(i % 3 == 0 ? random_bytes(kCluster, i) : text_bytes(kCluster, i));
  }
  // One cluster and seven clusters leave some of the larger thread counts with more threads than
  // clusters, and seven can't be split evenly among three.
  for (const std::size_t count : {std::size_t{1}, std::size_t{7}, kBatchClusters}) {
    // The spans point into the strings in `clusters`, which must stay unchanged while they are in
    // use.
    const std::vector<std::span<const char>> spans(clusters.begin(), clusters.begin() + count);
    const auto sequential = compress_cluster_chunk(spans);
    // A count of 0 must work too and give the same results as compressing in sequence.
    for (const unsigned threads : {0U, 1U, 3U, 8U, 64U}) {
      EXPECT_EQ(map_cluster_chunks(spans, threads), sequential) << count << " clusters, " << threads << " threads";
    }
  }
  EXPECT_GE(compression_threads(), 1U);
  EXPECT_LE(compression_threads(), kMaxCompressionThreads);
}

TEST(Qcow2Batches, FullBatchesAreCompressedAheadAndAtMostFourWaitToBeWritten) {
  testing::TempDir dir;
  constexpr std::uint64_t kHeldClusters = kBatchesHeld * kBatchClusters;
  constexpr std::uint64_t kDiskClusters = kHeldClusters + 100;
  // With four batches of 64 clusters held, the cases are 63 clusters, just short of one batch,
  // 256, which fills every place, and 326, which goes past them and ends with a partly filled
  // batch.
  for (const std::uint64_t clusters : {std::uint64_t{kBatchClusters - 1}, kHeldClusters, kHeldClusters + 70}) {
    SCOPED_TRACE(clusters);
    const auto path = dir / "batch.qcow2";
    auto writer = qcow2_create(path, kDiskClusters * kCluster);
    ASSERT_TRUE(writer);
    // Each cluster has its own text, so batches written in the wrong order would fail the
    // comparison by index further down.
    for (std::uint64_t i = 0; i < clusters; ++i) ASSERT_TRUE(qcow2_write(*writer, text_bytes(kCluster, i)));
    if (clusters < kBatchClusters) {
      // Not even the header is in the file at this point; the length is still 0.
      EXPECT_EQ(size_on_disk(path), 0U) << "a batch below 64 clusters was written early";
    } else {
      // The batch that fills the last free place makes the oldest one be written, in order.
      EXPECT_GT(size_on_disk(path), kCluster) << "more than four batches were held";
      // The newest 64 clusters must not account for any of the length. The bound is generous,
      // since text shrinks well below its full size.
      EXPECT_LT(size_on_disk(path), (clusters - kBatchClusters) * kCluster) << "a batch was written out of turn";
    }
    // Delivers the rest of the disk as zeros, 293 clusters in the first case, because the finish
    // refuses a disk that ended early.
    ASSERT_TRUE(qcow2_write_zeros(*writer, (kDiskClusters - clusters) * kCluster));
    ASSERT_TRUE(qcow2_finish(std::move(*writer)));
    const Qcow2Image image(path);
    EXPECT_EQ(image.consistency_problems(), std::vector<std::string>{});
    for (std::uint64_t i = 0; i < clusters; ++i) EXPECT_EQ(image.cluster(i), text_bytes(kCluster, i)) << i;
    // The first cluster after the data belongs to the zero run and has no storage.
    EXPECT_EQ(image.l2_entry(clusters), 0U);
  }
}

// The compressors' threads can fall behind the owner on a busy machine: it compresses every
// cluster of a batch itself while it waits for it, writes the batch and fills it again. A
// compressor that comes to the queue then must not take clusters of the batch being filled (it
// took them past the batch's end and crashed the program). Here there is no thread but the owner,
// which comes to the queue for the next batch while the first is filled again.
TEST(Qcow2Batches, ABatchFilledAgainIsNoLongerHandedOut) {
  // The count includes the owner, so 1 starts no further thread and the order of events is the
  // same on each run.
  Compressors compressors(1);
  Batch first;
  Batch second;
  // Appends clusters the way an owner fills a batch. The place in the buffer comes from the number
  // of indexes so far, 0 for the first and 65,536 for the second, so the bytes must be copied
  // before the index is added.
  const auto fill = [](Batch& batch, std::size_t count, std::uint64_t seed) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string text = text_bytes(kCluster, seed + i);
      std::copy(text.begin(), text.end(), batch.clusters.get() + batch.indexes.size() * kCluster);
      batch.indexes.push_back(seed + i);
    }
  };
  fill(first, kBatchClusters, 0);
  compressors.submit(first);
  compressors.wait(first);
  // From here on the batch is being filled again: its buffer is reused while its count of claimed
  // clusters still stands from the first round.
  first.indexes.clear();
  // Five clusters leave the batch partly full, and it isn't submitted again.
  fill(first, 5, 1000);
  fill(second, kBatchClusters, 2000);
  compressors.submit(second);
  compressors.wait(second);
  // The count must still be that of the first round. A higher one would mean that waiting for the
  // second batch had also claimed clusters of the first.
  EXPECT_EQ(first.claimed, kBatchClusters) << "clusters of the batch being filled were handed out";
  for (std::size_t i = 0; i < kBatchClusters; ++i) {
    // The second batch is all text, which shrinks, so each of its clusters must have a compressed
    // length by now.
    ASSERT_GT(second.lengths[i], 0U) << i;
  }
}

TEST(Qcow2Create, RefusesImpossibleSizesAndPassesSystemErrorsOn) {
  testing::TempDir dir;
  // The limit is 2^51 bytes, or 2 PiB, and a single byte more is refused at creation.
  const auto too_large = qcow2_create(dir / "huge.qcow2", kMaxVirtualSize + 1);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, Qcow2ErrorKind::InvalidData);
  EXPECT_EQ(too_large.error().message,
            "the disk's size of 2251799813685249 bytes is more than a qcow2 image can hold (2251799813685248 bytes)");

  const auto missing = qcow2_create(dir / "missing" / "disk.qcow2", kCluster);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Qcow2ErrorKind::System);
  // The parent directory doesn't exist, so the system answers ENOENT. The writer must hand on that
  // code and its message unchanged.
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(missing.error().message, std::error_code(ENOENT, std::generic_category()).message());

  // An existing file is truncated, and the image (a whole disk) is the owner's only.
  const auto path = dir / "old.qcow2";
  testing::write_text(path, std::string(3 * kCluster, 'o'));
  {
    auto writer = qcow2_create(path, 0);
    ASSERT_TRUE(writer);
    // Truncation happens at creation, before anything is written, so the old content is gone while
    // the writer is still open.
    EXPECT_EQ(size_on_disk(path), 0U);
  }
  // A new path is needed for this check, because the mode given when opening a file applies to one
  // that is being created; an existing file keeps its own.
  const auto fresh = dir / "fresh.qcow2";
  ASSERT_TRUE(qcow2_create(fresh, 0));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type, which `st_mode` also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(Qcow2Create, LargestDescribableDiskHasAFullL1Table) {
  testing::TempDir dir;
  const auto path = dir / "largest.qcow2";
  // 2 PiB at 512 MiB per entry makes 4,194,304 L1 entries of 8 bytes, a table of 32 MiB. The three
  // other clusters are the header, the refcount table and a single block, which is enough for the
  // 515 clusters of the file.
  EXPECT_EQ(pack_and_check(path, {kMaxVirtualSize}), 3 * kCluster + kMaxL1Entries * 8);
  const Qcow2Image image(path);
  EXPECT_EQ(image.header().l1_size, kMaxL1Entries);
}

// Refcount blocks and the refcount table are clusters that need counts themselves, so adding one
// can make another necessary. With 32,768 counts per block, 32,766 clusters plus one block and one
// table cluster fill a block exactly; 32,767 need a second block and come to 32,770.
TEST(Qcow2RefcountLayout, FixedPointCountsTheStructuresThemselves) {
  struct Case {
    std::uint64_t first_free;
    std::uint64_t blocks;
    std::uint64_t table_clusters;
  };
  const std::uint64_t per_block = kRefcountsPerBlock;
  const std::uint64_t per_table = kRefcountTableEntries * per_block;  // clusters one table cluster covers
  // The last two rows do the same for the table: 8,192 blocks and one table cluster just fit, and
  // with one cluster more the extra block no longer has an entry in the first table cluster, so a
  // second is needed.
  for (const auto& c : std::vector<Case>{
           {0, 1, 1},
           {4, 1, 1},
           {per_block - 2, 1, 1},  // the block and the table fill the first block exactly
           {per_block - 1, 2, 1},  // one cluster more needs a second block
           {2 * per_block - 3, 2, 1},
           {2 * per_block - 2, 3, 1},
           {per_table - kRefcountTableEntries - 1, kRefcountTableEntries, 1},
           {per_table - kRefcountTableEntries, kRefcountTableEntries + 1, 2},
       }) {
    const RefcountLayout layout = refcount_layout(c.first_free);
    EXPECT_EQ(layout.blocks, c.blocks) << c.first_free;
    EXPECT_EQ(layout.table_clusters, c.table_clusters) << c.first_free;
    // The general rule behind the rows: the blocks must have room for the clusters already in use,
    // for themselves and for the table.
    EXPECT_GE(layout.blocks * per_block, c.first_free + layout.blocks + layout.table_clusters);
  }
}

TEST(Qcow2Entries, CompressedEntriesCountTheirSectors) {
  // 1 byte at a sector start: no additional sector; a byte past a sector end: one more.
  EXPECT_EQ(additional_sectors(65'536, 1), 0U);
  EXPECT_EQ(additional_sectors(65'536, 512), 0U);
  // The 513th byte lies at 66,048, the start of the next sector.
  EXPECT_EQ(additional_sectors(65'536, 513), 1U);
  // 66,047 is the last byte of its sector, so even two bytes reach into the next one.
  EXPECT_EQ(additional_sectors(66'047, 2), 1U);
  // With 64 KiB clusters the count of additional sectors starts at bit 54, above the host offset,
  // which is kept to the byte.
  EXPECT_EQ(compressed_entry(66'047, 2), kCompressedFlag | (std::uint64_t{1} << 54) | 66'047);
  // 131,071 is the last byte of cluster 1, so the two bytes lie in clusters 1 and 2.
  const auto range = referenced_clusters(compressed_entry(131'071, 2));
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 1U);
  EXPECT_EQ(range->last, 2U);
  // An entry of 0 is an unallocated cluster and refers to nothing in the file.
  EXPECT_FALSE(referenced_clusters(0));
  EXPECT_EQ(referenced_clusters(plain_entry(3 * kCluster))->first, 3U);
}

}  // namespace
}  // namespace quelt::images::qcow2
