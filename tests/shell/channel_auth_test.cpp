#include "shell/channel_auth.hpp"

#include <set>

#include <gtest/gtest.h>

namespace quelt::shell {
namespace {

constexpr std::uint16_t kPort = 4711;

TEST(ChannelTokenTest, IsFresh256BitHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string token = generate_channel_token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(ChannelTokenTest, EqualityNeedsTheWholeToken) {
  const std::string token = generate_channel_token();
  EXPECT_TRUE(tokens_equal(token, token));
  EXPECT_FALSE(tokens_equal(token, token.substr(0, 63)));
  EXPECT_FALSE(tokens_equal(token, token + "0"));
  std::string last_differs = token;
  last_differs.back() = last_differs.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(tokens_equal(token, last_differs));
  EXPECT_FALSE(tokens_equal("", ""));
}

TEST(ChannelAuthTest, HostMustNameTheChannel) {
  struct Case {
    std::string_view host;
    bool own;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"127.0.0.1:4711", true},
           {"localhost:4711", true},
           {"LocalHost:4711", true},
           {"127.0.0.1", false},
           {"127.0.0.1:4712", false},
           {"127.0.0.1:47110", false},
           {"evil.example:4711", false},
           {"localhost.evil.example:4711", false},
           {"[::1]:4711", false},
           {"", false},
       }) {
    EXPECT_EQ(is_own_host(c.host, kPort), c.own) << c.host;
  }
}

TEST(ChannelAuthTest, OriginMustBeTheChannelsOwn) {
  struct Case {
    std::string_view origin;
    bool own;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"http://127.0.0.1:4711", true},
           {"http://localhost:4711", true},
           {"https://127.0.0.1:4711", false},
           {"http://127.0.0.1:4712", false},
           {"http://127.0.0.1", false},
           {"http://evil.example", false},
           {"http://127.0.0.1:4711.evil.example", false},
           {"null", false},
           {"", false},
       }) {
    EXPECT_EQ(is_own_origin(c.origin, kPort), c.own) << c.origin;
  }
}

TEST(ChannelAuthTest, ReadsBearerTokensAndCookies) {
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token("bearer  abc "), "abc");
  EXPECT_EQ(bearer_token("Basic abc"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearerabc"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearer"), std::nullopt);

  EXPECT_EQ(cookie_value("a=1; quelt_token_4711=xyz; b=2", "quelt_token_4711"), "xyz");
  EXPECT_EQ(cookie_value("quelt_token_4711=\"xyz\"", "quelt_token_4711"), "xyz");
  EXPECT_EQ(cookie_value("quelt_token_47110=xyz", "quelt_token_4711"), std::nullopt);
  EXPECT_EQ(cookie_value("", "quelt_token_4711"), std::nullopt);

  EXPECT_EQ(token_cookie_name(kPort), "quelt_token_4711");
  const std::string cookie = token_cookie(kPort, "xyz");
  EXPECT_TRUE(cookie.starts_with("quelt_token_4711=xyz;")) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
}

TEST(ChannelAuthTest, TakesTheTokenOutOfTheQuery) {
  struct Case {
    std::string_view query;
    std::optional<std::string> token;
    std::string rest;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"token=abc", "abc", ""},
           {"a=1&token=abc&b=2", "abc", "a=1&b=2"},
           {"token=a%62c", "abc", ""},
           {"token=", "", ""},
           {"token=abc&token=def", "abc", ""},
           {"tokens=abc&x", std::nullopt, "tokens=abc&x"},
           {"", std::nullopt, ""},
       }) {
    const auto split = split_token_query(c.query);
    EXPECT_EQ(split.token, c.token) << c.query;
    EXPECT_EQ(split.rest, c.rest) << c.query;
  }
}

TEST(ChannelAuthTest, RedirectStaysOnTheChannel) {
  EXPECT_EQ(redirect_target("/", ""), "/");
  EXPECT_EQ(redirect_target("/bucket", "a=1"), "/bucket?a=1");
  // Without the collapse these would send the browser to another host.
  EXPECT_EQ(redirect_target("//evil.example/x", ""), "/evil.example/x");
  EXPECT_EQ(redirect_target("/\\evil.example", ""), "/evil.example");
  EXPECT_EQ(redirect_target("", ""), "/");
}

}  // namespace
}  // namespace quelt::shell
