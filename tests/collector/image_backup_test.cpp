// The disks of a collector image set's machine.json: the job's disks in order,
// with the details of the server's disk of the same id.

#include "collector/image_backup.hpp"

#include <gtest/gtest.h>

namespace quelt::collector {
namespace {

using Json = nlohmann::json;

TEST(MachineJsonDisks, JobDisksInOrderWithTheDetailsOfTheMatchingServerDisk) {
  Partition root;
  root.number = 2;
  root.start = 1 << 20;
  root.size = 8ull << 30;
  root.fs = "ext4";
  root.mount = "/";
  root.label = "root";
  root.method = "snapshot";
  root.used = 123;
  root.reason = "not written";
  Disk sda{.id = "sda",
           .model = "QEMU HARDDISK",
           .size = 10,
           .table = "gpt",
           .partitions = {root},
           .supported = true,
           .reason = ""};
  const Json disks = machine_json_disks({{"mapper/vg-data", 4096, 1}, {"sda", 10ull << 30, 2}}, {sda});

  const Json expected = Json::parse(R"([
    {"file": "mapper-vg-data.qcow2", "id": "mapper/vg-data", "model": "", "partitions": [], "size": 4096,
     "table": ""},
    {"file": "sda.qcow2", "id": "sda", "model": "QEMU HARDDISK", "size": 10737418240, "table": "gpt",
     "partitions": [{"fs": "ext4", "label": "root", "method": "snapshot", "mount": "/", "number": 2,
                     "size": 8589934592, "start": 1048576}]}
  ])");
  EXPECT_EQ(disks, expected) << disks.dump(2);
}

}  // namespace
}  // namespace quelt::collector
