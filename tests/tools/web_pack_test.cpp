/*
 * Tests that take a built web interface through its packing. The text functions come first: they
 * find inline scripts, hash them as policy sources and put a script tag into a page. The
 * PackSiteTest cases then run pack_site over a small site written to a temporary folder, unpack
 * the result to compare it, and pass it on to generate. The packing test computes its expected
 * hashes with the same hash functions, so it shows which texts are hashed; only ScriptHashes ties
 * those functions to a fixed digest.
 */
#include "web_pack.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "shell/web_files.hpp"
#include "support/temp_dir.hpp"

namespace quelt::tools {
namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string_view>;

TEST(InlineScripts, FindsTheTextOfEveryScriptElementWithoutSrc) {
  const struct {
    std::string_view html;
    // The text between the tags exactly as written, in document order. {} means no inline script
    // was found, while {""} means one script element whose text is empty; the two must stay
    // distinct.
    strings scripts;
  } cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<head><script>a</script><p>x</p><script type=\"module\">b</script></head>", {"a", "b"}},
      {"<SCRIPT Type=text/javascript>up</SCRIPT >", {"up"}},
      {"<script src=\"/app.js\"></script><script src=/b.js>ignored</script>", {}},
      {"<script defer src>x</script>", {}},
      {"<script data-src=\"/x.js\">inline</script>", {"inline"}},
      {"<script data-x=\"a>b\" id='c>d'>quoted</script>", {"quoted"}},
      {"<script></script>", {""}},
      {"<script>\n  self.__f.push([1,\"</div>\"])\n</script>", {"\n  self.__f.push([1,\"</div>\"])\n"}},
      {"<!-- <script>commented()</script> --><script>real()</script>", {"real()"}},
      {"<scripts>no</scripts><scripting>no</scripting>", {}},
      {"<script>never closed", {"never closed"}},
      {"no scripts at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

TEST(ScriptHashes, AreSha256PolicySourcesOfTheTextAsTheBrowserParsesIt) {
  // The example of the content security policy's own documentation.
  EXPECT_EQ(inline_script_hash_source("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  // The HTML parser turns CR LF and lone CR into LF before the browser hashes the text.
  EXPECT_EQ(inline_script_hash_source("a\r\nb\rc"), inline_script_hash_source("a\nb\nc"));
  // Files are hashed byte for byte.
  EXPECT_NE(file_hash_source("a\r\nb"), file_hash_source("a\nb"));
  // Both functions give one digest for this text because it holds no CR; they differ only in how
  // they treat line ends.
  EXPECT_EQ(file_hash_source("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
}

// The place for the tag falls back step by step: after the head tag, else after the html tag, else
// after the doctype, else at the very start. `<header>` must not pass for a head, a quoted `>`
// does not end the tag, and a page that already has this script comes back unchanged.
TEST(HeadScript, GoesFirstIntoTheHeadOnce) {
  const std::string_view tag = "<script src=\"/s.js\"></script>";
  const struct {
    std::string_view html;
    // Owns its text, since most rows build it by concatenation and a view of that temporary would
    // dangle.
    std::string expected;
  } cases[] = {
      {"<!doctype html><html><head><title>t</title></head></html>",
       "<!doctype html><html><head>" + std::string(tag) + "<title>t</title></head></html>"},
      {"<html lang=\"en\"><HEAD data-x=\">\"><meta></HEAD></html>",
       "<html lang=\"en\"><HEAD data-x=\">\">" + std::string(tag) + "<meta></HEAD></html>"},
      {"<html><header>no head</header></html>", "<html>" + std::string(tag) + "<header>no head</header></html>"},
      {"<!DOCTYPE html><p>bare</p>", "<!DOCTYPE html>" + std::string(tag) + "<p>bare</p>"},
      {"<p>bare</p>", std::string(tag) + "<p>bare</p>"},
      {"<head><script src=\"/s.js\"></script></head>", "<head><script src=\"/s.js\"></script></head>"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_head_script(c.html, "/s.js"), c.expected) << c.html;
}

class PackSiteTest : public ::testing::Test {
 protected:
  void write(const std::string& path, const std::string& content) { testing::write_text(dist / path, content); }

  testing::TempDir dir;
  // Declared after dir because its initializer reads dir. The folder itself does not exist until
  // the first write, which the refusal test relies on.
  fs::path dist = dir / "dist";
};

TEST_F(PackSiteTest, PacksEveryFileWithItsTypeHashesAndTheShellScript) {
  write("index.html", "<html><head><script>one()</script></head><body><script>two()</script></body></html>");
  write("sub/page.html", "<html><head></head></html>");
  // Written before a.js, so the sorted order expected below cannot come from the order of
  // creation.
  write("assets/b.js", "b()");
  write("assets/a.js", "a()");
  write("assets/a.css", "p{}");
  write("assets/a.js.map", "{}");

  const auto site = pack_site(dist, {.quality = 5});
  ASSERT_TRUE(site) << site.error();

  std::vector<std::string> paths;
  for (const auto& f : site->files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/a.css", "/assets/a.js", "/assets/a.js.map", "/assets/b.js",
                                             "/index.html", "/sub/page.html"}));
  // Only the two .js files count, in path order; the .js.map file adds no hash.
  EXPECT_EQ(site->site_script_hashes, (std::vector<std::string>{file_hash_source("a()"), file_hash_source("b()")}));

  for (const auto& f : site->files) {
    EXPECT_EQ(f.content_type, shell::content_type_for(f.path));
    const auto plain = shell::brotli_decompress(f.brotli, f.size);
    ASSERT_TRUE(plain) << f.path << ": " << plain.error();
    if (f.path == "/index.html") {
      // The packed page already holds the inserted tag, although the options above did not name a
      // script: this is the default one.
      EXPECT_EQ(*plain,
                "<html><head><script src=\"/__quelt__/shell.js\"></script><script>one()</script></head>"
                "<body><script>two()</script></body></html>");
      // Three script elements but two hashes: the inserted one has a src and therefore no inline
      // text.
      EXPECT_EQ(f.inline_script_hashes,
                (std::vector<std::string>{inline_script_hash_source("one()"), inline_script_hash_source("two()")}));
    } else if (f.path == "/assets/a.js") {
      EXPECT_EQ(*plain, "a()");
      EXPECT_TRUE(f.inline_script_hashes.empty());
    }
  }
}

TEST_F(PackSiteTest, InjectsNothingWhenAskedForNoScript) {
  write("index.html", "<head></head>");
  const auto site = pack_site(dist, {.quality = 1, .inject_script = ""});
  ASSERT_TRUE(site);
  EXPECT_EQ(shell::brotli_decompress(site->files[0].brotli, site->files[0].size).value(), "<head></head>");
}

TEST_F(PackSiteTest, RefusesAFolderThatIsNoBuiltInterface) {
  // Nothing has been written yet, so dist is missing; the write below creates it and moves the
  // failure on to the next check.
  EXPECT_NE(pack_site(dist, {}).error().find("is not a folder"), std::string::npos);
  write("assets/a.js", "a()");
  EXPECT_NE(pack_site(dist, {}).error().find("has no index.html"), std::string::npos);
}

TEST_F(PackSiteTest, GeneratedSourceChangesWithAnyContentByte) {
  write("index.html", "<html>1</html>");
  const auto first = generate(pack_site(dist, {.quality = 1}).value(), dir / "blob.bin");
  write("index.html", "<html>2</html>");
  const auto second = generate(pack_site(dist, {.quality = 1}).value(), dir / "blob.bin");

  // Same paths, offsets and sizes: only the digest tells the compiler cache that the data changed.
  EXPECT_NE(first.blob, second.blob);
  EXPECT_NE(first.source, second.source);
  // The source must hold a backslash followed by 042, the octal escape of a double quote, so that
  // the path is quoted once the string literal is read.
  EXPECT_NE(first.source.find(".incbin \\042" + (dir / "blob.bin").string() + "\\042"), std::string::npos);
}

TEST_F(PackSiteTest, WritesOnlyWhatChanged) {
  const auto file = dir / "out" / "gen.cpp";
  EXPECT_TRUE(write_if_changed(file, "one").value());
  const auto written = fs::last_write_time(file);
  // Lets the clock move on, so that a needless rewrite would show as a different modification
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  EXPECT_FALSE(write_if_changed(file, "one").value());
  EXPECT_EQ(fs::last_write_time(file), written);
  EXPECT_TRUE(write_if_changed(file, "two").value());
  EXPECT_EQ(testing::read_text(file), "two");
  // No leftover under the .tmp name after two real writes.
  EXPECT_FALSE(fs::exists(dir / "out" / "gen.cpp.tmp"));
}

}  // namespace
}  // namespace quelt::tools
