/*
 * Checks how a packed set of web files is looked up and served. Most tests pack the small site in
 * `kSite`, build a `WebFiles` over the resulting table, then ask `find` which entry a request
 * target leads to, or `serve` for the status, headers and body. The expected security policies are
 * assembled from the script hashes the packer reports, so packing and serving are checked against
 * each other. Tests of the content type and policy functions need no site. The damage and
 * missing-home-page tests pack sites of their own, because they alter the entries.
 */
#include "shell/web_files.hpp"

#include <gtest/gtest.h>

#include "shell/web_file_rules.hpp"
#include "support/web_site_fixture.hpp"

namespace quelt::shell {
namespace {

using testing::PackedWebSite;

// `script-src` stands between two other directives, so the tests can see that added hashes land
// inside it and leave both neighbours unchanged.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self' 'unsafe-inline'; img-src 'self' data:;";

// A site shaped like the interface's: pages per route, a folder page, a page that exists both as
// "x.html" and "x/index.html", assets, and a not-found page that lookups must never fall to.
const std::map<std::string, std::string> kSite = {
    {"index.html", "<html><head><script>window.home=1</script></head><body></body></html>"},
    {"bucket.html", "<html><head></head><body>bucket</body></html>"},
    {"settings.html",
     "<html><head><script>self.a=1</script><script src=\"/assets/app.js\"></script>"
     "<script>self.b=2</script></head></html>"},
    {"404.html", "<html><body>not found</body></html>"},
    {"docs/index.html", "<html><body>docs</body></html>"},
    {"about.html", "<html><body>about page</body></html>"},
    {"about/index.html", "<html><body>about folder</body></html>"},
    {"assets/app.js", "console.log('app');"},
    {"assets/vendor.js", "console.log('vendor');"},
    {"assets/style.css", "body{margin:0}"},
    {"guide-assets/vi/home.webp", "RIFF....WEBPVP8 vi"},
    {"guide-assets/en/home.webp", "RIFF....WEBPVP8 en"},
    {"photo one.png", "\x89PNG"},
    {"bucket.txt", "route payload"},
};

class WebFilesTest : public ::testing::Test {
 protected:
  // Must stay declared before `files`: members are constructed in declaration order, and `files`
  // is initialized from this member's table.
  PackedWebSite site{kSite};
  WebFiles files{site.table(), std::string(kPolicy), "window.__QUELT__ = {};"};

  // Turns a null result into "(none)", so a failed lookup shows up as a readable mismatch instead
  // of a null dereference.
  std::string found(std::string_view target) const {
    const auto* entry = files.find(target);
    return entry ? std::string(entry->path) : "(none)";
  }
};

// Covers the steps from target to entry. For "/bucket/?name=photos" the query goes, then one
// trailing "/", and "/bucket" finds "/bucket.html" since no file has the exact name.
// "/photo%20one.png" is percent-decoded first, while the invalid escape in "/%zz" ends at the home
// page. A missing leading "/" makes no difference.
TEST_F(WebFilesTest, RequestPathsFindTheirFiles) {
  const struct {
    std::string_view target;
    std::string_view path;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/?view=discovery", "/index.html"},
      {"/bucket?name=photos&region=eu-west-1", "/bucket.html"},
      {"/bucket/?name=photos", "/bucket.html"},
      {"/bucket.html", "/bucket.html"},
      {"/settings#general", "/settings.html"},
      {"bucket", "/bucket.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      // The page of the route's name wins over the folder page.
      {"/about", "/about.html"},
      {"/about/index.html", "/about/index.html"},
      // An exact file wins over a page of the same name plus ".html".
      {"/bucket.txt", "/bucket.txt"},
      {"/assets/app.js?v=3", "/assets/app.js"},
      {"/photo%20one.png", "/photo one.png"},
      {"/guide-assets/vi/home.webp", "/guide-assets/vi/home.webp"},
      // Nothing by that name: the home page, never the not-found page.
      {"/nowhere", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/404x", "/index.html"},
      // Only one trailing "/" is removed.
      {"/bucket//", "/index.html"},
      {"/%zz", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.target), c.path) << "target: " << c.target;
}

// The type depends on the last extension of the last path segment, ignoring case: the dot in
// "/folder.v2/file" belongs to a folder, so that path gets the default type, as do a name without
// a dot and an unlisted extension such as ".zst".
TEST(WebFileRules, ContentTypesByKind) {
  const struct {
    std::string_view path;
    std::string_view type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/build/manifest.json", "application/json"},
      {"/bucket.txt", "text/plain"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/logo.png", "image/png"},
      {"/LOGO.PNG", "image/png"},
      {"/guide-assets/en/home.webp", "image/webp"},
      {"/fonts/inter.woff2", "font/woff2"},
      {"/fonts/inter.woff", "application/font-woff"},
      {"/README", kDefaultContentType},
      {"/folder.v2/file", kDefaultContentType},
      {"/archive.tar.zst", kDefaultContentType},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  // The pair guards against matching ".js" as a mere prefix of the extension, which would take
  // ".json" for a script.
  EXPECT_TRUE(is_script_path("/a/b.js"));
  EXPECT_FALSE(is_script_path("/a/b.json"));
}

TEST_F(WebFilesTest, ServesEachFileWithTheTypeOfItsKind) {
  for (const auto& [target, type] : std::map<std::string, std::string>{{"/guide-assets/vi/home.webp", "image/webp"},
                                                                         {"/assets/style.css", "text/css"},
                                                                         {"/bucket", "text/html"},
                                                                         {"/photo%20one.png", "image/png"}}) {
    const auto r = files.serve(target, "");
    EXPECT_EQ(r.status, 200) << target;
    // The header is asked for in lower case here and as "Content-Type" in another test; both have
    // to work, so the lookup must ignore case.
    EXPECT_EQ(r.header("content-type"), type) << target;
  }
  EXPECT_EQ(files.serve("/guide-assets/vi/home.webp", "").body, "RIFF....WEBPVP8 vi");
}

TEST_F(WebFilesTest, PagesCarryThePolicyWithTheirOwnAndTheSiteScriptHashes) {
  const auto& packed = site.packed();
  const auto& settings = *std::ranges::find(packed.files, "/settings.html", &tools::PackedFile::path);
  // The page has three script elements, but the one with `src` has no inline text to hash, which
  // leaves two. Both size checks are fatal because the code below indexes the hashes.
  ASSERT_EQ(settings.inline_script_hashes.size(), 2u);
  ASSERT_EQ(packed.site_script_hashes.size(), 2u);

  const auto r = files.serve("/settings", "");
  // Order matters in this exact comparison: the sources already in the directive, the page's own
  // hashes in document order, then the site's, all before the ";" that ends `script-src`.
  const std::string expected = "default-src 'self'; script-src 'self' 'unsafe-inline' " +
                               settings.inline_script_hashes[0] + " " + settings.inline_script_hashes[1] + " " +
                               packed.site_script_hashes[0] + " " + packed.site_script_hashes[1] +
                               "; img-src 'self' data:;";
  EXPECT_EQ(r.header("Content-Security-Policy"), expected);

  // A page without inline scripts still lists the site's scripts; the home page its own one.
  EXPECT_EQ(files.serve("/bucket", "").header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'unsafe-inline' " + packed.site_script_hashes[0] + " " +
                packed.site_script_hashes[1] + "; img-src 'self' data:;");
  // "/nowhere" falls back to the home page, so its policy must contain the hash of that page's
  // inline script.
  EXPECT_NE(files.serve("/nowhere", "").header("Content-Security-Policy").find(
                tools::inline_script_hash_source("window.home=1")),
            std::string_view::npos);
  // Only pages carry a policy.
  EXPECT_EQ(files.serve("/assets/app.js", "").header("Content-Security-Policy"), "");
}

// The third policy shows that the directive name is matched whole and without regard to case:
// `script-src-elem` is passed over and `SCRIPT-SRC` is extended. Spacing is kept, so the double
// space survives and the hashes go in before the blank that precedes ";".
TEST(ContentSecurityPolicy, HashesGoIntoScriptSrcAndNowhereElse) {
  const std::string_view page[] = {"'sha256-AAA='"};
  const std::string_view site[] = {"'sha256-BBB='", "'sha256-CCC='"};
  const struct {
    std::string_view policy;
    std::string_view expected;
  } cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self';",
       "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC='; style-src 'self';"},
      {"script-src 'self'", "script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC='"},
      {"script-src-elem 'self'; SCRIPT-SRC  'none' ;",
       "script-src-elem 'self'; SCRIPT-SRC  'none' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC=' ;"},
      // Adding script-src would take away what default-src allows scripts.
      {"default-src 'self';", "default-src 'self';"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_script_hashes(c.policy, page, site), c.expected) << c.policy;
}

// A zero or unreadable q value counts as a refusal, and an explicit `br` entry outranks "*", so
// "br;q=0.000, *" gets plain text. The coding name must match whole, hence "brotli" does not
// count.
TEST_F(WebFilesTest, SendsBrotliAsItIsOnlyToClientsThatAcceptIt) {
  const auto* entry = files.find("/assets/app.js");
  ASSERT_NE(entry, nullptr);
  const struct {
    std::string_view accept_encoding;
    bool raw;
  } cases[] = {
      {"gzip, deflate, br, zstd", true},
      {"br", true},
      {"BR;q=1", true},
      {"gzip;q=1.0, br;q=0.5", true},
      {"*", true},
      {"", false},
      {"gzip, deflate", false},
      {"br;q=0", false},
      {"br;q=0.000, *", false},
      {"*;q=0", false},
      {"br;q=oops", false},
      {"brotli", false},
  };
  for (const auto& c : cases) {
    const auto r = files.serve("/assets/app.js", c.accept_encoding);
    EXPECT_EQ(r.status, 200);
    // Expected for both outcomes, since a shared cache has to keep the compressed and plain
    // answers apart.
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    if (c.raw) {
      EXPECT_EQ(r.header("Content-Encoding"), "br") << c.accept_encoding;
      EXPECT_EQ(r.body, entry->brotli) << c.accept_encoding;
    } else {
      EXPECT_EQ(r.header("Content-Encoding"), "") << c.accept_encoding;
      EXPECT_EQ(r.body, "console.log('app');") << c.accept_encoding;
    }
  }
}

TEST(WebFiles, DamagedContentIsAServerErrorNotGarbage) {
  PackedWebSite site{{{"index.html", "<html>home</html>"}, {"big.txt", std::string(10'000, 'x')}}};
  // A reference into the entries that `files` was built over: the edits below must be visible to
  // `files` without rebuilding it.
  auto& big = *std::ranges::find(site.entries(), "/big.txt", &WebFileEntry::path);
  const WebFiles files{site.table(), std::string(kPolicy)};

  // Holds the complete compressed bytes, despite its name; only the value assigned on the next
  // line is cut in half, and this one restores the entry afterwards.
  const auto truncated = big.brotli;
  big.brotli = truncated.substr(0, truncated.size() / 2);
  EXPECT_EQ(files.serve("/big.txt", "").status, 500);

  big.brotli = truncated;
  // The stream is intact again and only the recorded size is off by one. The unpacked length must
  // equal it exactly, so 9,999 and 10,001 both fail for 10,000 bytes.
  big.size = 9'999;
  EXPECT_EQ(files.serve("/big.txt", "").status, 500);
  big.size = 10'001;
  EXPECT_EQ(files.serve("/big.txt", "").status, 500);
  big.size = 10'000;
  // With the right size back the same object serves the file again, so an earlier failure leaves
  // no lasting state.
  EXPECT_EQ(files.serve("/big.txt", "").body, std::string(10'000, 'x'));
}

TEST(WebFiles, WithoutAHomePageUnknownPathsAreNotFound) {
  PackedWebSite site{{{"index.html", "<html></html>"}, {"app.js", "1"}}};
  std::erase_if(site.entries(), [](const WebFileEntry& e) { return e.path == kIndexPage; });
  // Built after the erase so that it covers just the remaining entries; the site's script hashes
  // are carried over unchanged.
  const WebFileTable table{site.entries(), site.table().site_script_hashes};
  const WebFiles files{table, std::string(kPolicy)};

  EXPECT_EQ(files.serve("/nowhere", "br").status, 404);
  EXPECT_EQ(files.serve("/", "br").status, 404);
  EXPECT_EQ(files.serve("/app.js", "").body, "1");
}

TEST_F(WebFilesTest, ServesTheShellScriptAndPagesLoadItFirst) {
  // The query is ignored for this path too, and the script goes out uncompressed even though the
  // client accepts `br`.
  const auto r = files.serve("/__quelt__/shell.js?x", "br");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/javascript");
  EXPECT_EQ(r.header("Content-Encoding"), "");
  EXPECT_EQ(r.body, "window.__QUELT__ = {};");

  // Requested without `br` so the body is readable text. The tag must come directly after
  // `<head>`, so that the shell script runs before scripts the page brings itself.
  const auto page = files.serve("/bucket", "").body;
  EXPECT_TRUE(page.starts_with("<html><head><script src=\"/__quelt__/shell.js\"></script></head>")) << page;
}

}  // namespace
}  // namespace quelt::shell
