#pragma once
// The words every exchange with a collector fails in (management commands, pairing, the channel
// and the image backup alike): the address form of a collector, the reason of a connection
// failure, the text for a collector that cannot be reached and the text of a failed call. (The
// interface's views of the collector's disks are disk_views.hpp's.)
//
// No state, no locks, no threads.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "collector/messages.hpp"
#include "collector/status.hpp"
#include "records/backup/collector.hpp"

namespace quelt::collector {

/// The `Sync` error of a failed call during the step `what` ("Reading the server", ...), by the
/// status code: the refusals (InvalidArgument, NotFound, PermissionDenied, ResourceExhausted,
/// FailedPrecondition, Unauthenticated) show the collector's message, or "{what} was refused."
/// without one; Cancelled is "Cancelled."; Unavailable is "{what}: the collector stopped answering
/// ({message})."; every other code "{what} failed: {message}". The message is trimmed first.
AppError collector_status_error(std::string_view what, const Status& status);

/// The `Sync` error for a collector that cannot be reached at `host` and `port`, with the
/// connection failure's `reason`.
AppError collector_unreachable_error(std::string_view host, std::uint16_t port, std::string_view reason);

/// "{host}:{port}", or "[{host}]:{port}" when the host holds a ':' (an IPv6 address). The host is
/// trimmed of white space and of any '[' at its start and ']' at its end first.
std::string collector_address(std::string_view host, std::uint16_t port);

/// The display text of the deepest error in the chain of nested errors (`std::throw_with_nested`)
/// that `error` heads; the texts are never joined.
std::string innermost_error_text(const std::exception& error);

}  // namespace quelt::collector
