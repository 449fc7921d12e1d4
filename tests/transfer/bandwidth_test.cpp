// Bandwidth limits, upload time limits, the speed sampler and the progress body of uploads.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/pattern_body.hpp"
#include "transfer/bandwidth.hpp"
#include "transfer/progress.hpp"
#include "transfer/speed.hpp"

namespace quelt::transfer {
namespace {

using namespace std::chrono_literals;

TEST(BandwidthLimit, AcceptsUnlimitedAndTheRangeBothEndsIncluded) {
  const struct {
    std::uint64_t limit;
    bool ok;
  } cases[] = {{0, true},          {1, false},         {1'000, false},        {65'535, false},
               {65'536, true},     {1'048'576, true},  {1'073'741'824, true}, {1'073'741'825, false},
               {UINT64_MAX, false}};
  for (const auto& c : cases) {
    const auto valid = validate_bandwidth_limit(c.limit);
    EXPECT_EQ(valid.has_value(), c.ok) << c.limit;
    if (!c.ok) {
      EXPECT_EQ(valid.error().display(),
                "Configuration error: Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer.");
    }
  }
}

TEST(UploadTimeout, FollowsSizeAndLimit) {
  const struct {
    std::uint64_t bytes;
    std::uint64_t rate;
    std::int64_t seconds;
  } cases[] = {
      {0, 0, 60},
      {6'144'000, 0, 60},
      {6'144'001, 0, 61},
      {104'857'599, 0, 1'024},
      {134'217'728, 0, 1'311},
      {184'217'600, 0, 1'799},
      {184'217'601, 0, 1'800},
      {5'000'000'000, 0, 1'800},
      {134'217'728, 65'536, 8'252},  // 4 x 2,048 s + 60 s
      {1'000, 65'536, 64},           // 4 x 1 s + 60 s beats the 60 s base
      {104'857'599, 1'073'741'824, 1'024},
      {UINT64_MAX, 65'536, 1'125'899'906'842'684},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload_timeout(c.bytes, c.rate).count(), c.seconds) << c.bytes << " at " << c.rate;
  }
}

TEST(DurationForBytes, IsBytesOverRate) {
  EXPECT_EQ(duration_for_bytes(1'000, 0), 0ns);
  EXPECT_EQ(duration_for_bytes(65'536, 65'536), 1s);
  EXPECT_EQ(duration_for_bytes(4'096, 65'536), 62'500'000ns);
}

TEST(SpeedSampler, MeasuresOverTwoSecondsAndRestartsOnANewPhaseOrADrop) {
  const auto t0 = SpeedSampler::Clock::time_point{} + 100s;
  SpeedSampler sampler(t0);
  EXPECT_EQ(sampler.sample(t0 + 1s, 5'000'000, 0), 5'000'000.0);
  // 2.5 s after the first sample: the first is dropped, the window starts at 1 s.
  EXPECT_DOUBLE_EQ(sampler.sample(t0 + 2500ms, 8'000'000, 0), 2'000'000.0);
  // Processed bytes fell: a new window, whose first sample gives 0.
  EXPECT_EQ(sampler.sample(t0 + 3s, 1'000, 0), 0.0);
  EXPECT_DOUBLE_EQ(sampler.sample(t0 + 4s, 1'001'000, 0), 1'000'000.0);
  // A new phase generation: a new window even though the bytes grew.
  EXPECT_EQ(sampler.sample(t0 + 6s, 9'000'000, 1), 0.0);
  EXPECT_DOUBLE_EQ(sampler.sample(t0 + 6500ms, 9'500'000, 1), 1'000'000.0);
}

// Reads the whole body in reads of `chunk` bytes; the error text of a failed read.
std::optional<std::string> drain(net::BodySource& body, std::size_t chunk = 64 * 1024) {
  std::string buffer(chunk, '\0');
  for (;;) {
    auto n = body.read(buffer);
    if (!n) return n.error();
    if (*n == 0) return std::nullopt;
  }
}

TEST(ProgressBody, CountsIntoTheTrackerFromItsBaseAndTakesBackARestartedAttempt) {
  auto tracker = std::make_shared<TransferTracker>();
  ProgressBody::Options options;
  options.tracker = tracker;
  options.base = 1'000;
  ProgressBody body(std::make_shared<quelt::testing::PatternBody>(1, 0, 200'000), options);
  EXPECT_EQ(body.size(), 200'000u);

  std::string buffer(50'000, '\0');
  ASSERT_EQ(*body.read(buffer), 50'000u);
  ASSERT_EQ(*body.read(buffer), 50'000u);
  EXPECT_EQ(tracker->sample().processed_bytes, 101'000u);
  EXPECT_EQ(tracker->sample().phase_generation, 0u);

  // The transport sends the body again: the first read takes back the 100,000 bytes.
  ASSERT_TRUE(body.rewind());
  ASSERT_EQ(*body.read(buffer), 50'000u);
  EXPECT_EQ(tracker->sample().processed_bytes, 51'000u);
  EXPECT_EQ(tracker->sample().phase_generation, 1u);
  EXPECT_FALSE(drain(body));
  EXPECT_EQ(tracker->sample().processed_bytes, 201'000u);
}

TEST(ProgressBody, ARetriedPartTakesBackOnlyItsOwnBytes) {
  auto tracker = std::make_shared<TransferTracker>();
  auto parts = std::make_shared<PartProgress>(3, 0);
  const auto part_body = [&](std::size_t index, std::uint64_t length) {
    ProgressBody::Options options;
    options.tracker = tracker;
    options.parts = parts;
    options.part_index = index;
    return ProgressBody(std::make_shared<quelt::testing::PatternBody>(1, 0, length), options);
  };
  auto first = part_body(0, 40 * 1024 * 1024);
  auto second = part_body(1, 10 * 1024 * 1024);
  ASSERT_FALSE(drain(first));
  ASSERT_FALSE(drain(second));
  EXPECT_EQ(tracker->sample().processed_bytes, 50u * 1024 * 1024);

  // Part 1 is retried after its 40 MiB were sent: the job drops by exactly those 40 MiB and a
  // new phase begins, so the speed sampler does not see a negative rate.
  auto retry = part_body(0, 40 * 1024 * 1024);
  std::string buffer(1024, '\0');
  ASSERT_EQ(*retry.read(buffer), 1024u);
  EXPECT_EQ(tracker->sample().processed_bytes, 10u * 1024 * 1024 + 1024);
  EXPECT_EQ(tracker->sample().phase_generation, 1u);
  EXPECT_EQ(parts->total(), 10u * 1024 * 1024 + 1024);
}

TEST(ProgressBody, ACancelledJobFailsTheNextRead) {
  auto tracker = std::make_shared<TransferTracker>();
  ProgressBody::Options options;
  options.tracker = tracker;
  options.stop = tracker->stop_token();
  ProgressBody body(std::make_shared<quelt::testing::PatternBody>(1, 0, 100'000), options);
  std::string buffer(1'000, '\0');
  ASSERT_TRUE(body.read(buffer));
  tracker->cancel();
  const auto n = body.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "Transfer cancelled");
}

TEST(ProgressBody, AHashingLookThroughThePlainBodyCountsNothing) {
  auto tracker = std::make_shared<TransferTracker>();
  ProgressBody::Options options;
  options.tracker = tracker;
  ProgressBody body(std::make_shared<quelt::testing::PatternBody>(1, 0, 100'000), options);
  ASSERT_FALSE(drain(body.plain()));
  ASSERT_TRUE(body.plain().rewind());
  EXPECT_EQ(tracker->sample().processed_bytes, 0u);
  ASSERT_FALSE(drain(body));
  EXPECT_EQ(tracker->sample().processed_bytes, 100'000u);
}

TEST(ProgressBody, ALimitReleasesPiecesOnTheLimitsTimeLine) {
  auto tracker = std::make_shared<TransferTracker>();
  ProgressBody::Options options;
  options.tracker = tracker;
  options.limit = 65'536;
  options.piece = 16 * 1024;
  ProgressBody body(std::make_shared<quelt::testing::PatternBody>(1, 0, 64 * 1024), options);
  std::string buffer(512 * 1024, '\0');
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> released;
  for (;;) {
    auto n = body.read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    EXPECT_EQ(*n, 16u * 1024);  // never more than one piece at a time under a limit
    released.push_back(std::chrono::steady_clock::now() - start);
  }
  ASSERT_EQ(released.size(), 4u);
  // Piece k (of 16 KiB) is due at k/4 s: never early.
  for (std::size_t k = 0; k < released.size(); ++k) {
    EXPECT_GE(released[k], std::chrono::milliseconds(250 * (k + 1)) - 5ms) << k;
  }
  EXPECT_LT(released.back(), 10s);  // generous: only a hang misses it
}

}  // namespace
}  // namespace quelt::transfer
