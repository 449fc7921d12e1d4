// The native texts: system language detection, lookup and placeholder filling.
#include "desktop/language.hpp"

#include <gtest/gtest.h>

namespace quelt::desktop {
namespace {

// Restores English after each test: the language is process-wide.
class NativeTexts : public ::testing::Test {
 protected:
  void TearDown() override { set_ui_language_flag(UiLanguage::English); }
};

TEST(SystemLanguage, ReadsTheFirstPreferredLanguage) {
  // After trimming and ignoring case, "vi" must stand alone or be followed by "-", "_", "." or
  // "@". "vie" goes on with a letter and falls back to English, as do the empty text and a lone
  // "v".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"vi-VN", "vi"}, {"VI_vn", "vi"}, {" vi ", "vi"}, {"vi", "vi"}, {"vi.UTF-8", "vi"}, {"vi@latin", "vi"},
      {"vie", "en"},   {"fr-FR", "en"}, {"", "en"},     {"v", "en"},  {"en_US.UTF-8", "en"},
  };
  for (const auto& [preferred, expected] : cases) EXPECT_EQ(system_language_from(preferred), expected) << preferred;
}

// A text without an exact match comes back unchanged: case, a trailing space, or three dots in
// place of "…" each miss.
TEST_F(NativeTexts, LookupIsExactAndOnlyInVietnamese) {
  EXPECT_EQ(translate_native_text("Help"), "Help");
  set_ui_language_flag(UiLanguage::Vietnamese);
  EXPECT_EQ(translate_native_text("Help"), "Trợ giúp");
  EXPECT_EQ(translate_native_text("help"), "help");
  EXPECT_EQ(translate_native_text("Help "), "Help ");
  EXPECT_EQ(translate_native_text("Choose destination\u2026"), "Chọn nơi tải lên\u2026");
  EXPECT_EQ(translate_native_text("Choose destination..."), "Choose destination...");
  // Adding or removing a native text means changing this count too.
  EXPECT_EQ(native_texts().size(), 32u);
}

TEST_F(NativeTexts, FillingReplacesEachNamedPlaceholder) {
  set_ui_language_flag(UiLanguage::Vietnamese);
  EXPECT_EQ(translate_and_fill("{count} files queued.", {{"count", std::int64_t{3}}}), "Đã xếp 3 file vào hàng chờ.");
  // A placeholder without a pair stays in the text as it is, here {error}.
  EXPECT_EQ(translate_and_fill("Could not install version {version}: {error}", {{"version", "1.2.0"}}),
            "Không cài được phiên bản 1.2.0: {error}");
  set_ui_language_flag(UiLanguage::English);
  // A later pair sees what an earlier one inserted; every occurrence is replaced.
  EXPECT_EQ(translate_and_fill("{a} and {a}", {{"a", "{b}"}, {"b", std::int64_t{-7}}}), "-7 and -7");
  // Text inserted by a pair is not searched again for that same pair; otherwise this value would
  // never stop replacing itself.
  EXPECT_EQ(translate_and_fill("{x}{x}", {{"x", "{x}"}}), "{x}{x}");
}

TEST(UrlComponent, EncodesEverythingButTheUnreservedBytes) {
  EXPECT_EQ(encode_url_component("a b/é"), "a%20b%2F%C3%A9");
  EXPECT_EQ(encode_url_component("Report_v1.2-final~"), "Report_v1.2-final~");
  // The length is given because a string_view made from the bare literal would end at the NUL
  // byte.
  EXPECT_EQ(encode_url_component(std::string_view("\0?", 2)), "%00%3F");
}

TEST(Translocation, LooksForTheFolderNameAnywhere) {
  EXPECT_TRUE(is_translocated_path("/private/var/folders/x/AppTranslocation/ABC/d/Quelt.app"));
  // The name has to be a whole folder name; a longer name that begins with it does not count.
  EXPECT_FALSE(is_translocated_path("/opt/quelt/AppTranslocationX/quelt-data"));
  EXPECT_FALSE(is_translocated_path("/opt/quelt/quelt-data"));
}

}  // namespace
}  // namespace quelt::desktop
