// Copy runs of plans through the real program's channel into a bucket of the gateway: data that
// looks like an attack (files encrypted and renamed with a ransom note beside them, an emptied
// source for a mirror, a source replaced wholesale) is stopped before anything is written, every
// object at the destination stays as it was, and the run goes ahead once approved; a cancel in
// the middle of a copy leaves no engine behind; no secret reaches a command line or the log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/copy_gateway.hpp"
#include "records/backup/plan.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"
#include "syncjobs/copy_step_fixture.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TestProgram;
using ::testing::IsEmpty;
using ::testing::Not;

// Limits each wait on its own: finished() and the loop that waits for copying both take a fresh
// 300 seconds, so one test can wait longer than this in total.
constexpr std::chrono::seconds kRunWait{300};
// The reason texts in kAttacks and the archive counts in the guarded test are written out for 1000
// files, so a change here has to be carried into those too.
constexpr int kFiles = 1000;

class CopyRunsChannel : public testing::GatewayBuckets {
 protected:
  // The order matters: the profile can only be added once the program is running, and save_plan()
  // needs both the bucket name and the profile id set here.
  void SetUp() override {
    QUELT_CONNECT_GATEWAY();
    bucket_ = make_bucket("copyrun");
    program_.emplace(QUELT_DATA_EXECUTABLE);
    program_->start();
    profile_id_ = program_->call_ok("add_profile", {{"profile", testing::gateway_profile_json("Main")}}).at("id");
    fs::create_directories(source());
  }

  fs::path source() const { return dir_ / "source"; }

  // Besides returning the plan's id, this stores the id of its only target in target_id_, which
  // run() reads. Saving a second plan in one test would make run() pair the first plan with the
  // second plan's target.
  std::string save_plan(records::Mode mode, std::uint32_t bandwidth_kib = 0) {
    records::PlanSpec spec;
    spec.name = "Office files";
    spec.source = records::LocalSource{source().string()};
    records::Target target;
    target.destination = records::QueltPlace{profile_id_, bucket_, "office/"};
    target.schedule = records::ManualSchedule{};
    target.mode = mode;
    target.bandwidth_kib = bandwidth_kib;
    spec.targets.push_back(target);
    // The spec is serialized and parsed again so that it travels as a nested JSON object, not as a
    // string holding JSON.
    const Json saved = program_->call_ok(
        "sync_save_job",
        {{"id", nullptr}, {"spec", Json::parse(records::write_compact(spec).value())}, {"sourceSecret", nullptr}});
    target_id_ = saved.at("spec").at("targets").at(0).at("id");
    return saved.at("id");
  }

  // Runs the plan's target and answers its record once finished.
  Json run(const std::string& plan_id) {
    // The reply is a list of run ids; one target was asked for, so the first entry is the run to
    // follow.
    const Json ids = program_->call_ok("sync_run_job", {{"id", plan_id}, {"targetId", target_id_}});
    return finished(ids.at(0));
  }
  // Polls the history until the run has any status other than "running", so blocked and cancelled
  // runs are returned as well as completed ones. On timeout it records a failure and returns null,
  // on which a caller's at("status") then throws and ends the test.
  Json finished(const std::string& run_id) {
    const auto until = std::chrono::steady_clock::now() + kRunWait;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& record : program_->call_ok("sync_list_history", {{"jobId", nullptr}})) {
        if (record.at("id") == run_id && record.at("status") != "running") return record;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "run " << run_id << " did not finish";
    return nullptr;
  }

  // Key to ETag of every object under the plan's folder (the archive included).
  std::map<std::string, std::string> objects() const {
    // A failed listing gives an empty map as well as a recorded failure. Two maps compare equal
    // only if they hold the same keys with the same ETags, which is how the test sees that nothing
    // was added, removed or changed.
    std::map<std::string, std::string> out;
    auto all = s3::list_folder_objects(*s3_, bucket_, "office/");
    EXPECT_TRUE(all.has_value());
    if (all) {
      for (const auto& o : *all) out.emplace(o.key.value_or(""), o.etag.value_or(""));
    }
    return out;
  }

  std::string bucket_;
  std::string profile_id_;
  std::string target_id_;
  // Optional so that the program is constructed in SetUp(), after the gateway connection, and not
  // together with the fixture.
  std::optional<TestProgram> program_;
  testing::TempDir dir_;
};

struct Attack {
  const char* name;
  records::Mode mode;
  // A plain function pointer, so the lambdas in kAttacks cannot capture anything.
  void (*damage)(const fs::path& source);
  const char* first_reason;
};

const Attack kAttacks[] = {
    {"ransomware", records::Mode::Mirror,
     [](const fs::path& source) {
       // 1000 * 4 / 10 gives 400 files, letter0000 to letter0399. Each loses its old name, which a
       // mirror would delete; the .lockbit copies and the note are new names and do not add to the
       // 400 in the expected reason.
       for (int i = 0; i < kFiles * 4 / 10; ++i) {
         const auto original = source / fmt::format("docs/letter{:04}.docx", i);
         testing::write_text(fs::path(original.string() + ".lockbit"), testing::random_bytes(1500, i));
         fs::remove(original);
       }
       testing::write_text(source / "docs/!!!README!!!.txt", "Your files are encrypted.");
     },
     "400 of 1000 files (40%) would be replaced or deleted in one run; the limit is 20%."},
    {"emptied", records::Mode::Mirror,
     [](const fs::path& source) {
       // remove_all() deletes the folder itself too, so it is created again: the case is a source
       // that exists but is empty, not one that is missing.
       fs::remove_all(source);
       fs::create_directories(source);
     },
     "The source is empty, so mirroring would delete all 1000 files at the destination. Check that the drive or "
     "server is connected."},
    {"replaced", records::Mode::Copy,
     [](const fs::path& source) {
       // Every name stays and only the contents change, so this case reaches 100% through
       // replacements alone, in Copy mode.
       for (int i = 0; i < kFiles; ++i) {
         testing::write_text(source / fmt::format("docs/letter{:04}.docx", i), testing::random_bytes(1200, i));
       }
     },
     "1000 of 1000 files (100%) would be replaced or deleted in one run; the limit is 20%."},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the struct's raw bytes.
void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

class GuardedRuns : public CopyRunsChannel, public ::testing::WithParamInterface<Attack> {};

TEST_P(GuardedRuns, AreStoppedBeforeWritingUntilApproved) {
  const Attack& attack = GetParam();
  // A .docx file is a ZIP container, so the healthy letters begin with the ZIP signature.
  const std::string zip_head("PK\x03\x04", 4);
  for (int i = 0; i < kFiles; ++i) {
    testing::write_text(source() / fmt::format("docs/letter{:04}.docx", i), zip_head + fmt::format("letter {}", i));
  }
  const std::string plan_id = save_plan(attack.mode);
  const Json first = run(plan_id);
  ASSERT_EQ(first.at("status"), "completed") << first.dump();
  EXPECT_EQ(first.at("copied_files"), kFiles);
  const auto before = objects();
  // Exactly 1000 objects also means that the first run archived nothing, so whatever is in the
  // archive later comes from the approved run.
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kFiles));

  attack.damage(source());
  const Json blocked = run(plan_id);
  EXPECT_EQ(blocked.at("status"), "blocked") << blocked.dump();
  EXPECT_EQ(blocked.at("message"), kGuardBlockedMessage);
  EXPECT_EQ(blocked.at("guard").at("reasons").at(0), attack.first_reason);
  EXPECT_EQ(objects(), before);
  // The target keeps the stopped run until it is approved.
  Json state;
  // The entry is copied into state because the returned list is gone after the loop. If the plan
  // is not listed, state stays null and the assertion below stops the test.
  for (const auto& plan : program_->call_ok("sync_list_jobs")) {
    if (plan.at("id") == plan_id) state = plan.at("targets").at(0);
  }
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state.at("blocked").at("run_id"), blocked.at("id"));

  // Approval starts a new run and answers its id directly, not in a list; the blocked run keeps
  // its own record.
  const std::string approved_id = program_->call_ok("sync_approve_blocked", {{"id", plan_id}, {"targetId", target_id_}});
  const Json approved = finished(approved_id);
  EXPECT_EQ(approved.at("trigger"), "approved");
  EXPECT_EQ(approved.at("status"), "completed") << approved.dump();
  // What the source now holds is at the destination; what it replaced or removed is archived.
  const auto after = objects();
  std::size_t archived = 0;
  for (const auto& [key, etag] : after) {
    if (key.starts_with("office/.quelt-archive/")) ++archived;
  }
  // Only old objects that were replaced or deleted count: 400 for ransomware, 1000 for the other
  // two. The name is compared as a std::string because == on two char pointers would compare
  // addresses.
  const std::size_t changed = attack.mode == records::Mode::Mirror ? (attack.name == std::string("emptied") ? 1000 : 400)
                                                                   : 1000;
  EXPECT_EQ(archived, changed) << attack.name;
  for (const auto& [key, etag] : before) {
    // "office/docs/letter0007.docx" becomes "docs/letter0007.docx", and an archived copy must end
    // in "/docs/letter0007.docx" with the old ETag, whatever folders lie between. In the
    // ransomware case letter0399 is found in the archive and letter0400 still in place.
    const auto name = key.substr(std::string("office/").size());
    const auto kept = after.find(key);
    const bool same_in_place = kept != after.end() && kept->second == etag;
    const bool in_archive = std::ranges::any_of(after, [&](const auto& entry) {
      return entry.first.starts_with("office/.quelt-archive/") && entry.first.ends_with("/" + name) &&
             entry.second == etag;
    });
    EXPECT_TRUE(same_in_place || in_archive) << attack.name << ": " << key;
  }
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Attacks, GuardedRuns, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyRunsChannel, CancelDuringACopyLeavesNoEngineAndNoSecretOnACommandLine) {
  testing::write_text(source() / "big.bin", testing::random_bytes(8 * 1024 * 1024, 9));
  // At 64 KiB per second, 8 MiB takes 8192 / 64 = 128 seconds, which leaves ample time to cancel
  // while the only file is still incomplete.
  const std::string plan_id = save_plan(records::Mode::Copy, 64);
  const Json ids = program_->call_ok("sync_run_job", {{"id", plan_id}, {"targetId", target_id_}});
  const std::string run_id = ids.at(0);

  // Wait for the copy itself: the engine's first statistics under the phase "Copying".
  const auto until = std::chrono::steady_clock::now() + kRunWait;
  bool copying = false;
  while (!copying && std::chrono::steady_clock::now() < until) {
    for (const auto& plan : program_->call_ok("sync_list_jobs")) {
      for (const auto& running : plan.at("running")) {
        const auto& progress = running.at("progress");
        // Progress may not be an object yet, so that is checked first; at() would throw on null.
        if (progress.is_object() && progress.at("phase") == "Copying" && progress.at("total_bytes") > 0) {
          copying = true;
        }
      }
    }
    if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(copying);
  // This shows that the search does find a live engine, without which the same search coming back
  // empty after the cancel would prove nothing. The two key searches below likewise only mean
  // something while the engine runs.
  EXPECT_THAT(testing::processes_with_cmdline_containing(program_->data_dir().string()), Not(IsEmpty()));
  EXPECT_THAT(testing::processes_with_cmdline_containing(env_->main_user.secret_access_key), IsEmpty());
  EXPECT_THAT(testing::processes_with_cmdline_containing(env_->main_user.access_key_id), IsEmpty());

  program_->call_ok("sync_cancel_run", {{"id", run_id}});
  const Json record = finished(run_id);
  EXPECT_EQ(record.at("status"), "cancelled") << record.dump();
  EXPECT_EQ(record.at("message"), "Cancelled after copying 0 files. Files already copied stay at the destination.");
  EXPECT_THAT(testing::processes_with_cmdline_containing(program_->data_dir().string()), IsEmpty());
  // Nothing of the run is left in the engine's run folder.
  const fs::path run_folder = program_->data_dir() / "sync-run";
  // is_empty() throws on a missing path, and a missing folder is as good a result as an empty one.
  if (fs::exists(run_folder)) {
    EXPECT_TRUE(fs::is_empty(run_folder));
  }
  // Checked after the run has ended, so the output searched covers the start, the copy and the
  // cancel.
  EXPECT_EQ(program_->output().find(env_->main_user.secret_access_key), std::string::npos);
}

}  // namespace
}  // namespace quelt::syncjobs
