// Images of the qcow2 writer checked by Debian's qemu-img (qemu-utils, installed by
// scripts/setup): `qemu-img check` finds no error, `qemu-img compare` finds the raw disk they
// were packed from identical, and `qemu-img info` reads the expected format. Without qemu-img
// the tests skip (fail under QUELT_REQUIRE_SERVERS=1).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "images/qcow2/layout.hpp"
#include "images/qcow2/writer.hpp"
#include "support/child_process.hpp"
#include "support/qcow2_image.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::images::qcow2 {
namespace {

constexpr std::uint64_t kCluster = kClusterSize;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kL2Reach = kL2Entries * kClusterSize;  // 512 MiB
constexpr auto kQemuTimeout = std::chrono::minutes(5);

std::optional<std::filesystem::path> find_qemu_img() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const auto candidate = std::filesystem::path(folder) / "qemu-img";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

#define QUELT_REQUIRE_QEMU_IMG(target)                                                         \
  const auto target = find_qemu_img();                                                         \
  if (!target) {                                                                               \
    if (::quelt::testing::servers_required()) FAIL() << "qemu-img is missing (scripts/setup)"; \
    GTEST_SKIP() << "qemu-img is missing (scripts/setup installs qemu-utils)";                 \
  }

struct QemuRun {
  int exit_code = -1;
  std::string output;
};

QemuRun run_qemu_img(const std::filesystem::path& qemu_img, std::vector<std::string> args,
                     const std::filesystem::path& cwd) {
  args.insert(args.begin(), qemu_img.string());
  testing::ChildProcess process(args, testing::test_environment({}), cwd);
  const auto code = process.wait_exit(kQemuTimeout);
  return {code.value_or(-1), process.output()};
}

// A disk as a run of segments, written both as a raw file (zeros as holes) and through the
// writer (zeros as `qcow2_write_zeros`, data in chunks of at most 1 MiB).
struct Segment {
  enum Kind { Zeros, Random, Text, Bytes } kind = Zeros;
  std::uint64_t length = 0;
  std::string bytes;  // for Bytes
};

std::string segment_data(const Segment& s, std::uint64_t seed) {
  switch (s.kind) {
    case Segment::Random:
      return testing::random_bytes(s.length, seed);
    case Segment::Text:
      return testing::text_bytes(s.length, seed);
    case Segment::Bytes:
      return s.bytes;
    case Segment::Zeros:
      break;
  }
  return {};
}

std::uint64_t length_of(const Segment& s) { return s.kind == Segment::Bytes ? s.bytes.size() : s.length; }

void write_disk(const std::vector<Segment>& segments, const std::filesystem::path& raw,
                const std::filesystem::path& image) {
  std::uint64_t size = 0;
  for (const auto& s : segments) size += length_of(s);
  const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto writer = qcow2_create(image, size);
  ASSERT_TRUE(writer) << writer.error().message;
  std::uint64_t at = 0;
  std::uint64_t seed = 1;
  for (const auto& s : segments) {
    if (s.kind == Segment::Zeros) {
      ASSERT_TRUE(qcow2_write_zeros(*writer, s.length));
      at += s.length;
      continue;
    }
    for (std::uint64_t done = 0; done < length_of(s); done += kMiB, ++seed) {
      const std::string data =
          segment_data(Segment{s.kind, std::min(kMiB, length_of(s) - done), s.bytes.substr(std::min<std::size_t>(done, s.bytes.size()), kMiB)}, seed);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
      ASSERT_TRUE(qcow2_write(*writer, data));
      at += data.size();
    }
  }
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  const auto length = qcow2_finish(std::move(*writer));
  ASSERT_TRUE(length) << length.error().message;
}

// Expects qemu-img to find the image sound, of `size` bytes, and (with a raw disk) identical to it.
void expect_qemu_accepts(const std::filesystem::path& qemu_img, const std::filesystem::path& image, std::uint64_t size,
                         const std::optional<std::filesystem::path>& raw) {
  const auto folder = image.parent_path();
  const QemuRun check = run_qemu_img(qemu_img, {"check", "-f", "qcow2", image.string()}, folder);
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_NE(check.output.find("No errors were found on the image."), std::string::npos) << check.output;

  const QemuRun info = run_qemu_img(qemu_img, {"info", "--output=json", image.string()}, folder);
  ASSERT_EQ(info.exit_code, 0) << info.output;
  const auto json = nlohmann::json::parse(info.output);
  EXPECT_EQ(json.at("format"), "qcow2");
  EXPECT_EQ(json.at("virtual-size").get<std::uint64_t>(), header_size_field(size));
  EXPECT_EQ(json.at("cluster-size").get<std::uint64_t>(), kCluster);
  const auto& specific = json.at("format-specific").at("data");
  EXPECT_EQ(specific.at("compat"), "1.1");  // version 3
  EXPECT_EQ(specific.at("compression-type"), "zlib");
  EXPECT_EQ(specific.at("refcount-bits").get<int>(), 16);
  EXPECT_FALSE(specific.at("corrupt").get<bool>());

  if (raw) {
    const QemuRun compare =
        run_qemu_img(qemu_img, {"compare", "-f", "raw", "-F", "qcow2", raw->string(), image.string()}, folder);
    EXPECT_EQ(compare.exit_code, 0) << compare.output;
    EXPECT_NE(compare.output.find("Images are identical."), std::string::npos) << compare.output;
  }
}

Segment zeros(std::uint64_t n) { return {Segment::Zeros, n, {}}; }
Segment random(std::uint64_t n) { return {Segment::Random, n, {}}; }
Segment text(std::uint64_t n) { return {Segment::Text, n, {}}; }
Segment bytes(std::string b) { return {Segment::Bytes, 0, std::move(b)}; }

// `block` over and over, `length` bytes in all.
std::string repeated(const std::string& block, std::uint64_t length) {
  std::string out;
  while (out.size() < length) out += block;
  out.resize(length);
  return out;
}

TEST(Qcow2QemuImg, AcceptsEveryKindOfDisk) {
  QUELT_REQUIRE_QEMU_IMG(qemu_img);
  const auto kept = testing::cluster_deflating_to(65'023);
  const auto plain = testing::cluster_deflating_to(65'024);
  ASSERT_TRUE(kept && plain);
  // Mixed runs of odd lengths, so that zeros, text and noise meet inside clusters.
  std::vector<Segment> mixed;
  for (std::uint64_t i = 0, state = 7; i < 60; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t length = 1 + (state >> 33) % (300 * 1024);
    mixed.push_back(i % 3 == 0 ? zeros(length) : i % 3 == 1 ? text(length) : random(length));
  }
  struct Case {
    const char* name;
    std::vector<Segment> segments;
  };
  const std::vector<Case> cases{
      {"empty disk", {}},
      {"one byte", {bytes("x")}},
      {"all zeros", {zeros(kGiB)}},
      {"sparse", {random(kCluster), zeros(300 * kMiB), text(kMiB), zeros(200 * kMiB + 3), text(4000)}},
      {"incompressible", {random(32 * kMiB)}},
      {"compressible text", {text(16 * kMiB)}},
      {"mixed runs", mixed},
      {"size not a multiple of 64 KiB", {text(10 * kMiB), random(12'345)}},
      {"zero runs across cluster boundaries",
       {text(1000), zeros(200'000), random(70'000), zeros(3 * kCluster + 5), bytes("tail"), zeros(kCluster - 4)}},
      {"exactly one L2 table's reach", {text(kCluster), zeros(kL2Reach - 2 * kCluster), random(kCluster)}},
      {"both sides of an L2 boundary",
       {zeros(kL2Reach - kCluster), text(2 * kCluster), zeros(kL2Reach - 2 * kCluster), text(kCluster)}},
      {"either side of the compression threshold", {bytes(*plain), bytes(*kept), bytes(*plain)}},
      // Repeats 5 to 24 KiB back, which a history longer than qemu's 4 KiB window would use.
      {"content repeating farther back than the window",
       {bytes(repeated(testing::text_bytes(5000, 3), kMiB)), zeros(kCluster + 100),
        bytes(repeated(testing::random_bytes(8192, 4), kMiB)), bytes(repeated(testing::text_bytes(24'000, 5), kMiB))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_disk(c.segments, dir / "disk.raw", dir / "disk.qcow2");
    std::uint64_t size = 0;
    for (const auto& s : c.segments) size += length_of(s);
    expect_qemu_accepts(*qemu_img, dir / "disk.qcow2", size, dir / "disk.raw");
  }
}

TEST(Qcow2QemuImg, AcceptsTheLargestDiskAnImageCanDescribe) {
  // 2 PiB of zeros: a full 32 MiB L1 table. No raw file of that size fits this file system, so
  // the check and the header are what qemu-img is asked about.
  QUELT_REQUIRE_QEMU_IMG(qemu_img);
  testing::TempDir dir;
  const auto image = dir / "largest.qcow2";
  auto writer = qcow2_create(image, kMaxVirtualSize);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(qcow2_write_zeros(*writer, kMaxVirtualSize));
  ASSERT_TRUE(qcow2_finish(std::move(*writer)));
  expect_qemu_accepts(*qemu_img, image, kMaxVirtualSize, std::nullopt);
}

TEST(Qcow2QemuImg, AcceptsAnImageThatNeedsASecondRefcountBlock) {
  // 32,767 L2 tables, each for one small compressed cluster at the start of its 512 MiB: the
  // tables alone take more clusters than one refcount block counts (32,768), so the refcount
  // structures count themselves in a second block. The disk is 16 TiB less 512 MiB of which
  // almost all is zeros, the image about 2 GiB, mostly L2 tables. qemu-img compare would walk
  // the 16 TiB for minutes, so the content is read back here instead.
  QUELT_REQUIRE_QEMU_IMG(qemu_img);
  constexpr std::uint64_t kTables = 32'767;
  constexpr std::uint64_t kSize = kTables * kL2Reach;
  const auto data_of = [](std::uint64_t table) { return testing::text_bytes(100, table); };
  testing::TempDir dir;
  const auto image = dir / "disk.qcow2";
  auto writer = qcow2_create(image, kSize);
  ASSERT_TRUE(writer);
  for (std::uint64_t table = 0; table < kTables; ++table) {
    ASSERT_TRUE(qcow2_write(*writer, data_of(table)));
    ASSERT_TRUE(qcow2_write_zeros(*writer, kL2Reach - 100));
  }
  const auto length = qcow2_finish(std::move(*writer));
  ASSERT_TRUE(length) << length.error().message;

  const testing::Qcow2Image reader(image);
  ASSERT_EQ(reader.header().refcount_table_clusters, 1U);
  const std::string table = reader.read(reader.header().refcount_table_offset, 24);
  EXPECT_NE(table.substr(8, 8), std::string(8, '\0')) << "no second refcount block";
  EXPECT_EQ(table.substr(16, 8), std::string(8, '\0'));
  EXPECT_GT(*length / kCluster, kRefcountsPerBlock);
  for (const std::uint64_t t : {std::uint64_t{0}, std::uint64_t{1}, kTables / 2, kTables - 1}) {
    const std::uint64_t index = t * kL2Entries;
    EXPECT_EQ(reader.cluster(index).substr(0, 100), data_of(t)) << t;
    EXPECT_EQ(reader.l2_entry(index + 1), 0U) << t;
  }
  expect_qemu_accepts(*qemu_img, image, kSize, std::nullopt);
}

}  // namespace
}  // namespace quelt::images::qcow2
