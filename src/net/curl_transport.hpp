#pragma once
// The libcurl transport: what the program sends its HTTP requests through.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace quelt::net {

/// A server trusted by its certificate alone.
struct PinnedCertificate {
  /// The host name of the URLs it serves (ASCII case ignored).
  std::string host;
  /// The SHA-256 of the certificate's DER bytes: 64 hexadecimal digits, either case, colons
  /// between the pairs allowed.
  std::string sha256;
};

struct CurlTransportOptions {
  /// Extra trusted certificates (PEM); none trusts the system's store only. Certificates and
  /// host names are always verified, except as `pinned` says.
  std::optional<std::filesystem::path> ca_file;
  /// For a request to one of these hosts, the server's certificate is accepted exactly when its
  /// fingerprint is one of the host's (its chain and its names are not looked at then); every
  /// other host is verified as usual.
  std::vector<PinnedCertificate> pinned;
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
