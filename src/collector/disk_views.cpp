/*
 * Copies a collector's disk answer into the records the interface shows. The calls nest:
 * `clone_disk_list` uses `clone_disk` for each disk, which leaves its partitions to
 * `partition_views`. The source is only read.
 */
#include "collector/disk_views.hpp"

#include <utility>

namespace quelt::collector {

// Fields are copied one by one, so a field added to both types stays at its default in the view
// until it is also copied here.
records::backup::DiskView clone_disk(const Disk& disk) {
  records::backup::DiskView view;
  view.id = disk.id;
  view.model = disk.model;
  view.size = disk.size;
  view.table = disk.table;
  view.supported = disk.supported;
  view.reason = disk.reason;
  view.partitions = partition_views(disk.partitions);
  return view;
}

std::vector<records::backup::DiskView> clone_disk_list(const std::vector<Disk>& disks) {
  std::vector<records::backup::DiskView> views;
  views.reserve(disks.size());
  for (const Disk& disk : disks) views.push_back(clone_disk(disk));
  return views;
}

std::vector<records::backup::PartitionView> partition_views(const std::vector<Partition>& partitions) {
  std::vector<records::backup::PartitionView> views;
  views.reserve(partitions.size());
  for (const Partition& partition : partitions) {
    records::backup::PartitionView view;
    view.number = partition.number;
    view.start = partition.start;
    view.size = partition.size;
    view.used = partition.used;
    view.fs = partition.fs;
    view.mount = partition.mount;
    view.label = partition.label;
    view.method = partition.method;
    view.reason = partition.reason;
    // Group and name merge into one text per volume; a partition without volumes keeps an empty
    // list.
    for (const LogicalVolume& volume : partition.volumes) {
      view.volumes.push_back(records::backup::volume_text(volume.group, volume.name));
    }
    // Moving spares a copy of the texts; `view` is made anew each turn, so its moved-from state is
    // not used.
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace quelt::collector
