#pragma once
// The interface's views of a collector's disks and partitions, made from the collector's answer.
//
// No state, no locks, no threads.

#include <vector>

#include "collector/messages.hpp"
#include "records/backup/collector.hpp"

namespace quelt::collector {

/// The interface's view of a disk: every field but the partitions copied, and the partitions
/// as `partition_views` makes them.
records::backup::DiskView clone_disk(const Disk& disk);
/// `clone_disk` of each disk, in order.
std::vector<records::backup::DiskView> clone_disk_list(const std::vector<Disk>& disks);
/// One view per partition, in order: every field but the uuid, each logical volume as
/// "group/volume".
std::vector<records::backup::PartitionView> partition_views(const std::vector<Partition>& partitions);

}  // namespace quelt::collector
