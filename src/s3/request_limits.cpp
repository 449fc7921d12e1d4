/*
 * Chooses the limits for connecting, waiting for the head and idling: one valid override from the
 * environment replaces all three, otherwise the constants apply.
 */
#include "s3/request_limits.hpp"

#include <charconv>
#include <optional>
#include <string>

namespace quelt::s3 {
namespace {

constexpr long long kMaxTestLimitMs = 3'600'000;

std::optional<std::chrono::milliseconds> test_limit(const EnvLookup& env) {
  const auto text = env(kTestRequestLimitVariable);
  if (!text || text->empty()) return std::nullopt;
  long long ms = 0;
  const auto* end = text->data() + text->size();
  const auto [rest, error] = std::from_chars(text->data(), end, ms);
  // The whole text must be a number in range: "500" passes, while "500ms", "0" and an overflowing
  // value are ignored.
  if (error != std::errc() || rest != end || ms < 1 || ms > kMaxTestLimitMs) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

net::Timeouts request_limits_from(const EnvLookup& env) {
  if (const auto limit = test_limit(env)) return {*limit, *limit, *limit, std::nullopt};
  return {kConnectTimeout, kResponseHeadTimeout, kIdleTimeout, std::nullopt};
}

const net::Timeouts& default_request_limits() {
  // Read once, on the first call; later changes to the environment have no effect.
  static const net::Timeouts limits = request_limits_from(process_env);
  return limits;
}

}  // namespace quelt::s3
