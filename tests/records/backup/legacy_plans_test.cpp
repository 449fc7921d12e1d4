/*
 * Checks how jobs from the old `saved-jobs.json` become plans in the store `sync.json`. The first
 * two tests cover the steps without a store: reading the old text strictly, then turning its
 * interval, limit and switch into a plan. The others run `migrate_saved_jobs` in a temporary
 * folder and look at the store and at the files left behind. The flag `migrated_saved_jobs` ties
 * these together: it is set once the old file is dealt with or absent, and stays unset after a
 * failed read so that a later start tries again.
 */
#include "records/backup/legacy_plans.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace quelt::records {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(LegacyPlanFile, ConvertsScheduleLimitAndSwitch) {
  EXPECT_EQ(legacy_schedule(std::nullopt), Schedule{ManualSchedule{}});
  // Intervals are held between 15 minutes and 10080, which is one week: 5 and 0 are raised, 20000
  // is cut, and 60 stays.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals = {{5, 15}, {20000, 10080}, {60, 60}, {0, 15}};
  for (const auto& [given, kept] : intervals) EXPECT_EQ(legacy_schedule(given), Schedule{IntervalSchedule{kept}}) << given;
  // Bytes are divided by 1024 first and then held between 64 and 1048576, with 0 staying 0. So
  // 1000 gives 0, 65535 gives 63 and is raised to 64, and 2 to the power of 40 is cut to the upper
  // limit.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> limits = {
      {0, 0}, {1000, 0}, {1024, 64}, {65535, 64}, {10485760, 10240}, {1ull << 40, 1048576}};
  for (const auto& [bytes, kib] : limits) EXPECT_EQ(legacy_bandwidth_kib(bytes), kib) << bytes;

  const auto converted = [](std::string text) { return convert_legacy_job(*read_text<LegacyJob>(text)); };
  // A plan is switched on only if the old job was enabled and had an interval. This one has no
  // interval; the next has one but lacks the switch.
  EXPECT_FALSE(converted(R"({"enabled":true,"config":["n","/d","p","b"]})").enabled);
  EXPECT_FALSE(converted(R"({"config":{"name":"n","local_path":"/d","profile_id":"p","bucket":"b","interval_minutes":60}})").enabled);
  // The unknown keys `extra` and `z` are passed over. The interval of 5 becomes 15, and 2048 bytes
  // become 2 KiB, raised to 64.
  const auto plan = converted(
      R"({"enabled":true,"extra":{"x":[1]},"config":{"name":"n","local_path":"/d","profile_id":"p","bucket":"b",)"
      R"("prefix":"in/","interval_minutes":5,"bandwidth":2048,"options":{"include":["*.doc"],"skip_existing":true,"z":0}}})");
  EXPECT_TRUE(plan.enabled);
  EXPECT_EQ(plan.spec.name, "n");
  EXPECT_EQ(plan.spec.source, Source{LocalSource{"/d"}});
  EXPECT_EQ(plan.spec.include, std::vector<std::string>{"*.doc"});
  ASSERT_EQ(plan.spec.targets.size(), 1u);
  const Target& t = plan.spec.targets[0];
  EXPECT_EQ(t.id, "main");
  EXPECT_EQ(t.destination, (Place{QueltPlace{"p", "b", "in/"}}));
  EXPECT_EQ(t.schedule, Schedule{IntervalSchedule{15}});
  EXPECT_EQ(t.bandwidth_kib, 64u);
  EXPECT_TRUE(t.skip_existing);
  // The old format has no counterpart for these values in this text, so the plan takes the
  // defaults.
  EXPECT_EQ(t.retention, kDefaultRetention);
  EXPECT_EQ(t.keep, 14u);
  EXPECT_EQ(plan.spec.guard, GuardSettings{});
}

TEST(LegacyPlanFile, ReaderRefusals) {
  // Left without its closing brace, so that each case can add one more key and close the object
  // itself.
  const std::string job = R"({"name":"n","local_path":"/d","profile_id":"p","bucket":"b")";
  // Each text is paired with a part of the message it must cause. Jobs and configs may also be
  // lists read by position: a config with three values is too short, while the test above reads
  // one with four, the others taking their defaults. 4294967296 is one more than an unsigned
  // 32-bit interval can hold.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"jobs":[{"enabled":true}]})", "missing field `config`"},
      {R"({"jobs":[{"config":{"name":"n","profile_id":"p"}}]})", "missing field `local_path`"},
      {R"({"jobs":[{"config":)" + job + R"(,"bandwidth":1.5}}]})", "invalid type"},
      {R"({"jobs":[{"config":)" + job + R"(,"bandwidth":-1}}]})", "invalid"},
      {R"({"jobs":[{"config":)" + job + R"(,"bandwidth":null}}]})", "invalid type"},
      {R"({"jobs":[{"config":)" + job + R"(,"interval_minutes":4294967296}}]})", "invalid value"},
      {R"({"jobs":[{"config":)" + job + R"(,"interval_minutes":-1}}]})", "invalid"},
      {R"({"jobs":[[true]]})", "invalid length 1, expected struct LegacyJob with 2 elements"},
      {R"({"jobs":[[true,["n","/d","p"]]]})", "invalid length 3, expected struct LegacyConfig with 8 elements"},
      {R"({"jobs":[],"jobs":[]})", "duplicate field `jobs`"},
      {R"("jobs")", "struct LegacyJournal"},
      {R"({"jobs":[]} x)", "trailing characters"},
  };
  for (const auto& [text, part] : refused) {
    const auto read = read_text<LegacyJournal>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find(part), std::string::npos) << text << " -> " << read.error();
  }
  EXPECT_EQ(read_text<LegacyJournal>("{}")->jobs.size(), 0u);
  EXPECT_EQ(read_text<LegacyJournal>("[]")->jobs.size(), 0u);
}

// Each test gets its own empty folder. `migrate_saved_jobs` is given no path for the old file; it
// finds it in the same folder as the store.
class LegacyMigrationTest : public ::testing::Test {
 protected:
  PlanStore open() { return std::move(*open_plan_store(dir / "sync.json")); }
  TempDir dir;
};

TEST_F(LegacyMigrationTest, MissingFileOnlySetsTheFlag) {
  auto store = open();
  // The plan check may be left empty here, as there is no job to check.
  const auto done = migrate_saved_jobs(store, 100, {});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->converted, 0u);
  EXPECT_TRUE(store.data().migrated_saved_jobs);
  // The flag is written to disk at once, so the store file appears even though no plan was added.
  EXPECT_TRUE(std::filesystem::exists(dir / "sync.json"));
}

TEST_F(LegacyMigrationTest, UnreadableFileConvertsNothingAndIsTriedAgain) {
  // The config lacks its folder and profile. One unreadable job fails the whole file, so nothing
  // is converted by halves.
  write_text(dir / "saved-jobs.json", R"({"jobs":[{"config":{"name":"n"}}]})");
  auto store = open();
  const auto done = migrate_saved_jobs(store, 100, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), kLegacyPlansUnreadable);
  EXPECT_FALSE(store.data().migrated_saved_jobs);
  EXPECT_TRUE(std::filesystem::exists(dir / "saved-jobs.json"));
  // The failed run has not written the store, and the old file is still there for the next
  // attempt.
  EXPECT_FALSE(std::filesystem::exists(dir / "sync.json"));
}

TEST_F(LegacyMigrationTest, AddsCheckedPlansAfterTheStoredOnesAndMovesTheFile) {
  auto store = open();
  SyncData full;
  // 98 stored plans leave room for two more before the store holds 100.
  for (int i = 0; i < 98; ++i) {
    StoredPlan p;
    p.id = "old-" + std::to_string(i);
    p.spec.name = p.id;
    p.spec.source = LocalSource{"/x"};
    full.jobs.push_back(p);
  }
  ASSERT_TRUE(save_plan_store(store, full));
  write_text(dir / "saved-jobs.json",
             R"({"jobs":[{"enabled":true,"config":["a","/a","p","b","",{},0,60]},)"
             R"({"config":["bad","","p","b"]},{"config":["c","/c","p","b"]},{"config":["d","/d","p","b"]}]})");
  const PlanCheck check = [](const PlanSpec& spec) -> std::optional<std::string> {
    if (std::get<LocalSource>(spec.source).path.empty()) return "Choose a folder.";
    return std::nullopt;
  };
  const auto done = migrate_saved_jobs(store, 1000, check);
  ASSERT_TRUE(done);
  // Counts the jobs that passed the check: a, c and d. Only a and c are stored, since the plan
  // list ends at 100; d does not appear among the skipped ones either.
  EXPECT_EQ(done->converted, 3u);
  EXPECT_EQ(done->skipped, std::vector<std::string>{"Skipped a saved job that could not be converted: Choose a folder."});
  const auto& jobs = store.data().jobs;
  ASSERT_EQ(jobs.size(), 100u);
  EXPECT_EQ(jobs[98].spec.name, "a");
  EXPECT_TRUE(jobs[98].enabled);
  EXPECT_EQ(jobs[98].created_at, 1000);
  // The first run is one interval after the migration: 1000 + 60 * 60 seconds = 4600. Plan c has
  // no interval, so it gets no next run.
  EXPECT_EQ(jobs[98].targets.at(0).next_run, 1000 + 3600);
  EXPECT_EQ(jobs[99].spec.name, "c");
  EXPECT_FALSE(jobs[99].enabled);
  EXPECT_EQ(jobs[99].targets.at(0).next_run, std::nullopt);
  EXPECT_TRUE(store.data().migrated_saved_jobs);
  EXPECT_FALSE(std::filesystem::exists(dir / "saved-jobs.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "migrated.json"));

  // What was saved is what a new opening reads; a second run does nothing.
  const SyncData kept = store.data();
  { const PlanStore closing = std::move(store); }
  auto reopened = open();
  EXPECT_EQ(reopened.data(), kept);
  // The later time 2000 would show up in `created_at` if any job were converted a second time.
  EXPECT_EQ(migrate_saved_jobs(reopened, 2000, check)->converted, 0u);
  EXPECT_EQ(reopened.data(), kept);
}

}  // namespace
}  // namespace quelt::records
