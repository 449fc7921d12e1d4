#pragma once
// The program's one stop: requested when it begins to shut down (SIGINT, SIGTERM, the window's
// Exit). Work that may wait on the outside world observes it, so that the program ends at once even
// while requests hang; the S3 clients' shared transport ends every exchange on it.

#include <stop_token>

namespace quelt {

/// The token of the process-wide stop; it stays requested once requested.
std::stop_token shutdown_token() noexcept;

/// Requests the process-wide stop. Safe from any thread, any number of times.
void request_shutdown() noexcept;

}  // namespace quelt
