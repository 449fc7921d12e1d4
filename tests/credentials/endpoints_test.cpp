/*
 * Pins down how endpoint text becomes an address the program will use, and which texts and
 * profiles are refused. parse_endpoint is the strict reading with a normalized URL as its result;
 * the profile checks are tested for their exact messages and for agreeing with one another.
 * normalize_endpoint_url is more lenient: it tidies the text and keeps the host as typed. The
 * remaining tests cover the host and port lookup, recognition of the default endpoint, the ".."
 * check for paths, and the policy written as JSON. Most tests are tables of input and expected
 * result, so a new rule usually means a new row.
 */
#include "credentials/endpoints.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/text.hpp"
#include "records/record.hpp"
#include "s3/client_manager.hpp"

namespace quelt::credentials {
namespace {

// Id and keys are fixed, so an outcome depends on the endpoint and a message on the name. The
// endpoint is part of the credential and not a field of the profile.
records::Profile custom(std::string endpoint, std::string name = "Main") {
  records::Profile p;
  p.id = "p";
  p.name = std::move(name);
  p.credential_type = records::credential::CustomEndpoint{std::move(endpoint), "AK", records::SecretInput("SK")};
  return p;
}

TEST(ParseEndpoint, AcceptsOnlyAnHttpOrHttpsHostWithNothingAfterIt) {
  struct Case {
    std::string text;
    std::optional<std::string> url;  // none: refused
  };
  // Accepted texts come back with scheme and host in lower case, default port removed and one "/"
  // at the end. In "0x7f.1" the first part is 127 and the last fills the remaining three bytes,
  // giving 127.0.0.1. Wide and non-breaking spaces are trimmed at the edges but refused inside.
  // 99999 exceeds the highest port, 65535, and 256 does not fit an address byte.
  const Case cases[] = {
      {"s3.example.com:9000", "https://s3.example.com:9000/"},
      {"  s3.example.com  ", "https://s3.example.com/"},
      {"\t\u3000s3.example.com\u00a0\n", "https://s3.example.com/"},
      {"http://minio.local:9000/", "http://minio.local:9000/"},
      {"HTTPS://S3.Example.COM", "https://s3.example.com/"},
      {"https://s3.example.com:443", "https://s3.example.com/"},  // the default port is dropped
      {"http://s3.example.com:80/", "http://s3.example.com/"},
      {"https://s3.example.com:0443", "https://s3.example.com/"},
      {"https://s3.example.com:", "https://s3.example.com/"},
      {"https://s3.example.com/./", "https://s3.example.com/"},
      {"https://@s3.example.com", "https://s3.example.com/"},  // empty credentials are none
      {"https://s3.example.com.", "https://s3.example.com./"},
      {"127.0.0.1:7777", "https://127.0.0.1:7777/"},
      {"http://0x7f.1:9000", "http://127.0.0.1:9000/"},
      {"https://[::1]:9000", "https://[::1]:9000/"},
      {"https://%53%33.example.com", "https://s3.example.com/"},
      // refused
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\u3000", std::nullopt},
      {"s3.example.com/bucket", std::nullopt},
      {"https://s3.example.com/path/", std::nullopt},
      {"https://s3.example.com?", std::nullopt},
      {"https://s3.example.com/?a=1", std::nullopt},
      {"https://s3.example.com#", std::nullopt},
      {"https://user@s3.example.com", std::nullopt},
      {"https://:secret@s3.example.com", std::nullopt},
      {"https://s3.exa mple.com", std::nullopt},
      {"https://s3.example.com\u00a0:9000", std::nullopt},
      {"s3.example.com\u2003x", std::nullopt},
      {"ftp://s3.example.com", std::nullopt},
      {"s3://bucket", std::nullopt},
      {"https://", std::nullopt},
      {"https://:9000", std::nullopt},
      {"https://s3.example.com:99999", std::nullopt},
      {"https://s3.example.com:9x", std::nullopt},
      {"https://s3<example.com", std::nullopt},
      {"https://1.2.3.256", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[nope]", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_endpoint(c.text);
    // A refusal is turned into nullopt, so one comparison covers both outcomes. The quotes in the
    // message make blank input visible.
    EXPECT_EQ(parsed ? std::optional(parsed->text()) : std::nullopt, c.url) << "'" << c.text << "'";
  }
}

TEST(ParseEndpoint, ControlsEscapesAndHostsBeyondAscii) {
  struct Case {
    std::string text;
    std::optional<std::string> url;  // none: refused
  };
  // Some literals are split because a \x escape takes in every hex digit after it, and the "c" of
  // "cher" is one. %C3%BC decodes to valid UTF-8 and is accepted, while a lone FC byte is not,
  // escaped or raw. 2130706433 is 127 * 2^24 + 1, hence 127.0.0.1. Paths such as "/a/.." resolve
  // to "/" and so leave nothing after the host.
  const Case cases[] = {
      {"\x01s3.example.com", std::nullopt},
      {"https://s3.example.com\x01", std::nullopt},
      {"https://s3.example.com\x7f", std::nullopt},
      {"https://b\xC3\xBC" "cher.example", "https://b\xC3\xBC" "cher.example/"},
      {"https://b%C3%BCcher.example:9000", "https://b\xC3\xBC" "cher.example:9000/"},
      {"https://b%FCcher.example", std::nullopt},
      {"https://b\xFC" "cher.example", std::nullopt},
      {"https://s3%.example.com", std::nullopt},
      {"https://s3%2e.example.com", "https://s3..example.com/"},
      {"https://[::1%25eth0]", std::nullopt},
      {"https://[0:0::1]", "https://[::1]/"},
      {"https://2130706433:9000", "https://127.0.0.1:9000/"},
      {"https:s3.example.com", std::nullopt},
      {"https://\\s3.example.com\\", "https://s3.example.com/"},
      {"https://s3.example.com/a/..", "https://s3.example.com/"},
      {"https://s3.example.com/%2e%2E/", "https://s3.example.com/"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_endpoint(c.text);
    EXPECT_EQ(parsed ? std::optional(parsed->text()) : std::nullopt, c.url) << "'" << c.text << "'";
  }
}

TEST(ValidateProfileEndpoint, TheTwoRefusals) {
  EXPECT_TRUE(validate_profile_endpoint(custom("HTTPS://S3.EXAMPLE.COM")));
  EXPECT_TRUE(has_valid_endpoint(custom("s3.example.com:9000")));

  // The message quotes the endpoint without its surrounding blanks, so blank input appears as "".
  // display() puts the kind in front, "Configuration error: ", and text() in the next check leaves
  // it out.
  EXPECT_EQ(validate_profile_endpoint(custom("  ftp://s3.example.com  ")).error().display(),
            "Configuration error: Profile \"Main\" has an invalid endpoint \"ftp://s3.example.com\". Enter the service "
            "address, for example https://s3.example.com or https://s3.example.com:9000.");
  EXPECT_EQ(validate_profile_endpoint(custom(" \t ")).error().text(),
            "Profile \"Main\" has an invalid endpoint \"\". Enter the service address, for example "
            "https://s3.example.com or https://s3.example.com:9000.");

  // The older kinds are refused whatever else the profile holds.
  const records::CredentialType others[] = {records::credential::Manual{"AK", records::SecretInput("SK")},
                                            records::credential::Environment{},
                                            records::credential::SharedConfig{"default"}};
  for (const auto& credential : others) {
    auto p = custom("https://s3.example.com", "Old");
    // Replaces the whole credential, the valid endpoint included, so the kind of credential is
    // what gets refused. The name "Old" stays and appears in the message.
    p.credential_type = credential;
    const auto refused = validate_profile_endpoint(p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Configuration error: Profile \"Old\" uses AWS credentials from this computer, which this app does not "
              "support. Edit the profile to enter an access key and the storage endpoint, or delete it.");
    // The yes-or-no check and the sync engine's lookup must agree with the validation; the latter
    // passes on the very same error.
    EXPECT_FALSE(has_valid_endpoint(p));
    EXPECT_EQ(endpoint_for_sync_engine(p).error(), refused.error());
  }
  // The sync engine gets the address without the final "/" that parse_endpoint's text has, still
  // trimmed and with the scheme in lower case.
  EXPECT_EQ(endpoint_for_sync_engine(custom(" HTTP://minio:9000/ ")).value(), "http://minio:9000");
  EXPECT_EQ(endpoint_for_sync_engine(custom("bad/path")).error().kind(), AppError::Kind::ConfigError);
}

TEST(EndpointHostPort, HttpsOnlyWithTheDefaultPort) {
  using HP = std::optional<std::pair<std::string, std::uint16_t>>;
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments. A bare host counts as https and gets port 443, and the final dot is dropped here
  // although parse_endpoint keeps it. Plain http gives no result, and neither does an address with
  // a path.
  EXPECT_EQ(endpoint_host_port("S3.Example.com."), (HP{{"s3.example.com", 443}}));
  EXPECT_EQ(endpoint_host_port("https://s3.example.com:9000"), (HP{{"s3.example.com", 9000}}));
  EXPECT_EQ(endpoint_host_port("http://s3.example.com"), HP{});
  EXPECT_EQ(endpoint_host_port("https://s3.example.com/x"), HP{});
}

TEST(IsDefaultServiceEndpoint, SameHostAndPortOverHttps) {
  const std::string host = std::string(kDefaultServiceEndpoint).substr(8);
  // Spellings that still mean the same host and port: a final dot, the default port written out,
  // another case, a final "/" and surrounding blanks.
  for (const auto& yes : {std::string(kDefaultServiceEndpoint), host, host + ".", "https://" + host + ":443",
                          "HTTPS://" + ascii_lower(host) + "/", " " + host + " "}) {
    EXPECT_TRUE(is_default_service_endpoint(yes)) << yes;
  }
  // Each differs in one respect: the scheme, the port, or the host. The empty text is no endpoint
  // at all. It is written as a std::string because the elements of the list must share one type.
  for (const auto& no : {"http://" + host, "https://" + host + ":8443", "https://other." + host, std::string("")}) {
    EXPECT_FALSE(is_default_service_endpoint(no)) << no;
  }
}

TEST(NormalizeEndpointUrl, KeepsAKnownSchemeInAnyCaseAndDropsTrailingSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"s3.example.com///", "https://s3.example.com"},
      {"  http://minio:9000/  ", "http://minio:9000"},
      {"https://", "https://"},
      {"https://s3.example.com", "https://s3.example.com"},
      // A scheme in capitals is a scheme, not part of a host.
      {"HTTPS://S3.Example.com/", "https://S3.Example.com"},
      {"Http://minio:9000", "http://minio:9000"},
      {"\u3000s3.example.com/\u00a0", "https://s3.example.com"},
  };
  for (const auto& [text, url] : cases) {
    EXPECT_EQ(normalize_endpoint_url(text), url) << text;
    EXPECT_EQ(s3::normalize_client_endpoint(text), url) << text;  // the client is given the same
  }
}

TEST(CheckNoParentDir, RefusesEveryDotDotComponent) {
  // A ".." counts wherever it is a whole path component: at the start, in the middle, at the end
  // or alone.
  for (const char* bad : {"../x", "/a/../b", "a/b/..", ".."}) {
    const auto checked = check_no_parent_dir(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().display(), "IO error: Invalid path: contains parent directory reference");
  }
  // Dots within a longer name, as in "a..b" or "...", are allowed, and so is a single ".".
  // Relative and empty paths pass too, since this check looks for nothing but "..".
  for (const char* good : {"/a/./b", "./x", "a..b/c", "/tmp/...", "relative/file.txt", ""}) {
    EXPECT_TRUE(check_no_parent_dir(good)) << good;
  }
}

TEST(EndpointPolicy, TheMakersEndpointAloneAndCustomEndpoints) {
  const auto policy = build_endpoint_policy();
  // The whole text is compared, so the order of the keys matters as well. Doubled braces are
  // literal ones in the format string, and {0} puts the same endpoint in both places.
  EXPECT_EQ(records::write_compact(policy),
            fmt::format(R"({{"quelt_endpoints":["{0}"],"default_endpoint":"{0}","custom_endpoints":true,"aws_profiles":false}})",
                        kDefaultServiceEndpoint));
  // The maker's endpoint is itself a valid, default endpoint without port, path or "/".
  EXPECT_TRUE(is_default_service_endpoint(policy.default_endpoint));
  EXPECT_TRUE(std::string_view(kDefaultServiceEndpoint).starts_with("https://"));
  EXPECT_FALSE(std::string_view(kDefaultServiceEndpoint).ends_with("/"));
}

}  // namespace
}  // namespace quelt::credentials
