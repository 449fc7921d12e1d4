/*
 * Holds the helpers around a transport: header lookup, merging of time limits, the in-memory
 * request body, and the loop that gathers a streamed response into one string.
 */
#include "net/http.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quelt::net {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string_view method_name(Method method) noexcept {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Put:
      return "PUT";
    case Method::Post:
      return "POST";
    case Method::Delete:
      return "DELETE";
  }
  // Reached only by a value outside the enumerators.
  return "GET";
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Timeouts with_default_limits(const Timeouts& given, const Timeouts& defaults) {
  // Each limit is chosen by presence, not by value, so a given limit of zero still wins over its
  // default.
  return {given.connect ? given.connect : defaults.connect, given.response ? given.response : defaults.response,
          given.idle ? given.idle : defaults.idle, given.total ? given.total : defaults.total};
}

std::expected<std::size_t, std::string> MemoryBody::read(std::span<char> buffer) {
  // `position_` never passes the size, so the subtraction cannot wrap; once all bytes are read it
  // gives 0, which marks the end.
  const std::size_t n = std::min(buffer.size(), bytes_.size() - position_);
  std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::expected<std::string, HttpError> read_body(HttpResponse& response, std::size_t limit) {
  std::string body;
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    auto n = response.read(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return body;
    // Checked before appending, so `body` never outgrows `limit`: with a limit of 10 and 8 bytes
    // held, 2 more pass, while 3 more fail and the 8 are dropped.
    if (body.size() + *n > limit) {
      return std::unexpected(HttpError{HttpErrorKind::ReceiveFailed, "the response body is larger than expected"});
    }
    body.append(chunk.data(), *n);
  }
}

}  // namespace quelt::net
