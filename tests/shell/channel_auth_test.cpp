/*
 * Checks the decisions that let a request into the channel: whether its Host and Origin name the
 * channel, where its method and path allow a token to be, and whether the right token is there.
 * Most tests are tables of inputs with the expected answer, many of them near misses that a prefix
 * or substring comparison would let through. The token tests generate a fresh token and derive the
 * wrong ones from it. Everything runs on plain strings, without a socket.
 */
#include "shell/channel_auth.hpp"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace quelt::shell {
namespace {

constexpr std::uint16_t kPort = 4711;

TEST(ChannelTokenTest, IsFresh256BitHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string token = generate_channel_token();
    // 64 hex digits of 4 bits each make the 256 bits.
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
  // The replacement must differ from what it replaces: a final 'a' becomes 'b', anything else
  // becomes 'a'. The length stays the same, so only the content can tell the two apart.
  last_differs.back() = last_differs.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(tokens_equal(token, last_differs));
  // Two empty strings are unequal on purpose, so a missing token can never match an empty expected
  // one.
  EXPECT_FALSE(tokens_equal("", ""));
}

TEST(ChannelAuthTest, HostMustNameTheChannel) {
  struct Case {
    std::string_view host;
    bool own;
  };
  // The port is required and compared whole: 47110 begins with 4711 and still fails. Letter case
  // in the name does not matter, and the IPv6 loopback address is not accepted as a name of the
  // channel.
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
  // Scheme, host and port must all match. The row ending in 4711.evil.example starts with the
  // channel's full origin, so a prefix check would accept it. Browsers send "null" for opaque
  // origins, and that is refused like an empty value.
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

TEST(ChannelAuthTest, ReadsBearerTokens) {
  // The scheme name is matched without regard to case and spaces around the token are dropped. A
  // space must follow the scheme, and a scheme without a token gives nullopt, not an empty string.
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token("bearer  abc "), "abc");
  EXPECT_EQ(bearer_token("Basic abc"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearerabc"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearer"), std::nullopt);
}

TEST(ChannelAuthTest, OnlyPageLoadsGoWithoutTheToken) {
  struct Case {
    std::string_view method;
    std::string_view path;
    TokenPlace place;
  };
  // GET and HEAD outside "/ipc/" need no token; "/ipc" lacks the final slash and so counts as a
  // page. The query is allowed only for GET on the exact events path: HEAD, POST or a trailing
  // slash fall back to the header. Other methods need the header even on page paths.
  for (const auto& c : std::initializer_list<Case>{
           {"GET", "/", TokenPlace::None},
           {"HEAD", "/index.html", TokenPlace::None},
           {"GET", "/__quelt__/shell.js", TokenPlace::None},
           {"GET", "/ipc", TokenPlace::None},
           {"GET", "/ipc/events", TokenPlace::HeaderOrQuery},
           {"HEAD", "/ipc/events", TokenPlace::Header},
           {"POST", "/ipc/events", TokenPlace::Header},
           {"GET", "/ipc/events/", TokenPlace::Header},
           {"POST", "/ipc/get_log_file_info", TokenPlace::Header},
           {"GET", "/ipc/get_log_file_info", TokenPlace::Header},
           {"POST", "/", TokenPlace::Header},
           {"PUT", "/index.html", TokenPlace::Header},
           {"OPTIONS", "/", TokenPlace::Header},
       }) {
    EXPECT_EQ(token_place(c.method, c.path, "/ipc/events", "/ipc/"), c.place) << c.method << " " << c.path;
  }
}

TEST(ChannelAuthTest, TheTokenCountsOnlyWhereItsPlaceAllows) {
  const std::string token = generate_channel_token();
  const std::string bearer = "Bearer " + token;
  const std::string in_query = "token=" + token;
  // The strings are owned, unlike the views in the other tables, because rows are built from
  // temporaries such as "Bearer " + token.substr(1), which need not outlive the building of the
  // table.
  struct Case {
    std::string name;
    TokenPlace place;
    std::optional<std::string> authorization;
    std::string query;
    bool carries;
  };
  // Where both places are allowed, one right token is enough, even beside a wrong header. Within
  // the query only the first token parameter counts, so a right one after "token=abc" does not
  // help. The row of 64 zeros has the right length and must fail on content.
  for (const auto& c : std::vector<Case>{
           {"page load without anything", TokenPlace::None, std::nullopt, "", true},
           {"header", TokenPlace::Header, bearer, "", true},
           {"header on the event socket", TokenPlace::HeaderOrQuery, bearer, "", true},
           {"query on the event socket", TokenPlace::HeaderOrQuery, std::nullopt, in_query, true},
           {"query among others", TokenPlace::HeaderOrQuery, std::nullopt, "a=1&" + in_query, true},
           {"wrong header, right query", TokenPlace::HeaderOrQuery, "Bearer nope", in_query, true},
           {"query on a command", TokenPlace::Header, std::nullopt, in_query, false},
           {"nothing", TokenPlace::Header, std::nullopt, "", false},
           {"nothing on the event socket", TokenPlace::HeaderOrQuery, std::nullopt, "", false},
           {"wrong header", TokenPlace::Header, "Bearer " + std::string(64, '0'), "", false},
           {"token in another scheme", TokenPlace::Header, "Basic " + token, "", false},
           {"wrong query", TokenPlace::HeaderOrQuery, std::nullopt, "token=abc", false},
           {"second query token does not count", TokenPlace::HeaderOrQuery, std::nullopt, "token=abc&" + in_query,
            false},
           {"empty query token", TokenPlace::HeaderOrQuery, std::nullopt, "token=", false},
           {"cut-short token", TokenPlace::Header, "Bearer " + token.substr(1), "", false},
       }) {
    // The view borrows the case's own string, which the loop keeps alive until it ends.
    const auto authorization = c.authorization ? std::optional<std::string_view>(*c.authorization) : std::nullopt;
    EXPECT_EQ(carries_token(c.place, authorization, c.query, token), c.carries) << c.name;
  }
}

TEST(ChannelAuthTest, TakesTheTokenOutOfTheQuery) {
  struct Case {
    std::string_view query;
    std::optional<std::string> token;
    std::string rest;
  };
  // The value is percent-decoded, so a%62c reads as abc. An empty value is still a token, distinct
  // from nullopt for none. Every token parameter leaves the rest, even a second one whose value is
  // ignored, while the others keep their order without a stray '&'. The name must match whole, so
  // "tokens" stays.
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

}  // namespace
}  // namespace quelt::shell
