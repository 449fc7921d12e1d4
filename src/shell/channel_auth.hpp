#pragma once
// The checks every request to the command channel passes before anything runs: the token, the
// Host header and the Origin header. Pure functions, so that each rule is tested on its own.
//
// No cookie ever carries the token: browsers share the cookies of 127.0.0.1 across every port,
// so a cookie would reach any other loopback server the same browser talks to. The page holds
// the token itself and sends it as a header (or, on the event socket, where a browser cannot set
// headers, in the query).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::shell {

/// Random bytes in a channel token; the token is their lower-case hex form.
inline constexpr std::size_t kChannelTokenBytes = 32;
/// The query parameter that carries the token: in the launch address, where the page takes it
/// from, and on the event socket's path.
inline constexpr std::string_view kTokenQueryParameter = "token";

/// A fresh token from the system's secure random source: 64 lower-case hex characters. Throws
/// `AppError` when the random source fails.
std::string generate_channel_token();

/// Whether two tokens are equal, in time that does not depend on where they differ.
bool tokens_equal(std::string_view a, std::string_view b) noexcept;

/// Whether a Host header names the channel itself: "127.0.0.1:PORT" or "localhost:PORT" (the
/// name without regard to ASCII case).
bool is_own_host(std::string_view host, std::uint16_t port);

/// Whether an Origin header is the channel's own: "http://127.0.0.1:PORT" or
/// "http://localhost:PORT". "null" and every other origin are foreign.
bool is_own_origin(std::string_view origin, std::uint16_t port);

/// The token of an "Authorization: Bearer <token>" header, or none for another scheme.
std::optional<std::string_view> bearer_token(std::string_view authorization) noexcept;

/// A query split into the token it carries and the rest, in their order.
struct TokenQuery {
  /// The value of the first "token" parameter, percent-decoded; none when there is none.
  std::optional<std::string> token;
  /// The other parameters as they stood, joined by "&"; empty when none is left.
  std::string rest;
};
TokenQuery split_token_query(std::string_view query);

/// How a request may prove that it comes from the program's own page.
enum class TokenPlace {
  /// No token needed: page loads (the packed web files hold no secret).
  None,
  /// "Authorization: Bearer <token>" only: commands and everything else.
  Header,
  /// The header or the query parameter: the event socket, which a browser opens without headers.
  HeaderOrQuery,
};

/// Where a request of `method` ("GET", "POST", ...) for `path` (the target without its query)
/// must carry the token. `events_path` is the event socket's path, `command_prefix` the prefix
/// of every channel path ("/ipc/").
TokenPlace token_place(std::string_view method, std::string_view path, std::string_view events_path,
                       std::string_view command_prefix) noexcept;

/// Whether a request carries `token` where `place` allows it: `authorization` is its
/// Authorization header (none when absent), `query` its query. A cookie never counts.
bool carries_token(TokenPlace place, std::optional<std::string_view> authorization, std::string_view query,
                   std::string_view token);

}  // namespace quelt::shell
