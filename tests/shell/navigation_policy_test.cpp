#include "shell/navigation_policy.hpp"

#include <gtest/gtest.h>

namespace quelt::shell {
namespace {

TEST(NavigationPolicy, OriginOfReadsWebUrlsStrictly) {
  struct Case {
    const char* url;
    std::optional<Origin> origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:41234/?token=abc", Origin{"http", "127.0.0.1", 41234}},
      {"HTTP://LocalHost:41234/x", Origin{"http", "localhost", 41234}},
      {"http://example.com", Origin{"http", "example.com", 80}},
      {"https://example.com/a#b", Origin{"https", "example.com", 443}},
      {"https://example.com:/a", Origin{"https", "example.com", 443}},
      {"http://[::1]:8080/", Origin{"http", "[::1]", 8080}},
      {"blob:http://127.0.0.1:41234/5f0c", Origin{"http", "127.0.0.1", 41234}},
      // User info and backslashes can make one parser see another host than the next.
      {"http://127.0.0.1:41234@evil.example/", std::nullopt},
      {"http://evil.example\\@127.0.0.1:41234/", std::nullopt},
      {"http://127.0.0.1:0/", std::nullopt},
      {"http://127.0.0.1:65536/", std::nullopt},
      {"http://127.0.0.1:80x/", std::nullopt},
      {"http:///path", std::nullopt},
      {"http:127.0.0.1/", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"blob:null/5f0c", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(NavigationPolicy, OnlyWebAndMailLinksGoToTheDesktop) {
  struct Case {
    const char* url;
    bool external;
  };
  const Case cases[] = {
      {"https://docs.example.com/guide", true},
      {"http://example.com/", true},
      {"mailto:support@example.com", true},
      {"MAILTO:support@example.com", true},
      {"mailto:", false},
      {"mailto:a b@example.com", false},
      {"file:///usr/bin/xterm", false},
      {"javascript:alert(1)", false},
      {"smb://server/share", false},
      {"data:text/html,<b>x</b>", false},
      {"https://user@example.com/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_external_link(c.url), c.external) << c.url;
}

TEST(NavigationPolicy, TheViewKeepsOnlyItsOwnOrigin) {
  const Origin own{"http", "127.0.0.1", 41234};
  using enum NavigationStage;
  using enum NavigationVerdict;
  struct Case {
    const char* url;
    NavigationStage stage;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      // Requests: frames may load previews from anywhere on the web; other schemes never load.
      {"http://127.0.0.1:41234/bucket", Request, Allow},
      {"https://s3.example.com/b/o?X-Amz-Signature=1", Request, Allow},
      {"about:blank", Request, Allow},
      {"data:text/plain,hi", Request, Allow},
      {"blob:http://127.0.0.1:41234/5f0c", Request, Allow},
      {"mailto:support@example.com", Request, OpenExternally},
      {"file:///etc/passwd", Request, Refuse},
      {"ftp://example.com/", Request, Refuse},
      {"http://127.0.0.1:41234@evil.example/", Request, Refuse},
      // What becomes the page must be ours.
      {"http://127.0.0.1:41234/?token=t", MainFrameResponse, Allow},
      {"http://127.0.0.1:41235/", MainFrameResponse, OpenExternally},
      {"http://localhost:41234/", MainFrameResponse, OpenExternally},
      {"https://127.0.0.1:41234/", MainFrameResponse, OpenExternally},
      {"https://docs.example.com/", MainFrameResponse, OpenExternally},
      {"data:text/html,<script>x</script>", MainFrameResponse, Refuse},
      {"blob:https://evil.example/1", MainFrameResponse, Refuse},
      // No new window is ever made.
      {"http://127.0.0.1:41234/guide", NewWindow, Allow},
      {"https://docs.example.com/", NewWindow, OpenExternally},
      {"mailto:support@example.com", NewWindow, OpenExternally},
      {"about:blank", NewWindow, Refuse},
      {"file:///home/user/evil.desktop", NewWindow, Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(own, c.url, c.stage), c.verdict) << c.url << " stage " << static_cast<int>(c.stage);
  }
}

TEST(NavigationPolicy, LoggedUrlsKeepNoPathOrQuery) {
  EXPECT_EQ(loggable_url("http://127.0.0.1:41234/?token=secret"), "http://127.0.0.1:41234/...");
  EXPECT_EQ(loggable_url("https://s3.example.com/b/o?X-Amz-Signature=abc"), "https://s3.example.com:443/...");
  EXPECT_EQ(loggable_url("mailto:someone@example.com"), "mailto:...");
  EXPECT_EQ(loggable_url("%%%"), "(not a URL)");
}

}  // namespace
}  // namespace quelt::shell
