// The test build of the S3 requests' default limits, linked only into `quelt-data-waittest`:
// QUELT_TEST_HOOK_REQUEST_LIMIT_MS replaces the three limits, read once at the first request;
// unset or unreadable, the program's own limits hold.
#include <cstdlib>

#include "s3/request_limits.hpp"
#include "wait_program/wait_hooks.hpp"

namespace quelt::s3 {

const net::Timeouts& default_request_limits() {
  static const net::Timeouts limits = [] {
    const auto ms = testing::hook_milliseconds(std::getenv(testing::kRequestLimitVariable), testing::kMaxRequestLimitMs);
    return ms ? net::Timeouts{*ms, *ms, *ms, std::nullopt} : kRequestLimits;
  }();
  return limits;
}

}  // namespace quelt::s3
