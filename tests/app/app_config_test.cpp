/*
 * Pins the program's fixed configuration: package identity, main window, content security policy
 * and what the main window's page may call. The constants are compared with literal values, while
 * the permission table is asked through `allows` with a window label, a page origin, a service and
 * a command. The tests share no mutable state and can run in any order.
 */
#include "app/app_config.hpp"

#include <gtest/gtest.h>

namespace quelt::app {
namespace {

using shell::PageOrigin;

TEST(AppConfig, PackageIdentityAndMainWindow) {
  EXPECT_EQ(kPackage.product_name, "Quelt Secure Data");
  EXPECT_EQ(kPackage.semantic_version, parse_version(kPackage.version));
  // `parse_version` gives zeros for a malformed text, so the equality above would also hold for
  // two broken values; this rules that out.
  EXPECT_NE(kPackage.semantic_version, SemanticVersion{});
  EXPECT_EQ(kPackage.package_name, "quelt-data");
  EXPECT_EQ(kMainWindow.label, "main");
  EXPECT_EQ(kMainWindow.title, kPackage.product_name);
  EXPECT_FALSE(kMainWindow.visible);
  EXPECT_EQ(std::pair(kMainWindow.min_width, kMainWindow.min_height), std::pair(800, 600));
}

TEST(AppConfig, VersionTextsThatAreNoSemanticVersionGiveZero) {
  const struct {
    std::string_view text;
    SemanticVersion version;
  } cases[] = {
      {"0.1.2", {0, 1, 2}}, {"10.20.300", {10, 20, 300}}, {"1.2", {}}, {"1.2.3.4", {}},
      {"1..3", {}},         {"1.2.x", {}},                {"", {}},    {"v1.2.3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

TEST(AppConfig, PolicyIsOneLineOfTheDirectivesInOrder) {
  const std::string_view policy = kContentSecurityPolicy;
  // The length catches an edit that keeps the directives and their order, such as a source added
  // to one of them.
  EXPECT_EQ(policy.size(), 359u);
  EXPECT_EQ(policy.find('\n'), std::string_view::npos);
  EXPECT_TRUE(policy.ends_with(';'));
  const std::string_view names[] = {"default-src", "script-src", "style-src", "font-src",   "img-src",
                                    "connect-src", "frame-src",  "media-src", "object-src", "worker-src"};
  std::size_t at = 0;
  for (const auto name : names) {
    // Searching from the previous match enforces the order: a directive that stands before its
    // predecessor is not found. The space after the name keeps a longer name such as
    // `script-src-elem` from matching.
    const auto found = policy.find(std::string(name) + " ", at);
    ASSERT_NE(found, std::string_view::npos) << name;
    // A match has to begin the policy or follow `; `. The test for 0 comes first because `found -
    // 2` would wrap around there.
    EXPECT_TRUE(found == 0 || policy.substr(found - 2, 2) == "; ") << name;
    at = found;
  }
}

// The refused rows matter as much as the granted ones: the page may toggle the window's maximized
// state but not close, hide or move it.
TEST(MainWindowPermissions, GrantWhatThePageMayUseAndNothingElse) {
  const auto& table = main_window_permissions();
  const struct {
    std::string_view service;
    std::string_view command;
    bool granted;
  } cases[] = {
      {"clipboard", "write_text", true},
      {"clipboard", "read_text", true},
      {"dialog", "save", true},
      {"dialog", "open", true},
      {"dialog", "confirm", true},
      {"event", "listen", true},
      {"event", "emit_to", true},
      {"app", "version", true},
      {"path", "resolve_directory", true},
      {"window", "is_maximized", true},
      {"window", "toggle_maximize", true},
      {"webview", "toggle_devtools", true},
      {"menu", "set_text", true},
      {"tray", "set_tooltip", true},
      {"image", "from_bytes", true},
      {"resources", "close", true},
      {"opener", "open_url", true},
      {"clipboard", "write_image", false},
      {"clipboard", "write_html", false},
      {"updater", "check", false},
      {"autostart", "enable", false},
      {"notification", "notify", false},
      {"log", "log", false},
      {"window", "close", false},
      {"window", "hide", false},
      {"window", "set_size", false},
      {"window", "set_position", false},
      {"webview", "close", false},
      {"app", "exit", false},
      {"process", "exit", false},
      {"shell", "execute", false},
      {"get_log_file_info", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.allows("main", PageOrigin::Own, c.service, c.command), c.granted) << c.service << ":" << c.command;
  }
}

TEST(MainWindowPermissions, OtherWindowsAndRemotePagesGetNothing) {
  const auto& table = main_window_permissions();
  for (const auto& grant : table.grants) {
    for (const auto command : grant.commands) {
      // Shows that the row grants something at all, so the two refusals below come from the label
      // or the origin and not from an ineffective grant.
      EXPECT_TRUE(table.allows("main", PageOrigin::Own, grant.service, command));
      EXPECT_FALSE(table.allows("other", PageOrigin::Own, grant.service, command)) << grant.service << ":" << command;
      EXPECT_FALSE(table.allows("main", PageOrigin::Remote, grant.service, command)) << grant.service << ":" << command;
    }
  }
}

}  // namespace
}  // namespace quelt::app
