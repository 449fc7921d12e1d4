/*
 * Turns a URL into an HTTP response fetched from an allowed address, and holds the rules for
 * reading that response. `fetch_public_url` makes one round per hop: it resolves the host through
 * `resolve_with_limit`, tests the addresses, sends the request, and either returns the answer or
 * goes on with the checked redirect target. `WebAccess` supplies the lookup, the address test and
 * the transport. Failures that may pass with time are built with `AppError::s3` and lasting ones
 * with `AppError::config`; the import's retry loop depends on that split.
 */
#include "transfer/web_source.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "net/curl_transport.hpp"

namespace quelt::transfer {
namespace {

using ResolveResult = std::expected<std::vector<net::IpAddress>, WebAccess::ResolveFailure>;

// The wait for a lookup wakes at least this often, because a stop request does not signal its
// condition variable.
constexpr auto kStopSlice = std::chrono::milliseconds(100);

// Names a source header may not use, among them Range and If-Range, which a resuming import adds
// itself. Entries stay in lower case because they are compared with a lowered name.
constexpr std::string_view kReservedHeaders[] = {
    "te",     "host",           "range",           "cookie",           "upgrade",           "trailer", "if-range",
    "connection", "content-length", "accept-encoding", "proxy-connection", "transfer-encoding", "proxy-authorization"};

constexpr std::string_view kCredentialHeaders[] = {"authorization",  "cookie",         "proxy-authorization",
                                                   "x-api-key",      "x-auth-token",   "x-access-token",
                                                   "x-amz-security-token"};

// Serves both for a refused address and for a host without any IPv4 or IPv6 address.
AppError blocked_address() {
  return AppError::config(
      "URL imports and access checks require a public internet address; private/local networks are blocked.");
}

ResolveResult system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    return std::unexpected(WebAccess::ResolveFailure::Failed);
  }
  // Frees the resolver's list on every return below, so the addresses are copied out of it as
  // bytes.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<net::IpAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      addresses.push_back({bytes});
    } else if (a->ai_family == AF_INET6) {
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      addresses.push_back({bytes});
    }
  }
  if (addresses.empty()) return std::unexpected(WebAccess::ResolveFailure::NoAddress);
  return addresses;
}

// The lookup runs on a thread of its own, so that the limit and a stop can end the wait even
// while the system resolver is stuck; a late answer is dropped.
std::expected<std::vector<net::IpAddress>, AppError> resolve_with_limit(const WebAccess& access,
                                                                        const std::string& host,
                                                                        std::uint16_t port, std::stop_token stop) {
  // An address literal needs no lookup, but its result still goes through the caller's address
  // test.
  if (auto literal = net::parse_ip_address(host)) return std::vector<net::IpAddress>{*literal};
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<ResolveResult> result;
  };
  // Owned by both the waiter and the detached thread: after a timeout the thread can still store
  // its answer, and the last owner frees it.
  auto shared = std::make_shared<Shared>();
  // Captured by value, because the thread can outlive this call and the references passed to it.
  std::thread([shared, resolve = access.resolve, host, port] {
    auto result = resolve(host, port);
    // Locked after the lookup. Held during it, the mutex would keep the waiter from noticing the
    // limit or a stop.
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->done.notify_all();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + kWebResolveLimit;
  std::unique_lock lock(shared->mutex);
  while (!shared->result) {
    if (stop.stop_requested()) return std::unexpected(AppError::s3("Source request was cancelled."));
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(AppError::s3("Source DNS lookup timed out."));
    // Releases the mutex while waiting, which lets the thread store its result. A spurious wake
    // just goes round the loop.
    shared->done.wait_for(lock, kStopSlice);
  }
  if (!*shared->result) {
    // A host without addresses is a lasting error, while a failed lookup may succeed on a later
    // attempt.
    if (shared->result->error() == WebAccess::ResolveFailure::NoAddress) return std::unexpected(blocked_address());
    return std::unexpected(AppError::s3("Cannot resolve source host."));
  }
  return std::move(**shared->result);
}

std::string fmt_status(int status, std::string_view tail) {
  return "Source returned HTTP " + std::to_string(status) + std::string(tail);
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible ASCII, spaces and tabs only.
bool is_plain_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<std::uint64_t> parse_range_number(std::string_view text) {
  // `from_chars` takes no plus sign, so one is dropped first: `+12` gives 12. The `*` of an
  // unknown total is no number and gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

WebAccess shipped_web_access() {
  net::CurlTransportOptions options;
  // Without reuse, a hop does not go out on a connection made after an earlier lookup.
  options.reuse_connections = false;
  return WebAccess{system_resolve, [](const net::IpAddress& a) { return net::is_public_address(a); },
                   net::make_curl_transport(std::move(options))};
}

std::expected<net::WebUrl, AppError> parse_http_url(std::string_view text) {
  const bool has_control = std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
  // U+0080 to U+009F in UTF-8: 0xC2 followed by 0x80 to 0x9F.
  bool has_c1 = false;
  // Written as `i + 1 < size` because `size - 1` would wrap for an empty text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      has_c1 = true;
    }
  }
  // A trim that changes the length means there was whitespace at one end.
  if (text.size() > kMaxUrlBytes || has_control || has_c1 || trim_unicode_whitespace(text).size() != text.size()) {
    return std::unexpected(AppError::config("URL is too long or contains whitespace/control characters."));
  }
  auto url = net::parse_web_url(text);
  if (!url) return std::unexpected(AppError::config("Enter an absolute HTTP or HTTPS URL."));
  if (!url->is_http() || url->host.empty() || !url->username.empty() || !url->password.empty()) {
    return std::unexpected(AppError::config("Use HTTP or HTTPS without embedded credentials."));
  }
  return std::move(*url);
}

// Returns the first answer outside 300 to 399, whatever its status: a 404 counts as success here
// and is left to `check_source_status`. The URL returned with it is that of the last hop. Lookup
// and address test are repeated per hop, because a redirect can name another host.
std::expected<WebResponse, AppError> fetch_public_url(const WebAccess& access, net::Method method,
                                                      std::string_view url_text, const net::Headers& extra_headers,
                                                      std::stop_token stop) {
  auto parsed = parse_http_url(url_text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  net::WebUrl current = std::move(*parsed);
  const auto starting_origin = current.origin();

  for (int hops = 0;; ++hops) {
    // `hops` counts the redirects already followed, so a limit of n allows n + 1 requests.
    if (hops > kMaxRedirects) return std::unexpected(AppError::config("Source redirected more than five times."));
    const std::string host = current.bare_host();
    const std::uint16_t port = current.effective_port();
    auto addresses = resolve_with_limit(access, host, port, stop);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    // One refused address refuses the host, even if the others pass. The test for an empty list is
    // needed because `all_of` is true for it.
    if (addresses->empty() ||
        !std::all_of(addresses->begin(), addresses->end(), [&](const net::IpAddress& a) { return access.allowed(a); })) {
      return std::unexpected(blocked_address());
    }

    net::HttpRequest request;
    request.method = method;
    request.url = current.href();
    // Compared with the first origin, not the previous hop: the caller's headers, which can hold
    // credentials, stay off other origins and are sent again if a redirect leads back.
    if (current.origin() == starting_origin) {
      for (const auto& h : extra_headers) {
        // The caller's value is dropped so that it cannot compete with the identity coding added
        // below.
        if (ascii_lower(h.name) != "accept-encoding") request.headers.push_back(h);
      }
    }
    request.headers.push_back({"accept-encoding", "identity"});
    request.timeouts.connect = kWebConnectLimit;
    request.timeouts.response = kWebResponseLimit;
    request.timeouts.idle = kWebChunkLimit;
    request.stop = stop;
    // Pinned to a checked address: the transport never looks the name up itself. An address
    // literal needs no pin, it is what the transport connects to.
    if (!net::parse_ip_address(host)) {
      const auto& first = addresses->front();
      // The first address is used, with no second try on another. The brackets set an IPv6 address
      // apart from a port.
      request.connect_to.push_back({host, port, first.is_v6() ? "[" + first.text() + "]" : first.text()});
    }
    if (!access.transport) return std::unexpected(AppError::config("Cannot initialize HTTP client."));
    auto sent = access.transport->send(std::move(request));
    if (!sent) {
      switch (sent.error().kind) {
        case net::HttpErrorKind::InvalidRequest:
          return std::unexpected(AppError::config("Cannot initialize HTTP client."));
        case net::HttpErrorKind::TimedOut:
          return std::unexpected(AppError::s3("Source request timed out. Retry the import."));
        case net::HttpErrorKind::Cancelled:
          return std::unexpected(AppError::s3("Source request was cancelled."));
        default:
          return std::unexpected(
              AppError::s3("Cannot connect to source. Check the URL, TLS certificate and network, then retry."));
      }
    }
    auto response = std::move(*sent);
    const int status = response->status();
    if (status < 300 || status > 399) return WebResponse{std::move(response), std::move(current)};

    const auto location = net::find_header(response->headers(), "location");
    // Every status from 300 to 399 is treated as a redirect, so a 304 without a Location is an
    // error.
    if (!location || !is_plain_header_text(*location)) {
      return std::unexpected(AppError::config("Invalid source redirect."));
    }
    // The current URL is the base, so a Location of `/files/a.zip` keeps its scheme and host.
    auto resolved = net::parse_web_url(*location, &current);
    if (!resolved) return std::unexpected(AppError::config("Invalid source redirect."));
    auto next = resolved->is_http() ? parse_http_url(resolved->href()) : parse_http_url(*location);
    if (!next) return std::unexpected(std::move(next.error()));
    // Compared with the current hop, so a chain may move from HTTP to HTTPS but cannot go back.
    if (current.scheme == "https" && next->scheme != "https") {
      return std::unexpected(AppError::config("HTTPS downgrade redirects are blocked."));
    }
    current = std::move(*next);
  }
}

// Names come out in lower case, and one bad entry fails the whole set instead of being dropped.
std::expected<net::Headers, AppError> build_source_headers(const std::map<std::string, std::string>& headers) {
  if (headers.size() > kMaxSourceHeaders) {
    return std::unexpected(AppError::config("At most 20 source headers are allowed."));
  }
  net::Headers built;
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
      return std::unexpected(AppError::config("Invalid source header name."));
    }
    std::string lower = ascii_lower(name);
    if (std::find(std::begin(kReservedHeaders), std::end(kReservedHeaders), lower) != std::end(kReservedHeaders) ||
        value.size() > kMaxSourceHeaderValueBytes) {
      return std::unexpected(AppError::config("Source header is reserved or too long."));
    }
    // A tab and bytes from 0x80 up pass; a CR or LF, which could end the header line early, does
    // not.
    if (std::any_of(value.begin(), value.end(), [](char c) {
          const auto b = static_cast<unsigned char>(c);
          return (b < 0x20 && b != '\t') || b == 0x7F;
        })) {
      return std::unexpected(AppError::config("Invalid source header value."));
    }
    // The map tells `X-Key` and `x-key` apart, so both can be present; lowered, they meet here.
    if (std::any_of(built.begin(), built.end(), [&](const net::Header& h) { return h.name == lower; })) {
      return std::unexpected(AppError::config("Duplicate source header."));
    }
    built.push_back({std::move(lower), value});
  }
  return built;
}

// The name must already be in lower case: `Cookie` would not be found.
bool is_credential_header(std::string_view lower_name) {
  return std::find(std::begin(kCredentialHeaders), std::end(kCredentialHeaders), lower_name) !=
         std::end(kCredentialHeaders);
}

std::expected<WebResponse, AppError> fetch_import_source(const WebAccess& access, std::string_view url,
                                                         const net::Headers& headers, std::stop_token stop) {
  return fetch_public_url(access, net::Method::Get, url, headers, std::move(stop));
}

// A 429 or 503 gives an error the import may retry, a 404 one that ends it. A 204 passes here and
// is refused by the import itself.
std::expected<void, AppError> check_source_status(int status) {
  if (status >= 200 && status <= 299) return {};
  if (status == 429 || (status >= 500 && status <= 599)) {
    return std::unexpected(AppError::s3(fmt_status(status, ". Retry later.")));
  }
  return std::unexpected(
      AppError::config(fmt_status(status, ". Check access or replace an expired source URL before retrying.")));
}

// Accepts a range only if it starts at `offset` and runs to the file's last byte. For offset 1000,
// `bytes 1000-4999/5000` gives 5000, while `bytes 1000-1999/5000` gives none because 1999 + 1 is
// not 5000.
std::optional<std::uint64_t> content_range_length(std::string_view value, std::uint64_t offset) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto range = value.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_range_number(range.substr(0, dash));
  const auto last = parse_range_number(range.substr(dash + 1));
  const auto complete = parse_range_number(value.substr(slash + 1));
  // The maximum is ruled out before `*last + 1`, which would wrap to 0.
  if (!first || !last || !complete || *first != offset || *last < *first ||
      *last == std::numeric_limits<std::uint64_t>::max() || *last + 1 != *complete) {
    return std::nullopt;
  }
  return *complete;
}

bool content_range_matches(std::string_view value, std::uint64_t offset) {
  return content_range_length(value, offset).has_value();
}

bool has_framed_body(const net::Headers& headers) {
  if (net::find_header(headers, "content-length")) return true;
  const auto coding = net::find_header(headers, "transfer-encoding");
  if (!coding) return false;
  std::string_view codings = *coding;
  const auto comma = codings.rfind(',');
  // Chunked marks the body's end only as the last coding: `gzip, chunked` passes, `chunked, gzip`
  // does not.
  std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  return ascii_lower(last) == "chunked";
}

// The import's loop takes a result of 0 as the end of the body. The failures here are of the kind
// it may retry.
std::expected<std::size_t, AppError> read_source_chunk(net::HttpResponse& response, std::span<char> buffer) {
  auto n = response.read(buffer);
  if (n) return *n;
  if (n.error().kind == net::HttpErrorKind::TimedOut) {
    return std::unexpected(AppError::s3("Source download stalled for 60 seconds."));
  }
  if (n.error().kind == net::HttpErrorKind::Cancelled) {
    return std::unexpected(AppError::s3("Source request was cancelled."));
  }
  return std::unexpected(AppError::s3("Source connection ended before the download completed."));
}

// Gives 2^k seconds, at most a day: k = 1 gives 2 s, 4 gives 16 s and 16 gives 65536 s.
std::chrono::seconds url_import_backoff(std::uint8_t k) {
  constexpr std::chrono::seconds kLongest = std::chrono::hours(24);
  // The exponent wraps at 64, so k = 64 would give 1 s again. The import passes 1 to 4.
  const unsigned power = k % 64;
  if (power >= 17) return kLongest;  // 2^17 s is already beyond a day
  return std::min<std::chrono::seconds>(std::chrono::seconds(std::int64_t{1} << power), kLongest);
}

}  // namespace quelt::transfer
