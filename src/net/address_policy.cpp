/*
 * Parses address literals and sorts them into public, loopback or neither by comparing their
 * leading bits. parse_ip_address turns text into an IpAddress whose variant holds four bytes for
 * IPv4 or sixteen for IPv6, and both tests branch on that. IPv4 is checked against a list of
 * refused ranges, while IPv6 must first fall inside one accepted block.
 */
#include "net/address_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace quelt::net {
namespace {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

// Whether `address` lies in `network`/`bits`.
bool in_v4(const V4& address, std::uint32_t network, int bits) noexcept {
  const std::uint32_t value = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                              (std::uint32_t{address[2]} << 8) | address[3];
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (value & mask) == (network & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

bool v4_public(const V4& a) noexcept {
  // These are whole first-byte blocks, so one byte decides; 224 and up covers multicast, the
  // reserved space and broadcast.
  if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
  struct Range {
    std::uint32_t network;
    int bits;
  };
  static constexpr Range kRefused[] = {
      {v4(100, 64, 0, 0), 10},  {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},
      {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
  };
  return std::none_of(std::begin(kRefused), std::end(kRefused),
                      [&](const Range& r) { return in_v4(a, r.network, r.bits); });
}

bool v6_public(const V6& a) noexcept {
  if ((a[0] & 0xE0) != 0x20) return false;  // 2000::/3
  if (a[0] == 0x20 && a[1] == 0x02) return false;  // 2002::/16 (6to4)
  // 23 bits are two bytes and seven bits of the third: 2001:1ff:: is refused, 2001:200:: is not.
  if (a[0] == 0x20 && a[1] == 0x01 && (a[2] & 0xFE) == 0x00) return false;  // 2001::/23
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return false;  // 2001:db8::/32
  return true;
}

}  // namespace

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (const auto* a = std::get_if<V4>(&bytes)) {
    ::inet_ntop(AF_INET, a->data(), buffer, sizeof buffer);
  } else {
    ::inet_ntop(AF_INET6, std::get<V6>(bytes).data(), buffer, sizeof buffer);
  }
  return buffer;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  const std::string copy(text);
  V4 a4{};
  if (::inet_pton(AF_INET, copy.c_str(), a4.data()) == 1) return IpAddress{a4};
  V6 a6{};
  if (::inet_pton(AF_INET6, copy.c_str(), a6.data()) == 1) return IpAddress{a6};
  return std::nullopt;
}

bool is_public_address(const IpAddress& address) noexcept {
  if (const auto* a = std::get_if<V4>(&address.bytes)) return v4_public(*a);
  return v6_public(std::get<V6>(address.bytes));
}

bool is_loopback_address(const IpAddress& address) noexcept {
  if (const auto* a = std::get_if<V4>(&address.bytes)) return (*a)[0] == 127;
  const auto& a = std::get<V6>(address.bytes);
  return std::all_of(a.begin(), a.end() - 1, [](std::uint8_t b) { return b == 0; }) && a[15] == 1;
}

}  // namespace quelt::net
