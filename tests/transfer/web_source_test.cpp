// The fetcher's pure rules: address ranges, URL checks, header rules, status classes, the
// content-range check; and the entry checks of the import command.

#include <gtest/gtest.h>

#include "commands/url_imports.hpp"
#include "transfer/web_source.hpp"

namespace quelt::transfer {
namespace {

TEST(WebSourceAddresses, PublicRangesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},        {"0.1.2.3", false},      {"10.1.1.1", false},     {"127.0.0.1", false},
      {"100.64.0.1", false},    {"100.128.0.1", true},   {"169.254.1.1", false},  {"172.16.0.1", false},
      {"172.32.0.1", true},     {"192.0.0.9", false},    {"192.0.2.1", false},    {"192.88.99.1", true},
      {"192.168.1.1", false},   {"198.18.0.1", false},   {"198.20.0.1", true},    {"198.51.100.7", false},
      {"203.0.113.9", false},   {"224.0.0.1", false},    {"255.255.255.255", false},
      {"2606:4700::1", true},   {"::1", false},          {"::", false},           {"fd00::1", false},
      {"fe80::1", false},       {"ff02::1", false},      {"::ffff:8.8.8.8", false}, {"::8.8.8.8", false},
      {"2002::1", false},       {"2001:db8::1", false},  {"2001:1ff::1", false},  {"2001:200::1", true},
  };
  for (const auto& [text, expected] : cases) {
    const auto ip = net::parse_ip_address(text);
    // A text that fails to parse stops the test here, before the empty result is dereferenced.
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(net::is_public_address(*ip), expected) << text;
  }
}

TEST(WebSourceUrls, RefusalsAndNormalisation) {
  const std::string exact = "https://example.com/" + std::string(kMaxUrlBytes - 20, 'a');
  ASSERT_EQ(exact.size(), kMaxUrlBytes);
  const std::pair<std::string, const char*> refused[] = {
      {exact + "a", "URL is too long or contains whitespace/control characters."},
      {" https://example.com/", "URL is too long or contains whitespace/control characters."},
      {"https://exa\tmple.com/", "URL is too long or contains whitespace/control characters."},
      {"example.com/file", "Enter an absolute HTTP or HTTPS URL."},
      {"http://", "Enter an absolute HTTP or HTTPS URL."},
      {"ftp://example.com/f", "Use HTTP or HTTPS without embedded credentials."},
      {"https://user@example.com/f", "Use HTTP or HTTPS without embedded credentials."},
      {"https://:pw@example.com/f", "Use HTTP or HTTPS without embedded credentials."},
  };
  EXPECT_TRUE(parse_http_url(exact));
  for (const auto& [url, message] : refused) {
    const auto parsed = parse_http_url(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_EQ(parsed.error(), AppError::config(message)) << url;
  }
  // Scheme and host are lowercased but the path keeps its case. A space inside the path is
  // percent-encoded, whereas the leading space in the table above is refused.
  EXPECT_EQ(parse_http_url("HTTPS://EXAMPLE.COM/A b")->href(), "https://example.com/A%20b");
  // The host 0x7f.1 is an IPv4 address in short form: 0x7f is 127 and the last part fills the
  // remaining three bytes, giving 127.0.0.1. Port 80 is dropped as the default for http, and the
  // dot segments collapse to /y. Parsing therefore accepts a loopback host; the address rule is a
  // separate check.
  EXPECT_EQ(parse_http_url("http://0x7f.1:80/./x/../y")->href(), "http://127.0.0.1/y");
  // A relative reference replaces the last path segment and drops the base's query. One that
  // starts with a slash keeps host and port, and one that starts with two slashes takes only the
  // scheme, so port 8443 is not carried over to b.example.
  const auto base = parse_http_url("https://a.example:8443/d/e?q");
  EXPECT_EQ(net::parse_web_url("f", &*base)->href(), "https://a.example:8443/d/f");
  EXPECT_EQ(net::parse_web_url("/g?x#y", &*base)->href(), "https://a.example:8443/g?x#y");
  EXPECT_EQ(net::parse_web_url("//b.example/h", &*base)->href(), "https://b.example/h");
}

// Names are compared without regard to case. "X-A" and "x-a" are two different keys in the
// std::map, so both reach build_source_headers, which has to find the duplicate itself. A value of
// 8193 bytes is refused and one of 8192 is accepted further down.
TEST(WebSourceHeaders, Rules) {
  using Map = std::map<std::string, std::string>;
  const std::pair<Map, const char*> refused[] = {
      {{{"Range", "x"}}, "Source header is reserved or too long."},
      {{{"HOST", "x"}}, "Source header is reserved or too long."},
      {{{"x-a", std::string(8193, 'v')}}, "Source header is reserved or too long."},
      {{{"bad name", "x"}}, "Invalid source header name."},
      {{{"x-a", "line\nbreak"}}, "Invalid source header value."},
      {{{"X-A", "1"}, {"x-a", "2"}}, "Duplicate source header."},
  };
  for (const auto& [headers, message] : refused) {
    const auto built = build_source_headers(headers);
    ASSERT_FALSE(built) << message;
    EXPECT_EQ(built.error(), AppError::config(message));
  }
  Map many;
  // Twenty-one distinct names, one more than the limit.
  for (int i = 0; i < 21; ++i) many["x-" + std::to_string(i)] = "v";
  EXPECT_EQ(build_source_headers(many).error(), AppError::config("At most 20 source headers are allowed."));
  const auto ok = build_source_headers({{"Authorization", "Bearer t"}, {"x-a", std::string(8192, 'v')}});
  ASSERT_TRUE(ok);
  // The map's order puts "Authorization" first, because an uppercase letter sorts before a
  // lowercase one; the name comes out lowercased.
  EXPECT_EQ(ok->front().name, "authorization");
}

// The error kind separates failures worth repeating from those that need a change: 503 and 429
// give an S3 error, 404 a config error.
TEST(WebSourceResponses, StatusAndContentRange) {
  EXPECT_TRUE(check_source_status(204));
  EXPECT_EQ(check_source_status(503).error(), AppError::s3("Source returned HTTP 503. Retry later."));
  EXPECT_EQ(check_source_status(429).error().kind(), AppError::Kind::S3Error);
  EXPECT_EQ(check_source_status(404).error(),
            AppError::config("Source returned HTTP 404. Check access or replace an expired source URL before retrying."));
  // A match needs the given offset as the first byte and the last byte just before the total:
  // 100-199/200 passes at 100, while 100-198/200 stops one short. The range ending at
  // 18446744073709551615 with total 0 guards against wraparound, since adding one to that end in
  // 64 bits gives 0. In 5-4/5 the end plus one equals the total, yet the end lies before the
  // start, so it is refused.
  const std::tuple<const char*, std::uint64_t, bool> ranges[] = {
      {"bytes 100-199/200", 100, true},  {"bytes 100-199/200", 0, false},   {"bytes 100-199/*", 100, false},
      {"bytes 100-198/200", 100, false}, {"Bytes 100-199/200", 100, false}, {"bytes +100-+199/+200", 100, true},
      {"bytes 0-18446744073709551615/0", 0, false}, {"bytes 5-4/5", 5, false},
  };
  for (const auto& [value, offset, expected] : ranges) EXPECT_EQ(content_range_matches(value, offset), expected) << value;
  // Both values fit two to the power of the argument: 2 for 1, 8 for 3.
  EXPECT_EQ(url_import_backoff(1), std::chrono::seconds(2));
  EXPECT_EQ(url_import_backoff(3), std::chrono::seconds(8));
}

TEST(UrlImportEntries, Validation) {
  const records::ImportEntry good{.max_attempts = 3, .url = "https://example.com/f", .path = "a/b.txt",
                                  .headers = {}, .replace = false, .sha256 = std::nullopt, .max_bytes = 10};
  // The unchanged entry has to pass first; otherwise the refusals below could come from something
  // other than the change each one makes.
  EXPECT_TRUE(commands::validate_import_entry(good));
  // Each call changes its own copy, so no case affects the next.
  const auto with = [&](auto change) {
    auto e = good;
    change(e);
    return commands::validate_import_entry(e);
  };
  using E = records::ImportEntry;
  // Every lambda has its own type, so std::function gives the table one element type. The last
  // case changes the URL as well as the headers, because the same header over HTTPS is accepted
  // below.
  const std::pair<std::function<void(E&)>, const char*> refused[] = {
      {[](E& e) { e.max_attempts = 6; }, "Download attempts must be between 1 and 5."},
      {[](E& e) { e.url = "https://example.com/f#"; }, "Remove the URL fragment before importing."},
      {[](E& e) { e.path = "/a"; }, "Enter a relative destination filename/path without empty or dot segments."},
      {[](E& e) { e.path = "a//b"; }, "Enter a relative destination filename/path without empty or dot segments."},
      {[](E& e) { e.path = "a/../b"; }, "Enter a relative destination filename/path without empty or dot segments."},
      {[](E& e) { e.path = "a\\b"; }, "Enter a relative destination filename/path without empty or dot segments."},
      {[](E& e) { e.max_bytes = 0; }, "Size limit must be between 1 byte and 5 TiB."},
      {[](E& e) { e.max_bytes = commands::kMaxImportBytes + 1; }, "Size limit must be between 1 byte and 5 TiB."},
      {[](E& e) { e.sha256 = std::string(63, 'a'); }, "SHA-256 must contain exactly 64 hexadecimal characters."},
      {[](E& e) { e.url = "http://example.com/f"; e.headers = {{"Authorization", "Bearer t"}}; },
       "Credential headers need an HTTPS source URL."},
  };
  for (const auto& [change, message] : refused) EXPECT_EQ(with(change).error(), AppError::config(message)) << message;
  // The largest size is itself allowed; the table refuses one byte more.
  EXPECT_TRUE(with([](E& e) { e.max_bytes = commands::kMaxImportBytes; }));
  EXPECT_TRUE(with([](E& e) { e.sha256 = std::string(64, 'F'); }));
  EXPECT_TRUE(with([](E& e) { e.headers = {{"Authorization", "Bearer t"}}; }));
}

}  // namespace
}  // namespace quelt::transfer
