// Central reports through the real program's channel and the real gateway: the settings and
// their checks, a publication on demand, another computer's report beside ours in the
// overview, a run's object after a run, and the failure recorded when the place's profile is
// gone. The scheduler's own publications are driven in this process, with the time given.

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "credentials/profile_manager.hpp"
#include "net/http.hpp"
#include "records/backup/history.hpp"
#include "records/backup/machine_report.hpp"
#include "s3/client_manager.hpp"
#include "support/profiles.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"
#include "syncjobs/reports.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/scheduler.hpp"
#include "syncjobs/service.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own bucket and a running program with a gateway profile. The program is
// driven through its channel, while client_ looks at the bucket directly, so what was published is
// checked without relying on the program's word.
class ReportsGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_LOAD_S3_ENV(env_);
    client_ = *s3::S3Client::create({env_->endpoint, env_->region, true, env_->main_user});
    bucket_ = unique_bucket_name("reports");
    // The bucket must exist before a test publishes, since the program is only told its name.
    ASSERT_TRUE(client_->create_bucket({bucket_, std::nullopt, std::nullopt, std::nullopt}));
    program_ = std::make_unique<TestProgram>(QUELT_DATA_SYNCTEST_EXECUTABLE);
    program_->start();
    // The program assigns the id, and place() passes it back in the reporting settings.
    profile_id_ = program_->call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, so the client may be null or the
    // bucket not yet named.
    if (client_ && !bucket_.empty()) remove_bucket(*client_, bucket_);
  }

  // A failed request of whatever kind gives nullopt, while a body that cannot be read gives an
  // empty text. Reading is limited to 1 << 22 bytes, that is 4 MiB.
  std::optional<std::string> get(const std::string& key) const {
    s3::GetObjectRequest request;
    request.bucket = bucket_;
    request.key = key;
    auto object = client_->get_object(request);
    if (!object) return std::nullopt;
    return object->body.read_all(1 << 22).value_or("");
  }
  void put(const std::string& key, std::string content) const {
    s3::PutObjectRequest request;
    request.bucket = bucket_;
    request.key = key;
    request.body = std::make_shared<net::MemoryBody>(std::move(content));
    // A failed assertion leaves just this helper; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(client_->put_object(request));
  }
  Json place(const std::string& prefix) const {
    return {{"profile_id", profile_id_}, {"bucket", bucket_}, {"prefix", prefix}};
  }

  std::optional<S3Env> env_;
  std::shared_ptr<s3::S3Client> client_;
  std::string bucket_;
  std::unique_ptr<TestProgram> program_;
  std::string profile_id_;
};

TEST_F(ReportsGateway, PublishedListedWithAnotherComputerAndRecorded) {
  auto& program = *program_;
  const Json settings = program.call_ok("backup_get_settings");
  EXPECT_TRUE(settings["reporting"]["place"].is_null());
  EXPECT_FALSE(settings["host_name"].get<std::string>().empty());
  // Without a chosen place, publishing does nothing and answers null, while listing the machines
  // is an error.
  EXPECT_TRUE(program.call_ok("reports_publish_now").is_null());
  EXPECT_EQ(program.call("reports_list_machines").error(), "Choose the reports folder first.");

  // "team" is refused for lack of the closing slash; "team/" passes below. Keys are built by
  // appending to the prefix, so without it the folder name would run into "machines".
  EXPECT_EQ(program.call("backup_save_reporting", {{"place", place("team")}, {"machineName", ""}}).error(),
            "Choose a bucket and folder for the reports.");
  // 301 characters is one above the limit.
  EXPECT_EQ(program.call("backup_save_reporting", {{"place", place("team/")}, {"machineName", std::string(301, 'n')}})
                .error(),
            "Computer name: use at most 300 characters on one line.");
  const Json saved =
      program.call_ok("backup_save_reporting", {{"place", place("team/")}, {"machineName", " Front desk "}});
  const std::string machine_id = saved["machine_id"];
  // The id has the length of a UUID in text form: 32 digits and 4 hyphens.
  EXPECT_EQ(machine_id.size(), 36U);
  // The spaces around the name are trimmed before it is saved.
  EXPECT_EQ(saved["machine_name"], "Front desk");

  const Json published = program.call_ok("reports_publish_now");
  // With a place set the answer is the time of publication. The same number must appear in the
  // stored report and in the settings, which ties the three together.
  ASSERT_TRUE(published.is_number());
  const auto status = get("team/machines/" + machine_id + "/status.json");
  ASSERT_TRUE(status);
  auto report = records::read_text<records::MachineReport>(*status);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->machine_name, "Front desk");
  EXPECT_EQ(report->published_at, published.get<std::int64_t>());
  EXPECT_EQ(program.call_ok("backup_get_settings")["reporting"]["last_published_at"], published);

  // Another computer's report, and an object of another format that is left out.
  records::MachineReport other;
  other.machine_id = "0b7c7a10-4c8e-4f61-9a3a-5c1d2e3f4a5b";
  other.machine_name = "alpha";
  other.os = "windows x86_64";
  other.app_version = "1.0.0";
  put("team/machines/" + other.machine_id + "/status.json", records::write_pretty(other).value());
  // This is valid JSON in the right spot with a foreign format, so it must be passed over without
  // failing the whole list: two machines are expected from three objects.
  put("team/machines/foreign/status.json", R"({"format":"something-else"})");
  const Json machines = program.call_ok("reports_list_machines");
  ASSERT_EQ(machines.size(), 2U);
  // By plain bytes "Front desk" would come first, because "F" is below "a"; the expected order is
  // the other way round.
  EXPECT_EQ(machines[0]["machine_name"], "alpha");
  EXPECT_EQ(machines[1]["machine_name"], "Front desk");

  // A finished run publishes its own object beside the status.
  TempDir work;
  // The source folder stays empty and the run is expected to end as Skipped, so this also shows
  // that such a run gets its object.
  fs::create_directories(work / "src");
  records::PlanSpec spec;
  spec.name = "Reported";
  spec.source = records::LocalSource{(work / "src").string()};
  records::Target target;
  target.destination = records::LocalPlace{(work / "dst").string()};
  target.schedule = records::IntervalSchedule{60};
  spec.targets.push_back(target);
  const Json plan = program.call_ok(
      "sync_save_job",
      {{"id", nullptr}, {"spec", Json::parse(records::write_compact(spec).value())}, {"sourceSecret", nullptr}});
  // Starting a job returns a list of run ids; the plan has a single target, so the first is taken.
  const std::string run_id = program.call_ok("sync_run_job", {{"id", plan["id"]}, {"targetId", nullptr}})[0];
  std::optional<std::string> run_object;
  // The call returns before the run's object can be counted on, so the bucket is polled for up to
  // 60 seconds. A steady clock keeps the limit right if the system time is changed.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!run_object && std::chrono::steady_clock::now() < end) {
    s3::ListObjectsV2Request list;
    list.bucket = bucket_;
    list.prefix = "team/machines/" + machine_id + "/runs/";
    // A listing that fails is treated like one without the object, and the next round asks again.
    if (auto page = client_->list_objects_v2(list)) {
      for (const auto& object : page->contents) {
        // The start time in the key is not known yet, so the object is found by the run id at its
        // end.
        if (object.key && object.key->ends_with("-" + run_id + ".json")) run_object = object.key;
      }
    }
    if (!run_object) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(run_object) << "no run object";
  // An object that cannot be fetched becomes an empty text, which then fails as a record and not
  // as a bad optional access.
  const auto record = records::read_text<records::RunRecord>(get(*run_object).value_or(""));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->status, records::RunStatus::Skipped);
  const auto started = fmt::gmtime(static_cast<std::time_t>(record->started_at));
  // Year, month and time come from the record's own start in UTC. A start of 1700000000 gives
  // runs/2023/11/20231114T221320Z-, followed by the run id.
  EXPECT_EQ(*run_object, fmt::format("team/machines/{}/runs/{:%Y/%m}/{:%Y%m%dT%H%M%S}Z-{}.json", machine_id, started,
                                     started, run_id));
}

TEST_F(ReportsGateway, FailureIsRecordedWhenTheProfileIsGone) {
  auto& program = *program_;
  program.call_ok("backup_save_reporting", {{"place", place("")}, {"machineName", ""}});
  // One publication succeeds first, so that there is an earlier time the later failure could
  // wrongly erase.
  const Json published = program.call_ok("reports_publish_now");
  const std::string machine_id = program.call_ok("backup_get_settings")["reporting"]["machine_id"];
  // An empty prefix puts the computer's folder at the top of the bucket.
  EXPECT_TRUE(get("machines/" + machine_id + "/status.json"));

  program.call_ok("delete_profile", {{"id", profile_id_}});
  // The saved place still names the deleted profile, so the failure shows up on use, both when
  // publishing and when listing.
  EXPECT_EQ(program.call("reports_publish_now").error(), "The storage profile of this backup no longer exists.");
  const Json reporting = program.call_ok("backup_get_settings")["reporting"];
  EXPECT_EQ(reporting["last_error"], "The storage profile of this backup no longer exists.");
  // A failed attempt records its error but leaves the last successful time alone.
  EXPECT_EQ(reporting["last_published_at"], published);
  EXPECT_EQ(program.call("reports_list_machines").error(), "The storage profile of this backup no longer exists.");

  // Switching reports off clears the error and keeps the machine id.
  const Json off = program.call_ok("backup_save_reporting", {{"place", nullptr}, {"machineName", ""}});
  EXPECT_TRUE(off["last_error"].is_null());
  // Keeping the id means that reports switched on again would go to the same machine folder.
  EXPECT_EQ(off["machine_id"], machine_id);
}

// The scheduler's pass publishes the report when none was published; after a failed attempt
// (the bucket is not there yet) it tries again only once 30 minutes have passed, and a report
// just published is not due again.
TEST(ScheduledReports, PublishedWhenDueAndNotTriedAgainForHalfAnHour) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  TempDir dir;
  auto profiles = credentials::ProfileManager::open(dir / "profiles", true).value();
  {
    // The lock lives in its own block, so it is released before the service works with the same
    // profile manager.
    auto lock = profiles->write_lock();
    records::Profile profile = custom_profile(env->endpoint, "gateway", 1'700'000'000, env->region,
                                              env->main_user.access_key_id, env->main_user.secret_access_key);
    profiles->mutable_data().profiles.emplace(profile.id, profile);
  }
  auto host = std::make_shared<syncjobs::SyncHost>();
  host->profiles = profiles;
  host->s3 = std::make_shared<s3::S3ClientManager>();
  syncjobs::SyncServiceOptions options;
  options.data_dir = dir / "data";
  options.portable = true;
  options.host = host;
  auto service = std::make_shared<syncjobs::SyncService>(std::move(options));

  auto client = *s3::S3Client::create({env->endpoint, env->region, true, env->main_user});
  const std::string bucket = unique_bucket_name("scheduled");
  BucketCleanup cleanup{*env, bucket};
  // The settings are saved before the bucket exists, and saving does not object. That is what
  // makes the first pass below fail.
  const std::string machine_id =
      syncjobs::backup_save_reporting(records::QueltPlace{"gateway", bucket, "team/"}, "Scheduled", *service)
          .machine_id;
  // A HEAD request is enough to see whether the report is there; any failure counts as absent.
  const auto status = [&] {
    s3::HeadObjectRequest head;
    head.bucket = bucket;
    head.key = "team/machines/" + machine_id + "/status.json";
    return client->head_object(head).has_value();
  };
  const auto reporting = [&] { return syncjobs::backup_get_settings(*service).reporting; };

  // Real time is read once, and the passes get offsets from it, so the waiting periods are tested
  // without waiting.
  const std::int64_t now = syncjobs::unix_now();
  syncjobs::scheduler_pass(service, now);
  const auto failed = reporting();
  ASSERT_TRUE(failed.last_error);
  EXPECT_TRUE(failed.last_error->starts_with("Could not write team/machines/" + machine_id + "/status.json: "))
      << *failed.last_error;
  // The failed attempt must not count as a publication, or the report would wait for its normal
  // turn.
  EXPECT_FALSE(failed.last_published_at);

  ASSERT_TRUE(client->create_bucket({bucket, std::nullopt, std::nullopt, std::nullopt}));
  // 1800 seconds is exactly half an hour and still too early, although the bucket now exists and a
  // write could succeed.
  syncjobs::scheduler_pass(service, now + 1'800);
  EXPECT_FALSE(status());
  // Comparing the whole settings shows that the pass did not even record an attempt.
  EXPECT_EQ(reporting(), failed);

  // One second later the wait is over; success clears the error and sets the time.
  syncjobs::scheduler_pass(service, now + 1'801);
  EXPECT_TRUE(status());
  const auto published = reporting();
  EXPECT_FALSE(published.last_error);
  ASSERT_TRUE(published.last_published_at);
  EXPECT_GE(*published.last_published_at, now);

  // Attempts are allowed again half an hour later, but the report is not due for 6 hours.
  s3::DeleteObjectRequest remove;
  remove.bucket = bucket;
  remove.key = "team/machines/" + machine_id + "/status.json";
  // The published object is removed, so that an unwanted second publication would be visible as a
  // new one.
  ASSERT_TRUE(client->delete_object(remove));
  // 3602 is 1801 seconds after the successful pass, beyond the half hour but far from the 21600
  // seconds of 6 hours. The absent object and the unchanged settings show that the due time alone
  // holds the pass back.
  syncjobs::scheduler_pass(service, now + 3'602);
  EXPECT_FALSE(status());
  EXPECT_EQ(reporting(), published);
}

}  // namespace
}  // namespace quelt::testing
