// The URL parser where its grammar pieces meet input the fetcher's and the endpoints' tests do
// not give: IPv6 literals, percent escapes in hosts, the encode sets, the resolver's IPv4 forms
// and the bytes of a domain beyond ASCII.

#include "net/web_url.hpp"

#include <gtest/gtest.h>

namespace quelt::net {
namespace {

TEST(WebUrl, HostsEscapesAndEncodeSets) {
  struct Case {
    std::string text;
    std::optional<std::string> href;  // none: refused
    DomainBytes domain_bytes = DomainBytes::AsciiOnly;
  };
  const Case cases[] = {
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::FFFF:1.2.3.4]:8080/", "http://[::ffff:1.2.3.4]:8080/"},
      {"http://[1::2::3]/", std::nullopt},
      {"http://[::1%25eth0]/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"http://[1.2.3.4]/", std::nullopt},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7F000001/", "http://127.0.0.1/"},
      {"http://4294967296/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://%45X.com/", "http://ex.com/"},
      {"http://ex%ample.com/", std::nullopt},
      {"http://example.com%/", std::nullopt},
      {"http://ex%2525.com/", std::nullopt},
      {"http://ex%00.com/", std::nullopt},
      {"http://b%C3%BCcher.example/", std::nullopt},
      {"http://b%C3%BCcher.example/", "http://b\xC3\xBC" "cher.example/", DomainBytes::KeepNonAscii},
      {"http://B\xC3\x9C" "CHER.example/", "http://b\xC3\x9C" "cher.example/", DomainBytes::KeepNonAscii},
      {"http://h/a b\"<>`{}|%41/\xC3\xA9", "http://h/a%20b%22%3C%3E%60%7B%7D|%41/%C3%A9"},
      {"http://h/?q 'x\"<>`{}", "http://h/?q%20%27x%22%3C%3E`{}"},
      {"http://h/#f `<>\"#'{}", "http://h/#f%20%60%3C%3E%22#'{}"},
      {"http://a b:c@d@h/", "http://a%20b:c%40d@h/"},
      {"http://u[]^|;=`{}:p:q@h/", "http://u%5B%5D%5E%7C%3B%3D%60%7B%7D:p%3Aq@h/"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_web_url(c.text, nullptr, c.domain_bytes);
    EXPECT_EQ(parsed ? std::optional(parsed->href()) : std::nullopt, c.href) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace quelt::net
