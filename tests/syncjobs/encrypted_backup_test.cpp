// The encrypted backup run on a folder of this computer with Debian's restic, called as the plan
// run calls it: the stages it reports, one after the other, and the change guard, whose report
// stops the clean-up only on the plan's own folder and only until the run is approved.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stop_token>

#include "engines/restic/repository_calls.hpp"
#include "support/temp_dir.hpp"
#include "syncjobs/copy_step_fixture.hpp"
#include "syncjobs/encrypted_backup.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;
using records::RunStatus;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::Contains;

class EncryptedBackupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = engines::find_restic();
    if (!program_) GTEST_SKIP() << "restic is not installed";
  }

  // A new repository in `name` of the test's folder, and the run's request for `source`.
  EncryptedBackupRequest request(const std::string& name, const fs::path& source) {
    auto env = engines::restic_environment(*program_, dir_ / "data", engines::LocalRepository{(dir_ / name).string()},
                                           "a password of the test");
    EXPECT_TRUE(env) << env.error().display();
    EXPECT_TRUE(engines::init_repository(*env));
    EncryptedBackupRequest r;
    r.env = std::move(*env);
    r.cancel = cancel_.get_token();
    r.progress = [this](const records::backup::SyncProgress& p) {
      std::scoped_lock lock(mutex_);
      progress_.push_back(p);
    };
    r.run_id = "run-" + name;
    r.plan.id = "plan-1";
    r.plan.spec.name = "Ledger";
    r.plan.spec.source = records::LocalSource{source.string()};
    r.target.id = "main";
    r.target.engine = records::Engine::Encrypted;
    r.target.retention = records::Retention{1, 0, 0, 0, 0};
    r.plan.spec.targets = {r.target};
    r.source_folder = source.string();
    r.host_name = "test-host";
    r.started_at = 1'766'000'000;
    return r;
  }

  // The phases reported, each once for a row of reports.
  std::vector<std::string> phases() {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& p : progress_) {
      if (out.empty() || out.back() != p.phase) out.push_back(p.phase);
    }
    return out;
  }

  testing::TempDir dir_;
  std::optional<fs::path> program_;
  std::stop_source cancel_;
  std::mutex mutex_;
  std::vector<records::backup::SyncProgress> progress_;
};

TEST_F(EncryptedBackupRun, ReportsItsStagesOneAfterTheOther) {
  const fs::path source = dir_ / "source";
  testing::write_text(source / "disk.img", testing::random_bytes(4 * 1024 * 1024, 3));
  auto r = request("vault", source);
  // Progress ten times a second and a slow upload: the backup reports while it copies.
  for (auto& [name, value] : r.env.env) {
    if (name == "RESTIC_PROGRESS_FPS") value = "10";
  }
  r.target.bandwidth_kib = 2048;
  const auto record = run_encrypted_backup(std::move(r));
  ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
  EXPECT_THAT(phases(), ElementsAre("Scanning", "Copying", "Cleaning up", "Verifying"));
  std::scoped_lock lock(mutex_);
  for (const auto& p : progress_) {
    if (p.phase == "Copying") {
      EXPECT_EQ(p.total_bytes, 4u * 1024 * 1024);
    } else {
      EXPECT_EQ(p.bytes + p.total_bytes + p.transfers + p.total_transfers, 0u) << p.phase;
    }
  }
}

TEST_F(EncryptedBackupRun, TheGuardStopsTheCleanUpOnlyOnThePlansOwnFolderUntilApproved) {
  // Files renamed by ransomware and its note beside them.
  const fs::path source = dir_ / "source";
  for (int i = 0; i < 4; ++i) {
    testing::write_text(source / fmt::format("letter{}.docx.lockbit", i), testing::random_bytes(2000, i));
  }
  testing::write_text(source / "!!!README!!!.txt", "Your files are encrypted.");
  struct Case {
    std::string name;
    bool own_folder;
    records::RunTrigger trigger;
    RunStatus status;
  };
  const Case cases[] = {
      {"own-folder", true, records::RunTrigger::Manual, RunStatus::Blocked},
      {"dump-folder", false, records::RunTrigger::Manual, RunStatus::Completed},
      {"approved", true, records::RunTrigger::Approved, RunStatus::Completed},
  };
  for (const auto& c : cases) {
    {
      std::scoped_lock lock(mutex_);
      progress_.clear();
    }
    auto r = request(c.name, source);
    r.guard_applies = c.own_folder;
    r.trigger = c.trigger;
    const auto env = r.env;
    const auto record = run_encrypted_backup(std::move(r));
    EXPECT_EQ(record.status, c.status) << c.name << ": " << record.message;
    ASSERT_TRUE(record.guard) << c.name;
    EXPECT_TRUE(record.guard->blocked) << c.name;
    ASSERT_TRUE(record.snapshot_id) << c.name;
    // The snapshot is saved in every case; a blocked run leaves the clean-up and the check.
    auto listed = engines::list_snapshots(env, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u) << c.name;
    EXPECT_EQ(listed->at(0).id, *record.snapshot_id) << c.name;
    if (c.status == RunStatus::Blocked) {
      EXPECT_THAT(record.message, EndsWith(std::string(kEncryptedBlocked)));
      EXPECT_THAT(phases(), Not(Contains("Cleaning up")));
    } else {
      EXPECT_THAT(record.message, EndsWith("Verified.")) << c.name;
      EXPECT_THAT(phases(), Contains("Verifying"));
    }
  }
}

}  // namespace
}  // namespace quelt::syncjobs
