// The table the build embedded from the real interface: checked for its structure, so that a
// packer or build fault shows here whatever the interface contains.

#include <set>

#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "shell/web_file_rules.hpp"
#include "shell/web_files.hpp"
#include "web_pack.hpp"

namespace quelt::shell {
namespace {

TEST(EmbeddedWebFiles, EveryEntryDecodesAndItsHashesMatchItsContent) {
  const auto& table = embedded_web_files();
  std::set<std::string_view> paths;
  std::vector<std::string> script_hashes;
  std::size_t pages = 0;
  for (const auto& entry : table.files) {
    SCOPED_TRACE(std::string(entry.path));
    EXPECT_TRUE(entry.path.starts_with('/'));
    EXPECT_TRUE(paths.insert(entry.path).second) << "duplicate path";
    EXPECT_EQ(entry.content_type, content_type_for(entry.path));
    const auto plain = brotli_decompress(entry.brotli, entry.size);
    ASSERT_TRUE(plain) << plain.error();
    if (is_script_path(entry.path)) script_hashes.push_back(tools::file_hash_source(*plain));
    if (is_page_path(entry.path)) {
      ++pages;
      std::vector<std::string> expected;
      for (const auto text : tools::inline_scripts(*plain)) expected.push_back(tools::inline_script_hash_source(text));
      EXPECT_EQ(std::vector<std::string>(entry.inline_script_hashes.begin(), entry.inline_script_hashes.end()), expected);
      EXPECT_NE(plain->find("<script src=\"" + std::string(kShellScriptPath) + "\"></script>"), std::string::npos);
    }
  }
  EXPECT_TRUE(paths.contains(kIndexPage));
  EXPECT_GT(pages, 0u);
  EXPECT_EQ(std::vector<std::string>(table.site_script_hashes.begin(), table.site_script_hashes.end()), script_hashes);
}

TEST(EmbeddedWebFiles, TheHomePageAnswersWithTheProgramsPolicy) {
  const WebFiles files{embedded_web_files(), std::string(app::kContentSecurityPolicy), app::page_api_script()};
  const auto r = files.serve("/", "gzip, br");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html");
  EXPECT_EQ(r.header("Content-Encoding"), "br");

  const std::string policy(r.header("Content-Security-Policy"));
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'unsafe-inline' ")) << policy;
  for (const auto hash : embedded_web_files().site_script_hashes) EXPECT_NE(policy.find(hash), std::string::npos);
  EXPECT_TRUE(policy.ends_with("; worker-src 'self' blob:;")) << policy;

  const auto script = files.serve(kShellScriptPath, "");
  EXPECT_EQ(script.header("Content-Type"), "text/javascript");
  EXPECT_NE(script.body.find("__QUELT__"), std::string::npos);
}

}  // namespace
}  // namespace quelt::shell
