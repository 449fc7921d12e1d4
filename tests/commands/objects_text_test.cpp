// The text rules of the object commands: Unicode lower-casing, the binary test, the preview
// limits and the overrides of a presigned link.

#include "commands/objects_text.hpp"

#include <gtest/gtest.h>

#include "commands/objects.hpp"

namespace quelt::commands {
namespace {

// Lower-casing can change the length: İ has two bytes and its result three. Sigma depends on its
// place, becoming ς at the end of a word and σ elsewhere or alone. Invalid UTF-8 is copied through
// while the letters around it are still folded.
TEST(UnicodeLower, FoldsEveryScriptNotOnlyAscii) {
  const struct {
    std::string text;
    std::string lower;
  } cases[] = {
      {"Photos/IMG_01.JPG", "photos/img_01.jpg"},
      {"\xC3\x80\xC3\x89T\xC3\x89", "\xC3\xA0\xC3\xA9t\xC3\xA9"},                  // ÀÉTÉ
      {"\xE1\xBA\xA0NH \xC4\x90\xE1\xBA\xB8P", "\xE1\xBA\xA1nh \xC4\x91\xE1\xBA\xB9p"},  // ẠNH ĐẸP (Vietnamese)
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},                    // МИР
      {"\xC4\xB0", "i\xCC\x87"},                                                    // İ: i and a combining dot
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},    // ΟΔΟΣ: final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                    // ΣΑ: not final
      {"\xCE\xA3", "\xCF\x83"},                                                    // Σ alone
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                    // Deseret, beyond the BMP
      {"A\xFF" "B", "a\xFF" "b"},                                                  // a stray byte is kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

TEST(LooksBinary, NulOrMoreThanFivePercentControlBytes) {
  // The string has 100 bytes in total, so the number of bells is the percentage: 5 is still text,
  // 6 is binary.
  const auto with_bells = [](std::size_t bells) { return std::string(bells, '\a') + std::string(100 - bells, 'x'); };
  // One NUL decides on its own, whatever the share: "text\0more" has a single one among nine
  // bytes. Tab, newline, form feed and carriage return are exempt even when nothing else is
  // present.
  const struct {
    std::string bytes;
    bool binary;
  } cases[] = {
      {"", false},
      {std::string("text\0more", 9), true},
      {with_bells(5), false},
      {with_bells(6), true},
      {std::string(50, '\t') + std::string(50, '\n'), false},
      {std::string(50, '\f') + std::string(50, '\r'), false},
      {std::string(6, '\v') + std::string(94, 'x'), true},  // a vertical tab counts
      {std::string(100, '\x7f'), false},                    // DEL never counts
      {std::string("h\0i\0", 4), true},                     // UTF-16 text
      {"\xEF\xBB\xBFplain", false},
  };
  // Prints the size and not the bytes, which may hold NUL or control characters.
  for (const auto& c : cases) EXPECT_EQ(looks_binary(c.bytes), c.binary) << c.bytes.size();
}

// No value means 2,097,152 bytes (2 MiB). Zero is raised to 1, and anything above 104,857,600 (100
// * 1,024 * 1,024) is cut to that, up to the largest 64-bit number.
TEST(PreviewLimit, ClampsIntoOneByteToOneHundredMiB) {
  const struct {
    std::optional<std::uint64_t> given;
    std::uint64_t limit;
  } cases[] = {{std::nullopt, 2'097'152}, {0, 1}, {1, 1}, {5'000, 5'000}, {104'857'600, 104'857'600},
               {200ULL * 1024 * 1024, 104'857'600}, {UINT64_MAX, 104'857'600}};
  for (const auto& c : cases) EXPECT_EQ(preview_limit(c.given), c.limit);
}

TEST(PreviewLimit, MessagesStateSizeAndLimitInMegabytes) {
  // 3,670,016 / 1,048,576 is 3.5, shown with two decimals, while the limit is shown as a whole
  // number.
  EXPECT_EQ(text_preview_limit_error(PreviewLimit::KnownSize, 3'670'016, kDefaultPreviewBytes).display(),
            "Invalid content: Object is too large to preview as text (3.50 MB; configured limit 2 MB). Increase the "
            "text preview limit in Settings or download it.");
  // The size is unknown in this case, so the 0 passed for it does not appear in the message.
  EXPECT_EQ(text_preview_limit_error(PreviewLimit::Exceeded, 0, kMaxPreviewBytes).display(),
            "Invalid content: Object exceeds the configured text preview limit of 100 MB. Increase the limit in "
            "Settings or download it.");
}

// The test looks at the end of the whole key: a bare ".pdf" counts, a folder named "folder.pdf"
// does not.
TEST(PresignedLinkOverrides, InlineAlwaysAndPdfByTheLowerCasedKey) {
  const struct {
    std::string key;
    bool pdf;
  } cases[] = {{"docs/a.pdf", true}, {"A.PDF", true},       {"x.PdF", true},   {".pdf", true},
               {"a.pdf.txt", false}, {"report", false},     {"pdf", false},    {"a.pdfx", false},
               {"folder.pdf/x", false}};
  for (const auto& c : cases) {
    const auto overrides = presigned_link_overrides(c.key);
    EXPECT_EQ(overrides.content_disposition, "inline") << c.key;
    EXPECT_EQ(overrides.content_type == std::optional<std::string>("application/pdf"), c.pdf) << c.key;
  }
}

}  // namespace
}  // namespace quelt::commands
