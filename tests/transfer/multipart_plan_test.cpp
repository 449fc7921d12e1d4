// The part plan of multipart uploads and server-side copies.

#include <gtest/gtest.h>

#include "transfer/multipart_plan.hpp"

namespace quelt::transfer {
namespace {

// The plan covers the object exactly: numbers from 1, consecutive offsets, equal parts but the last.
void expect_covers(const PartPlan& plan, std::uint64_t size) {
  std::uint64_t next = 0;
  // With offsets that follow on from each other and a final sum equal to the size, the plan can
  // have no gap or overlap.
  for (std::size_t i = 0; i < plan.parts.size(); ++i) {
    const auto& part = plan.parts[i];
    EXPECT_EQ(part.part_number, i + 1);
    EXPECT_EQ(part.offset, next);
    // The last part is exempt because it holds the remainder: an object of 1 byte is one part of
    // length 1 under a part size of 134,217,728.
    if (i + 1 < plan.parts.size()) {
      EXPECT_EQ(part.length, plan.part_size);
    }
    EXPECT_GT(part.length, 0U);
    EXPECT_LE(part.length, plan.part_size);
    next += part.length;
  }
  EXPECT_EQ(next, size);
  EXPECT_EQ(plan.part_size % kPartSizeAlignment, 0U);
}

TEST(PlanMultipartParts, SizesPartsWithinTheServiceLimits) {
  struct Case {
    std::uint64_t size;
    std::uint64_t part_size;
    std::size_t parts;
    std::uint64_t last_length;
  };
  // The part size stays at 134,217,728 until the part count would grow too large, then rises. For
  // 1,000,000,000 bytes, seven full parts take 939,524,096 and leave 60,475,904 for the eighth.
  const Case cases[] = {
      {1, 134'217'728, 1, 1},
      {104'857'600, 134'217'728, 1, 104'857'600},
      {1'000'000'000, 134'217'728, 8, 60'475'904},
      {6ULL << 30, 134'217'728, 48, 134'217'728},
      {5'368'709'121, 134'217'728, 41, 1},
      {5'000'000'000'000, 500'170'752, 9'997, 5'000'000'000'000 - 9'996ULL * 500'170'752},
      {50'000'000'000'000, 5'000'658'944, 9'999, 50'000'000'000'000 - 9'998ULL * 5'000'658'944},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto plan = plan_multipart_parts(c.size);
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    EXPECT_EQ(plan->part_size, c.part_size);
    // Must stop the case on a mismatch, since back() on an empty vector is undefined.
    ASSERT_EQ(plan->parts.size(), c.parts);
    EXPECT_EQ(plan->parts.back().length, c.last_length);
    expect_covers(*plan, c.size);
  }
}

TEST(PlanMultipartParts, SixGibibytesAsCopyRanges) {
  auto plan = plan_multipart_parts(6ULL << 30);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->parts.front().offset, 0U);
  // Copy ranges name their last byte inclusively, hence the minus 1: 0 + 134,217,728 - 1.
  EXPECT_EQ(plan->parts.front().offset + plan->parts.front().length - 1, 134'217'727U);
  EXPECT_EQ(plan->parts.back().offset + plan->parts.back().length - 1, (6ULL << 30) - 1);
}

TEST(PlanMultipartParts, RefusesEmptyAndOversizedObjects) {
  auto empty = plan_multipart_parts(0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), AppError::config("Cannot create a multipart upload for an empty object"));

  // One byte above the largest size in the table, which is accepted, so the limit itself is
  // inclusive.
  auto huge = plan_multipart_parts(50'000'000'000'001);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().display(),
            "Configuration error: Object size 50000000000001 bytes exceeds the S3 multipart object limit of "
            "50000000000000 bytes");
}

}  // namespace
}  // namespace quelt::transfer
