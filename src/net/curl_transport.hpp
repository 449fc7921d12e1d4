#pragma once
// The libcurl transport: what the program sends its HTTP requests through.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "net/http.hpp"

namespace quelt::net {

struct CurlTransportOptions {
  /// Extra trusted certificates (PEM); none trusts the system's store only. Certificates and
  /// host names are always verified.
  std::optional<std::filesystem::path> ca_file;
  /// Idle connection slots kept for reuse; more may be in use at once.
  std::size_t max_idle_slots = 64;
  /// Ends every exchange of this transport, in flight or to come, as a request's own stop does
  /// (`HttpErrorKind::Cancelled` within 100 ms): the program's shutdown.
  std::stop_token stop;
  /// False: every request opens a connection of its own and closes it afterwards (requests to
  /// addresses users typed, each pinned to the address checked for it).
  bool reuse_connections = true;
};

/// A transport on libcurl: connections, name lookups and TLS sessions are reused across
/// requests and threads; redirects are not followed and no proxy is used.
std::shared_ptr<HttpTransport> make_curl_transport(CurlTransportOptions options = {});

}  // namespace quelt::net
