#include "shell/log_throttle.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace quelt::shell {
namespace {

using namespace std::chrono_literals;

TEST(LoggablePath, CutsLongPathsAtACharacterBoundary) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string name;
    std::string path;
    std::string logged;
  };
  const std::string sixty_three(63, 'a');
  const std::vector<Case> cases = {
      {"short", "/ipc/list_objects", "/ipc/list_objects"},
      {"exactly the limit", std::string(64, 'p'), std::string(64, 'p')},
      {"one beyond", std::string(65, 'p'), std::string(64, 'p') + ellipsis},
      {"thirty thousand", "/" + std::string(30'000, 'x'), "/" + std::string(63, 'x') + ellipsis},
      // "é" is two bytes: it would straddle the limit, so it goes whole.
      {"character across the limit", sixty_three + "\u00e9" + "zz", sixty_three + ellipsis},
      {"character ending at the limit", std::string(62, 'a') + "\u00e9" + "zz",
       std::string(62, 'a') + "\u00e9" + ellipsis},
      {"four-byte character across", std::string(62, 'a') + "\U0001F600" + "z", std::string(62, 'a') + ellipsis},
      {"bytes that are not UTF-8", "/a\xff\xfe", "/a\uFFFD\uFFFD"},
      {"continuation bytes only", std::string(100, '\x80'), [] {
         std::string out;
         for (int i = 0; i < 64; ++i) out += "\uFFFD";
         return out + "\u2026";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logged = loggable_path(c.path);
    EXPECT_EQ(logged, c.logged);
    EXPECT_TRUE(is_valid_utf8(logged));
  }
}

TEST(LogThrottle, AllowsABurstThenOneLinePerRefillAndCountsTheRest) {
  LogThrottle throttle(5, 1s);
  const auto start = LogThrottle::Clock::time_point{} + 100s;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.allow(start)) << i;
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(throttle.allow(start + 10ms * (i % 99)));
  EXPECT_TRUE(throttle.allow(start + 1s));
  EXPECT_EQ(throttle.take_suppressed(), 1000u);
  EXPECT_EQ(throttle.take_suppressed(), 0u);
  EXPECT_FALSE(throttle.allow(start + 1500ms));
  EXPECT_TRUE(throttle.allow(start + 2s));
  EXPECT_EQ(throttle.take_suppressed(), 1u);

  // A long quiet spell refills the burst, and no more than the burst.
  const auto later = start + 1h;
  int allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += throttle.allow(later) ? 1 : 0;
  EXPECT_EQ(allowed, 5);

  // A steady flood gets one line a second.
  allowed = 0;
  const auto flood = later + 10s;
  for (int ms = 0; ms < 60'000; ms += 10) allowed += throttle.allow(flood + std::chrono::milliseconds(ms)) ? 1 : 0;
  EXPECT_GE(allowed, 59);
  EXPECT_LE(allowed, 65);
}

}  // namespace
}  // namespace quelt::shell
