// Server images through the collector: collector plans run by the real program
// against the stand-in collector on loopback, whose disks are files here. A 2
// GiB sparse disk of mixed content streams into a qcow2 image that qemu-img
// finds equal to the disk, copied to the destination and verified; machine.json
// and SHA256SUMS beside it; a cancel in the middle of a stream, a stream that
// ends early or out of order, a job the collector marks failed and a failing
// Finish each end the run with the job cancelled on the collector and no image
// set counted or left behind, as does a collector killed mid-stream; a cancel
// ends a run waiting for a call's answer.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "collector/image_backup.hpp"
#include "records/backup/plan.hpp"
#include "records/record.hpp"
#include "standin.hpp"
#include "support/child_process.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace quelt::collector {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::StandinCollector;
using ::testing::StartsWith;

constexpr std::chrono::seconds kRunWait{900};
constexpr std::size_t kMiB = 1 << 20;

// Writes `bytes` at `offset` of `path` (made, not truncated).
void write_at(const fs::path& path, std::uint64_t offset, std::string_view bytes) {
  if (!fs::exists(path)) std::ofstream(path, std::ios::binary);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string text_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = "backup text of a server disk\n"[i % 29];
  return bytes;
}

// A disk of `size` bytes (sparse where it is zero): random bytes at the start,
// text near the end, zeros between, and a short random run that ends off a
// cluster boundary in the middle.
void make_disk(const fs::path& path, std::uint64_t size, std::size_t run) {
  std::ofstream(path, std::ios::binary | std::ios::trunc);
  fs::resize_file(path, size);
  write_at(path, 0, random_bytes(run, 1));
  write_at(path, size / 2 + 4097, random_bytes(run / 3 + 11, 2));
  write_at(path, size - run, text_bytes(run));
}

int run_tool(const std::vector<std::string>& argv, const fs::path& folder, std::string* output = nullptr) {
  quelt::testing::ChildProcess tool(argv, quelt::testing::test_environment({}), folder);
  const auto code = tool.wait_exit(std::chrono::minutes(10));
  if (output) *output = tool.output();
  return code.value_or(-1);
}

class CollectorImages : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_REQUIRE_STANDIN();
    QUELT_REQUIRE_SECRET_SERVICE();
    if (auto failed = testing::make_shared_client_identity()) FAIL() << *failed;
    program_.emplace(QUELT_DATA_EXECUTABLE);
    program_->start();
    fs::create_directories(destination());
  }
  // What the program and the stand-in said, when a case failed.
  void TearDown() override {
    if (!HasFailure()) return;
    if (program_) std::cerr << "--- the program's output:\n" << program_->output() << "\n";
    if (standin_) std::cerr << "--- the stand-in's output:\n" << standin_->output() << "\n";
  }

  fs::path destination() const { return dir_.path() / "dest"; }
  fs::path disk(const std::string& name) const { return dir_.path() / name; }

  // Starts the stand-in with the disks and `more` switches and pairs the
  // program with it.
  StandinCollector& collector(const std::vector<std::pair<std::string, fs::path>>& disks,
                              std::vector<std::string> more = {}) {
    std::vector<std::string> switches{"--hostname", hostname_};
    for (const auto& [id, path] : disks) {
      switches.push_back("--disk");
      switches.push_back(id + "=" + path.string());
    }
    switches.insert(switches.end(), more.begin(), more.end());
    standin_.reset();
    standin_.emplace(std::move(switches));
    program_->call_ok("collector_pair",
                      {{"host", "127.0.0.1"}, {"port", standin_->port()}, {"code", standin_->code()}});
    return *standin_;
  }

  std::string save_plan(const std::vector<std::string>& disks) {
    records::PlanSpec spec;
    spec.name = "Server images";
    records::ImageSource image;
    image.platform = records::ImagePlatform::Collector;
    image.collector_id = "standin-1";
    image.machines = disks;
    image.snapshot_size = "2G";
    image.exclude = {"/var/cache"};
    spec.source = image;
    records::Target target;
    target.destination = records::Place(records::LocalPlace{destination().string()});
    target.schedule = records::ManualSchedule{};
    target.keep = 3;
    spec.targets.push_back(target);
    const Json saved = program_->call_ok(
        "sync_save_job",
        {{"id", nullptr}, {"spec", Json::parse(records::write_compact(spec).value())}, {"sourceSecret", nullptr}});
    target_id_ = saved.at("spec").at("targets").at(0).at("id");
    return saved.at("id");
  }

  std::string start_run(const std::string& plan_id) {
    return program_->call_ok("sync_run_job", {{"id", plan_id}, {"targetId", target_id_}}).at(0);
  }
  Json finished(const std::string& run_id) {
    const auto until = std::chrono::steady_clock::now() + kRunWait;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& record : program_->call_ok("sync_list_history", {{"jobId", nullptr}})) {
        if (record.at("id") == run_id && record.at("status") != "running") return record;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "run " << run_id << " did not finish";
    return Json::object();
  }

  // The one run folder of the machine in the destination.
  fs::path run_folder(const std::string& machine) const {
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(destination() / machine)) runs.push_back(entry.path());
    EXPECT_EQ(runs.size(), 1U);
    return runs.empty() ? fs::path() : runs.front();
  }

  // No image set counted or left behind: nothing in the destination or the
  // staging folder, and the job cancelled on the collector.
  void expect_nothing_left(const Json& record) {
    EXPECT_EQ(record.at("copied_files"), 0);
    EXPECT_EQ(record.at("copied_bytes"), 0);
    EXPECT_THAT(fs::exists(destination()) ? std::vector<fs::path>(fs::directory_iterator(destination()), {})
                                          : std::vector<fs::path>{},
                IsEmpty());
    const fs::path staging = program_->data_dir() / "staging";
    EXPECT_FALSE(fs::exists(staging) && !fs::is_empty(staging));
    const auto cancelled = standin_->wait_for("call", "Cancel");
    ASSERT_TRUE(cancelled);
  }

  quelt::testing::TempDir dir_;
  std::string hostname_ = "web/01";
  std::optional<quelt::testing::TestProgram> program_;
  std::optional<StandinCollector> standin_;
  std::string target_id_;
};

TEST_F(CollectorImages, ALargeMixedDiskStreamsIntoAnEqualImageThatIsCopiedAndVerified) {
  make_disk(disk("sda.raw"), 2ull << 30, 24 * kMiB);
  collector({{"sda", disk("sda.raw")}});
  const Json record = finished(start_run(save_plan({"sda"})));
  EXPECT_EQ(record.at("status"), "completed") << record.dump();
  EXPECT_THAT(record.at("message").get<std::string>(), StartsWith("Packed and copied 1 image set(s) ("));

  const fs::path folder = run_folder("web-01");
  std::string output;
  EXPECT_EQ(run_tool({"/usr/bin/qemu-img", "compare", "-f", "qcow2", "-F", "raw", (folder / "sda.qcow2").string(),
                      disk("sda.raw").string()},
                     folder, &output),
            0)
      << output;
  EXPECT_EQ(run_tool({"/usr/bin/qemu-img", "check", (folder / "sda.qcow2").string()}, folder, &output), 0) << output;
  EXPECT_EQ(run_tool({"/usr/bin/sha256sum", "-c", "--quiet", "SHA256SUMS"}, folder, &output), 0) << output;
  // The zero runs came as counts: the image holds little more than the data.
  EXPECT_LT(fs::file_size(folder / "sda.qcow2"), 64 * kMiB);
  EXPECT_EQ(record.at("copied_bytes"), fs::file_size(folder / "sda.qcow2"));
}

TEST_F(CollectorImages, MachineJsonDescribesTheServerAndEveryDisk) {
  make_disk(disk("a.raw"), 3 * kMiB + 12345, kMiB);
  make_disk(disk("b.raw"), 2 * kMiB, kMiB / 2);
  collector({{"sda", disk("a.raw")}, {"mapper/vg-data", disk("b.raw")}});
  // The plan names the disks as it may; the job's own ids name the files.
  const Json record = finished(start_run(save_plan({"sda", "vg-data"})));
  ASSERT_EQ(record.at("status"), "completed") << record.dump();
  // The job's notes end the message.
  EXPECT_THAT(record.at("message").get<std::string>(), ::testing::EndsWith("Verified. stand-in: snapshots removed"));

  const fs::path folder = run_folder("web-01");
  for (const auto& [file, raw] : {std::pair{"sda.qcow2", "a.raw"}, std::pair{"mapper-vg-data.qcow2", "b.raw"}}) {
    EXPECT_EQ(run_tool({"/usr/bin/qemu-img", "compare", "-f", "qcow2", "-F", "raw", (folder / file).string(),
                        disk(raw).string()},
                       folder),
              0)
        << file;
  }
  const std::string text = quelt::testing::read_text(folder / "machine.json");
  EXPECT_FALSE(text.ends_with('\n'));
  const Json machine = Json::parse(text);
  // Keys in ascending order, two-space indentation.
  EXPECT_EQ(text, machine.dump(2));
  EXPECT_THAT(machine.at("packed_at").get<std::string>(),
              MatchesRegex(R"(20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\.[0-9]+)?\+00:00)"));
  Json expected = Json::parse(R"({
    "collector": {"id": "standin-1", "version": "0.0.0-standin"},
    "disks": [
      {"file": "sda.qcow2", "id": "sda", "model": "stand-in disk", "partitions": [], "size": 3158073,
       "table": "gpt"},
      {"file": "mapper-vg-data.qcow2", "id": "mapper/vg-data", "model": "stand-in disk", "partitions": [],
       "size": 2097152, "table": "gpt"}
    ],
    "format": "quelt-data-collector-image",
    "notes": ["stand-in: snapshots removed"],
    "server": {"arch": "x86_64", "hostname": "web/01", "kernel": "6.1.0", "os": "linux",
               "os_name": "Debian GNU/Linux 12"},
    "version": 1
  })");
  expected["packed_at"] = machine.at("packed_at");
  EXPECT_EQ(machine, expected) << text;

  std::string sums = quelt::testing::read_text(folder / "SHA256SUMS");
  for (const char* name : {"machine.json", "sda.qcow2", "mapper-vg-data.qcow2"}) {
    EXPECT_NE(sums.find(name), std::string::npos) << sums;
  }
  // The request carried the source's machines, snapshot size and exclusions.
  const auto start = standin_->wait_for("call", "StartImage");
  ASSERT_TRUE(start);
  EXPECT_EQ(
      start->at("request"),
      Json::parse(R"({"machines": ["sda", "vg-data"], "snapshot_size": "2G", "exclude": ["/var/cache"]})"));
  const auto done = standin_->wait_for("job", "");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("state"), "done");
}

TEST_F(CollectorImages, FailuresAfterTheStartCancelTheJobAndLeaveNoImage) {
  // 3 MiB and a little: chunks at 0, 1, 2 and 3 MiB.
  make_disk(disk("a.raw"), 3 * kMiB + 12345, kMiB + 4096);
  hostname_ = "  ";
  struct Case {
    std::vector<std::string> switches;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--stop-at", std::to_string(2 * kMiB)},
       fmt::format("sda: the collector stopped after {} of {} bytes.", 2 * kMiB, 3 * kMiB + 12345)},
      {{"--skip-at", std::to_string(kMiB)}, "sda: the collector sent the disk out of order."},
      {{"--fail-job", "the snapshot of sda vanished"}, "the snapshot of sda vanished"},
      {{"--fail", "Finish=13:disk table changed"}, "Finishing on the server failed: disk table changed"},
  };
  const std::string plan_id = [&] {
    collector({{"sda", disk("a.raw")}});
    return save_plan({"sda"});
  }();
  for (const auto& [switches, error] : cases) {
    SCOPED_TRACE(error);
    collector({{"sda", disk("a.raw")}}, switches);
    const Json record = finished(start_run(plan_id));
    EXPECT_EQ(record.at("status"), "failed");
    // A blank host name: the machine is the collector's link name, the trimmed
    // host here.
    EXPECT_EQ(record.at("message"), "127.0.0.1: " + error);
    expect_nothing_left(record);
  }
}

TEST_F(CollectorImages, ACheckTheCollectorRefusesFailsWithItsProblemsOrASentence) {
  make_disk(disk("a.raw"), kMiB, 4096);
  hostname_ = "  ";
  struct Case {
    std::vector<std::string> switches;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--refuse-check", "--check-problem", "sdb: no such disk.", "--check-problem", "The work folder is full."},
       "sdb: no such disk. The work folder is full."},
      {{"--refuse-check"}, std::string(kCheckRefusedText)},
  };
  const std::string plan_id = [&] {
    collector({{"sda", disk("a.raw")}});
    return save_plan({"sda"});
  }();
  for (const auto& [switches, error] : cases) {
    SCOPED_TRACE(error);
    auto& standin = collector({{"sda", disk("a.raw")}}, switches);
    const Json record = finished(start_run(plan_id));
    EXPECT_EQ(record.at("status"), "failed");
    EXPECT_EQ(record.at("message"), "127.0.0.1: " + error);
    EXPECT_EQ(record.at("copied_files"), 0);
    EXPECT_FALSE(fs::exists(destination()) && !fs::is_empty(destination()));
    // Refused before anything started on the server.
    ASSERT_TRUE(standin.wait_for("call", "Check"));
    EXPECT_FALSE(standin.wait_for("call", "StartImage", 0, std::chrono::seconds(1)));
  }
}

TEST_F(CollectorImages, CancelInTheMiddleOfAStreamCancelsTheJob) {
  make_disk(disk("a.raw"), 6 * kMiB, 3 * kMiB);
  auto& standin = collector({{"sda", disk("a.raw")}}, {"--pause-at", std::to_string(2 * kMiB)});
  const std::string run_id = start_run(save_plan({"sda"}));
  ASSERT_TRUE(standin.wait_for("paused", ""));
  program_->call_ok("sync_cancel_run", {{"id", run_id}});
  const Json record = finished(run_id);
  EXPECT_EQ(record.at("status"), "cancelled") << record.dump();
  EXPECT_EQ(record.at("message"), "Cancelled. Images already copied are kept.");
  expect_nothing_left(record);
  const auto job = standin.wait_for("job", "");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->at("state"), "cancelled");
}

// A collector killed in the middle of a stream fails the run with the connection's loss, and no
// half image is counted or left behind (the job cannot be cancelled on a collector that is gone).
TEST_F(CollectorImages, ACollectorGoneMidStreamFailsTheRunAndLeavesNoImage) {
  make_disk(disk("a.raw"), 6 * kMiB, 3 * kMiB);
  auto& standin = collector({{"sda", disk("a.raw")}}, {"--pause-at", std::to_string(2 * kMiB)});
  const std::string run_id = start_run(save_plan({"sda"}));
  ASSERT_TRUE(standin.wait_for("paused", ""));
  standin.kill();
  const Json record = finished(run_id);
  EXPECT_EQ(record.at("status"), "failed") << record.dump();
  EXPECT_FALSE(record.at("message").get<std::string>().empty());
  EXPECT_EQ(record.at("copied_files"), 0);
  EXPECT_EQ(record.at("copied_bytes"), 0);
  EXPECT_FALSE(fs::exists(destination()) && !fs::is_empty(destination()));
  const fs::path staging = program_->data_dir() / "staging";
  EXPECT_FALSE(fs::exists(staging) && !fs::is_empty(staging));
}

// A collector that answers pings but not a call holds the run only until it is cancelled, before
// the streams (Check: nothing started there) and after them (Finish: the job cancelled).
TEST_F(CollectorImages, CancelEndsARunWaitingForACall) {
  make_disk(disk("a.raw"), 2 * kMiB, 4096);
  const std::string plan_id = [&] {
    collector({{"sda", disk("a.raw")}});
    return save_plan({"sda"});
  }();
  for (const std::string method : {"Check", "Finish"}) {
    SCOPED_TRACE(method);
    auto& standin = collector({{"sda", disk("a.raw")}}, {"--hang", method});
    const std::string run_id = start_run(plan_id);
    ASSERT_TRUE(standin.wait_for("call", method));
    program_->call_ok("sync_cancel_run", {{"id", run_id}});
    const Json record = finished(run_id);
    EXPECT_EQ(record.at("status"), "cancelled") << record.dump();
    if (method == "Check") {
      EXPECT_EQ(record.at("copied_files"), 0);
      EXPECT_FALSE(standin.wait_for("call", "StartImage", 0, std::chrono::seconds(1)));
    } else {
      expect_nothing_left(record);
    }
  }
}

}  // namespace
}  // namespace quelt::collector
