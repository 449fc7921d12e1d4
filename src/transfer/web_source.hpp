#pragma once
// The one gate for requests to web addresses that users type (URL-import sources, public-link
// checks). It checks the address text, resolves the host itself, refuses any host with a
// non-public address, pins each connection to the addresses it checked, follows at most five
// redirects itself (never from https to http, each hop checked afresh, the caller's headers
// only to the starting origin), asks for an unencoded body and hands back the last response.
// Beside it, the request helpers of the URL-import run. No state between calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "net/address_policy.hpp"
#include "net/http.hpp"
#include "net/web_url.hpp"

namespace quelt::transfer {

inline constexpr std::size_t kMaxUrlBytes = 16'384;
inline constexpr int kMaxRedirects = 5;
inline constexpr std::chrono::seconds kWebResolveLimit{15};
inline constexpr std::chrono::seconds kWebConnectLimit{15};
inline constexpr std::chrono::seconds kWebResponseLimit{60};
inline constexpr std::chrono::seconds kWebChunkLimit{60};
inline constexpr std::size_t kMaxSourceHeaders = 20;
inline constexpr std::size_t kMaxSourceHeaderValueBytes = 8'192;

/// How the fetcher reaches the web. The program's is `shipped_web_access()`; only a test build
/// puts another in place (see `program_web_access`).
struct WebAccess {
  /// Outcome of a name lookup that did not succeed.
  enum class ResolveFailure { Failed, NoAddress };
  /// Resolves a host name (never an address literal) for the port; blocking.
  std::function<std::expected<std::vector<net::IpAddress>, ResolveFailure>(const std::string& host, std::uint16_t port)>
      resolve;
  /// Whether the program may connect to the address.
  std::function<bool(const net::IpAddress&)> allowed;
  /// Sends each hop; made without connection reuse, so every hop connects afresh.
  std::shared_ptr<net::HttpTransport> transport;
};

/// The system resolver, `net::is_public_address` and a libcurl transport with the system's
/// trust store and no connection reuse.
WebAccess shipped_web_access();

/// What the program's URL imports and link checks use. Defined outside the core library: the
/// program links the one that answers `shipped_web_access()`; a separate test executable links
/// one that also lets tests reach their loopback servers.
const WebAccess& program_web_access();

/// The address text checked and parsed: at most 16,384 bytes, no control character, no
/// surrounding white space ("URL is too long or contains whitespace/control characters."), an
/// absolute URL ("Enter an absolute HTTP or HTTPS URL."), http or https without user name or
/// password ("Use HTTP or HTTPS without embedded credentials."); every failure `ConfigError`.
std::expected<net::WebUrl, AppError> parse_http_url(std::string_view text);

/// The last response of a fetch and the address it came from.
struct WebResponse {
  std::unique_ptr<net::HttpResponse> response;
  net::WebUrl url;
};

/// One logical request with all its redirect hops (see the header comment). `extra_headers`
/// must already be valid header fields. Statuses outside 300 to 399 are returned unchanged.
/// `stop` ends any wait within about 100 ms (an `S3Error` then; callers look at their own
/// state first).
std::expected<WebResponse, AppError> fetch_public_url(const WebAccess& access, net::Method method,
                                                      std::string_view url, const net::Headers& extra_headers,
                                                      std::stop_token stop = {});

/// The request headers of a source: at most 20, names valid tokens (lower-cased), not reserved,
/// values at most 8,192 bytes without control characters, no duplicates; `ConfigError`s.
std::expected<net::Headers, AppError> build_source_headers(const std::map<std::string, std::string>& headers);

/// Whether a header name carries credentials (authorization and its kind); such headers are
/// refused for plain-http sources, where anyone on the way could read them.
bool is_credential_header(std::string_view lower_name);

/// GET of the source with the built headers.
std::expected<WebResponse, AppError> fetch_import_source(const WebAccess& access, std::string_view url,
                                                         const net::Headers& headers, std::stop_token stop = {});

/// 2xx passes; 429 and 5xx `S3Error` ("... Retry later."), others `ConfigError`.
std::expected<void, AppError> check_source_status(int status);

/// The complete length of "bytes FIRST-LAST/COMPLETE" when FIRST is `offset`, LAST >= FIRST and
/// LAST + 1 == COMPLETE (each number may carry one leading "+"); none for every other value.
std::optional<std::uint64_t> content_range_length(std::string_view value, std::uint64_t offset);
/// Whether `content_range_length` gives a length.
bool content_range_matches(std::string_view value, std::uint64_t offset);

/// Whether the body's end can be told from a cut connection: it has a Content-Length or is sent
/// chunked.
bool has_framed_body(const net::Headers& headers);

/// The next body bytes into `buffer` (0 at the end): "Source download stalled for 60
/// seconds." or "Source connection ended before the download completed." (`S3Error`s).
std::expected<std::size_t, AppError> read_source_chunk(net::HttpResponse& response, std::span<char> buffer);

/// The pause before attempt k + 1: 2^(k mod 64) seconds (capped at a day).
std::chrono::seconds url_import_backoff(std::uint8_t k);

}  // namespace quelt::transfer
