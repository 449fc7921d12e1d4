// The transfer queue through the real program's command channel against the real gateway: the
// queue commands with their events and journal, and the multipart uploads of jobs that leave the
// queue for good aborted on the service (Debian's awscli lists what is left).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/vfs.h>
#include <linux/magic.h>

#include <array>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "commands/copy_gateway.hpp"
#include "net/file_body.hpp"
#include "records/transfer_job.hpp"
#include "transfer/manager.hpp"
#include <fmt/format.h>
#include <openssl/evp.h>

#include <fstream>

#include "support/channel_client.hpp"
#include "support/pattern_body.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_dir.hpp"
#include "wait_program/wait_hooks.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The final "transfer-update" of a job (Completed, Failed or Cancelled).
std::optional<Json> wait_finished(RecordedEvents& events, const std::string& id, std::chrono::seconds limit = 120s) {
  return events.wait_for(
      [&](const Json& e) {
        if (e.value("event", "") != "transfer-update" || e["payload"].value("job_id", "") != id) return false;
        const auto& status = e["payload"]["status"];
        return status.is_object() || status == "Completed" || status == "Cancelled";
      },
      limit);
}

constexpr std::uint64_t kBigFile = 300ull << 20;  // three parts of the plan: 128, 128 and 44 MiB
constexpr std::uint64_t kSeed = 12;
// Slow enough to stop an upload between its parts also on a busy machine (4 s per full part),
// fast enough for a test.
constexpr std::uint64_t kSlowUpload = 32ull << 20;

void write_pattern_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t offset = 0; offset < size; offset += buffer.size()) {
    const auto n = std::min<std::uint64_t>(buffer.size(), size - offset);
    for (std::uint64_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(pattern_byte(kSeed, offset + i));
    out.write(buffer.data(), static_cast<std::streamsize>(n));
  }
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The journal's record of a job, none while it is not there.
std::optional<records::TransferJob> journal_job(const TestProgram& program, const std::string& id) {
  std::error_code ec;
  if (!fs::exists(program.data_dir() / "transfers.json", ec)) return std::nullopt;
  auto jobs = records::read_transfer_journal(read_text(program.data_dir() / "transfers.json"));
  if (!jobs) return std::nullopt;
  for (auto& job : *jobs) {
    if (job.id == id) return job;
  }
  return std::nullopt;
}

// Polls the journal until `holds` is true for the job, or `limit` passed.
std::optional<records::TransferJob> wait_journal(const TestProgram& program, const std::string& id,
                                                 const std::function<bool(const records::TransferJob&)>& holds,
                                                 std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto job = journal_job(program, id); job && holds(*job)) return job;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class QueueChannel : public GatewayBuckets {
 protected:
  void SetUp() override { QUELT_CONNECT_GATEWAY(); }

  /// The upload ids of the bucket's unfinished multipart uploads, as awscli lists them.
  std::set<std::string> open_uploads(const std::string& bucket) const {
    auto r = aws({"list-multipart-uploads", "--bucket", bucket});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::set<std::string> ids;
    if (r.json.is_object() && r.json.contains("Uploads")) {
      for (const auto& u : r.json["Uploads"]) ids.insert(u.value("UploadId", ""));
    }
    return ids;
  }
  /// Polls until `ids` (a predicate over the open uploads) holds, or 60 s passed.
  bool eventually(const std::string& bucket, const std::function<bool(const std::set<std::string>&)>& holds) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds(open_uploads(bucket))) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  Json upload_args(const std::string& bucket, const std::string& key, const fs::path& file,
                   const std::string& profile) const {
    return {{"bucketName", bucket}, {"bucketRegion", env_->region}, {"key", key},
            {"localPath", file.string()}, {"totalBytes", 0}, {"expectedProfileId", profile}};
  }
  /// Starts the program with the gateway's profile and a bandwidth limit that keeps a big upload
  /// running for seconds; answers the profile id.
  static std::string start_slowed(TestProgram& program) {
    program.start();
    const std::string profile = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
    EXPECT_EQ(program.call_ok("set_transfer_bandwidth", {{"bytesPerSecond", kSlowUpload}}), nullptr);
    return profile;
  }
  std::string start_upload(const std::string& bucket, const std::string& key) const {
    auto created = s3_->create_multipart_upload({bucket, key, {}, std::nullopt, std::nullopt, {}, std::nullopt});
    EXPECT_TRUE(created.has_value()) << created.error().detailed_text();
    return created ? created->upload_id.value_or("") : "";
  }
};

TEST_F(QueueChannel, QueueingAnUploadAndADownload) {
  const auto bucket = make_bucket("queue");
  TempDir dir;
  write_text(dir / "notes.txt", "queued through the channel\n");

  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  Json upload = {{"bucketName", bucket},
                 {"bucketRegion", env_->region},
                 {"key", "docs/notes.txt"},
                 {"localPath", (dir / "notes.txt").string()},
                 {"totalBytes", 0},
                 {"expectedProfileId", "none"}};
  EXPECT_EQ(program.call("queue_upload", upload).error(), "Configuration error: No active profile");
  upload["localPath"] = (dir / "../x").string();
  EXPECT_EQ(program.call("queue_upload", upload).error(), "IO error: Invalid path: contains parent directory reference");
  upload["localPath"] = (dir / "notes.txt").string();

  const std::string profile = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  upload["expectedProfileId"] = "another";
  EXPECT_EQ(program.call("queue_upload", upload).error(),
            "Configuration error: The active profile changed. Copy or select the items again.");
  upload["expectedProfileId"] = profile;
  EXPECT_EQ(program.call("set_transfer_bandwidth", {{"bytesPerSecond", 1}}).error(),
            "Configuration error: Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer.");

  RecordedEvents events(program);
  const std::string up = program.call_ok("queue_upload", upload);
  const auto added = events.wait_for([&](const Json& e) { return e["event"] == "transfer-added"; });
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["payload"]["id"], up);
  EXPECT_EQ((*added)["payload"]["total_bytes"], 27);
  EXPECT_EQ((*added)["payload"]["bandwidth_limit"], 0);
  const auto done = wait_finished(events, up);
  ASSERT_TRUE(done) << program.output();
  EXPECT_EQ((*done)["payload"]["status"], "Completed") << (*done).dump();
  EXPECT_EQ(aws_head(bucket, "docs/notes.txt").value("ContentLength", 0), 27);

  fs::create_directory(dir / "down");
  const Json download = {{"bucketName", bucket},          {"bucketRegion", nullptr},
                         {"key", "docs/notes.txt"},       {"localPath", (dir / "down/notes.txt").string()},
                         {"totalBytes", 0},               {"overwrite", nullptr},
                         {"expectedProfileId", profile}};
  EXPECT_EQ(program.call("queue_download", {{"bucketName", bucket},
                                            {"key", "k"},
                                            {"localPath", (dir / "missing/x").string()},
                                            {"totalBytes", 0},
                                            {"expectedProfileId", profile}})
                .error()
                .substr(0, 10),
            "IO error: ");
  const std::string down = program.call_ok("queue_download", download);
  const auto fetched = wait_finished(events, down);
  ASSERT_TRUE(fetched);
  EXPECT_EQ((*fetched)["payload"]["status"], "Completed") << (*fetched).dump();
  EXPECT_EQ((*fetched)["payload"]["total_bytes"], 27);
  EXPECT_EQ(read_text(dir / "down/notes.txt"), "queued through the channel\n");

  // The same target again: queued, then failed by the writer, which replaces nothing.
  const std::string again = program.call_ok("queue_download", download);
  const auto refused = wait_finished(events, again);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["payload"]["status"]["Failed"], "IO error: The download destination already exists");
  EXPECT_EQ(program.call_ok("retry_transfer", {{"jobId", up}}), nullptr);  // Completed: nothing queued

  const auto listed = program.call_ok("list_transfers");
  ASSERT_EQ(listed.size(), 3u);
  const auto journal = records::read_transfer_journal(read_text(program.data_dir() / "transfers.json"));
  ASSERT_TRUE(journal) << journal.error();
  std::set<std::string> ids;
  for (const auto& job : *journal) ids.insert(job.id);
  EXPECT_EQ(ids, (std::set<std::string>{up, down, again}));

  const std::string retried = program.call_ok("retry_transfer", {{"jobId", again}});
  EXPECT_NE(retried, again);
  ASSERT_TRUE(wait_finished(events, retried));
  EXPECT_EQ(program.call_ok("clear_completed_transfers"), 4);
  EXPECT_EQ(program.call_ok("list_transfers"), Json::array());
  EXPECT_EQ(read_text(program.data_dir() / "transfers.json"), "[]");
}

// Jobs holding a multipart upload, left in the journal by an earlier run: what leaves the queue
// for good is aborted on the service, what can still be retried is kept.
TEST_F(QueueChannel, UploadsOfJobsThatLeaveTheQueueAreAborted) {
  const auto bucket = make_bucket("qabort");
  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  const std::string profile = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  program.stop();

  const auto guarded = start_upload(bucket, "guarded");
  const auto failed = start_upload(bucket, "failed");
  const auto shared = start_upload(bucket, "shared");
  const auto paused = start_upload(bucket, "paused");
  ASSERT_EQ(open_uploads(bucket), (std::set<std::string>{guarded, failed, shared, paused}));

  const auto job = [&](std::string id, std::string key, records::TransferStatus status, const std::string& upload) {
    records::TransferJob j;
    j.id = std::move(id);
    j.profile_id = profile;
    j.bucket = bucket;
    j.bucket_region = env_->region;
    j.key = std::move(key);
    j.local_path = "/nowhere/file";
    j.status = std::move(status);
    j.total_bytes = 200 << 20;
    j.created_at = 1'700'000'000'000;
    j.multipart = records::MultipartResume{upload, 128 << 20, 200 << 20, 1, {}};
    return j;
  };
  std::vector<records::TransferJob> jobs;
  // A version restore cut off mid-upload cannot continue: failed at start-up, its upload aborted.
  jobs.push_back(job("g", "guarded", records::TransferStatus::in_progress(), guarded));
  jobs.back().restore_guard = records::RestoreGuard{"v1", std::nullopt, false};
  // A failed plain upload may still be retried: kept until it is cleared.
  jobs.push_back(job("f", "failed", records::TransferStatus::failed("part 2 failed"), failed));
  // A failed job and its retry (paused here so that it does not run) share one upload.
  jobs.push_back(job("s1", "shared", records::TransferStatus::failed("x"), shared));
  jobs.push_back(job("s2", "shared", records::TransferStatus::paused(), shared));
  jobs.push_back(job("p", "paused", records::TransferStatus::paused(), paused));
  write_text(program.data_dir() / "transfers.json", records::write_transfer_journal(jobs).value());

  program.start();
  EXPECT_TRUE(eventually(bucket, [&](const auto& open) { return !open.contains(guarded); })) << program.output();
  EXPECT_EQ(open_uploads(bucket), (std::set<std::string>{failed, shared, paused}));

  EXPECT_EQ(program.call_ok("remove_transfer", {{"jobId", "p"}}), true);
  EXPECT_EQ(program.call_ok("remove_transfer", {{"jobId", "s1"}}), true);  // s2 still names it
  EXPECT_TRUE(eventually(bucket, [&](const auto& open) { return !open.contains(paused); }));
  EXPECT_EQ(open_uploads(bucket), (std::set<std::string>{failed, shared}));

  EXPECT_EQ(program.call_ok("clear_completed_transfers"), 3);  // g, f and s2
  EXPECT_TRUE(eventually(bucket, [&](const auto& open) { return open.empty(); })) << program.output();
}

// A big upload cancelled while it runs: its task aborts the multipart upload on the service.
TEST_F(QueueChannel, CancellingARunningMultipartUploadAbortsIt) {
  const auto bucket = make_bucket("qcancel");
  TempDir dir;
  write_pattern_file(dir / "big.bin", kBigFile);
  TestProgram program(QUELT_DATA_EXECUTABLE);
  const std::string profile = start_slowed(program);
  RecordedEvents events(program);
  const std::string id = program.call_ok("queue_upload", upload_args(bucket, "big.bin", dir / "big.bin", profile));
  ASSERT_TRUE(wait_journal(program, id, [](const auto& j) { return j.multipart && j.multipart->completed.size() == 1; }))
      << program.output();
  EXPECT_EQ(program.call_ok("cancel_transfer", {{"jobId", id}}), true);
  const auto cancelled = wait_finished(events, id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["payload"]["status"], "Cancelled");
  EXPECT_TRUE(eventually(bucket, [](const auto& open) { return open.empty(); })) << program.output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(program.call_ok("list_transfers").at(0).at("status"), "Cancelled");
  EXPECT_EQ(aws_head(bucket, "big.bin"), nullptr);
}

// The program killed, and later stopped, between the parts of a big upload picks it up at each
// next start, sends the missing parts only, and the object is the file byte for byte.
TEST_F(QueueChannel, AKilledMultipartUploadResumesAfterARestart) {
  const auto bucket = make_bucket("qresume");
  TempDir dir;
  write_pattern_file(dir / "big.bin", kBigFile);
  TestProgram program(QUELT_DATA_EXECUTABLE);
  const std::string profile = start_slowed(program);
  RecordedEvents events(program);
  const std::string id = program.call_ok("queue_upload", upload_args(bucket, "big.bin", dir / "big.bin", profile));
  const auto added = events.wait_for([&](const Json& e) { return e["event"] == "transfer-added"; });
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["payload"]["total_bytes"], kBigFile);
  const auto recorded =
      wait_journal(program, id, [](const auto& j) { return j.multipart && j.multipart->completed.size() == 1; });
  ASSERT_TRUE(recorded) << program.output();
  program.kill();
  ASSERT_EQ(open_uploads(bucket), std::set<std::string>{recorded->multipart->upload_id});

  // Stopped in order this time (SIGTERM) after the next part: the program ends promptly and the
  // upload stays for the next start.
  program.start();
  const auto second =
      wait_journal(program, id, [](const auto& j) { return j.multipart && j.multipart->completed.size() == 2; });
  ASSERT_TRUE(second) << program.output();
  const auto stop_started = std::chrono::steady_clock::now();
  program.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 10s);
  const auto stopped = journal_job(program, id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, records::TransferStatus::in_progress());
  ASSERT_EQ(open_uploads(bucket), std::set<std::string>{recorded->multipart->upload_id});

  program.start();
  const auto done = wait_journal(program, id, [](const auto& j) { return j.status.is_final(); });
  ASSERT_TRUE(done) << program.output();
  EXPECT_EQ(done->status, records::TransferStatus::completed()) << records::status_diagnostic(done->status);
  const auto log = read_text(program.home() / ".local/state/vn.quelt.securedata/logs/Quelt Secure Data.log");
  EXPECT_NE(log.find("Continuing 1 interrupted multipart upload(s)"), std::string::npos);
  EXPECT_THAT(log, ::testing::ContainsRegex("Continuing multipart upload of s3://[^ ]+: [12] of 3 parts"));
  EXPECT_THAT(log, ::testing::ContainsRegex("Continuing multipart upload of s3://[^ ]+: [23] of 3 parts"));
  EXPECT_TRUE(open_uploads(bucket).empty());

  // Down again through the queue: the object is the file.
  RecordedEvents after(program);
  const std::string down = program.call_ok(
      "queue_download", {{"bucketName", bucket}, {"key", "big.bin"}, {"localPath", (dir / "back.bin").string()},
                         {"totalBytes", kBigFile}, {"expectedProfileId", profile}});
  const auto fetched = wait_finished(after, down);
  ASSERT_TRUE(fetched);
  EXPECT_EQ((*fetched)["payload"]["status"], "Completed") << fetched->dump();
  EXPECT_EQ(file_sha256(dir / "back.bin"), pattern_sha256(kSeed, 0, kBigFile));
}

// Killed once every part is sent and recorded, or held just before the completion (the test build
// of the program) and killed there: the next start sends no part again, and the object is the file byte for byte.
struct LateKill {
  const char* name;
  const char* executable;
  std::map<std::string, std::string> env;
  // Whether the program is where the kill belongs, given the job's journal record and the log.
  std::function<bool(const records::TransferJob&, const std::string&)> ready;
};

void PrintTo(const LateKill& kill, std::ostream* out) { *out << kill.name; }

class LateKillResume : public QueueChannel, public ::testing::WithParamInterface<LateKill> {};

TEST_P(LateKillResume, SendsNoPartAgain) {
  const auto bucket = make_bucket("qlate");
  TempDir dir;
  write_pattern_file(dir / "big.bin", kBigFile);
  TestProgram program(GetParam().executable, GetParam().env);
  program.start();
  const std::string profile = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  const auto log_path = program.home() / ".local/state/vn.quelt.securedata/logs/Quelt Secure Data.log";
  const auto log = [&] {
    std::error_code ec;
    return fs::exists(log_path, ec) ? read_text(log_path) : std::string();
  };
  const std::string id = program.call_ok("queue_upload", upload_args(bucket, "big.bin", dir / "big.bin", profile));
  const auto recorded = wait_journal(program, id, [&](const auto& j) { return GetParam().ready(j, log()); });
  ASSERT_TRUE(recorded) << program.output();
  program.kill();
  // Empty when the completion was saved first (see AfterAllParts).
  const std::string upload_id = recorded->multipart ? recorded->multipart->upload_id : std::string();
  const auto before_restart = log().size();
  // Without the hold the completion may have gone through and been saved before the kill landed.
  const auto at_kill = journal_job(program, id);
  ASSERT_TRUE(at_kill);
  const bool finished_before_kill = at_kill->status.is_final();

  program.start();
  const auto done = wait_journal(program, id, [](const auto& j) { return j.status.is_final(); });
  ASSERT_TRUE(done) << program.output();
  EXPECT_EQ(done->status, records::TransferStatus::completed()) << records::status_diagnostic(done->status);
  const auto after = log().substr(before_restart);
  if (!finished_before_kill) {
  // Either every part is found on the service and reused, or the completion had gone through.
  EXPECT_THAT(after, ::testing::ContainsRegex("Continuing multipart upload of s3://[^ ]+: 3 of 3 parts|was completed "
                                              "before the program ended"));
  EXPECT_EQ(after.find("sending it again"), std::string::npos) << after;
  EXPECT_EQ(after.find("starting again"), std::string::npos) << after;
  }
  EXPECT_TRUE(open_uploads(bucket).empty());

  RecordedEvents events(program);
  const std::string down = program.call_ok(
      "queue_download", {{"bucketName", bucket}, {"key", "big.bin"}, {"localPath", (dir / "back.bin").string()},
                         {"totalBytes", kBigFile}, {"expectedProfileId", profile}});
  const auto fetched = wait_finished(events, down);
  ASSERT_TRUE(fetched);
  EXPECT_EQ((*fetched)["payload"]["status"], "Completed") << fetched->dump();
  EXPECT_EQ(file_sha256(dir / "back.bin"), pattern_sha256(kSeed, 0, kBigFile)) << upload_id;
}

// What a program writes to its data folder's file system: the bytes that reached the disk, or
// on tmpfs (where none do) every byte of its write calls, sockets included.
std::uint64_t written(const TestProgram& program, bool tmpfs) {
  const auto io = io_counters(program.pid());
  return tmpfs ? io.wchar : io.write_bytes;
}

bool on_tmpfs(const fs::path& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// A folder of 2,000 files: the journal (a whole-file rewrite per save, as its layout demands) is
// written once when the folder is queued and then at most a few times a second while the jobs
// run, never once per status change or per job, which made such a folder write gigabytes.
TEST_F(QueueChannel, AFolderUploadRewritesItsJournalAFewTimesASecondNotOncePerChange) {
  constexpr int kFiles = 2'000;
  const auto bucket = make_bucket("qjournal");
  TempDir dir;
  for (int i = 0; i < kFiles; ++i) write_text(dir / "folder" / fmt::format("f{:04}.txt", i), std::string(100, 'x'));
  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  const std::string profile = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  const bool tmpfs = on_tmpfs(program.data_dir());
  const auto before = written(program, tmpfs);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(program.call_ok("queue_folder_upload", {{"bucketName", bucket},
                                                    {"bucketRegion", env_->region},
                                                    {"prefix", "up/"},
                                                    {"localPath", (dir / "folder").string()},
                                                    {"expectedProfileId", profile}}),
            kFiles);
  // Written before the command answered: every job, pending.
  const auto journal_bytes = fs::file_size(program.data_dir() / "transfers.json");
  ASSERT_EQ(records::read_transfer_journal(read_text(program.data_dir() / "transfers.json"))->size(),
            static_cast<std::size_t>(kFiles));

  std::uint64_t listed_bytes = 0;
  const auto deadline = started + 600s;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the folder did not finish";
    const auto reply = post_command(program.port(), program.token(), "list_transfers");
    ASSERT_EQ(reply.status, 200);
    listed_bytes += reply.body.size();
    const auto jobs = Json::parse(reply.body);
    for (const auto& job : jobs) ASSERT_FALSE(job["status"].is_object()) << job.dump();
    if (std::ranges::none_of(jobs,
                             [](const Json& j) { return j["status"] == "Pending" || j["status"] == "InProgress"; })) {
      break;
    }
    std::this_thread::sleep_for(2s);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto bytes = written(program, tmpfs) - before;

  EXPECT_EQ(keys(bucket, "up/").size(), static_cast<std::size_t>(kFiles));
  // The queueing save, one per save interval while the jobs ran and a last one, each at most
  // the size of the first, plus room for the log and (on tmpfs) the requests and answers.
  const auto saves = static_cast<std::uint64_t>(elapsed / transfer::kJournalSaveInterval) + 3;
  const std::uint64_t slack = (8ull << 20) + (tmpfs ? listed_bytes + kFiles * 4'096ull : 0);
  EXPECT_LE(bytes, saves * journal_bytes + slack)
      << "written " << bytes << " bytes in " << std::chrono::duration<double>(elapsed).count() << " s; the journal of "
      << kFiles << " jobs holds " << journal_bytes << " bytes";
}

// Two retries of one failed multipart upload at once (a double click, two windows): the upload id
// and its finished parts go to one of the new jobs only; the other starts an upload of its own.
// Both complete, the object is the file, and nothing is left open on the service.
TEST_F(QueueChannel, TwoRetriesOfOneFailedMultipartUploadNeverDriveOneUploadId) {
  constexpr std::uint64_t kSize = (128ull << 20) + (1 << 20);  // two parts: 128 MiB and 1 MiB
  const auto bucket = make_bucket("qretry");
  TempDir dir;
  write_pattern_file(dir / "big.bin", kSize);
  // Each upload waits before its completion, so that the journal shows who holds which upload.
  TestProgram program(kWaitTestExecutable, {{kHoldCompleteVariable, "10000"}});
  program.start();
  const std::string profile = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  program.stop();

  // The first part went up before the job failed.
  const auto upload = start_upload(bucket, "big.bin");
  s3::UploadPartRequest part;
  part.bucket = bucket;
  part.key = "big.bin";
  part.upload_id = upload;
  part.part_number = 1;
  part.body = net::FileBody::open(dir / "big.bin", 0, 128ull << 20).value();
  const auto sent = s3_->upload_part(part);
  ASSERT_TRUE(sent && sent->etag) << (sent ? "no ETag" : sent.error().detailed_text());
  records::TransferJob failed;
  failed.id = "failed-upload";
  failed.profile_id = profile;
  failed.bucket = bucket;
  failed.bucket_region = env_->region;
  failed.key = "big.bin";
  failed.local_path = (dir / "big.bin").string();
  failed.status = records::TransferStatus::failed(
      "S3 error: part 2 failed. 1 of 2 parts are uploaded; retry to continue from there.");
  failed.total_bytes = kSize;
  failed.created_at = 1'700'000'000'000;
  const auto modified = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(dir / "big.bin")).time_since_epoch());
  failed.multipart = records::MultipartResume{upload, 128ull << 20, kSize, modified.count(), {{1, *sent->etag}}};
  write_text(program.data_dir() / "transfers.json", records::write_transfer_journal(std::vector{failed}).value());

  program.start();
  std::array<CommandReply, 2> replies;
  {
    std::latch go(2);
    std::array<std::jthread, 2> callers;
    for (std::size_t i = 0; i < callers.size(); ++i) {
      callers[i] = std::jthread([&, i] {
        go.arrive_and_wait();
        replies[i] = program.call("retry_transfer", {{"jobId", "failed-upload"}});
      });
    }
  }
  std::set<std::string> ids;
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.ok()) << reply.body.dump();
    ASSERT_TRUE(reply.body.is_string());
    ids.insert(reply.body.get<std::string>());
  }
  ASSERT_EQ(ids.size(), 2u);
  int continuing = 0;
  const auto journal = records::read_transfer_journal(read_text(program.data_dir() / "transfers.json"));
  ASSERT_TRUE(journal) << journal.error();
  for (const auto& job : *journal) {
    if (job.id == "failed-upload") EXPECT_FALSE(job.multipart) << "the old job kept the upload it handed on";
    if (ids.contains(job.id) && job.multipart && job.multipart->upload_id == upload) ++continuing;
  }
  EXPECT_EQ(continuing, 1) << read_text(program.data_dir() / "transfers.json");
  // A retry stores no event channel (the page's queueing commands do): the list tells the ends.
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  std::map<std::string, Json> ends;
  while (ends.size() < ids.size() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& job : program.call_ok("list_transfers")) {
      const auto& status = job["status"];
      if (ids.contains(job["id"]) && (status.is_object() || status == "Completed")) ends[job["id"]] = status;
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(ends.size(), 2u) << program.call_ok("list_transfers").dump();
  for (const auto& [id, status] : ends) EXPECT_EQ(status, "Completed") << id;
  EXPECT_EQ(aws_head(bucket, "big.bin").value("ContentLength", std::uint64_t{0}), kSize);
  TempDir back;
  RecordedEvents events(program);
  const std::string down = program.call_ok("queue_download", {{"bucketName", bucket},
                                                              {"key", "big.bin"},
                                                              {"localPath", (back / "big.bin").string()},
                                                              {"totalBytes", kSize},
                                                              {"expectedProfileId", profile}});
  ASSERT_TRUE(wait_finished(events, down, 300s));
  EXPECT_EQ(file_sha256(back / "big.bin"), pattern_sha256(kSeed, 0, kSize));
  EXPECT_TRUE(eventually(bucket, [](const auto& open) { return open.empty(); })) << program.output();
}

// Records of interrupted uploads that the queue would refuse (a parent folder reference, a path
// relative to whatever folder the program starts in) are failed with the refusal's text at the
// start, their uploads aborted, and a retry refuses them too: nothing of theirs is read or sent.
TEST_F(QueueChannel, JournalRecordsThatFailTheQueuesPathChecksAreNeverRead) {
  const auto bucket = make_bucket("qpaths");
  TempDir dir;
  write_text(dir / "secret.bin", "not meant for the bucket");
  fs::create_directories(dir / "x");
  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  const std::string profile = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  program.stop();

  const auto job = [&](std::string id, std::string path, records::TransferStatus status) {
    records::TransferJob j;
    j.id = std::move(id);
    j.profile_id = profile;
    j.bucket = bucket;
    j.bucket_region = env_->region;
    j.key = j.id;
    j.local_path = std::move(path);
    j.status = std::move(status);
    j.total_bytes = 25;
    j.created_at = 1'700'000'000'000;
    return j;
  };
  std::vector<records::TransferJob> jobs = {
      job("dotdot", (dir / "x/../secret.bin").string(), records::TransferStatus::in_progress()),
      job("relative", "secret.bin", records::TransferStatus::pending()),
      job("failed-dotdot", (dir / "x/../secret.bin").string(), records::TransferStatus::failed("earlier")),
  };
  const auto dotdot_upload = start_upload(bucket, "dotdot");
  const auto relative_upload = start_upload(bucket, "relative");
  jobs[0].multipart = records::MultipartResume{dotdot_upload, 128ull << 20, 25, 1, {}};
  jobs[1].multipart = records::MultipartResume{relative_upload, 128ull << 20, 25, 1, {}};
  write_text(program.data_dir() / "transfers.json", records::write_transfer_journal(jobs).value());

  program.start();
  std::map<std::string, Json> listed;
  for (const auto& j : program.call_ok("list_transfers")) listed[j["id"]] = j;
  EXPECT_EQ(listed.at("dotdot")["status"],
            Json({{"Failed", "IO error: Invalid path: contains parent directory reference"}}));
  EXPECT_EQ(listed.at("relative")["status"], Json({{"Failed", "IO error: Invalid path: not an absolute path"}}));
  for (const auto& id : {"dotdot", "relative", "failed-dotdot"}) {
    EXPECT_EQ(program.call("retry_transfer", {{"jobId", id}}).error(),
              std::string("IO error: ") +
                  (std::string_view(id) == "relative" ? "Invalid path: not an absolute path"
                                                      : "Invalid path: contains parent directory reference"))
        << id;
  }
  EXPECT_TRUE(eventually(bucket, [](const auto& open) { return open.empty(); })) << program.output();
  EXPECT_TRUE(keys(bucket).empty());
}

// The list's answer is the jobs' records as the journal writes them, newest first (ties in id
// order), sent from the texts the queue keeps: compared byte for byte with the records written
// here, for a list of many records (many writes of the channel) read back from a journal, and
// again after a change, with the journal that change wrote.
TEST(QueueList, TheListIsTheJournalsRecordsNewestFirstByteForByte) {
  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  program.stop();
  std::vector<records::TransferJob> jobs;
  const std::array statuses = {records::TransferStatus::completed(), records::TransferStatus::cancelled(),
                               records::TransferStatus::failed("Access \"denied\" \u00e0 l'objet\n")};
  for (int i = 0; i < 1'000; ++i) {
    records::TransferJob j;
    j.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", (i * 7919) % 1'000, i);
    j.profile_id = "p";
    j.bucket = "b";
    j.key = fmt::format("photos/{}/ảnh {}.jpg", i % 10, i);
    j.local_path = fmt::format("/home/user/ảnh {}.jpg", i);
    j.transfer_type = i % 3 ? records::TransferType::Upload : records::TransferType::Download;
    j.status = statuses[static_cast<std::size_t>(i) % statuses.size()];
    j.total_bytes = static_cast<std::uint64_t>(i);
    j.processed_bytes = static_cast<std::uint64_t>(i);
    // Three jobs to each creation time: ties are listed in id order.
    j.created_at = 1'700'000'000'000 + i / 3;
    j.finished_at = j.created_at + 5;
    j.bandwidth_limit = 0;
    jobs.push_back(std::move(j));
  }
  write_text(program.data_dir() / "transfers.json", records::write_transfer_journal(jobs).value());
  const auto newest_first = [](std::vector<records::TransferJob> list) {
    std::ranges::sort(list, [](const auto& a, const auto& b) {
      return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
    });
    return records::write_transfer_journal(list).value();
  };

  program.start();
  const auto reply = post_command(program.port(), program.token(), "list_transfers");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
  EXPECT_TRUE(reply.body == newest_first(jobs)) << reply.body.substr(0, 300);

  const std::string removed = jobs[500].id;
  EXPECT_EQ(program.call_ok("remove_transfer", {{"jobId", removed}}), true);
  jobs.erase(jobs.begin() + 500);
  EXPECT_TRUE(post_command(program.port(), program.token(), "list_transfers").body == newest_first(jobs));
  std::ranges::sort(jobs, {}, &records::TransferJob::id);
  EXPECT_TRUE(read_text(program.data_dir() / "transfers.json") == records::write_transfer_journal(jobs).value());
}

bool all_parts_recorded(const records::TransferJob& job) {
  return job.multipart && job.multipart->completed.size() == 3;
}

INSTANTIATE_TEST_SUITE_P(
    QueueChannel, LateKillResume,
    ::testing::Values(
        // Running jobs' saves are coalesced, so the last part and the completion can reach the
        // journal in one save: a completed job is then killed after its completion.
        LateKill{"AfterAllParts", QUELT_DATA_EXECUTABLE, {},
                 [](const auto& job, const std::string&) {
                   return all_parts_recorded(job) || job.status == records::TransferStatus::completed();
                 }},
        LateKill{"BeforeComplete", kWaitTestExecutable,
                 {{kHoldCompleteVariable, "5000"}},
                 [](const auto& job, const std::string& log) {
                   return all_parts_recorded(job) && log.find("Test hook: holding the completion") != std::string::npos;
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelt::testing
