#pragma once
// The contract between the command channel's HTTP server and whoever answers page requests. The
// server hands every GET that is not part of the command channel to one handler and sends back
// what it returns, adding only the transport's own headers (length, connection).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::shell {

/// The policy of an answer whose handler named none: nothing may load or run.
inline constexpr std::string_view kDefaultContentSecurityPolicy = "default-src 'none'";

/// One answer to a page request: status code, header fields in order, and the body bytes as they
/// go on the wire (already encoded when a Content-Encoding field says so).
struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The value of the first header field named `name` (ASCII case-insensitive); empty when none.
  std::string_view header(std::string_view name) const;
};

/// Answers page requests. Implementations are immutable once built: `serve` may run on any
/// thread, concurrently.
class PageHandler {
 public:
  virtual ~PageHandler() = default;

  /// The answer to a GET of `target` (the request target as received: path, optionally with a
  /// query and a fragment), given the request's Accept-Encoding field (empty when absent).
  /// Never throws.
  virtual PageResponse serve(std::string_view target, std::string_view accept_encoding) const = 0;
};

/// The handler used while no web files are packed: every page is "404 Not Found".
class NotFoundPageHandler final : public PageHandler {
 public:
  PageResponse serve(std::string_view target, std::string_view accept_encoding) const override;
};

}  // namespace quelt::shell
