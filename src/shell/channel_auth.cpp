/*
 * Makes the channel's secret token and decides whether a request may pass, from its Host, Origin,
 * Authorization header and query. The functions share no state. For the token, the place computed
 * from method and path is handed to the carrying check, which tries the bearer header first and
 * then, where allowed, the query, comparing both in constant time.
 */
#include "shell/channel_auth.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/app_error.hpp"
#include "base/text.hpp"

namespace quelt::shell {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// "NAME:PORT" with NAME one of the loopback names of the channel.
bool is_own_authority(std::string_view authority, std::uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  if (!authority.ends_with(suffix)) return false;
  const std::string_view name = authority.substr(0, authority.size() - suffix.size());
  return name == "127.0.0.1" || iequals(name, "localhost");
}

}  // namespace

std::string generate_channel_token() {
  std::array<unsigned char, kChannelTokenBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    throw AppError::io(fmt::format("Cannot create the channel token: {}", reason.data()));
  }
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // High half first: byte 0xa7 gives 10 and 7, hence "a7".
    token.push_back(kHexDigits[b >> 4]);
    token.push_back(kHexDigits[b & 0x0f]);
  }
  // A plain fill of an array that is about to die may be optimized away; this call is not.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

bool tokens_equal(std::string_view a, std::string_view b) noexcept {
  // The length is not secret (every token has the same one); the content is.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_own_host(std::string_view host, std::uint16_t port) { return is_own_authority(host, port); }

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  // Only plain http passes, and "null" is too short. A trailing slash fails later, since the text
  // must end with the port.
  if (origin.size() <= kScheme.size() || !iequals(origin.substr(0, kScheme.size()), kScheme)) return false;
  return is_own_authority(origin.substr(kScheme.size()), port);
}

std::optional<std::string_view> bearer_token(std::string_view authorization) noexcept {
  constexpr std::string_view kScheme = "bearer";
  authorization = trim_spaces_and_tabs(authorization);
  // The length test comes first, so that the index is valid. The result is a view into the
  // caller's header text.
  if (authorization.size() <= kScheme.size() || !is_space(authorization[kScheme.size()])) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = authorization[i];
    // Setting bit 0x20 lowers ASCII capitals, so "B" (0x42) becomes "b" (0x62).
    if (static_cast<char>(c | 0x20) != kScheme[i]) return std::nullopt;
  }
  return trim_spaces_and_tabs(authorization.substr(kScheme.size()));
}

// Later token parameters and empty parts are dropped: "a=1&token=x&&token=y&b" gives token "x" and
// rest "a=1&b".
TokenQuery split_token_query(std::string_view query) {
  TokenQuery result;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view part = query.substr(0, end);
    const auto eq = part.find('=');
    const std::string_view key = part.substr(0, eq);
    if (key == kTokenQueryParameter) {
      if (!result.token) result.token = percent_decode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    } else if (!part.empty()) {
      if (!result.rest.empty()) result.rest.push_back('&');
      result.rest.append(part);
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return result;
}

TokenPlace token_place(std::string_view method, std::string_view path, std::string_view events_path,
                       std::string_view command_prefix) noexcept {
  const bool read = method == "GET" || method == "HEAD";
  // Tested before the prefix, because an events path under that prefix would otherwise lose its
  // query option.
  if (path == events_path) return method == "GET" ? TokenPlace::HeaderOrQuery : TokenPlace::Header;
  if (path.starts_with(command_prefix) || !read) return TokenPlace::Header;
  return TokenPlace::None;
}

bool carries_token(TokenPlace place, std::optional<std::string_view> authorization, std::string_view query,
                   std::string_view token) {
  if (place == TokenPlace::None) return true;
  if (authorization) {
    // A wrong header token does not end the check; the query may still prove the request.
    if (const auto bearer = bearer_token(*authorization); bearer && tokens_equal(*bearer, token)) return true;
  }
  if (place != TokenPlace::HeaderOrQuery) return false;
  const auto from_query = split_token_query(query).token;
  return from_query && tokens_equal(*from_query, token);
}

}  // namespace quelt::shell
