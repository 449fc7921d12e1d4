// How encrypted runs, restores and the repository commands end, through the real program's
// channel. With Debian's restic 0.14: a cancel during the backup, a lock held by a running
// restic (an exclusive one stops the backup; a shared one stops the clean-up and the check), and
// the refusals of the key-file and repository commands with their texts. With the stand-in of a
// later restic (standin_restic.py) for what 0.14 does not do: its exit codes 10, 11 and 12, the
// full snapshot id in the backup's summary, the restore's progress and summary and
// "{id}:{folder}"; and for what 0.14 cannot be made to do here: a file it may not read (exit
// code 3, the tests run as root), and calls still running when the cancel comes (after the
// summary, during the clean-up, during the restore). The stand-in also checks every call's
// arguments and that the password comes only in the environment.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/environment.hpp"
#include "engines/restic/backup_output.hpp"
#include "records/backup/key_file.hpp"
#include "syncjobs/encrypted_runs_fixture.hpp"

namespace quelt::syncjobs {
namespace {

using namespace encrypted_test;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kInUse = "the encrypted backup is in use by another computer or run. Try again later.";

class EncryptedOutcomes : public EncryptedRunsFixture {
 protected:
  // A key file of a backup named `name` at `repository`, made here with a key of its own.
  fs::path key_file_of(const std::string& name, records::backup::KeyFileRepository repository) {
    const std::string key = engines::new_backup_key();
    secrets_.push_back(key);
    const fs::path file = dir_ / (name + ".queltkey");
    records::backup::save_key_file(
        file, records::backup::make_key_file(name, std::move(repository), key, engines::key_fingerprint(key)));
    return file;
  }

  static std::set<std::string> lock_files(const fs::path& repo) {
    std::set<std::string> out;
    if (!fs::exists(repo / "locks")) return out;
    for (const auto& entry : fs::directory_iterator(repo / "locks")) out.insert(entry.path().filename());
    return out;
  }

  // A restic of the test's own that holds a lock on `repo` for as long as it lives: it waits for
  // a new key's password from a pipe that nobody writes. "key passwd" holds an exclusive lock,
  // "key add" a shared one.
  std::unique_ptr<testing::ChildProcess> hold_lock(const fs::path& repo, const std::string& key,
                                                   const std::string& how) {
    const fs::path fifo = dir_ / ("new-password-" + how);
    if (!fs::exists(fifo)) {
      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    const auto before = lock_files(repo);
    auto holder = std::make_unique<testing::ChildProcess>(
        bare_argv(repo, {"key", how, "--new-password-file", fifo.string()}), bare_env(key), dir_.path());
    EXPECT_TRUE(eventually([&] { return lock_files(repo).size() > before.size(); }, std::chrono::seconds(60)))
        << holder->output();
    return holder;
  }

  // The run of a plan whose repository another restic holds locked: an exclusive lock stops the
  // backup; with `shared_too` a shared lock then stops the clean-up and the check (the snapshot is
  // saved), and once the holder is gone its stale lock is cleared by the next run.
  void runs_under_locks(Client& client, bool shared_too) {
    write_source();
    const fs::path repo = dir_ / "vault";
    const auto plan = client.save_plan(source(), records::LocalPlace{repo.string()}, records::Retention{1, 0, 0, 0, 0});
    ASSERT_EQ(client.run(plan).at("status"), "completed");
    const std::string key = saved_key(client, client.repositories().at(0).at("id"));
    {
      const auto holder = hold_lock(repo, key, "passwd");
      const Json stopped = client.run(plan);
      EXPECT_EQ(stopped.at("status"), "failed") << stopped.dump();
      EXPECT_EQ(stopped.at("message"), fmt::format("Backing up failed: {}", kInUse));
    }
    if (!shared_too) return;
    ASSERT_EQ(bare_restic(repo, key, {"unlock"}).first, 0);
    {
      const auto holder = hold_lock(repo, key, "add");
      testing::write_text(source() / "added.txt", "one more");
      const Json held = client.run(plan);
      EXPECT_EQ(held.at("status"), "warning") << held.dump();
      EXPECT_THAT(held.at("message").get<std::string>(),
                  MatchesRegex("Snapshot [0-9a-f]{8} saved: 1 file new and 0 files changed \\(.*\\)\\. .*"));
      EXPECT_THAT(held.at("message").get<std::string>(),
                  EndsWith(fmt::format("Old snapshots were not removed (Clean-up failed: {}). With Object Lock or a key "
                                       "without delete rights this is expected; storage keeps growing until they are "
                                       "removed. Checking the encrypted backup failed: {}",
                                       kInUse, kInUse)));
      EXPECT_EQ(held.at("verify_mismatches"), 1);
      EXPECT_EQ(held.at("deleted_files"), 0);
    }
    const Json after = client.run(plan);
    EXPECT_EQ(after.at("status"), "completed") << after.dump();
    EXPECT_THAT(after.at("message").get<std::string>(),
                EndsWith("Removed 2 old snapshots past the retention policy. Verified."));
    EXPECT_EQ(bare_restic(repo, key, {"check"}).first, 0);
  }
};

TEST_F(EncryptedOutcomes, ACancelDuringTheBackupLeavesTheEarlierSnapshotsAsTheyWere) {
  write_source();
  const fs::path repo = dir_ / "vault";
  // Slow uploads, so that the cancel comes in the middle of the second backup.
  const auto plan =
      first().save_plan(source(), records::LocalPlace{repo.string()}, records::Retention{5, 0, 0, 0, 0}, 256);
  const Json one = first().run(plan);
  ASSERT_EQ(one.at("status"), "completed") << one.dump();
  const std::string repository_id = first().repositories().at(0).at("id");

  testing::write_text(source() / "big.bin", testing::random_bytes(16 * 1024 * 1024, 7));
  const std::string run_id = first().start(plan);
  ASSERT_TRUE(eventually([&] { return first().reports("Copying"); })) << "the backup never reported progress";
  first().cancel(run_id);
  const Json cancelled = first().finished(run_id);
  EXPECT_EQ(cancelled.at("status"), "cancelled") << cancelled.dump();
  EXPECT_EQ(cancelled.at("message"), "Cancelled. Earlier snapshots are unchanged.");
  EXPECT_TRUE(cancelled.value("snapshot_id", Json()).is_null());
  // restic's whole process group ended with the cancel.
  EXPECT_TRUE(eventually([&] { return restic_processes(first().program_.data_dir()).empty(); },
                         std::chrono::seconds(30)));
  const Json snapshots = first().snapshots(repository_id);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].at("id"), one.at("snapshot_id"));
}

TEST_F(EncryptedOutcomes, ALockHeldByARunningResticStopsTheBackupOrItsCleanUpAndCheck) {
  runs_under_locks(first(), true);
}

TEST_F(EncryptedOutcomes, LaterResticsExitCodeForALockedRepository) { runs_under_locks(later(), false); }

TEST_F(EncryptedOutcomes, LaterResticsAnswersThroughTheChannel) {
  write_source();
  testing::write_text(source() / "cache.tmp", "scratch");
  const fs::path repo = dir_ / "vault";
  const auto plan = later().save_plan(source(), records::LocalPlace{repo.string()}, records::Retention{5, 0, 0, 0, 0},
                                      4096, [](records::PlanSpec& spec) {
                                        spec.exclude = {" *.tmp "};
                                        spec.use_vss = true;
                                      });

  // No repository yet: exit code 10, then "init". The summary's full id needs no further call.
  const Json one = later().run(plan);
  ASSERT_EQ(one.at("status"), "completed") << one.dump();
  EXPECT_THAT(one.at("message").get<std::string>(),
              MatchesRegex("Snapshot [0-9a-f]{8} saved: 4 files new and 0 files changed \\(.*\\)\\. Verified\\."));
  EXPECT_THAT(one.at("snapshot_id").get<std::string>(), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(standin_verbs(), (std::vector<std::string>{"cat", "init", "unlock", "backup", "forget", "check"}));
  const auto calls = standin_calls();
  const std::string repository_id = later().repositories().at(0).at("id");
  EXPECT_EQ(calls.at(3), (std::vector<std::string>{"backup", "--json", "-v", "--host", computer_host_name(), "--tag",
                                                   "quelt-data", "--tag", engines::plan_tag(plan.first, plan.second), "--exclude",
                                                   "*.tmp", "--limit-upload", "4096", source().string()}));
  // The volume snapshot that Linux lacks is said once in the log, and never asked of restic.
  ASSERT_TRUE(later().program_.wait_for_text("asks for a volume snapshot")) << later().program_.output();
  EXPECT_EQ(testing::count_lines_with(later().program_.output(), "asks for a volume snapshot"), 1u);

  const Json snapshots = later().snapshots(repository_id);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].at("id"), one.at("snapshot_id"));

  // One folder of the snapshot straight into the target, its progress and its summary's counts.
  forget_standin_calls();
  const fs::path part = dir_ / "restore-part";
  later().events();
  const std::string part_id = later().start_restore(repository_id, one.at("snapshot_id"), part,
                                                     (source() / "scans").string());
  const Json restored_part = later().finished(part_id);
  ASSERT_EQ(restored_part.at("status"), "completed") << restored_part.dump();
  EXPECT_THAT(restored_part.at("message").get<std::string>(), StartsWith("Restored and verified 2 file(s) ("));
  EXPECT_THAT(restored_part.at("message").get<std::string>(), EndsWith(") into " + part.string() + "."));
  EXPECT_EQ(restored_part.at("copied_files"), 2);
  EXPECT_EQ(restored_part.at("copied_bytes"), 370'000);
  std::map<std::string, std::string> scans;
  for (const auto& [path, hash] : testing::tree_hashes(source() / "scans")) scans.emplace(path, hash);
  EXPECT_EQ(testing::tree_hashes(part), scans);
  // The folder is first looked up among the snapshot's folders, then restored in one call.
  ASSERT_EQ(standin_verbs(), (std::vector<std::string>{"snapshots", "restore"}));
  EXPECT_EQ(standin_calls()[1].back(), one.at("snapshot_id").get<std::string>() + ":" + (source() / "scans").string());
  EXPECT_THAT(standin_calls()[1], Not(::testing::Contains("--include")));
  const auto progress = later().progress_of(part_id);
  EXPECT_TRUE(std::ranges::any_of(progress, [](const Json& p) {
    return p.at("phase") == "Restoring" && p.at("total_transfers") == 2 && p.at("total_bytes") == 370'000;
  })) << Json(progress).dump();

  // The whole snapshot: the excluded file is not in it.
  const fs::path whole = dir_ / "restore-whole";
  const Json restored_all = later().restore(repository_id, one.at("snapshot_id"), whole);
  ASSERT_EQ(restored_all.at("status"), "completed") << restored_all.dump();
  auto expected = testing::tree_hashes(source());
  expected.erase("cache.tmp");
  EXPECT_EQ(testing::tree_hashes(restored(whole)), expected);
  EXPECT_EQ(restored_all.at("copied_files"), 4);

  // Exit code 12: a key that does not open the backup, at a place without a record.
  const fs::path copy = dir_ / "vault-copy";
  fs::copy(repo, copy, fs::copy_options::recursive);
  records::backup::KeyFileRepository local;
  local.kind = "local";
  local.path = copy.string();
  EXPECT_EQ(later().refused("backup_import_key_file", {{"path", key_file_of("Other", local).string()},
                                                       {"place", {{"kind", "local"}, {"path", copy.string()}}}}),
            "Opening the encrypted backup failed: the key does not open this encrypted backup.");
}

TEST_F(EncryptedOutcomes, ExitCodeThreeAndCancelsThatComeOnceTheSnapshotIsSaved) {
  write_source();
  const fs::path repo = dir_ / "vault";
  const auto plan = later().save_plan(source(), records::LocalPlace{repo.string()}, records::Retention{5, 0, 0, 0, 0});
  ASSERT_EQ(later().run(plan).at("status"), "completed");
  const std::string repository_id = later().repositories().at(0).at("id");
  // A bandwidth of 0 asks for no limit.
  EXPECT_THAT(standin_calls().at(3), Not(::testing::Contains("--limit-upload")));

  // A file restic may not read: the snapshot is saved without it, and the run warns.
  const fs::path unreadable = source() / "payroll.csv";
  testing::write_text(unreadable, "name,salary\n");
  set_switch("unreadable", unreadable.string());
  const Json partial = later().run(plan);
  clear_switch("unreadable");
  EXPECT_EQ(partial.at("status"), "warning") << partial.dump();
  EXPECT_THAT(partial.at("message").get<std::string>(),
              MatchesRegex("Snapshot [0-9a-f]{8} saved: 0 files new and 0 files changed \\(.*\\)\\. Some .*"));
  EXPECT_THAT(partial.at("message").get<std::string>(),
              EndsWith(". Some files could not be read and are missing from this snapshot (for example open " +
                       unreadable.string() + ": permission denied). Verified."));
  EXPECT_EQ(partial.at("errors"), 1);

  // A cancel that comes once the summary named the saved snapshot keeps it: the run ends as
  // itself, its clean-up put off to the next run.
  set_switch("hold-backup");
  std::string run_id = later().start(plan);
  ASSERT_TRUE(eventually([&] { return fs::exists(standin_dir() / "held-backup"); }));
  later().cancel(run_id);
  const Json after_summary = later().finished(run_id);
  clear_switch("hold-backup");
  EXPECT_EQ(after_summary.at("status"), "completed") << after_summary.dump();
  EXPECT_THAT(after_summary.at("message").get<std::string>(),
              MatchesRegex("Snapshot [0-9a-f]{8} saved: .*\\. Clean-up was cancelled; it runs again next time\\."));
  const Json listed = later().snapshots(repository_id);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].at("id"), after_summary.at("snapshot_id"));

  // A cancel during the clean-up: the check does not run either.
  set_switch("hold-forget");
  run_id = later().start(plan);
  ASSERT_TRUE(eventually([&] { return fs::exists(standin_dir() / "held-forget"); }));
  later().cancel(run_id);
  const Json during_cleanup = later().finished(run_id);
  clear_switch("hold-forget");
  EXPECT_EQ(during_cleanup.at("status"), "completed") << during_cleanup.dump();
  EXPECT_THAT(during_cleanup.at("message").get<std::string>(),
              MatchesRegex("Snapshot [0-9a-f]{8} saved: .*\\. Clean-up was cancelled; it runs again next time\\."));
  EXPECT_EQ(later().snapshots(repository_id).size(), 4u);

  // A cancelled restore keeps what it wrote.
  set_switch("hold-restore");
  const fs::path target = dir_ / "restore";
  const std::string restore_id = later().start_restore(repository_id, listed[0].at("id"), target);
  ASSERT_TRUE(eventually([&] { return fs::exists(standin_dir() / "held-restore"); }));
  later().cancel(restore_id);
  const Json stopped = later().finished(restore_id);
  clear_switch("hold-restore");
  EXPECT_EQ(stopped.at("status"), "cancelled") << stopped.dump();
  EXPECT_EQ(stopped.at("message"), "Restore cancelled. Files already restored are kept.");
  EXPECT_TRUE(fs::exists(restored(target) / "ledger.csv"));
}

// Refusals of the key-file and repository commands, with Debian's restic behind them.
TEST_F(EncryptedOutcomes, RepositoryAndKeyFileRefusals) {
  write_source();
  const fs::path repo = dir_ / "vault";
  const auto plan = first().save_plan(source(), records::LocalPlace{repo.string()}, records::Retention{1, 0, 0, 0, 0});
  const Json one = first().run(plan);
  ASSERT_EQ(one.at("status"), "completed") << one.dump();
  const std::string repository_id = first().repositories().at(0).at("id");
  saved_key(first(), repository_id);
  const fs::path own_key_file = dir_ / ("key-" + repository_id + ".queltkey");
  const Json saved = first().repositories().at(0);

  records::backup::KeyFileRepository local;
  local.kind = "local";
  local.path = repo.string();
  const fs::path other_key_file = key_file_of("Other", local);
  records::backup::KeyFileRepository storage;
  storage.endpoint = "http://127.0.0.1:7480";
  storage.bucket = "vault-bucket";
  storage.prefix = "pc1/";
  const fs::path storage_key_file = key_file_of("Bucket", storage);
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  const fs::path hidden_only = dir_ / "hidden-only";
  testing::write_text(hidden_only / ".directory", "[Desktop Entry]\n");

  const Json local_place = {{"kind", "local"}, {"path", repo.string()}};
  // The system would take such a path cut short at the NUL: here it would write or read "k".
  const std::string with_nul = (dir_ / "k").string() + std::string("\0.queltkey", 10);
  auto import = [](const fs::path& file, const Json& place) { return Json{{"path", file.string()}, {"place", place}}; };
  struct Case {
    std::string command;
    Json args;
    std::string message;
  };
  const Case cases[] = {
      {"backup_import_key_file", import(other_key_file, local_place),
       "Another key is already saved for this folder on this computer."},
      {"backup_import_key_file", import(storage_key_file, local_place), "Choose the storage profile of the bucket."},
      {"backup_import_key_file",
       import(storage_key_file, {{"kind", "storage"}, {"profile_id", ""}, {"bucket", "b"}, {"prefix", ""}}),
       "Choose the storage profile of the bucket."},
      {"backup_import_key_file",
       import(own_key_file, {{"kind", "storage"}, {"profile_id", "p"}, {"bucket", "b"}, {"prefix", ""}}),
       "Choose the folder that holds the encrypted backup."},
      {"backup_import_key_file", import(own_key_file, {{"kind", "local"}, {"path", "vault"}}),
       "Choose the folder that holds the encrypted backup."},
      {"backup_import_key_file", import(own_key_file, {{"kind", "connection"}, {"connection_id", ""}, {"path", "/x"}}),
       "Choose the folder that holds the encrypted backup."},
      {"backup_import_key_file", import(other_key_file, {{"kind", "local"}, {"path", empty.string()}}),
       "No encrypted backup was found in " + empty.string() + ". Check that you chose the right place."},
      {"backup_save_key_file", {{"repositoryId", repository_id}, {"path", "key.queltkey"}},
       "Choose where to save the key file."},
      {"backup_save_key_file", {{"repositoryId", repository_id}, {"path", with_nul}}, "The path contains a NUL character"},
      {"backup_read_key_file", {{"path", with_nul}}, "The path contains a NUL character"},
      {"backup_import_key_file", import(with_nul, local_place), "The path contains a NUL character"},
      {"backup_save_key_file", {{"repositoryId", "no-such-backup"}, {"path", (dir_ / "k.queltkey").string()}},
       "Encrypted backup not found. Refresh the list."},
      {"backup_restore_snapshot", Client::restore_request(repository_id, one.at("snapshot_id"), hidden_only),
       "Choose an empty folder to restore into, so no file there is overwritten."},
      {"backup_restore_snapshot", Client::restore_request(repository_id, one.at("snapshot_id"), "restored"),
       "Choose an empty folder to restore into."},
  };
  for (const auto& c : cases) EXPECT_EQ(first().refused(c.command, c.args), c.message) << c.args.dump();
  // Nothing was stored or changed by a refusal: the one record as it was after its key file was saved.
  EXPECT_EQ(first().repositories(), Json::array({saved}));
  EXPECT_FALSE(fs::exists(dir_ / "k.queltkey"));
  EXPECT_FALSE(fs::exists(dir_ / "k"));

  // A first run into a folder that holds files makes no record and no key.
  const fs::path used = dir_ / "used";
  testing::write_text(used / "old.txt", "old");
  const Json into_used = first().run(first().save_plan(source(), records::LocalPlace{used.string()},
                                                       records::Retention{1, 0, 0, 0, 0}));
  EXPECT_EQ(into_used.at("status"), "failed");
  EXPECT_EQ(into_used.at("message"),
            "The folder " + used.string() + " already holds files. Choose an empty folder for a new encrypted backup.");
  EXPECT_EQ(first().repositories().size(), 1u);

  // A known backup whose folder was emptied and reused: refused, and never made again there.
  fs::remove_all(repo);
  testing::write_text(repo / "notes.txt", "someone else's");
  const Json into_reused = first().run(plan);
  EXPECT_EQ(into_reused.at("status"), "failed");
  EXPECT_EQ(into_reused.at("message"),
            "The folder " + repo.string() + " has files but no encrypted backup. Choose an empty folder.");
  EXPECT_FALSE(fs::exists(repo / "config"));
  // Its own key file for its own place answers the record at once: restic, which would find no
  // backup there now, is not asked.
  Json record = saved;
  record.erase("has_key");
  record.erase("plans");
  EXPECT_EQ(first().ok("backup_import_key_file", import(own_key_file, local_place)), record);
}

}  // namespace
}  // namespace quelt::syncjobs
