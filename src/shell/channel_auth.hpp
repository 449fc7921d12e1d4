#pragma once
// The checks every request to the command channel passes before anything runs: the token, the
// Host header and the Origin header. Pure functions, so that each rule is tested on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::shell {

/// Random bytes in a channel token; the token is their lower-case hex form.
inline constexpr std::size_t kChannelTokenBytes = 32;
/// The query parameter of the first page load that carries the token.
inline constexpr std::string_view kTokenQueryParameter = "token";

/// A fresh token from the system's secure random source: 64 lower-case hex characters. Throws
/// `AppError` when the random source fails.
std::string generate_channel_token();

/// Whether two tokens are equal, in time that does not depend on where they differ.
bool tokens_equal(std::string_view a, std::string_view b) noexcept;

/// The name of the cookie that carries the token of the channel on `port`. The port is part of
/// the name because browsers share cookies of one host across ports.
std::string token_cookie_name(std::uint16_t port);

/// The Set-Cookie value that stores `token` for the channel on `port`: HttpOnly, SameSite=Strict,
/// for every path.
std::string token_cookie(std::uint16_t port, std::string_view token);

/// Whether a Host header names the channel itself: "127.0.0.1:PORT" or "localhost:PORT" (the
/// name without regard to ASCII case).
bool is_own_host(std::string_view host, std::uint16_t port);

/// Whether an Origin header is the channel's own: "http://127.0.0.1:PORT" or
/// "http://localhost:PORT". "null" and every other origin are foreign.
bool is_own_origin(std::string_view origin, std::uint16_t port);

/// The token of an "Authorization: Bearer <token>" header, or none for another scheme.
std::optional<std::string_view> bearer_token(std::string_view authorization) noexcept;

/// The value of the cookie `name` in a Cookie header, or none when it is absent.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name) noexcept;

/// A query split into the token it carries and the rest, in their order.
struct TokenQuery {
  /// The value of the first "token" parameter, percent-decoded; none when there is none.
  std::optional<std::string> token;
  /// The other parameters as they stood, joined by "&"; empty when none is left.
  std::string rest;
};
TokenQuery split_token_query(std::string_view query);

/// Where the first page load is sent once its token became a cookie: the same path with the rest
/// of the query. Leading slashes and backslashes collapse into one slash, so the answer can never
/// name another host.
std::string redirect_target(std::string_view path, std::string_view rest_query);

}  // namespace quelt::shell
