// The interface's views of a collector's disks.
#include "collector/disk_views.hpp"

#include <gtest/gtest.h>

namespace quelt::collector {
namespace {

// Builds two disks by hand, turns them into the interface's views and compares the results whole,
// so a field that is lost, swapped or altered fails the test. The list conversion is checked
// first; the single-disk and partition conversions must then agree with what it gave.
TEST(DiskViews, CopyEveryShownFieldAndDropTheUuid) {
  const Partition root{1,
                       1'048'576,
                       10'737'418'240,
                       "ext4",
                       "/",
                       "0b6f-uuid",
                       "root",
                       4'000'000,
                       "snapshot",
                       {LogicalVolume{"vg0", "root", 5, "xfs", "/"}, LogicalVolume{"vg0", "swap", 0, "", ""}},
                       ""};
  const Partition raw{0, 0, 512, "", "", "u2", "", 0, "none", {}, "no file system"};
  const Disk disk{"sda", "QEMU HARDDISK", 21'474'836'480, "gpt", {root, raw}, true, ""};
  const Disk other{"sdb", "", 1, "none", {}, false, "in use"};

  const auto views = clone_disk_list({disk, other});
  ASSERT_EQ(views.size(), 2u);
  using records::backup::DiskView;
  using records::backup::PartitionView;
  // Both logical volumes shrink to group and name, so vg0 and root become "vg0/root" without size,
  // file system or mount point. The partition's closing text, empty here and "no file system" for
  // the raw one, moves ahead of the volume names.
  EXPECT_EQ(
      views[0],
      (DiskView{
          "sda",
          "QEMU HARDDISK",
          21'474'836'480,
          "gpt",
          true,
          "",
          {PartitionView{
               1, 1'048'576, 10'737'418'240, "ext4", "/", "root", 4'000'000, "snapshot", "", {"vg0/root", "vg0/swap"}},
           PartitionView{0, 0, 512, "", "", "", 0, "none", "no file system", {}}}}));
  EXPECT_EQ(views[1], (DiskView{"sdb", "", 1, "none", false, "in use", {}}));
  EXPECT_EQ(clone_disk(disk), views[0]);
  EXPECT_EQ(partition_views(disk.partitions), views[0].partitions);
  EXPECT_TRUE(clone_disk_list({}).empty());
}

}  // namespace
}  // namespace quelt::collector
