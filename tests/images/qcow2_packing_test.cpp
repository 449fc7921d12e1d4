// The packing queue and the packing thread's body: order, the bound, the end-of-stream mark, a
// packer that stops, and whole streams packed into images.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "images/qcow2/packing.hpp"
#include "support/qcow2_image.hpp"
#include "support/temp_dir.hpp"

namespace quelt::images::qcow2 {
namespace {

TEST(BoundedQueue, KeepsOrderAndNeverHoldsMoreThanItsCapacity) {
  constexpr std::size_t kCapacity = 3;
  constexpr int kItems = 2000;
  auto [sender, receiver] = make_bounded_queue<int>(kCapacity);
  std::atomic<int> sent{0};
  std::jthread producer([&, s = std::move(sender)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(s.send(i));
      sent.fetch_add(1);
    }
  });  // the sender closes when the thread's copy of it goes
  int received = 0;
  while (const auto item = receiver.receive()) {
    EXPECT_EQ(*item, received);
    ++received;
    // Every send counted so far had found room: at most the capacity beyond what was taken.
    EXPECT_LE(sent.load(), received + static_cast<int>(kCapacity));
  }
  EXPECT_EQ(received, kItems);
  EXPECT_FALSE(receiver.receive());
}

TEST(BoundedQueue, ClosedSenderEndsTheStreamAfterWhatIsQueued) {
  auto [sender, receiver] = make_bounded_queue<std::string>(4);
  ASSERT_TRUE(sender.send("a"));
  ASSERT_TRUE(sender.send("b"));
  sender.close();
  EXPECT_FALSE(sender.send("c"));
  EXPECT_EQ(receiver.receive(), "a");
  EXPECT_EQ(receiver.receive(), "b");
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(BoundedQueue, DroppedReceiverFailsEvenASenderWaitingOnAFullQueue) {
  auto [sender, receiver] = make_bounded_queue<int>(1);
  ASSERT_TRUE(sender.send(1));
  std::atomic<bool> second{true};
  std::jthread producer([&] { second = sender.send(2); });  // waits: the queue is full
  { auto gone = std::move(receiver); }
  producer.join();
  EXPECT_FALSE(second.load());
  EXPECT_FALSE(sender.send(3));
}

// Sends `raw` in chunks of `chunk` bytes from a thread of its own while `pack_stream_to_qcow2`
// runs here; answers its result and whether a hand-over failed.
struct Packed {
  std::expected<void, Qcow2Error> result;
  bool refused = false;
};

Packed pack_stream(const std::filesystem::path& path, std::uint64_t size, const std::string& raw, std::size_t chunk) {
  auto [sender, receiver] = make_packing_queue();
  std::atomic<bool> refused{false};
  std::jthread producer([&, s = std::move(sender)]() mutable {
    for (std::size_t at = 0; at < raw.size(); at += chunk) {
      const std::string piece = raw.substr(at, chunk);
      if (!s.send(PackingChunk(piece.begin(), piece.end()))) {
        refused = true;
        return;
      }
    }
  });
  auto result = pack_stream_to_qcow2(path, size, std::move(receiver));
  producer.join();
  return {result, refused.load()};
}

TEST(PackStreamToQcow2, PacksEveryChunkInOrder) {
  testing::TempDir dir;
  const std::string raw = testing::text_bytes(300'000, 1) + std::string(200'000, '\0') +
                          testing::random_bytes(150'001, 2);
  for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{65'536}, std::size_t{4'099}}) {
    SCOPED_TRACE(chunk);
    const auto path = dir / "stream.qcow2";
    const Packed packed = pack_stream(path, raw.size(), raw, chunk);
    ASSERT_TRUE(packed.result) << packed.result.error().message;
    EXPECT_FALSE(packed.refused);
    const testing::Qcow2Image image(path);
    EXPECT_EQ(image.consistency_problems(), std::vector<std::string>{});
    EXPECT_TRUE(image.virtual_content() == testing::padded_to_sector(raw));
  }
}

TEST(PackStreamToQcow2, FirstErrorEndsItAndRefusesTheProducer) {
  testing::TempDir dir;
  const std::string raw = testing::text_bytes(100 * 65'536, 3);
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::uint64_t size;
    Qcow2ErrorKind kind;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"more data than the size", dir / "small.qcow2", 65'536, Qcow2ErrorKind::InvalidData,
            std::string(kMoreDataThanSize)},
           {"less data than the size", dir / "large.qcow2", 200 * 65'536, Qcow2ErrorKind::UnexpectedEnd,
            "the disk ended after 6553600 of 13107200 bytes"},
           {"no folder for the image", dir / "missing" / "disk.qcow2", raw.size(), Qcow2ErrorKind::System,
            std::error_code(ENOENT, std::generic_category()).message()},
       }) {
    SCOPED_TRACE(c.name);
    const Packed packed = pack_stream(c.path, c.size, raw, 65'536);
    ASSERT_FALSE(packed.result);
    EXPECT_EQ(packed.result.error().kind, c.kind);
    EXPECT_EQ(packed.result.error().message, c.message);
    // 100 chunks cannot all wait in a queue of 16: a packer that stopped early refused some.
    EXPECT_EQ(packed.refused, c.kind != Qcow2ErrorKind::UnexpectedEnd);
  }
}

}  // namespace
}  // namespace quelt::images::qcow2
