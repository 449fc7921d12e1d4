// Server-image plans through the real program's channel against the image test server
// (scripts/image-server: Debian's sshd, sudo, qemu-img and dd, with stand-ins of virsh and the
// LVM tools that act on files and log every call): KVM machines running and shut off, a guest
// without an agent, a snapshot that cannot be merged back, LVM volumes packed on the server and
// streamed here, cancel in the middle of packing, failing LVM steps, pruning of older runs, the
// machine listing, and the SSH refusals (a changed host key, a wrong password, sudo that wants a
// password it was not given). After every run the server is read: no snapshot, overlay, work
// folder or helper process may be left, except where a failed merge must leave them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/copy_gateway.hpp"
#include "records/backup/connections.hpp"
#include "records/backup/plan.hpp"
#include "support/child_process.hpp"
#include "support/failure_text.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// These are upper bounds, not delays: a run is polled and returns as soon as it has ended. The
// longer one spans a whole run with its packing and copying, the shorter one a single command to
// the program.
constexpr std::chrono::seconds kRunWait{300};
constexpr std::chrono::seconds kCallWait{120};

using quelt::testing::env_text;

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, so they must
// expand inside SetUp to keep the test body from running. An unset port is a failure where servers
// are required and a skip elsewhere.
#define REQUIRE_IMAGE_SERVER()                                                                   \
  if (env_text("IMAGE_PORT").empty()) {                                                          \
    if (::quelt::testing::servers_required()) FAIL() << "IMAGE_PORT is not set";                 \
    GTEST_SKIP() << "IMAGE_PORT is not set: scripts/servers.sh starts the image server (as root)"; \
  }

// A name no other test of any run uses on the shared stand-in server.
std::string unique_name(std::string_view prefix) {
  // The process id keeps parallel test programs apart, the counter keeps names within one program
  // apart, giving for instance vm4711x0 and then vm4711x1. The x between them matters: the
  // clean-up check looks for "lv", the process id and "x", so process 47 does not take the volumes
  // of process 471 for its own.
  static std::atomic<int> counter{0};
  return fmt::format("{}{}x{}", prefix, ::getpid(), counter++);
}

fs::path host_dir() { return env_text("IMAGE_HOST"); }

// The entry names of a folder (none when it is missing).
std::vector<std::string> entry_names(const fs::path& folder) {
  // With an error code the iterator of a missing folder is simply at its end, so nothing is thrown
  // and the list stays empty.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

// A raw disk of mixed content: random, zeros, text; `size` need not be a whole cluster.
void write_disk(const fs::path& path, std::size_t size, unsigned seed) {
  // The zero fill is the middle part of the disk; the loops below overwrite just the first and the
  // last third. A disk of 4096 bytes gets random bytes at 0 to 1364, zeros up to 2729 and text
  // from 2730 on.
  std::string bytes(size, '\0');
  // A seeded generator in 32-bit arithmetic that wraps around: the same seed gives the same disk,
  // so a failure can be repeated. The top byte is taken because the low bits of such a generator
  // repeat after a short cycle.
  std::uint32_t x = seed * 2654435761U + 1;
  for (std::size_t i = 0; i < size / 3; ++i) {
    x = x * 1664525U + 1013904223U;
    bytes[i] = static_cast<char>(x >> 24);
  }
  for (std::size_t i = 2 * size / 3; i < size; ++i) bytes[i] = "backup text "[i % 12];
  testing::write_text(path, bytes);
  // The mode is set outright, whatever the umask was, because the account signed in over SSH is
  // not the one that writes the disk here and still has to read it.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

// A virtual machine of the stand-in virsh with file disks.
struct Domain {
  // The name is also the folder under "domains" in which the machine's state, description, disk
  // list and overlays are kept. Tests make a machine misbehave by writing flag files there or by
  // replacing its disk list.
  std::string name;
  std::vector<std::pair<std::string, fs::path>> disks;  // target, raw file
  fs::path dir() const { return host_dir() / "domains" / name; }
  // A file that was never written and an empty one both mean that no overlay is open. Otherwise
  // the text begins with the target of a disk still on its overlay, as in "vdb ".
  std::string overlays() const {
    return fs::exists(dir() / "overlays") ? testing::read_text(dir() / "overlays") : std::string();
  }
};

// Lays out a machine's folder and raw disks; the state is worded as virsh words it, "running" or
// "shut off". The default size is 3158073 bytes, which is 57 bytes past a 512-byte sector, so the
// end of the image is tested on a partial sector. At most two disks make sense, since each one
// after the first is named vdb.
Domain make_domain(const std::string& state, int disk_count, std::size_t size = 3 * 1024 * 1024 + 12345) {
  Domain domain;
  domain.name = unique_name("vm");
  fs::create_directories(domain.dir());
  fs::permissions(domain.dir(), fs::perms::all);
  testing::write_text(domain.dir() / "state", state + "\n");
  testing::write_text(domain.dir() / "xml", "<domain type='kvm'><name>" + domain.name + "</name></domain>\n");
  std::string disks;
  for (int i = 0; i < disk_count; ++i) {
    const std::string target = i == 0 ? "vda" : "vdb";
    // The first disk's path holds a comma, which the snapshot's diskspec must double.
    const fs::path file = host_dir() / "images" / fmt::format("{}-{},{}.raw", domain.name, target, i);
    // The seed differs per disk, so images written under the wrong target would fail the
    // comparison with their raw file.
    write_disk(file, size, static_cast<unsigned>(i + 7));
    disks += fmt::format("file {} {}\n", target, file.string());
    domain.disks.emplace_back(target, file);
  }
  testing::write_text(domain.dir() / "disks", disks);
  for (const auto& entry : fs::directory_iterator(domain.dir())) fs::permissions(entry.path(), fs::perms::all);
  return domain;
}

// The stand-ins' calls that mention `text`.
std::vector<std::string> calls_with(const std::string& text) {
  // This is a plain substring search in a log shared by all tests, so the text should hold a
  // unique name. Callers end a machine name with a space where they count calls; without it vm12x1
  // would also match the calls of vm12x10. A line starts with the account that made the call.
  std::vector<std::string> lines;
  std::ifstream in(host_dir() / "calls.log");
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

bool same_content(const fs::path& qcow2, const fs::path& raw) {
  // Two checks are needed: compare reads both files as the guest would see them, whatever the
  // cluster layout, while check looks at the qcow2 file's own tables. An image counts as good when
  // both exit with 0.
  testing::ChildProcess compare({"/usr/bin/qemu-img", "compare", "-f", "qcow2", "-F", "raw", qcow2.string(),
                                 raw.string()},
                                testing::test_environment({}), qcow2.parent_path());
  testing::ChildProcess check({"/usr/bin/qemu-img", "check", qcow2.string()}, testing::test_environment({}),
                              qcow2.parent_path());
  return compare.wait_exit() == 0 && check.wait_exit() == 0;
}

class ImagePlans : public testing::GatewayBuckets {
 protected:
  void SetUp() override {
    REQUIRE_IMAGE_SERVER();
    program_.emplace(QUELT_DATA_EXECUTABLE);
    program_->start();
    fs::create_directories(destination());
    // Each test gets its own work folder on the server, so anything found in it afterwards was
    // left by this test's runs. It is open to all because the signed-in account, not this process,
    // creates entries in it.
    temp_dir_ = fs::path(env_text("IMAGE_WORK")) / unique_name("t");
    fs::create_directories(temp_dir_);
    fs::permissions(temp_dir_, fs::perms::all);
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped or failed, when no work folder has been chosen
    // yet; the path is empty then and must not be removed.
    if (!temp_dir_.empty()) fs::remove_all(temp_dir_);
    GatewayBuckets::TearDown();
  }

  Json call_ok(const std::string& command, const Json& args) {
    auto reply = program_->call(command, args, kCallWait);
    // The exception ends the test at the refused command and carries the program's answer into the
    // report. Tests that expect a refusal use the program's own call instead and read the error
    // from its reply.
    if (!reply.ok()) throw std::runtime_error(command + " refused: " + reply.body.dump());
    return reply.body;
  }

  // An SFTP connection to the image server whose host keys the program records on saving.
  std::string save_connection(const std::string& user, bool with_key = false) {
    // The connection signs in either with the password or with a key file. With a key the secret
    // is null, so the program holds no password that it could hand to sudo, which the listing test
    // relies on. The port must be a number, or the conversion throws.
    Json kind = {{"type", "sftp"}, {"host", env_text("IMAGE_HOST_NAME")}, {"port", std::stoi(env_text("IMAGE_PORT"))},
                 {"user", user}};
    Json secret = env_text("IMAGE_PASSWORD");
    if (with_key) {
      kind["key_file"] = env_text("IMAGE_KEY_FILE");
      secret = nullptr;
    }
    // A null id makes a new connection, whose id comes back in the answer. Saving with an existing
    // id changes that connection, as the wrong-password test does.
    const Json saved = call_ok("sync_save_connection", {{"input",
                                                         {{"id", nullptr},
                                                          {"name", "Host " + user},
                                                          {"kind", kind},
                                                          {"secret", secret},
                                                          {"sign_in_id", nullptr}}}});
    return saved.at("id");
  }

  records::ImageSource source(records::ImagePlatform platform, const std::string& connection_id,
                              std::vector<std::string> machines, bool sudo) const {
    records::ImageSource image;
    image.platform = platform;
    image.connection_id = connection_id;
    image.machines = std::move(machines);
    // The folder is passed with a trailing slash while the checks use it without one, so the runs
    // must cope with that spelling.
    image.temp_dir = temp_dir_.string() + "/";
    image.sudo = sudo;
    image.snapshot_size = "1G";
    return image;
  }

  std::string save_plan(const records::ImageSource& image, std::uint32_t keep = 3,
                        std::optional<records::Place> to = std::nullopt) {
    records::PlanSpec spec;
    spec.name = "Servers";
    spec.source = image;
    records::Target target;
    target.destination = to ? *to : records::Place(records::LocalPlace{destination().string()});
    // A manual schedule keeps the plan idle until a test starts it, so no run appears that the
    // test did not ask for.
    target.schedule = records::ManualSchedule{};
    target.keep = keep;
    spec.targets.push_back(target);
    const Json saved = call_ok("sync_save_job", {{"id", nullptr},
                                                 {"spec", Json::parse(records::write_compact(spec).value())},
                                                 {"sourceSecret", nullptr}});
    // The target is sent without an id and the program's answer holds the one it gave. Starting a
    // run needs it, so the latest saved plan's target replaces the one before.
    target_id_ = saved.at("spec").at("targets").at(0).at("id");
    return saved.at("id");
  }

  std::string start_run(const std::string& plan_id) {
    // The command answers with a list of run ids; one target was asked for, so the first is the
    // run.
    return call_ok("sync_run_job", {{"id", plan_id}, {"targetId", target_id_}}).at(0);
  }
  Json finished(const std::string& run_id) {
    // Polls the history until the run is listed with a status other than "running"; a run not
    // listed yet is waited for in the same way. When the time is up, the failure is recorded and
    // an empty object returned, on which the caller's lookup of "status" throws and so ends the
    // test.
    const auto until = std::chrono::steady_clock::now() + kRunWait;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& record : call_ok("sync_list_history", {{"jobId", nullptr}})) {
        if (record.at("id") == run_id && record.at("status") != "running") return record;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "run " << run_id << " did not finish";
    return Json::object();
  }
  Json run(const std::string& plan_id) { return finished(start_run(plan_id)); }

  fs::path destination() const { return dir_ / "dest"; }
  // The one run folder of a machine in the destination.
  fs::path run_folder(const std::string& name) const {
    std::vector<fs::path> runs;
    if (fs::exists(destination() / name)) {
      for (const auto& e : fs::directory_iterator(destination() / name)) runs.push_back(e.path());
    }
    // For tests that expect exactly one run. The check does not stop the test, because a fatal
    // assertion cannot be used in a function that returns a value; with no run the path is empty
    // and the caller's file checks fail in turn.
    EXPECT_EQ(runs.size(), 1U) << name;
    return runs.empty() ? fs::path() : runs.front();
  }

  // Nothing of the run is left on the server: no work folder, no snapshot volume or device,
  // no overlay, no helper process.
  void expect_server_clean(const std::vector<Domain>& domains = {}) {
    // The checks keep to what this test made, by its work folder, its machines and its process id,
    // because the server is shared with tests running at the same time.
    EXPECT_THAT(entry_names(temp_dir_), IsEmpty());
    for (const auto& domain : domains) {
      EXPECT_EQ(domain.overlays(), "") << domain.name;
      for (const auto& [target, file] : domain.disks) {
        // Overlay files are created beside the disk they cover, with ".quelt-" after its full
        // name, so the disk's own folder is searched and not the work folder.
        for (const auto& e : fs::directory_iterator(file.parent_path())) {
          EXPECT_FALSE(e.path().filename().string().starts_with(file.filename().string() + ".quelt-"))
              << e.path();
        }
      }
    }
    // Snapshot devices of this test's volumes (other tests may run at the same time).
    const fs::path devices = fs::path("/dev") / env_text("IMAGE_LVM_GROUP");
    // This must match the names that make_volume gives its volumes: "lv", the process id, "x" and
    // a counter. A change of the naming there has to be made here too, or the check would find
    // nothing.
    const std::string ours = fmt::format("lv{}x", ::getpid());
    for (const auto& e : fs::directory_iterator(devices)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(ours) && name.find("-quelt") != std::string::npos) << e.path();
    }
    // A helper process is recognised by the work folder's path on its command line, which is
    // unique to this test.
    EXPECT_THAT(testing::processes_with_cmdline_containing(temp_dir_.string()), IsEmpty());
  }

  std::string make_volume(std::size_t size = 2 * 1024 * 1024 + 4321) {
    // Creates the file that stands for a logical volume and returns its name as plans write it,
    // group and volume with a slash between. The default size, 2 MiB and 4321 bytes, again ends
    // inside a sector.
    const std::string volume = unique_name("lv");
    write_disk(volume_file(volume), size, 3);
    fs::permissions(volume_file(volume), fs::perms::all);
    return env_text("IMAGE_LVM_GROUP") + "/" + volume;
  }
  static fs::path volume_file(const std::string& volume_or_entry) {
    // Takes "group/volume" as well as a bare volume name. Without a slash the search gives npos,
    // and adding 1 wraps around to 0, so the whole name is kept.
    const std::string volume = volume_or_entry.substr(volume_or_entry.find('/') + 1);
    return host_dir() / "lvm" / env_text("IMAGE_LVM_GROUP") / volume;
  }
  static void set_flag(const std::string& entry, const std::string& flag) {
    testing::write_text(host_dir() / "lvm" / (entry + "." + flag), "");
  }

  // Holds the local destination of the plans and the images fetched back from a bucket for
  // comparison.
  testing::TempDir dir_;
  fs::path temp_dir_;
  std::string target_id_;
  // Optional because the program is built in SetUp, after the check for the server. As the last
  // member it is destroyed first, while the folder it copies into still exists.
  std::optional<testing::TestProgram> program_;
};

TEST_F(ImagePlans, KvmMachinesRunningAndShutOffArePackedCopiedVerifiedAndMergedBack) {
  const Domain running = make_domain("running", 2);
  const Domain stopped = make_domain("shut off", 1);
  testing::write_text(running.dir() / "no-agent", "");
  const std::string connection = save_connection(env_text("IMAGE_PW_USER"));
  const std::string plan =
      save_plan(source(records::ImagePlatform::Kvm, connection, {running.name, stopped.name}, false));

  const Json record = run(plan);
  EXPECT_EQ(record.at("status"), "completed") << record.dump();
  EXPECT_THAT(record.at("message").get<std::string>(),
              StartsWith("Packed and copied 2 image set(s) ("));
  EXPECT_THAT(record.at("message").get<std::string>(),
              HasSubstr(running.name + ": file systems were not frozen (no qemu-guest-agent); the image is "
                                       "crash-consistent."));
  EXPECT_EQ(record.at("copied_files"), 7);  // two disks + domain.xml + SHA256SUMS, one disk + two

  for (const Domain* domain : {&running, &stopped}) {
    const fs::path folder = run_folder(domain->name);
    EXPECT_EQ(testing::read_text(folder / "domain.xml"), testing::read_text(domain->dir() / "xml"));
    for (const auto& [target, raw] : domain->disks) EXPECT_TRUE(same_content(folder / (target + ".qcow2"), raw));
    // The sums are checked from inside the run folder because the file holds bare names. The exit
    // code is not 0 for a changed file or a missing one.
    testing::ChildProcess sums({"/usr/bin/sha256sum", "-c", "--quiet", "SHA256SUMS"}, testing::test_environment({}),
                               folder);
    EXPECT_EQ(sums.wait_exit(), 0) << sums.output();
  }
  // The running machine was snapshotted (the quiesced try refused) and merged back; the
  // stopped one was imaged straight from its disks.
  const auto snapshots = calls_with("snapshot-create-as " + running.name + " ");
  // Two calls for one machine: the quiesced try that is refused and the plain one that succeeds.
  // One disk's file name ends in "vda,0.raw"; virsh splits a diskspec at commas, so that comma has
  // to arrive doubled, as ",,0.raw".
  ASSERT_EQ(snapshots.size(), 2U);
  EXPECT_THAT(snapshots[0], HasSubstr("--quiesce"));
  EXPECT_THAT(snapshots[1], HasSubstr(",,0.raw.quelt-"));
  EXPECT_EQ(calls_with("blockcommit " + running.name + " ").size(), 2U);
  EXPECT_THAT(calls_with("snapshot-create-as " + stopped.name + " "), IsEmpty());
  expect_server_clean({running, stopped});
}

TEST_F(ImagePlans, OlderCompleteRunsArePrunedAndPartialOnesNeverCount) {
  const Domain domain = make_domain("shut off", 1, 200 * 1024);
  // A checksum file marks a run as complete. These three and the new run make four, and with two
  // to keep, those of January 1 and 2 must go. The partial run of 2099 has no checksum file: were
  // it counted, it would take one of the two places and January 3 would be lost as well.
  for (const auto* old : {"2020-01-01T000000Z", "2020-01-02T000000Z", "2020-01-03T000000Z"}) {
    testing::write_text(destination() / domain.name / old / "SHA256SUMS", "");
  }
  testing::write_text(destination() / domain.name / "2099-01-01T000000Z" / "vda.qcow2", "partial");
  // Folders of the user's own, with checksums too, one sorting before the runs and one after.
  testing::write_text(destination() / domain.name / "0-manual" / "SHA256SUMS", "");
  testing::write_text(destination() / domain.name / "keep-forever" / "SHA256SUMS", "");
  const std::string plan = save_plan(
      source(records::ImagePlatform::Kvm, save_connection(env_text("IMAGE_NOPW_USER")), {domain.name}, true), 2);

  const Json record = run(plan);
  EXPECT_EQ(record.at("status"), "completed") << record.dump();
  EXPECT_THAT(record.at("message").get<std::string>(),
              HasSubstr("Removed 2 older run(s), keeping the newest 2 of each machine."));
  EXPECT_EQ(record.at("deleted_files"), 2);
  const auto left = entry_names(destination() / domain.name);
  // Five remain: the new run, January 3, the partial run and the two folders of the user's own.
  // Each removed run held a single file, hence two deleted files above.
  EXPECT_EQ(left.size(), 5U) << ::testing::PrintToString(left);
  for (const auto* kept : {"2020-01-03T000000Z", "2099-01-01T000000Z", "0-manual", "keep-forever"}) {
    EXPECT_TRUE(fs::exists(destination() / domain.name / kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(destination() / domain.name / "2020-01-02T000000Z"));
  // Through password-less sudo, the images were handed back to the signed-in user.
  const auto states = calls_with("domstate " + domain.name);
  ASSERT_EQ(states.size(), 1U);
  EXPECT_THAT(states.front(), StartsWith("root "));
  expect_server_clean({domain});
}

TEST_F(ImagePlans, ImagesPackedOnTheServerGoStraightToTheGatewayVerifiedAndPruned) {
  QUELT_CONNECT_GATEWAY();
  const std::string bucket = make_bucket("kvmimg");
  const std::string profile = program_->call_ok("add_profile", {{"profile", testing::gateway_profile_json("Main")}},
                                                kCallWait)
                                  .at("id");
  const Domain domain = make_domain("running", 1, 300 * 1024 + 5);
  const std::string plan =
      save_plan(source(records::ImagePlatform::Kvm, save_connection(env_text("IMAGE_PW_USER")), {domain.name}, false),
                1, records::QueltPlace{profile, bucket, "servers/"});
  // With one run to keep, the first round has nothing to prune and the second must remove the
  // first. The pause at the end of a round keeps the two runs from getting the same folder name,
  // which is a time in whole seconds.
  for (int round = 0; round < 2; ++round) {
    const Json record = run(plan);
    ASSERT_EQ(record.at("status"), "completed") << record.dump();
    if (round == 1) {
      EXPECT_THAT(record.at("message").get<std::string>(), HasSubstr("Removed 1 older run(s)"));
    }
    std::this_thread::sleep_for(1100ms);  // the next run's stamp is a new second
  }
  const std::string prefix = "servers/" + domain.name + "/";
  std::vector<std::string> stored = keys(bucket, prefix);
  ASSERT_EQ(stored.size(), 3U) << ::testing::PrintToString(stored);
  // The prefix is taken from the first key, and all three keys must start with it, which proves
  // that they belong to one run. The expected order is that of the bytes, in which capital S comes
  // before d and v.
  const std::string run_prefix = stored.front().substr(0, stored.front().rfind('/') + 1);
  EXPECT_THAT(stored, ::testing::ElementsAre(run_prefix + "SHA256SUMS", run_prefix + "domain.xml", run_prefix + "vda.qcow2"));

  // The image in the bucket is the disk.
  s3::GetObjectRequest get;
  get.bucket = bucket;
  get.key = run_prefix + "vda.qcow2";
  auto object = s3_->get_object(get);
  ASSERT_TRUE(object.has_value());
  // The read is capped at 64 MiB, far above this image's size. A failed read writes an empty file,
  // which the comparison below then reports.
  testing::write_text(dir_ / "vda.qcow2", object->body.read_all(64 << 20).value_or(""));
  EXPECT_TRUE(same_content(dir_ / "vda.qcow2", domain.disks.front().second));
  expect_server_clean({domain});
}

TEST_F(ImagePlans, AMergeThatFailsLeavesTheOverlaysAndTheWorkFolderAndSaysSo) {
  const Domain domain = make_domain("running", 2, 100 * 1024);
  // The flag names one disk: the merge of vda goes through and that of vdb fails. The message and
  // the list of overlays must therefore name vdb.
  testing::write_text(domain.dir() / "fail-commit-vdb", "");
  const std::string plan =
      save_plan(source(records::ImagePlatform::Kvm, save_connection(env_text("IMAGE_PW_USER")), {domain.name}, false));
  const Json record = run(plan);
  EXPECT_EQ(record.at("status"), "failed");
  const std::string message = record.at("message");
  EXPECT_THAT(message, StartsWith(domain.name + ": IMPORTANT: virtual machine " + domain.name +
                                  " still writes to its snapshot files: vdb ("));
  EXPECT_THAT(message, HasSubstr("Merge them on the host with virsh blockcommit " + domain.name));
  EXPECT_THAT(domain.overlays(), StartsWith("vdb "));
  // This test does not ask for a clean server as the others do, since the machine still depends on
  // what was left. TearDown removes the work folder later.
  EXPECT_EQ(entry_names(temp_dir_).size(), 1U);  // the work folder stays for the operator
  EXPECT_FALSE(fs::exists(destination() / domain.name));
}

TEST_F(ImagePlans, KvmFailuresBeforeAndDuringPackingLeaveNothingOnTheServer) {
  struct Case {
    const char* name;
    // Sets the failure up on a running machine of two disks.
    std::function<void(const Domain&)> arrange;
    std::string message_part;
    std::size_t snapshots;  // snapshot-create-as calls
    std::size_t merges;     // blockcommit calls
  };
  // The counts tell how far a run got. A refused snapshot is tried twice, quiesced and plain, and
  // leaves nothing to merge. A network disk is found before any snapshot is taken. The failing
  // conversion comes after one good snapshot, so both disks have to be merged back.
  const std::vector<Case> cases = {
      {"a snapshot the hypervisor refuses",
       [](const Domain& d) { testing::write_text(d.dir() / "fail-snapshot", ""); },
       "failed: error: internal error: unable to execute QEMU command 'transaction'", 2, 0},
      {"a network disk",
       [](const Domain& d) {
         testing::write_text(d.dir() / "disks",
                             fmt::format("file vda {}\nnetwork vdb rbd-pool/{}-vdb\n", d.disks[0].second.string(), d.name));
       },
       "Disk vdb of {} is a network disk (Ceph or network storage); only file and block disks can be packed over SSH.",
       0, 0},
      {"a conversion that fails while the machine writes to its overlays",
       [](const Domain& d) {
         // qemu-img takes the second disk for a qcow2 image and cannot read it.
         testing::write_text(d.disks[1].second, std::string("QFI\xfb", 4) + std::string(4096, '\x7f'));
       },
       "Packing {} vdb failed: ", 1, 2},
  };
  const std::string connection = save_connection(env_text("IMAGE_PW_USER"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Domain domain = make_domain("running", 2, 100 * 1024);
    c.arrange(domain);
    const std::string plan = save_plan(source(records::ImagePlatform::Kvm, connection, {domain.name}, false));
    const Json record = run(plan);
    EXPECT_EQ(record.at("status"), "failed");
    const std::string message = record.at("message");
    EXPECT_THAT(message, StartsWith(domain.name + ": "));
    // The expected text may hold a placeholder for the machine's name, which exists only once the
    // case runs. The format is therefore not a constant, and fmt needs it marked as a runtime one.
    EXPECT_THAT(message, HasSubstr(fmt::format(fmt::runtime(c.message_part), domain.name)));
    // That word stands for a machine still writing to its snapshot files. After these failures the
    // merge worked or was not needed, so it must not appear.
    EXPECT_THAT(message, ::testing::Not(HasSubstr("IMPORTANT")));
    EXPECT_EQ(calls_with("snapshot-create-as " + domain.name + " ").size(), c.snapshots);
    // Every overlay taken was merged back, whatever failed after the snapshot.
    EXPECT_EQ(calls_with("blockcommit " + domain.name + " ").size(), c.merges);
    EXPECT_FALSE(fs::exists(destination() / domain.name));
    expect_server_clean({domain});
  }
}

TEST_F(ImagePlans, CancelWhilePackingStillMergesTheSnapshotAndCleansUp) {
  const Domain domain = make_domain("running", 1, 100 * 1024);
  // The disk never delivers: qemu-img waits on it until the run is cancelled.
  const fs::path fifo = host_dir() / "images" / (domain.name + "-fifo.raw");
  // The mode given to mkfifo is reduced by the umask, so chmod sets it once more; the signed-in
  // account must be able to open the pipe. Opening it for reading blocks until a writer comes, and
  // none does.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  testing::write_text(domain.dir() / "disks", "file vda " + fifo.string() + "\n");
  const std::string plan =
      save_plan(source(records::ImagePlatform::Kvm, save_connection(env_text("IMAGE_PW_USER")), {domain.name}, false));
  const std::string run_id = start_run(plan);
  const auto until = std::chrono::steady_clock::now() + kRunWait;
  // The cancel has to land during packing, after the snapshot was taken, or the merge would not be
  // tested. A process with the pipe's path on its command line shows that this point is reached.
  while (testing::processes_with_cmdline_containing(fifo.string()).empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  call_ok("sync_cancel_run", {{"id", run_id}});
  const Json record = finished(run_id);
  EXPECT_EQ(record.at("status"), "cancelled");
  EXPECT_EQ(record.at("message"), "Cancelled. Images already copied are kept.");
  // One disk, one merge: the cancelled run still has to put the machine back onto its own disk
  // before it ends.
  EXPECT_EQ(calls_with("blockcommit " + domain.name + " ").size(), 1U);
  expect_server_clean({domain});
  EXPECT_THAT(testing::processes_with_cmdline_containing(fifo.string()), IsEmpty());
  // The pipe lies in the shared image folder, which TearDown does not touch, so the test removes
  // it itself.
  fs::remove(fifo);
}

TEST_F(ImagePlans, LvmVolumesArePackedOnTheServerOrStreamedHereAndTheirSnapshotsRemoved) {
  const std::string on_server = make_volume();
  const std::string here = make_volume(5 * 1024 * 1024 + 1);
  // Through sudo that asks for the password: it goes in on standard input.
  const std::string sudo_plan = save_plan(
      source(records::ImagePlatform::Lvm, save_connection(env_text("IMAGE_SUDO_USER")), {on_server}, true));
  const Json server_record = run(sudo_plan);
  EXPECT_EQ(server_record.at("status"), "completed") << server_record.dump();
  // The slash of "group/volume" becomes a hyphen, which makes the entry usable as a single folder
  // name and file name.
  const std::string server_name = on_server.substr(0, on_server.find('/')) + "-" + on_server.substr(on_server.find('/') + 1);
  const fs::path server_folder = run_folder(server_name);
  EXPECT_TRUE(same_content(server_folder / (server_name + ".qcow2"), volume_file(on_server)));
  // The "-quelt" in the text limits the count to the snapshot. The next check leaves it out and so
  // also looks at any removal of the volume itself.
  EXPECT_EQ(calls_with("lvremove -f " + on_server + "-quelt").size(), 1U);
  EXPECT_THAT(calls_with("lvremove -f " + on_server).front(), StartsWith("root "));

  // A server without qemu-img: the snapshot is read with dd and packed by this program.
  const std::string bare_plan = save_plan(
      source(records::ImagePlatform::Lvm, save_connection(env_text("IMAGE_BARE_USER")), {here}, true));
  const Json here_record = run(bare_plan);
  EXPECT_EQ(here_record.at("status"), "completed") << here_record.dump();
  EXPECT_THAT(here_record.at("message").get<std::string>(),
              HasSubstr(here + " was packed on this computer (no qemu-img on the server)."));
  const std::string here_name = here.substr(0, here.find('/')) + "-" + here.substr(here.find('/') + 1);
  const fs::path here_folder = run_folder(here_name);
  EXPECT_TRUE(same_content(here_folder / (here_name + ".qcow2"), volume_file(here)));
  EXPECT_EQ(calls_with("lvremove -f " + here + "-quelt").size(), 1U);
  expect_server_clean();
  // The local image set is gone once copied.
  EXPECT_THAT(entry_names(program_->data_dir() / "staging"), IsEmpty());
}

TEST_F(ImagePlans, AVolumeStreamedHereGoesToTheGatewayVerifiedAndPruned) {
  QUELT_CONNECT_GATEWAY();
  const std::string bucket = make_bucket("lvmimg");
  const std::string profile = program_->call_ok("add_profile", {{"profile", testing::gateway_profile_json("Main")}},
                                                kCallWait)
                                  .at("id");
  const std::string entry = make_volume(700 * 1024 + 3);
  const std::string plan =
      save_plan(source(records::ImagePlatform::Lvm, save_connection(env_text("IMAGE_BARE_USER")), {entry}, true), 1,
                records::QueltPlace{profile, bucket, "volumes/"});
  // Both rounds stream the volume anew, so two snapshots must have been removed by the end, and
  // the first run is pruned by the second.
  for (int round = 0; round < 2; ++round) {
    const Json record = run(plan);
    ASSERT_EQ(record.at("status"), "completed") << record.dump();
    EXPECT_THAT(record.at("message").get<std::string>(), HasSubstr(entry + " was packed on this computer"));
    if (round == 1) {
      EXPECT_THAT(record.at("message").get<std::string>(), HasSubstr("Removed 1 older run(s)"));
    }
    std::this_thread::sleep_for(1100ms);  // the next run's stamp is a new second
  }
  const std::string name = entry.substr(0, entry.find('/')) + "-" + entry.substr(entry.find('/') + 1);
  const std::vector<std::string> stored = keys(bucket, "volumes/" + name + "/");
  // A volume has no machine description, so the set is one file smaller than a KVM machine's: the
  // checksums and the image.
  ASSERT_EQ(stored.size(), 2U) << ::testing::PrintToString(stored);
  const std::string run_prefix = stored.front().substr(0, stored.front().rfind('/') + 1);
  EXPECT_THAT(stored, ::testing::ElementsAre(run_prefix + "SHA256SUMS", run_prefix + name + ".qcow2"));

  s3::GetObjectRequest get;
  get.bucket = bucket;
  get.key = run_prefix + name + ".qcow2";
  auto object = s3_->get_object(get);
  ASSERT_TRUE(object.has_value());
  testing::write_text(dir_ / "volume.qcow2", object->body.read_all(64 << 20).value_or(""));
  EXPECT_TRUE(same_content(dir_ / "volume.qcow2", volume_file(entry)));
  EXPECT_EQ(calls_with("lvremove -f " + entry + "-quelt").size(), 2U);
  expect_server_clean();
  EXPECT_THAT(entry_names(program_->data_dir() / "staging"), IsEmpty());
}

TEST_F(ImagePlans, LvmFailuresAtEachStepLeaveNoSnapshot) {
  struct Case {
    const char* flag;
    const char* user;
    const char* message_part;
  };
  // A broken snapshot is listed twice because two paths read it: one account has no qemu-img, so
  // the volume is streamed here, and the other packs on the server. They fail with different
  // messages.
  const std::vector<Case> cases = {
      {"fail-lvcreate", "IMAGE_NOPW_USER", "failed: Volume group"},
      {"break-snapshot", "IMAGE_BARE_USER",
       "If the volume changes a lot during the backup, give the snapshot more space."},
      {"break-snapshot", "IMAGE_NOPW_USER", "Packing "},
      {"fail-lvremove", "IMAGE_NOPW_USER", "on the server with lvremove before it fills up."},
  };
  // A volume that does not exist is the second entry in each case. Its error must appear beside
  // the first one's, which shows that a failed entry does not keep the next from being tried.
  const std::string missing = env_text("IMAGE_LVM_GROUP") + "/gone";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} as {}", c.flag, c.user));
    const std::string entry = make_volume(300 * 1024);
    set_flag(entry, c.flag);
    const std::string plan =
        save_plan(source(records::ImagePlatform::Lvm, save_connection(env_text(c.user)), {entry, missing}, true));
    const Json record = run(plan);
    EXPECT_EQ(record.at("status"), "failed");
    const std::string message = record.at("message");
    EXPECT_THAT(message, StartsWith(entry + ": "));
    EXPECT_THAT(message, HasSubstr(c.message_part));
    EXPECT_THAT(message, HasSubstr(missing + ": Reading volume " + missing + " failed: Failed to find logical volume"));
    if (std::string_view(c.flag) == "fail-lvremove") {
      // The removal's own failure: the snapshot is named so the operator can remove it.
      EXPECT_THAT(message, HasSubstr("Remove " + entry + "-quelt"));
      // The program could not remove this snapshot, so the test does it by hand, both the volume
      // file and the device entry. Otherwise the check for a clean server at the end of the case
      // would fail on a leftover that is expected here.
      fs::remove(host_dir() / "lvm" / (entry + ".fail-lvremove"));
      for (const auto& e : fs::directory_iterator(volume_file(entry).parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(volume_file(entry).filename().string() + "-quelt")) fs::remove(e.path());
      }
      for (const auto& e : fs::directory_iterator(fs::path("/dev") / env_text("IMAGE_LVM_GROUP"))) {
        if (e.path().filename().string().starts_with(volume_file(entry).filename().string() + "-quelt")) {
          fs::remove(e.path());
        }
      }
    } else if (std::string_view(c.flag) != "fail-lvcreate") {
      // A failed lvcreate is left out because no snapshot came into being. In the other cases it
      // existed when the reading failed and must be removed exactly once.
      EXPECT_EQ(calls_with("lvremove -f " + entry + "-quelt").size(), 1U);
    }
    expect_server_clean();
  }
}

TEST_F(ImagePlans, CancelWhileStreamingAVolumeStillRemovesItsSnapshot) {
  const std::string entry = make_volume(100 * 1024);
  // The snapshot of this volume never finishes being read, which holds the run in its streaming
  // step until the cancel arrives.
  set_flag(entry, "hang-snapshot");
  const std::string plan =
      save_plan(source(records::ImagePlatform::Lvm, save_connection(env_text("IMAGE_BARE_USER")), {entry}, true));
  const std::string run_id = start_run(plan);
  const auto until = std::chrono::steady_clock::now() + kRunWait;
  // A command line's words are apart (NUL between them): dd's own word is looked for.
  while (testing::processes_with_cmdline_containing("if=/dev/" + entry + "-quelt").empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  // By now dd is reading the snapshot, so the cancel has to stop a remote process and still run
  // the removal afterwards.
  call_ok("sync_cancel_run", {{"id", run_id}});
  const Json record = finished(run_id);
  EXPECT_EQ(record.at("status"), "cancelled");
  EXPECT_EQ(calls_with("lvremove -f " + entry + "-quelt").size(), 1U);
  expect_server_clean();
  EXPECT_THAT(testing::processes_with_cmdline_containing("if=/dev/" + entry), IsEmpty());
}

TEST_F(ImagePlans, MachineListingsOfAKvmAndAnLvmHost) {
  const Domain domain = make_domain("running", 1, 4096);
  const std::string entry = make_volume(4096);
  const std::string connection = save_connection(env_text("IMAGE_KEY_USER"), true);
  const Json kvm = call_ok("sync_list_machines",
                           {{"source", Json::parse(records::write_compact(records::ImageSource(source(
                                                       records::ImagePlatform::Kvm, connection, {}, false)))
                                                       .value())},
                            {"secret", nullptr},
                            {"jobId", nullptr}});
  // The list may hold machines of other tests, so one entry is looked for in the whole text. This
  // works because the JSON library sorts an object's keys, which puts "detail" before "name" on
  // both sides.
  EXPECT_THAT(kvm.dump(), HasSubstr(Json({{"name", domain.name}, {"detail", "running"}}).dump()));
  const Json lvm = call_ok("sync_list_machines",
                           {{"source", Json::parse(records::write_compact(records::ImageSource(source(
                                                       records::ImagePlatform::Lvm, connection, {}, false)))
                                                       .value())},
                            {"secret", nullptr},
                            {"jobId", nullptr}});
  // The size is given in GiB with two decimals, so the 4096 bytes of this volume show as 0.00g.
  EXPECT_THAT(lvm.dump(), HasSubstr(Json({{"name", entry}, {"detail", "0.00g"}}).dump()));

  // A key sign-in with sudo that would need a password: the command is refused, not hung.
  const auto reply = program_->call(
      "sync_list_machines",
      {{"source", Json::parse(records::write_compact(records::ImageSource(source(records::ImagePlatform::Kvm,
                                                                                  connection, {}, true)))
                                  .value())},
       {"secret", nullptr},
       {"jobId", nullptr}},
      kCallWait);
  EXPECT_EQ(reply.error(), "Listing the virtual machines failed: sudo: a password is required");
}

TEST_F(ImagePlans, WithoutRecordedHostKeysNothingIsSentAndNothingRuns) {
  const Domain domain = make_domain("running", 1, 4096);
  const std::string connection = save_connection(env_text("IMAGE_PW_USER"));
  const records::ImageSource image = source(records::ImagePlatform::Kvm, connection, {domain.name}, false);
  const std::string plan = save_plan(image);

  // The keys are gone from the store, as when the server could not be reached on saving.
  program_->stop();
  const fs::path store = program_->data_dir() / "sync.json";
  Json data = Json::parse(testing::read_text(store));
  for (auto& c : data["connections"]) {
    if (c["id"] == connection) c["kind"]["host_keys"] = "";
  }
  testing::write_text(store, data.dump());
  program_->start();

  // A run and a listing must give the same text, so it is taken from the constant and not written
  // out twice.
  const std::string refusal(records::kHostKeysNotRecordedText);
  const Json record = run(plan);
  EXPECT_EQ(record.at("status"), "failed");
  EXPECT_EQ(record.at("message"), refusal);
  const auto listing = program_->call(
      "sync_list_machines",
      {{"source", Json::parse(records::write_compact(records::ImageSource(image)).value())},
       {"secret", nullptr},
       {"jobId", nullptr}},
      kCallWait);
  EXPECT_EQ(listing.error(), refusal);
  // The machine's name is unique, so an empty result means that no virsh command for it was ever
  // run. The next check makes sure that the password did not end up in the program's output
  // either.
  EXPECT_TRUE(calls_with(domain.name).empty());
  EXPECT_EQ(program_->output().find(env_text("IMAGE_PASSWORD")), std::string::npos);
  expect_server_clean({domain});
}

TEST_F(ImagePlans, SignInRefusalsSendNothingToAServerThatIsNotTheRecordedOne) {
  const Domain domain = make_domain("running", 1, 4096);
  const std::string connection = save_connection(env_text("IMAGE_PW_USER"));
  const std::string plan = save_plan(source(records::ImagePlatform::Kvm, connection, {domain.name}, false));

  program_->stop();
  const fs::path store = program_->data_dir() / "sync.json";
  Json data = Json::parse(testing::read_text(store));
  std::string recorded;
  for (auto& c : data["connections"]) {
    if (c["id"] == connection) {
      // The true keys are kept for the second half of the test, which needs a server that is
      // recognised again before the sign-in itself can be refused.
      recorded = c["kind"]["host_keys"];
      // Another server's key in place of this one's: the server now looks reinstalled.
      c["kind"]["host_keys"] = "[127.0.0.1]:1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n";
    }
  }
  testing::write_text(store, data.dump());
  program_->start();
  const Json changed = run(plan);
  EXPECT_EQ(changed.at("status"), "failed");
  EXPECT_EQ(changed.at("message"), "127.0.0.1 presented a different host key than the one recorded. If the server "
                                   "was reinstalled, delete the connection and add it again; otherwise do not "
                                   "connect.");
  // The run ended at the host key, before any command was sent for the machine.
  EXPECT_TRUE(calls_with(domain.name).empty());

  program_->stop();
  data = Json::parse(testing::read_text(store));
  for (auto& c : data["connections"]) {
    // With the recorded keys back in place, the remaining cause of failure is the wrong password
    // saved below.
    if (c["id"] == connection) c["kind"]["host_keys"] = recorded;
  }
  testing::write_text(store, data.dump());
  program_->start();
  // The existing id makes this a change of the saved connection, so the plan, which refers to that
  // id, uses the new password. No host keys are passed here.
  call_ok("sync_save_connection",
          {{"input",
            {{"id", connection},
             {"name", "Host"},
             {"kind",
              {{"type", "sftp"},
               {"host", env_text("IMAGE_HOST_NAME")},
               {"port", std::stoi(env_text("IMAGE_PORT"))},
               {"user", env_text("IMAGE_PW_USER")}}},
             {"secret", "not the password"},
             {"sign_in_id", nullptr}}}});
  const Json refused = run(plan);
  // The message is about the user and the password, not about the host key, which shows that the
  // server was recognised this time and the two refusals are kept apart.
  EXPECT_EQ(refused.at("message"), "127.0.0.1 refused the sign-in of " + env_text("IMAGE_PW_USER") +
                                       ". Check the user name and password or key.");
  EXPECT_TRUE(calls_with(domain.name).empty());
  EXPECT_EQ(program_->output().find(env_text("IMAGE_PASSWORD")), std::string::npos);
}

}  // namespace
}  // namespace quelt
