// The test build of the program's way to the web, linked only into `quelt-data-webtest`, which
// the tests start in place of `quelt-data` to reach their loopback web servers. Beside the
// public addresses it also allows loopback ones; it looks names up in the table of
// QUELT_TEST_WEB_HOSTS ("name=address[,address];...") before the system resolver, and trusts
// the certificate authority in QUELT_TEST_WEB_CA_FILE. Private, link-local and mapped
// addresses stay refused.
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "net/curl_transport.hpp"
#include "transfer/web_source.hpp"

namespace quelt::transfer {
namespace {

std::map<std::string, std::vector<net::IpAddress>> host_table() {
  std::map<std::string, std::vector<net::IpAddress>> table;
  const char* raw = std::getenv("QUELT_TEST_WEB_HOSTS");
  std::string_view text = raw ? raw : "";
  while (!text.empty()) {
    const auto end = text.find(';');
    const auto entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    auto& addresses = table[std::string(entry.substr(0, equals))];
    std::string_view list = entry.substr(equals + 1);
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (auto ip = net::parse_ip_address(list.substr(0, comma))) addresses.push_back(*ip);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  return table;
}

WebAccess test_web_access() {
  WebAccess access = shipped_web_access();
  auto system = access.resolve;
  access.resolve = [table = host_table(), system](const std::string& host, std::uint16_t port)
      -> std::expected<std::vector<net::IpAddress>, WebAccess::ResolveFailure> {
    if (const auto found = table.find(host); found != table.end()) return found->second;
    return system(host, port);
  };
  access.allowed = [](const net::IpAddress& a) { return net::is_public_address(a) || net::is_loopback_address(a); };
  net::CurlTransportOptions options;
  options.reuse_connections = false;
  if (const char* ca = std::getenv("QUELT_TEST_WEB_CA_FILE"); ca && *ca) options.ca_file = ca;
  access.transport = net::make_curl_transport(std::move(options));
  return access;
}

}  // namespace

const WebAccess& program_web_access() {
  static const WebAccess access = test_web_access();
  return access;
}

}  // namespace quelt::transfer
