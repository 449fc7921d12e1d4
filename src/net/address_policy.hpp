#pragma once
// Which network addresses the program may reach when it fetches from an address a user typed:
// only globally routable ones. Pure functions, no state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quelt::net {

/// An IPv4 or IPv6 address in network byte order.
struct IpAddress {
  std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>> bytes;
  [[nodiscard]] bool is_v6() const noexcept { return bytes.index() == 1; }
  /// Dotted decimal, or the compressed IPv6 form without brackets.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

/// A plain address literal ("10.0.0.1", "::1"; no brackets, no shorthand IPv4 forms); none
/// otherwise.
std::optional<IpAddress> parse_ip_address(std::string_view text);

/// Whether the address is globally routable. IPv4: not 0/8, 10/8, 127/8, 224/3 and above,
/// 100.64/10, 169.254/16, 172.16/12, 192.0.0/24, 192.0.2/24, 192.168/16, 198.18/15,
/// 198.51.100/24, 203.0.113/24. IPv6: only inside 2000::/3, and not 2002::/16, 2001::/23 or
/// 2001:db8::/32 (so loopback, unique-local, link-local, mapped and compatible forms are out).
bool is_public_address(const IpAddress& address) noexcept;

/// Whether the address is a loopback one (127/8 or ::1).
bool is_loopback_address(const IpAddress& address) noexcept;

}  // namespace quelt::net
