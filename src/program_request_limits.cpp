// The S3 requests' own limits for what a caller leaves open (s3/request_limits.hpp). Linked into
// every executable but the test build of the program, which links shorter ones.
#include "s3/request_limits.hpp"

namespace quelt::s3 {

const net::Timeouts& default_request_limits() {
  static constexpr net::Timeouts limits = kRequestLimits;
  return limits;
}

}  // namespace quelt::s3
