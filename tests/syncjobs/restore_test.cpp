/*
 * Checks the texts around a restore: a requested point in time turned into UTC, the argument list
 * for the copy engine, and the closing message built from the counts.
 */
#include "syncjobs/restore.hpp"

#include <gtest/gtest.h>

namespace quelt::syncjobs {
namespace {

TEST(RestoreTexts, TimeArgumentsAndMessages) {
  // Offsets are applied and fractions of a second dropped: 23:30:59 at -05:30 becomes 05:00:59 UTC
  // on the next day. A date without a time gives no value.
  const std::vector<std::pair<std::string, std::optional<std::string>>> times = {
      {"2025-03-01T06:15:00+02:00", "2025-03-01T04:15:00Z"},
      {"2025-03-01T04:15:00.750Z", "2025-03-01T04:15:00Z"},
      {"2025-02-28T23:30:59-05:30", "2025-03-01T05:00:59Z"},
      {"2025-03-01", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [at, text] : times) EXPECT_EQ(restore_time_text(at), text) << at;

  // 2025-03-01 04:15:00 UTC.
  EXPECT_EQ(restore_arguments("src:bucket/photos", "/home/me/restored", 1'740'802'500),
            (std::vector<std::string>{"copy", "src:bucket/photos", "/home/me/restored", "--filter",
                                      "- /.quelt-archive/**", "--backup-dir",
                                      "/home/me/restored/.quelt-archive/2025-03-01_041500", "--fast-list",
                                      "--use-json-log", "--log-level", "INFO", "--stats", "2s", "--stats-log-level",
                                      "INFO"}));
  // A target ending in a colon takes the archive path with no slash between. Index 6 is the value
  // that follows --backup-dir.
  EXPECT_EQ(restore_arguments("src:b", "dst:", 0)[6], "dst:.quelt-archive/1970-01-01_000000");

  EXPECT_EQ(restore_success_message(1, 512, 0, std::nullopt), "Copied 1 file (512 B).");
  // The archive sentence appears only when the third argument is above zero.
  EXPECT_EQ(restore_success_message(3, 1024, 2, std::nullopt),
            "Copied 3 files (1.00 KB). 2 existing file(s) it replaced were kept in .quelt-archive.");
  EXPECT_EQ(restore_success_message(0, 0, 0, "2025-03-01T04:15:00Z"),
            "Copied 0 files (0 B) as they were at 2025-03-01T04:15:00Z.");
}

}  // namespace
}  // namespace quelt::syncjobs
