// The release manifest reader and the version order that decides whether a release is newer.

#include <gtest/gtest.h>

#include <string>

#include "update/manifest.hpp"

namespace quelt::update {
namespace {

// Unknown members, here "extra" and "size", are ignored, and the order of "url" and "signature"
// does not matter.
TEST(ReleaseManifest, ReadsTheReleaseAndEachTargetsPackage) {
  const auto manifest = parse_manifest(R"({
    "version": "0.2.0", "notes": "Faster uploads", "pub_date": "2026-12-01T10:00:00Z", "extra": [1],
    "platforms": {
      "linux-x86_64-appimage": {"url": "https://r.example/q.AppImage", "signature": "c2ln", "size": 3},
      "linux-x86_64-deb": {"signature": "ZGVi", "url": "https://r.example/q.deb"}
    }})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "0.2.0");
  EXPECT_EQ(manifest->notes, "Faster uploads");
  EXPECT_EQ(manifest->pub_date, "2026-12-01T10:00:00Z");
  ASSERT_EQ(manifest->platforms.size(), 2u);
  EXPECT_EQ(manifest->platforms.at("linux-x86_64-appimage").url, "https://r.example/q.AppImage");
  EXPECT_EQ(manifest->platforms.at("linux-x86_64-deb").signature, "ZGVi");

  // A null "notes" reads the same as a missing one, the version may carry a leading v, and an
  // empty platform table is still a valid manifest.
  const auto bare = parse_manifest(R"({"version": "v1.0.0", "notes": null, "platforms": {}})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_FALSE(bare->notes.has_value());
  EXPECT_FALSE(bare->pub_date.has_value());
  EXPECT_TRUE(bare->platforms.empty());
}

// Only the common start of the message is compared, so the detail after it can change freely. In
// the "too large" case the notes alone have kMaxManifestBytes characters, and the JSON around them
// pushes the document over the limit.
TEST(ReleaseManifest, RefusesDocumentsThatAreNotManifests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "<html>"},
      {"an array", R"([{"version": "1.0.0"}])"},
      {"no version", R"({"platforms": {}})"},
      {"version a number", R"({"version": 1, "platforms": {}})"},
      {"version not semantic", R"({"version": "1.0", "platforms": {}})"},
      {"notes not text", R"({"version": "1.0.0", "notes": 5, "platforms": {}})"},
      {"no platforms", R"({"version": "1.0.0"})"},
      {"platforms an array", R"({"version": "1.0.0", "platforms": []})"},
      {"package without signature", R"({"version": "1.0.0", "platforms": {"t": {"url": "https://x"}}})"},
      {"url not text", R"({"version": "1.0.0", "platforms": {"t": {"url": 1, "signature": "s"}}})"},
      {"too large", R"({"version": "1.0.0", "notes": ")" + std::string(kMaxManifestBytes, 'x') + R"(", "platforms": {}})"},
  };
  for (const auto& [name, text] : cases) {
    // Adds the case's name to any failure inside this iteration.
    SCOPED_TRACE(name);
    const auto manifest = parse_manifest(text);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_TRUE(manifest.error().starts_with("The update feed is not a valid release manifest: ")) << manifest.error();
  }
}

// Comparing neighbours is enough to check the list: 12 versions give 11 pairs. Numbers compare by
// value, so 0.1.2 is below 0.1.10 and beta.2 below beta.11, where plain text order would reverse
// both. A numeric identifier ranks below a word (alpha.1 before alpha.beta), and a pre-release
// ranks below its release.
TEST(ReleaseManifest, VersionsFollowSemanticVersionPrecedence) {
  // Each version is lower than the next.
  const std::vector<std::string> ascending = {
      "0.1.2",       "0.1.10",      "0.2.0",         "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",         "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    const auto a = parse_version(ascending[i]);
    const auto b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
  }
  // Build metadata after the plus sign and a leading v do not count in the comparison.
  EXPECT_EQ(*parse_version("v1.2.3+build.7"), *parse_version("1.2.3"));
  // Exactly three numbers are required, without leading zeros, and a trailing "-" or "+" must be
  // followed by an identifier. The rule on zeros also covers numeric pre-release parts, as in
  // 1.2.3-01.
  for (const auto* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "-1.2.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version(bad).has_value());
  }
}

}  // namespace
}  // namespace quelt::update
