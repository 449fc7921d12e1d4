// The collector's messages: their encodings by hand from the message tables, agreement with
// protoc (the reference implementation) on random samples of every message, the round trip,
// and the RPC table.
#include "collector/messages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "collector/message_samples.hpp"
#include "support/temp_dir.hpp"

namespace quelt::collector {
namespace {

using collector::testing::hex;

using quelt::testing::read_text;
using quelt::testing::TempDir;
using quelt::testing::write_text;

// Every message at once, as the protoc definition's `Batch` has them.
struct Batch {
  // A new message type needs a list here, an entry in the layout below, an add call in
  // random_batch and the same field in the proto file's Batch. Without the add call its list would
  // stay empty and the tests would pass without trying it.
  std::vector<Empty> empty;
  std::vector<LogicalVolume> logical_volume;
  std::vector<Partition> partition;
  std::vector<Disk> disk;
  std::vector<Limits> limits;
  std::vector<Config> config;
  std::vector<HostInfo> host_info;
  std::vector<CheckReply> check_reply;
  std::vector<DiskImage> disk_image;
  std::vector<Job> job;
  std::vector<DiskChunk> disk_chunk;
  std::vector<Client> client;
  std::vector<ClientList> client_list;
  std::vector<PairReply> pair_reply;
  std::vector<PairRequest> pair_request;
  std::vector<ImageRequest> image_request;
  std::vector<JobRef> job_ref;
  std::vector<DiskRef> disk_ref;
  std::vector<ClientRef> client_ref;
  friend bool operator==(const Batch&, const Batch&) = default;
};
// The argument carries only the type, so the layout is chosen without a Batch object. The numbers
// go into the encoded bytes and the names into the text that protoc reads, so both have to equal
// those of the proto definition. From number 16 on a field's tag takes two bytes, so the last four
// lists cover that as well.
constexpr auto message_layout(std::type_identity<Batch>) {
  using B = Batch;
  using namespace wire;
  return message<B>(
      "Batch", repeated_message_field<&B::empty>(1, "empty"),
      repeated_message_field<&B::logical_volume>(2, "logical_volume"),
      repeated_message_field<&B::partition>(3, "partition"), repeated_message_field<&B::disk>(4, "disk"),
      repeated_message_field<&B::limits>(5, "limits"), repeated_message_field<&B::config>(6, "config"),
      repeated_message_field<&B::host_info>(7, "host_info"), repeated_message_field<&B::check_reply>(8, "check_reply"),
      repeated_message_field<&B::disk_image>(9, "disk_image"), repeated_message_field<&B::job>(10, "job"),
      repeated_message_field<&B::disk_chunk>(11, "disk_chunk"), repeated_message_field<&B::client>(12, "client"),
      repeated_message_field<&B::client_list>(13, "client_list"),
      repeated_message_field<&B::pair_reply>(14, "pair_reply"),
      repeated_message_field<&B::pair_request>(15, "pair_request"),
      repeated_message_field<&B::image_request>(16, "image_request"),
      repeated_message_field<&B::job_ref>(17, "job_ref"), repeated_message_field<&B::disk_ref>(18, "disk_ref"),
      repeated_message_field<&B::client_ref>(19, "client_ref"));
}

// The same seed and count give the same batch, so a failure can be repeated from the seed alone.
// The lists share one generator: moving an add call changes the samples of the lists after it.
Batch random_batch(std::uint32_t seed, int per_type) {
  collector::testing::SampleMaker maker(seed);
  Batch batch;
  // The message type to make is taken from the list's element type, so one lambda serves the
  // different lists.
  auto add = [&](auto& list) {
    for (int i = 0; i < per_type; ++i) list.push_back(maker.make<typename std::decay_t<decltype(list)>::value_type>());
  };
  add(batch.empty), add(batch.logical_volume), add(batch.partition), add(batch.disk), add(batch.limits);
  add(batch.config), add(batch.host_info), add(batch.check_reply), add(batch.disk_image), add(batch.job);
  add(batch.disk_chunk), add(batch.client), add(batch.client_list), add(batch.pair_reply), add(batch.pair_request);
  add(batch.image_request), add(batch.job_ref), add(batch.disk_ref), add(batch.client_ref);
  return batch;
}

// Each case by hand from the message tables: the message, and its bytes.
TEST(CollectorMessages, EncodeAsTheTablesSay) {
  // The port shows a varint of three bytes, lowest seven bits first: 19644 = 60 + 25 * 128 + 1 *
  // 16384. With the continuation bit on the first two bytes this gives bc 99 01.
  Config config{19644, "0.0.0.0", Limits{}, ""};
  HostInfo host;
  host.collector_id = "c1";
  // Lengths are counted from the inside out. The volume takes 10 bytes (0a); with its tag and
  // length and the 17 bytes of the other partition fields the partition takes 29 (1d). With its
  // own two bytes, 13 for id, size and table and 2 for the supported flag, the disk takes 46 (2e).
  // A field added to one of them changes the lengths around it.
  host.disks.push_back(
      Disk{"sda",
           "",
           512,
           "gpt",
           {Partition{1, 2048, 0, "ext4", "/", "u", "", 0, "", {LogicalVolume{"vg", "root", 0, "", ""}}, ""}},
           true,
           ""});
  // Set but left at its defaults, so the expected bytes hold an entry of length 0 for it. An unset
  // config would leave no bytes.
  host.config = Config{};
  host.protocol = 1;
  // A tag byte is the field number times 8 plus the wire type, 0 for a varint and 2 for a
  // length-prefixed value: 08 is field 1 as a number, 12 is field 2 with a length. The large
  // numbers test the varint's width: 1 << 32 needs four bytes of continuation and then 10, and the
  // largest 64-bit number takes ten bytes. Chunk data with a NUL is built with an explicit length,
  // or it would end at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {wire::encode(Empty{}), ""},
      // A present `limits` with every limit 0 is a zero-length entry; an empty work_dir is left out.
      {wire::encode(config), "08 bc 99 01 12 07 30 2e 30 2e 30 2e 30 1a 00"},
      {wire::encode(Config{1, "", std::nullopt, "/w"}), "08 01 22 02 2f 77"},
      {wire::encode(Limits{50, 1ULL << 32, 10}), "08 32 10 80 80 80 80 10 18 0a"},
      {wire::encode(host),
       "0a 02 63 31"                                               // collector_id
       "42 2e 0a 03 73 64 61 18 80 04 22 03 67 70 74"              // disks: id, size, table,
       "2a 1d 08 01 10 80 10 22 04 65 78 74 34 2a 01 2f 32 01 75"  // partitions: number, start, fs, mount, uuid,
       "52 0a 0a 02 76 67 12 04 72 6f 6f 74"                       // volumes
       "30 01"                                                     // supported
       "4a 00"                                                     // config, present and empty
       "60 01"},                                                   // protocol
      {wire::encode(PairRequest{"7K3M9QXD", "Quelt"}), "0a 08 37 4b 33 4d 39 51 58 44 12 05 51 75 65 6c 74"},
      // Empty strings in a list are entries of their own.
      {wire::encode(ImageRequest{{"", "vm1"}, "10G", {"/tmp"}}),
       "0a 00 0a 03 76 6d 31 12 03 31 30 47 1a 04 2f 74 6d 70"},
      {wire::encode(JobRef{"j"}), "0a 01 6a"},
      {wire::encode(DiskRef{"j", "sda"}), "0a 01 6a 12 03 73 64 61"},
      {wire::encode(ClientRef{"ab"}), "0a 02 61 62"},
      {wire::encode(CheckReply{true, {}, 0, {}}), "08 01"},
      {wire::encode(DiskChunk{~0ULL, "", 0}), "08 ff ff ff ff ff ff ff ff ff 01"},
      {wire::encode(DiskChunk{4096, std::string("\0\xff", 2), 512}), "08 80 20 12 02 00 ff 18 80 04"},
      {wire::encode(Job{"j", "", "", 0, 0, "", {DiskImage{"d", 7, 0}}, {"n"}, 9}),
       "0a 01 6a 3a 05 0a 01 64 10 07 42 01 6e 48 09"},
      {wire::encode(ClientList{{Client{"f", "", 3}, Client{}}}), "0a 05 0a 01 66 18 03 0a 00"},
      {wire::encode(PairReply{HostInfo{}}), "0a 00"},
      {wire::encode(PairReply{}), ""},
  };
  // The case number counts from 0 in the order of the list, and a mismatch does not stop the cases
  // after it.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, hex(cases[i].second)) << "case " << i;
}

// protoc, from a definition written out of the same tables, encodes random samples of every
// message to the very bytes our codec makes, and our decoder reads its bytes back.
TEST(CollectorMessages, AgreeWithProtoc) {
  // Without protoc the test is skipped, unless the environment variable is "1": then it fails, so
  // that a run which requires the tool cannot pass without the comparison.
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) {
    const char* require = std::getenv("QUELT_REQUIRE_SERVERS");
    if (require && std::string_view(require) == "1") FAIL() << "protoc is missing (scripts/setup installs it)";
    GTEST_SKIP() << "protoc is missing: run scripts/setup";
  }
  // A fixed seed, with 12 messages of each type, so protoc gets the same input on every run.
  const Batch batch = random_batch(20240601, 12);
  TempDir dir;
  write_text(dir / "batch.txt", collector::testing::text_format(batch));
  // The shell feeds the text file to protoc and catches the encoded bytes and the error output in
  // files of the temporary folder. {0} is the source tree and {1} that folder; the single quotes
  // keep paths with blanks in one piece.
  const std::string command = fmt::format(
      "protoc --encode=zivadozid.collector.v1.Batch -I '{0}/tests/collector' "
      "'{0}/tests/collector/collector_messages.proto' < '{1}/batch.txt' > '{1}/batch.bin' 2> '{1}/error.txt'",
      QUELT_SOURCE_DIR, dir.path().string());
  // Stops here on a failure and shows protoc's own message, as batch.bin would hold no usable
  // reference.
  ASSERT_EQ(std::system(command.c_str()), 0) << read_text(dir / "error.txt");
  const std::string reference = read_text(dir / "batch.bin");
  // Equal bytes ask for more than equal meaning: field order and the omission of default values
  // have to agree too.
  EXPECT_EQ(wire::encode(batch), reference);
  EXPECT_EQ(wire::decode<Batch>(reference), batch);
}

// Needs no outside tool, so it also covers the codec where the comparison with protoc is skipped.
// It cannot replace it: an error made alike in encoding and decoding would still come back as the
// same batch.
TEST(CollectorMessages, RandomMessagesRoundTrip) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    const Batch batch = random_batch(seed, 3);
    const std::string bytes = wire::encode(batch);
    const auto decoded = wire::decode<Batch>(bytes);
    // Has to stop the test, because the next check dereferences the result.
    ASSERT_TRUE(decoded) << seed << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, batch) << seed;
    // Each message alone too, as the channel decodes them.
    for (const auto& host : batch.host_info) EXPECT_EQ(wire::decode<HostInfo>(wire::encode(host)), host);
    for (const auto& chunk : batch.disk_chunk) EXPECT_EQ(wire::decode<DiskChunk>(wire::encode(chunk)), chunk);
  }
}

TEST(CollectorRpcs, NamesPathsAndShapes) {
  struct Row {
    Rpc rpc;
    std::string_view path;
    bool streaming;
  };
  // The rows stand in the order of kRpcs, since the loop compares the two by index. A new RPC
  // needs its row at the same place.
  const Row rows[] = {
      {Rpc::Pair, "/zivadozid.collector.v1.Collector/Pair", false},
      {Rpc::Info, "/zivadozid.collector.v1.Collector/Info", false},
      {Rpc::SetConfig, "/zivadozid.collector.v1.Collector/SetConfig", false},
      {Rpc::Check, "/zivadozid.collector.v1.Collector/Check", false},
      {Rpc::StartImage, "/zivadozid.collector.v1.Collector/StartImage", false},
      {Rpc::ReadDisk, "/zivadozid.collector.v1.Collector/ReadDisk", true},
      {Rpc::Watch, "/zivadozid.collector.v1.Collector/Watch", true},
      {Rpc::Finish, "/zivadozid.collector.v1.Collector/Finish", false},
      {Rpc::Cancel, "/zivadozid.collector.v1.Collector/Cancel", false},
      {Rpc::RemoveClient, "/zivadozid.collector.v1.Collector/RemoveClient", false},
  };
  // Stops on a difference in size, so that the loop does not read past the end of a shorter kRpcs.
  ASSERT_EQ(std::size(rows), std::size(kRpcs));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(kRpcs[i], rows[i].rpc);
    EXPECT_EQ(rpc_path(rows[i].rpc), rows[i].path);
    EXPECT_EQ(rpc_is_server_streaming(rows[i].rpc), rows[i].streaming) << rows[i].path;
  }
  // Checked by the compiler: a wrong request or reply type stops the build instead of failing a
  // test.
  static_assert(std::is_same_v<RpcTraits<Rpc::Pair>::Request, PairRequest>);
  static_assert(std::is_same_v<RpcTraits<Rpc::Pair>::Reply, PairReply>);
  static_assert(std::is_same_v<RpcTraits<Rpc::Info>::Request, Empty>);
  static_assert(std::is_same_v<RpcTraits<Rpc::Info>::Reply, HostInfo>);
  static_assert(std::is_same_v<RpcTraits<Rpc::SetConfig>::Request, Config>);
  static_assert(std::is_same_v<RpcTraits<Rpc::SetConfig>::Reply, Config>);
  static_assert(std::is_same_v<RpcTraits<Rpc::Check>::Request, ImageRequest>);
  static_assert(std::is_same_v<RpcTraits<Rpc::Check>::Reply, CheckReply>);
  static_assert(std::is_same_v<RpcTraits<Rpc::StartImage>::Request, ImageRequest>);
  static_assert(std::is_same_v<RpcTraits<Rpc::StartImage>::Reply, Job>);
  static_assert(std::is_same_v<RpcTraits<Rpc::ReadDisk>::Request, DiskRef>);
  // Streaming is stated twice, in the traits for compile time and by rpc_is_server_streaming at
  // run time; the rows above check the second, these lines the first.
  static_assert(std::is_same_v<RpcTraits<Rpc::ReadDisk>::Reply, DiskChunk> &&
                RpcTraits<Rpc::ReadDisk>::server_streaming);
  static_assert(std::is_same_v<RpcTraits<Rpc::Watch>::Request, JobRef>);
  static_assert(std::is_same_v<RpcTraits<Rpc::Watch>::Reply, Job> && RpcTraits<Rpc::Watch>::server_streaming);
  static_assert(std::is_same_v<RpcTraits<Rpc::Finish>::Reply, Job> && !RpcTraits<Rpc::Finish>::server_streaming);
  static_assert(std::is_same_v<RpcTraits<Rpc::Cancel>::Request, JobRef>);
  static_assert(std::is_same_v<RpcTraits<Rpc::RemoveClient>::Request, ClientRef>);
  static_assert(std::is_same_v<RpcTraits<Rpc::RemoveClient>::Reply, ClientList>);
}

}  // namespace
}  // namespace quelt::collector
