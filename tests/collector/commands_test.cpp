// The settings a collector is sent: texts trimmed, the memory limit in bytes, and a limit whose
// byte count would not fit 64 bits refused instead of wrapping round to a small one.

#include "collector/commands.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace quelt::collector {
namespace {

TEST(ConfigFromView, SendsTheMemoryInBytesAndRefusesALimitThatWouldWrap) {
  records::backup::ConfigView view;
  view.port = 19644;
  view.listen = " 0.0.0.0 ";
  view.work_dir = " /var/tmp/collector ";
  view.cpu_percent = 25;
  view.min_free_percent = 10;
  struct Case {
    std::uint64_t memory_mb;
    std::uint64_t bytes;
  };
  for (const auto& [mb, bytes] : {Case{0, 0}, Case{512, 512ULL << 20}, Case{kMaxMemoryMb, kMaxMemoryMb << 20}}) {
    view.memory_mb = mb;
    const auto config = config_from_view(view);
    ASSERT_TRUE(config.has_value()) << mb;
    EXPECT_EQ(config->listen, "0.0.0.0");
    EXPECT_EQ(config->work_dir, "/var/tmp/collector");
    ASSERT_TRUE(config->limits.has_value());
    EXPECT_EQ(config->limits->memory_bytes, bytes);
    EXPECT_EQ(config->limits->cpu_percent, 25U);
  }
  EXPECT_EQ(kMaxMemoryMb, 17'592'186'044'415ULL);
  for (const std::uint64_t mb : {kMaxMemoryMb + 1, std::uint64_t{1} << 50, UINT64_MAX}) {
    view.memory_mb = mb;
    const auto refused = config_from_view(view);
    ASSERT_FALSE(refused.has_value()) << mb;
    EXPECT_EQ(refused.error().display(), "Enter the collector's memory limit in MB, at most 17592186044415.");
  }
}

}  // namespace
}  // namespace quelt::collector
