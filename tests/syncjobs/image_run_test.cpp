// The image run's own texts: the copy's arguments, which old runs are pruned, the final
// message, and the machine listings of a KVM and an LVM host.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncjobs/image_run.hpp"
#include "syncjobs/machine_listing.hpp"

namespace quelt::syncjobs {
namespace {

using Strings = std::vector<std::string>;

// The whole argument list is compared, so a changed order or one extra flag fails the test. A
// limit of 0 means unlimited and adds no --bwlimit at all.
TEST(ImageCopyArgs, LimitTheBandwidthOnlyWhenAsked) {
  const Strings plain = image_copy_args("src:/tmp/w/web", "dst:b/web/2026-12-14T011200Z", 0);
  EXPECT_EQ(plain, (Strings{"copy", "src:/tmp/w/web", "dst:b/web/2026-12-14T011200Z", "--use-json-log", "--log-level",
                            "INFO", "--stats", "2s", "--stats-log-level", "INFO", "--retries", "3",
                            "--low-level-retries", "10", "--no-traverse"}));
  // A limit goes after the fixed arguments, with the number read as KiB/s: 512 becomes "512k".
  Strings limited = plain;
  limited.insert(limited.end(), {"--bwlimit", "512k"});
  EXPECT_EQ(image_copy_args("src:/tmp/w/web", "dst:b/web/2026-12-14T011200Z", 512), limited);
}

TEST(EntriesPastNewest, AreTheOldestBeyondKeep) {
  // The empty entry is dropped and the leading space trimmed, which leaves five runs. Keeping 3 of
  // them answers the stamps of the 1st and 2nd, oldest first, although the input is unsorted.
  const Strings runs = {"2026-12-03T000000Z", " 2026-12-01T000000Z", "2026-12-05T000000Z", "",
                        "2026-12-02T000000Z", "2026-12-04T000000Z"};
  EXPECT_EQ(entries_past_newest(runs, 3), (Strings{"2026-12-01T000000Z", "2026-12-02T000000Z"}));
  // A keep equal to the number of runs, or above it, must answer nothing rather than count below
  // zero.
  EXPECT_TRUE(entries_past_newest(runs, 5).empty());
  EXPECT_TRUE(entries_past_newest(runs, 9).empty());
}

TEST(EntriesPastNewest, CountOnlyRunStampsAndNeverAnswerAnotherName) {
  struct Case {
    Strings listed;
    std::uint32_t keep;
    Strings removed;
  };
  // Trailing slashes are cut before a name is judged and answered, so "ZZ//" comes back as "ZZ",
  // and one run listed with and without a slash is answered once. A keep of 0 removes the stamps
  // but still leaves names such as "latest".
  const std::vector<Case> cases = {
      {{"2024-05-01T000000Z/", "2024-03-01T000000Z", "latest/", "2024-04-01T000000Z"}, 1,
       {"2024-03-01T000000Z", "2024-04-01T000000Z"}},
      {{"2024-05-01T000000Z/", "2024-03-01T000000Z", "latest/", "2024-04-01T000000Z"}, 5, {}},
      // A folder of the user's own that sorts after the stamps does not push the newest run out,
      // and one that sorts before them is not removed.
      {{"keep-forever", "2026-12-16T101500Z", "0-manual/", "2026-12-15T101500Z"}, 1, {"2026-12-15T101500Z"}},
      {{"2024-05-01_000000", "latest", "2024-05-01", "Z", "2024-05-01T000000ZZ//"}, 0, {"2024-05-01T000000ZZ"}},
      {{"2024-05-01T000000Z", "2024-05-01T000000Z/"}, 0, {"2024-05-01T000000Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.listed));
    EXPECT_EQ(entries_past_newest(c.listed, c.keep), c.removed);
  }
}

TEST(ImageRunMessage, JoinsItsPartsInOrder) {
  EXPECT_EQ(image_run_message(2, 0, {"web: file systems were not frozen."}, 2, 3, {"db: Reading db failed: gone"}),
            "Packed and copied 2 image set(s) (0 B). Verified. web: file systems were not frozen. Removed 2 older "
            "run(s), keeping the newest 3 of each machine. Not backed up: db: Reading db failed: gone");
  // With nothing removed, the sentence about older runs is left out even though keep is 3.
  EXPECT_EQ(image_run_message(1, 0, {}, 0, 3, {}), "Packed and copied 1 image set(s) (0 B). Verified.");
}

TEST(MachineListings, ReadTheRowsAfterTheRule) {
  const auto kvm = collect_machine_entries(
      " Id   Name    State\n"
      "-----------------------\n"
      " 1    web01   running\n"
      " -    db      shut off\n"
      "\n");
  // The name ends at the first gap and the rest of the row is the state, so "shut off" stays
  // whole. The blank line adds no entry.
  ASSERT_EQ(kvm.size(), 2U);
  EXPECT_EQ(kvm[0], (records::backup::ImageMachine{"web01", "running"}));
  EXPECT_EQ(kvm[1], (records::backup::ImageMachine{"db", "shut off"}));
  // Without the dashed rule no row counts, even one that looks right.
  EXPECT_TRUE(collect_machine_entries(" 1 web01 running\n").empty());

  const auto lvm = collect_listed_lines(
      "  vg0|root|20.00g|-wi-ao----\n"
      "  vg0|root-snap|5.00g|swi-a-s---\n"
      "\n"
      "  vg0|short\n");
  // One of four lines remains: the snapshot row, the blank line and the row with too few fields
  // are passed over. Group and volume are joined with a slash.
  ASSERT_EQ(lvm.size(), 1U);
  EXPECT_EQ(lvm[0], (records::backup::ImageMachine{"vg0/root", "20.00g"}));
}

}  // namespace
}  // namespace quelt::syncjobs
