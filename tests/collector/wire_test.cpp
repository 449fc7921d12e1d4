// The decode rules of the collector's wire format: what is merged, skipped and refused, with
// the path a failure names, and the depth and size limits.
#include "collector/wire.hpp"

#include <gtest/gtest.h>

#include "collector/message_samples.hpp"
#include "collector/messages.hpp"

namespace quelt::collector {
namespace {

using collector::testing::hex;
using namespace std::string_literals;

template <class M>
std::string decode_failure(std::string_view bytes) {
  const auto decoded = wire::decode<M>(bytes);
  return decoded ? "decoded" : decoded.error().display();
}

TEST(WireDecode, OptionalMessagesArePresentOrAbsent) {
  EXPECT_EQ(wire::decode<HostInfo>(hex("0a 01 63"))->config, std::nullopt);
  EXPECT_EQ(wire::decode<HostInfo>(hex("4a 00"))->config, Config{});
  EXPECT_EQ(wire::decode<Config>(hex("1a 00"))->limits, Limits{});
  EXPECT_EQ(wire::decode<PairReply>(hex(""))->info, std::nullopt);
  EXPECT_EQ(wire::decode<PairReply>(hex("0a 00"))->info, HostInfo{});
  EXPECT_EQ(wire::decode<Empty>(hex("")), Empty{});
}

TEST(WireDecode, RepeatsAppendReplaceOrMerge) {
  // A list given twice appends, in order.
  const auto job = wire::decode<Job>(hex("3a 03 0a 01 61 42 01 78 3a 03 0a 01 62 42 01 79"));
  ASSERT_TRUE(job);
  ASSERT_EQ(job->disks.size(), 2u);
  EXPECT_EQ(job->disks[0].disk_id, "a");
  EXPECT_EQ(job->disks[1].disk_id, "b");
  EXPECT_EQ(job->notes, (std::vector<std::string>{"x", "y"}));

  // A scalar given twice takes the last value.
  const auto partition = wire::decode<Partition>(hex("08 01 22 01 61 08 02 22 01 62"));
  EXPECT_EQ(partition->number, 2u);
  EXPECT_EQ(partition->fs, "b");

  // An optional message given twice merges: its scalars overwritten, its lists extended.
  const auto reply = wire::decode<PairReply>(hex("0a 07 0a 01 61 5a 02 70 31 0a 07 12 01 76 5a 02 70 32"));
  ASSERT_TRUE(reply && reply->info);
  EXPECT_EQ(reply->info->collector_id, "a");
  EXPECT_EQ(reply->info->version, "v");
  EXPECT_EQ(reply->info->problems, (std::vector<std::string>{"p1", "p2"}));
  const auto host = wire::decode<HostInfo>(hex("4a 04 08 05 1a 00 4a 06 12 02 6c 6f 1a 00"));
  EXPECT_EQ(host->config, (Config{5, "lo", Limits{}, ""}));
}

TEST(WireDecode, ScalarsTakeTheirValuesAsEveryReaderDoes) {
  // Any non-zero varint is true; a uint32 keeps the low 32 bits of a longer value.
  EXPECT_TRUE(wire::decode<CheckReply>(hex("08 02"))->ok);
  EXPECT_FALSE(wire::decode<CheckReply>(hex("08 00"))->ok);
  EXPECT_EQ(wire::decode<Partition>(hex("08 85 80 80 80 10"))->number, 5u);
  EXPECT_EQ(wire::decode<DiskChunk>(hex("08 ff ff ff ff ff ff ff ff ff 01"))->offset, ~0ULL);
  // A varint may carry needless continuation bytes.
  EXPECT_EQ(wire::decode<DiskChunk>(hex("08 81 80 80 00"))->offset, 1u);
  // Raw bytes are never checked as text; empty data with a count stands for zeros only.
  EXPECT_EQ(wire::decode<DiskChunk>(hex("08 80 20 12 03 ff fe 00")), (DiskChunk{4096, "\xff\xfe\x00"s, 0}));
  EXPECT_EQ(wire::decode<DiskChunk>(hex("18 80 80 01")), (DiskChunk{0, "", 16384}));
}

TEST(WireDecode, UnknownFieldsAreSkippedByTheirWireType) {
  const std::string known = hex("0a 01 6a");  // JobRef{"j"}
  const std::vector<std::string> unknown = {
      hex("98 06 ff ff 03"),                          // field 99, varint
      hex("99 06 01 02 03 04 05 06 07 08"),           // 64-bit
      hex("9a 06 03 ff fe 00"),                       // length-delimited, not UTF-8
      hex("9d 06 01 02 03 04"),                       // 32-bit
      hex("9b 06 08 01 12 01 ff 9b 06 9c 06 9c 06"),  // a group, with a group inside
      hex("10 05"),                                   // field 2, not in JobRef
      hex("f8 ff ff ff 0f 00"),                       // the largest field number
  };
  for (const auto& extra : unknown) {
    EXPECT_EQ(wire::decode<JobRef>(extra + known + extra), JobRef{"j"}) << decode_failure<JobRef>(extra + known);
  }
}

TEST(WireDecode, RefusalsNameThePathAndTheFault) {
  const std::string prefix(wire::kDecodeFailurePrefix);
  const std::vector<std::pair<std::string, std::string>> host_cases = {
      // A known field with another wire type.
      {hex("08 01"), "HostInfo.collector_id: invalid wire type: Varint (expected LengthDelimited)"},
      {hex("50 01 52 00"), "HostInfo.work_free: invalid wire type: LengthDelimited (expected Varint)"},
      {hex("4b 4c"), "HostInfo.config: invalid wire type: StartGroup (expected LengthDelimited)"},
      {hex("0c"), "HostInfo.collector_id: invalid wire type: EndGroup (expected LengthDelimited)"},
      // Text that is not UTF-8, at the top and deep inside.
      {hex("12 02 c3 28"), "HostInfo.version: invalid string value: data is not UTF-8 encoded"},
      {hex("42 06 2a 04 22 02 ed a0"),
       "Partition.fs: Disk.partitions: HostInfo.disks: invalid string value: data is not UTF-8 encoded"},
      {hex("5a 01 ff"), "HostInfo.problems: invalid string value: data is not UTF-8 encoded"},
      // A bad partition inside a disk of a host.
      {hex("42 02 2a 05"), "Disk.partitions: HostInfo.disks: buffer underflow"},
      {hex("42 04 2a 02 08 80"), "Partition.number: Disk.partitions: HostInfo.disks: buffer underflow"},
      {hex("4a 03 1a 01 08"), "Limits.cpu_percent: Config.limits: HostInfo.config: buffer underflow"},
      // Keys.
      {hex("80 80 80 80 10"), "invalid key value: 4294967296"},
      {hex("0e"), "invalid wire type value: 6"},
      {hex("0f"), "invalid wire type value: 7"},
      {hex("00"), "invalid tag value: 0"},
      {hex("02 00"), "invalid tag value: 0"},
      // Varints: cut short, longer than ten bytes, or beyond 64 bits.
      {hex("50"), "HostInfo.work_free: buffer underflow"},
      {hex("50 80"), "HostInfo.work_free: buffer underflow"},
      {hex("50 ff ff ff ff ff ff ff ff ff ff 01"), "HostInfo.work_free: invalid varint"},
      {hex("50 ff ff ff ff ff ff ff ff ff 02"), "HostInfo.work_free: invalid varint"},
      {hex("ff"), "buffer underflow"},
      // Lengths past the end, however large.
      {hex("0a 05 61"), "HostInfo.collector_id: buffer underflow"},
      {hex("0a ff ff ff ff ff ff ff ff 7f"), "HostInfo.collector_id: buffer underflow"},
      {hex("9a 06 05 61"), "buffer underflow"},
      {hex("99 06 01 02"), "buffer underflow"},
      {hex("9d 06 01"), "buffer underflow"},
      // Groups that end wrongly, or never.
      {hex("9c 06"), "unexpected end group tag"},
      {hex("9b 06 a4 06"), "unexpected end group tag"},
      {hex("9b 06 08 01"), "buffer underflow"},
  };
  for (const auto& [bytes, failure] : host_cases) EXPECT_EQ(decode_failure<HostInfo>(bytes), prefix + failure);
  // A reply with one bad string fails whole, whatever came before.
  EXPECT_EQ(decode_failure<Job>(hex("0a 01 6a 42 01 80")),
            prefix + "Job.notes: invalid string value: data is not UTF-8 encoded");
  const auto error = wire::decode<HostInfo>(hex("42 06 2a 04 22 02 ed a0")).error();
  using Step = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(error.path(), (std::vector<Step>{{"Partition", "fs"}, {"Disk", "partitions"}, {"HostInfo", "disks"}}));
}

// Groups nested `depth` deep under field 99, inside `bytes` of an outer message.
std::string nested_groups(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += hex("9b 06");
  out += hex("08 01");  // a field inside the innermost group
  for (std::size_t i = 0; i < depth; ++i) out += hex("9c 06");
  return out;
}

// `content` as the only partition's only volume, inside PairReply.info.disks: four levels down.
std::string inside_volume(const std::string& content) {
  auto wrap = [](std::uint8_t key, const std::string& inner) {
    std::string out(1, static_cast<char>(key));
    wire::put_varint(out, inner.size());
    return out + inner;
  };
  return wrap(0x0a, wrap(0x42, wrap(0x2a, wrap(0x52, content))));
}

TEST(WireDecode, NestingDeeperThanTheLimitFails) {
  const std::string prefix(wire::kDecodeFailurePrefix);
  EXPECT_TRUE(wire::decode<JobRef>(nested_groups(wire::kMaxDepth)));
  EXPECT_EQ(decode_failure<JobRef>(nested_groups(wire::kMaxDepth + 1)), prefix + "recursion limit reached");
  // Messages and groups count alike: four messages down, 96 more groups fit and 97 do not.
  EXPECT_TRUE(wire::decode<PairReply>(inside_volume(nested_groups(wire::kMaxDepth - 4))));
  EXPECT_EQ(decode_failure<PairReply>(inside_volume(nested_groups(wire::kMaxDepth - 3))),
            prefix + "Partition.volumes: Disk.partitions: HostInfo.disks: PairReply.info: recursion limit reached");
  // A deep stack of groups costs no deep recursion of the caller's stack beyond the limit.
  EXPECT_EQ(decode_failure<JobRef>(nested_groups(100'000)), prefix + "recursion limit reached");
}

TEST(WireDecode, MessagesOfTheLargestSizeRead) {
  EXPECT_EQ(kMaxMessageBytes, 8'388'608u);
  DiskChunk chunk{1ULL << 40, std::string(kMaxMessageBytes - 16, '\x5a'), 0};
  chunk.data[17] = '\0';
  const std::string bytes = wire::encode(chunk);
  EXPECT_LE(bytes.size(), kMaxMessageBytes);
  EXPECT_EQ(wire::decode<DiskChunk>(bytes), chunk);
  // One byte short of its stated length fails rather than reading past the buffer.
  EXPECT_FALSE(wire::decode<DiskChunk>(std::string_view(bytes).substr(0, bytes.size() - 1)));
}

}  // namespace
}  // namespace quelt::collector
