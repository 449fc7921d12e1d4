#pragma once
// The status a gRPC call ends with: one of the protocol's 17 codes and the peer's message. The
// channel makes it; `collector_status_error` (collector/errors.hpp) turns a failed one into the
// user's text.
//
// No state, no locks, no threads.

#include <cstdint>
#include <string>
#include <string_view>

namespace quelt::collector {

/// The gRPC status codes, by their numbers on the wire.
enum class StatusCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

/// The end of a call.
struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace quelt::collector
