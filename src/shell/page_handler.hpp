#pragma once
// What the command channel answers to a page request (anything that is not /ipc). The channel
// checks the token, Host and Origin first; the handler only maps a path to an answer.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::shell {

/// The policy of an answer whose handler named none: nothing may load or run.
inline constexpr std::string_view kDefaultContentSecurityPolicy = "default-src 'none'";

/// A GET or HEAD of a page, as the browser sent it.
struct PageRequest {
  /// The path of the request target, not decoded ("/", "/assets/index-1.js").
  std::string path;
  /// The query without its "?" and without the token parameter, not decoded; often empty.
  std::string query;
};

/// The answer to a page request.
struct PageAnswer {
  int status = 404;
  /// Further headers (Content-Type, Cache-Control, Content-Encoding, ...), sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Sent as the Content-Security-Policy header; `kDefaultContentSecurityPolicy` when empty.
  std::string content_security_policy;
};

/// Maps page requests to answers. Called on the channel's io thread: it must not block.
class PageHandler {
 public:
  virtual ~PageHandler() = default;
  /// The answer to one request; never throws.
  virtual PageAnswer serve(const PageRequest& request) const = 0;
};

/// The handler used while no web files are packed: every page is "404 Not Found".
class NotFoundPageHandler final : public PageHandler {
 public:
  PageAnswer serve(const PageRequest& request) const override;
};

}  // namespace quelt::shell
