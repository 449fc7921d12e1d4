// Encrypted plans through the real program's channel with Debian's restic: repositories in a
// folder of this computer, in a bucket of the gateway and on the loopback sshd through rclone.
// The first run makes the repository and its key, later runs add snapshots, the retention
// removes old ones and every run ends with restic's check; the snapshots list and restore
// byte-equal into an empty folder, also from a second data folder that imported the saved key
// file; wrong and damaged key files are refused with their texts; a run killed with its program
// leaves a stale lock that the next run clears; a creation of the repository killed half-way
// (restic and the program) is made again by the next run; attack-like changes stop the clean-up
// until the run is approved. No key, password or storage secret reaches the program's output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncjobs/encrypted_runs_fixture.hpp"

namespace quelt::syncjobs {
namespace {

using namespace encrypted_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class EncryptedRuns : public EncryptedRunsFixture {};

// One kind of place that holds a repository: how the first program names it (a profile or a
// connection saved there first), how the test sees the repository there without the program,
// and how a second data folder names it to import the key file.
struct RepositoryPlace {
  std::string name;
  records::Place place;
  // Whether the repository's config is in the place, as the place's own side shows it.
  std::function<bool()> made;
  // The kind a key file of the repository says.
  std::string key_file_kind;
  // The place the second program chooses for the key file, and the place it imports then.
  std::function<Json(Client& second)> chosen;
  std::function<Json(const Json& chosen)> imported;
};

class EncryptedRunsInEveryPlace : public EncryptedRuns, public ::testing::WithParamInterface<std::string> {
 protected:
  // The place of the parameter's kind; none when its server is not running.
  std::optional<RepositoryPlace> repository_place(const std::string& wanted) {
    const auto as_chosen = [](const Json& chosen) { return chosen; };
    if (wanted == "local") {
      const fs::path repo = dir_ / "vault";
      const Json chosen = {{"kind", "local"}, {"path", repo.string()}};
      return RepositoryPlace{wanted, records::LocalPlace{repo.string()},
                             [repo] { return fs::exists(repo / "config"); }, "local",
                             [chosen](Client&) { return chosen; }, as_chosen};
    }
    if (wanted == "bucket") {
      if (!connect()) return std::nullopt;
      const std::string bucket = make_bucket("encrun");
      const std::string profile_id =
          first().ok("add_profile", {{"profile", testing::gateway_profile_json("Main")}}).at("id");
      secrets_.push_back(env_->main_user.secret_access_key);
      // Through a profile of its own and a place that names another bucket: the key file's
      // bucket and prefix are opened with that profile.
      return RepositoryPlace{
          wanted, records::QueltPlace{profile_id, bucket, "pc1/"},
          [this, bucket] {
            auto objects = s3::list_folder_objects(*s3_, bucket, "pc1/");
            return objects && std::ranges::any_of(*objects, [](const auto& o) { return o.key == "pc1/config"; });
          },
          "storage",
          [](Client& second) -> Json {
            const std::string other = second.ok("add_profile", {{"profile", testing::gateway_profile_json("Other")}}).at("id");
            return {{"kind", "storage"}, {"profile_id", other}, {"bucket", "elsewhere"}, {"prefix", ""}};
          },
          [bucket](const Json& chosen) -> Json {
            return {{"kind", "storage"}, {"profile_id", chosen.at("profile_id")}, {"bucket", bucket}, {"prefix", "pc1/"}};
          }};
    }
    if (wanted == "sftp") {
      if (env_text("SFTP_PORT").empty()) return std::nullopt;
      secrets_.push_back(env_text("SFTP_PASSWORD"));
      const auto save_connection = [](Client& client) -> std::string {
        return client
            .ok("sync_save_connection",
                {{"input",
                  {{"id", nullptr},
                   {"name", "Home server"},
                   {"kind",
                    {{"type", "sftp"},
                     {"host", env_text("SFTP_HOST")},
                     {"port", std::stoi(env_text("SFTP_PORT"))},
                     {"user", env_text("SFTP_USER")}}},
                   {"secret", env_text("SFTP_PASSWORD")},
                   {"sign_in_id", nullptr}}}})
            .at("id");
      };
      const std::string folder = "enc-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
      const fs::path on_server = fs::path(env_text("SFTP_HOME")) / folder;
      return RepositoryPlace{wanted, records::ConnectionPlace{save_connection(first()), "/" + folder},
                             [on_server] { return fs::exists(on_server / "config"); }, "server",
                             [save_connection, folder](Client& second) -> Json {
                               return {{"kind", "connection"}, {"connection_id", save_connection(second)},
                                       {"path", "/" + folder}};
                             },
                             as_chosen};
    }
    return std::nullopt;
  }
};

// The first run makes the repository and its key, later runs add snapshots and the retention
// removes the oldest, every run ends with restic's check; the snapshots list and restore
// byte-equal into an empty folder, also from a second data folder that imported the saved key
// file; the run leaves no configuration of the sync engine behind.
TEST_P(EncryptedRunsInEveryPlace, SnapshotsRetentionRestoreAndTheKeyFileElsewhere) {
  const auto side = repository_place(GetParam());
  if (!side) {
    if (testing::servers_required()) FAIL() << "the " << GetParam() << " test server is not running";
    GTEST_SKIP() << "no " << GetParam() << " test server: scripts/servers.sh starts it";
  }
  write_source();
  const auto plan = first().save_plan(source(), side->place, records::Retention{2, 0, 0, 0, 0});

  first().events();
  const std::string one_id = first().start(plan);
  const Json one = first().finished(one_id);
  ASSERT_EQ(one.at("status"), "completed") << one.dump();
  // The copy's figures are those of the whole source: restic's first counts, made while it still
  // scans, go out as scanning.
  for (const Json& p : first().progress_of(one_id)) {
    if (p.at("phase") != "Copying") continue;
    EXPECT_EQ(p.at("total_transfers"), 4) << p.dump();
    EXPECT_EQ(p.at("total_bytes"), 570'026) << p.dump();
  }
  EXPECT_THAT(one.at("message").get<std::string>(),
              ::testing::MatchesRegex("Snapshot [0-9a-f]{8} saved: 4 files new and 0 files changed \\(.* of new data "
                                      "after deduplication and compression\\)\\. Verified\\."));
  EXPECT_EQ(one.at("copied_files"), 4);
  const Json repositories = first().repositories();
  ASSERT_EQ(repositories.size(), 1u);
  const std::string repository_id = repositories[0].at("id");
  EXPECT_EQ(repositories[0].at("has_key"), true);
  EXPECT_EQ(repositories[0].at("plans"), Json::array({"Ledger"}));
  EXPECT_TRUE(side->made());

  testing::write_text(source() / "ledger.csv", "date,amount\n2026-01-01,10\n2026-01-02,20\n");
  const Json two = first().run(plan);
  ASSERT_EQ(two.at("status"), "completed") << two.dump();
  EXPECT_THAT(two.at("message").get<std::string>(), HasSubstr("0 files new and 1 file changed"));
  testing::write_text(source() / "added.txt", "one more");
  const Json three = first().run(plan);
  ASSERT_EQ(three.at("status"), "completed") << three.dump();
  EXPECT_THAT(three.at("message").get<std::string>(),
              HasSubstr("Removed 1 old snapshot past the retention policy. Verified."));
  // A snapshot removed is no deleted file.
  EXPECT_EQ(three.at("deleted_files"), 0);

  const Json snapshots = first().snapshots(repository_id);
  ASSERT_EQ(snapshots.size(), 2u) << snapshots.dump();
  EXPECT_EQ(snapshots[0].at("id"), three.at("snapshot_id"));
  EXPECT_EQ(snapshots[1].at("id"), two.at("snapshot_id"));
  const fs::path whole = dir_ / "restore-whole";
  const Json restored_all = first().restore(repository_id, three.at("snapshot_id"), whole);
  ASSERT_EQ(restored_all.at("status"), "completed") << restored_all.dump();
  EXPECT_EQ(testing::tree_hashes(restored(whole)), testing::tree_hashes(source()));

  // The key file: owner-only, read without its key, imported on a second data folder.
  const std::string key = saved_key(first(), repository_id);
  const fs::path key_file = dir_ / ("key-" + repository_id + ".queltkey");
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Json summary = first().ok("backup_read_key_file", {{"path", key_file.string()}});
  EXPECT_EQ(summary.at("fingerprint"), repositories[0].at("fingerprint"));
  EXPECT_EQ(summary.at("kind"), side->key_file_kind);
  EXPECT_EQ(summary.dump().find(key), std::string::npos);

  const Json chosen = side->chosen(second());
  const Json imported = second().ok("backup_import_key_file", {{"path", key_file.string()}, {"place", chosen}});
  EXPECT_EQ(imported.at("fingerprint"), repositories[0].at("fingerprint"));
  EXPECT_EQ(imported.at("place"), side->imported(chosen));
  const Json elsewhere = second().snapshots(imported.at("id"));
  ASSERT_EQ(elsewhere.size(), 2u);
  EXPECT_EQ(elsewhere[0].at("id"), three.at("snapshot_id"));
  const fs::path again = dir_ / "restore-elsewhere";
  const Json restored_elsewhere = second().restore(imported.at("id"), three.at("snapshot_id"), again);
  ASSERT_EQ(restored_elsewhere.at("status"), "completed") << restored_elsewhere.dump();
  EXPECT_EQ(testing::tree_hashes(restored(again)), testing::tree_hashes(source()));

  // The sync engine's configuration of the repository is gone with the runs.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(first().program_.data_dir() / "sync-run", ec)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("restic-rclone-")) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Places, EncryptedRunsInEveryPlace, ::testing::Values("local", "bucket", "sftp"),
                         [](const auto& info) { return info.param; });

// The daily retention keeps a day's newest snapshot: an unchanged run saves one with nothing new,
// which replaces the first.
TEST_F(EncryptedRuns, AnUnchangedRunReplacesTheDaysSnapshot) {
  write_source();
  const auto plan = first().save_plan(source(), records::LocalPlace{(dir_ / "vault").string()},
                                      records::Retention{0, 7, 0, 0, 0});
  const Json one = first().run(plan);
  ASSERT_EQ(one.at("status"), "completed") << one.dump();
  const Json two = first().run(plan);
  ASSERT_EQ(two.at("status"), "completed") << two.dump();
  EXPECT_THAT(two.at("message").get<std::string>(), HasSubstr("0 files new and 0 files changed"));
  EXPECT_THAT(two.at("message").get<std::string>(), HasSubstr("Removed 1 old snapshot past the retention policy."));
  const Json snapshots = first().snapshots(first().repositories().at(0).at("id"));
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].at("id"), two.at("snapshot_id"));
}

// Restores refused before anything is recorded, one folder of an older snapshot, the key file
// read by bare restic, and key files of another backup and damaged ones refused with their texts;
// a plan into the folder of another key's backup fails.
TEST_F(EncryptedRuns, KeyFilesOfAnotherBackupOrDamagedAreRefused) {
  write_source();
  const fs::path repo = dir_ / "vault";
  const auto plan = first().save_plan(source(), records::LocalPlace{repo.string()}, records::Retention{2, 0, 0, 0, 0});
  const Json two = first().run(plan);
  ASSERT_EQ(two.at("status"), "completed") << two.dump();
  testing::write_text(source() / "added.txt", "one more");
  const Json three = first().run(plan);
  ASSERT_EQ(three.at("status"), "completed") << three.dump();
  const Json repositories = first().repositories();
  ASSERT_EQ(repositories.size(), 1u);
  const std::string repository_id = repositories[0].at("id");

  const fs::path whole = dir_ / "restore-whole";
  ASSERT_EQ(first().restore(repository_id, three.at("snapshot_id"), whole).at("status"), "completed");
  EXPECT_EQ(first().refused("backup_restore_snapshot",
                            {{"request",
                              {{"repository_id", repository_id},
                               {"snapshot_id", three.at("snapshot_id")},
                               {"root", nullptr},
                               {"target", whole.string()}}}}),
            "Choose an empty folder to restore into, so no file there is overwritten.");
  EXPECT_EQ(first().refused("backup_restore_snapshot", {{"request",
                                                         {{"repository_id", repository_id},
                                                          {"snapshot_id", "--target=/"},
                                                          {"root", nullptr},
                                                          {"target", (dir_ / "x").string()}}}}),
            "This is not a snapshot of this encrypted backup. Refresh the list and choose one.");
  const fs::path part = dir_ / "restore-part";
  const Json restored_part = first().restore(repository_id, two.at("snapshot_id"), part, (source() / "scans").string());
  ASSERT_EQ(restored_part.at("status"), "completed") << restored_part.dump();
  std::map<std::string, std::string> scans;
  for (const auto& [path, hash] : testing::tree_hashes(source())) {
    if (path.starts_with("scans/")) scans.emplace(path, hash);
  }
  const auto part_hashes = testing::tree_hashes(part);
  std::map<std::string, std::string> part_scans;
  for (const auto& [path, hash] : part_hashes) {
    const auto at = path.find("scans/");
    if (at != std::string::npos) part_scans.emplace(path.substr(at), hash);
  }
  EXPECT_EQ(part_scans, scans);

  const std::string key = saved_key(first(), repository_id);
  const fs::path key_file = dir_ / ("key-" + repository_id + ".queltkey");
  EXPECT_EQ(bare_restic(repo, key, {"check"}).first, 0);
  const Json local_place = {{"kind", "local"}, {"path", repo.string()}};

  // A key file of another backup, and a damaged one.
  fs::create_directories(dir_ / "other-source");
  testing::write_text(dir_ / "other-source" / "a.txt", "a");
  const auto other = first().save_plan(dir_ / "other-source", records::LocalPlace{(dir_ / "other").string()},
                                       records::Retention{1, 0, 0, 0, 0});
  ASSERT_EQ(first().run(other).at("status"), "completed");
  std::string other_id;
  for (const auto& r : first().repositories()) {
    if (r.at("id") != repository_id) other_id = r.at("id");
  }
  saved_key(first(), other_id);
  const fs::path other_file = dir_ / ("key-" + other_id + ".queltkey");
  const fs::path third_repo = dir_ / "vault-copy";
  fs::copy(repo, third_repo, fs::copy_options::recursive);
  EXPECT_EQ(second().refused("backup_import_key_file",
                             {{"path", other_file.string()}, {"place", {{"kind", "local"}, {"path", third_repo.string()}}}}),
            "Opening the encrypted backup failed: the key does not open this encrypted backup.");
  std::string damaged = testing::read_text(key_file);
  const auto at = damaged.find(key);
  damaged[at + 5] = damaged[at + 5] == 'A' ? 'B' : 'A';
  testing::write_text(dir_ / "damaged.queltkey", damaged);
  EXPECT_EQ(second().refused("backup_read_key_file", {{"path", (dir_ / "damaged.queltkey").string()}}),
            "The key file is damaged: its key does not match its fingerprint.");
  EXPECT_EQ(second().refused("backup_import_key_file",
                             {{"path", (dir_ / "damaged.queltkey").string()}, {"place", local_place}}),
            "The key file is damaged: its key does not match its fingerprint.");

  // A plan of the second program into the other key's folder: the other key's backup.
  const auto intruder = second().save_plan(source(), records::LocalPlace{(dir_ / "other").string()},
                                           records::Retention{1, 0, 0, 0, 0});
  const Json refused_run = second().run(intruder);
  EXPECT_EQ(refused_run.at("status"), "failed");
  EXPECT_THAT(refused_run.at("message").get<std::string>(),
              HasSubstr("already holds an encrypted backup made with another key"));
}

// restic 0.14 puts one folder of a snapshot below the target with its whole path: the message
// names that folder. A folder the snapshot lacks, or one written to read as an option, is refused
// before anything runs; a restore into the backup's own folder too; one of no file says so.
TEST_F(EncryptedRuns, RestoresNameWhereTheFilesAreAndRefuseFoldersTheSnapshotLacks) {
  write_source();
  fs::create_directories(source() / "empty");
  const fs::path repo = dir_ / "vault";
  const auto plan = first().save_plan(source(), records::LocalPlace{repo.string()}, records::Retention{2, 0, 0, 0, 0});
  const Json one = first().run(plan);
  ASSERT_EQ(one.at("status"), "completed") << one.dump();
  const std::string repository_id = first().repositories().at(0).at("id");
  const std::string snapshot = one.at("snapshot_id");

  const fs::path part = dir_ / "restore-here";
  const std::string scans = (source() / "scans").string();
  const Json restored_part = first().restore(repository_id, snapshot, part, scans);
  ASSERT_EQ(restored_part.at("status"), "completed") << restored_part.dump();
  const std::string where = part.string() + scans;
  EXPECT_THAT(restored_part.at("message").get<std::string>(), ::testing::EndsWith(") into " + where + "."));
  EXPECT_EQ(testing::tree_hashes(where).size(), 2u);

  const std::size_t recorded = first().ok("sync_list_history", {{"jobId", nullptr}}).size();
  const std::string not_in_snapshot =
      "The folder to restore is not one of this snapshot's folders. Refresh the list and choose a snapshot.";
  for (const std::string& root : {std::string("../.."), std::string("--target=x"), scans + "/../..",
                                 (dir_ / "elsewhere").string(), std::string("/")}) {
    EXPECT_EQ(first().refused("backup_restore_snapshot",
                              Client::restore_request(repository_id, snapshot, dir_ / "refused", root)),
              not_in_snapshot)
        << root;
  }
  EXPECT_EQ(first().refused("backup_restore_snapshot", Client::restore_request(repository_id, snapshot, repo / "here")),
            "Choose a folder outside the encrypted backup to restore into.");
  EXPECT_FALSE(fs::exists(repo / "here"));
  EXPECT_EQ(first().ok("sync_list_history", {{"jobId", nullptr}}).size(), recorded);

  const std::string empty = (source() / "empty").string();
  const Json nothing = first().restore(repository_id, snapshot, dir_ / "restore-empty", empty);
  EXPECT_EQ(nothing.at("status"), "warning") << nothing.dump();
  EXPECT_EQ(nothing.at("message"), "Nothing was restored: the folder " + empty + " holds no file in this snapshot.");
}

TEST_F(EncryptedRuns, AKilledRunLeavesAStaleLockThatTheNextRunClears) {
  testing::write_text(source() / "big.bin", testing::random_bytes(16 * 1024 * 1024, 5));
  const fs::path repo = dir_ / "vault";
  // Slow enough uploads that the kill comes in the middle of the backup.
  const auto plan =
      first().save_plan(source(), records::LocalPlace{repo.string()}, records::Retention{5, 0, 0, 0, 0}, 256);
  const Json ids = first().ok("sync_run_job", {{"id", plan.first}, {"targetId", plan.second}});
  ASSERT_EQ(ids.size(), 1u);
  const auto until = std::chrono::steady_clock::now() + kRunWait;
  auto locked = [&] { return fs::exists(repo / "locks") && !fs::is_empty(repo / "locks"); };
  auto backing_up = [&] {
    for (const auto& plan_json : first().ok("sync_list_jobs")) {
      for (const auto& running : plan_json.at("running")) {
        const auto& progress = running.at("progress");
        if (progress.is_object() && progress.at("phase") == "Copying") return true;
      }
    }
    return false;
  };
  while (!(locked() && backing_up()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(locked()) << "restic never locked the repository";
  const fs::path data_dir = first().program_.data_dir();
  const auto helpers = restic_processes(data_dir);
  ASSERT_FALSE(helpers.empty());
  first().program_.kill();
  // The crash takes restic with it (as a power cut would).
  for (const pid_t pid : helpers) ::kill(pid, SIGKILL);
  // Gone means reaped: restic tells a live holder of a lock by signalling its process id, which
  // a zombie still answers.
  auto reaped = [&] {
    return std::ranges::none_of(helpers, [](pid_t pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); });
  };
  const auto gone_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!reaped() && std::chrono::steady_clock::now() < gone_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(reaped()) << "the killed restic was not reaped";
  ASSERT_TRUE(locked()) << "the killed restic left no lock";

  first().program_.start();
  // The killed run is recorded as interrupted; the next one clears the lock and succeeds.
  const Json next = first().run(plan);
  ASSERT_EQ(next.at("status"), "completed") << next.dump();
  EXPECT_THAT(next.at("message").get<std::string>(), HasSubstr("Verified."));
  EXPECT_TRUE(fs::is_empty(repo / "locks"));
  const std::string repository_id = first().repositories().at(0).at("id");
  const std::string key = saved_key(first(), repository_id);
  const auto [code, output] = bare_restic(repo, key, {"check"});
  EXPECT_EQ(code, 0) << output;
}

// restic killed at two steps of its "init" into an empty folder of this computer, and the
// program with it: while it made its folders, and once the key was in place but the config not.
// The folder then holds restic's remains and no repository; the next run clears them and makes
// the repository, which bare restic checks.
TEST_F(EncryptedRuns, ACreationKilledHalfWayIsMadeAgainByTheNextRun) {
  if (!fs::exists("/usr/bin/strace")) GTEST_FAIL() << "strace is missing: scripts/setup installs it";
  write_source();
  const fs::path switches = dir_ / "switches";
  fs::create_directories(switches);
  first_.emplace(std::map<std::string, std::string>{
      {"QUELT_RESTIC", QUELT_SOURCE_DIR "/tests/syncjobs/killed_init_restic.sh"},
      {"KILLED_INIT_DIR", switches.string()}});
  const std::pair<std::string, std::string> kills[] = {
      {"mkdir,mkdirat", "data/80"},
      {"rename,renameat,renameat2", "config"},
  };
  for (std::size_t i = 0; i < std::size(kills); ++i) {
    const auto& [calls, where] = kills[i];
    SCOPED_TRACE(where);
    const fs::path repo = dir_ / ("vault-" + std::to_string(i));
    const auto plan = first().save_plan(source(), records::LocalPlace{repo.string()}, records::Retention{3, 0, 0, 0, 0});
    testing::write_text(switches / "kill-at", calls + " " + (repo / where).string() + "\n");
    const Json killed = first().run(plan);
    ASSERT_EQ(killed.at("status"), "failed") << killed.dump();
    EXPECT_THAT(killed.at("message").get<std::string>(), HasSubstr("Creating the encrypted backup"));
    ASSERT_FALSE(fs::exists(switches / "kill-at")) << "restic was not killed";
    EXPECT_FALSE(fs::exists(repo / "config"));
    EXPECT_FALSE(fs::is_empty(repo));
    // As a power cut would, the program goes too.
    first().program_.kill();
    first().program_.start();

    const Json next = first().run(plan);
    ASSERT_EQ(next.at("status"), "completed") << next.dump();
    EXPECT_THAT(next.at("message").get<std::string>(), HasSubstr("Verified."));
    const Json repositories = first().repositories();
    const auto found = std::ranges::find_if(repositories, [&](const Json& r) {
      return r.at("place").dump().find(repo.string()) != std::string::npos;
    });
    ASSERT_NE(found, repositories.end()) << repositories.dump();
    const std::string key = saved_key(first(), found->at("id"));
    const auto [code, output] = bare_restic(repo, key, {"check"});
    EXPECT_EQ(code, 0) << output;
    const auto [listed, snapshots] = bare_restic(repo, key, {"snapshots", "--json"});
    ASSERT_EQ(listed, 0) << snapshots;
    EXPECT_EQ(Json::parse(snapshots).size(), 1u);
  }
}

TEST_F(EncryptedRuns, AttackLikeChangesPauseTheCleanUpUntilApproved) {
  const std::string zip_head("PK\x03\x04", 4);
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    testing::write_text(source() / fmt::format("docs/letter{:04}.docx", i), zip_head + fmt::format("letter {}", i));
  }
  const fs::path repo = dir_ / "vault";
  const auto plan = first().save_plan(source(), records::LocalPlace{repo.string()}, records::Retention{1, 0, 0, 0, 0});
  const Json first_run = first().run(plan);
  ASSERT_EQ(first_run.at("status"), "completed") << first_run.dump();
  const std::string repository_id = first().repositories().at(0).at("id");

  // Files encrypted and renamed, a ransom note beside them.
  for (int i = 0; i < kFiles / 2; ++i) {
    const auto original = source() / fmt::format("docs/letter{:04}.docx", i);
    testing::write_text(fs::path(original.string() + ".lockbit"), testing::random_bytes(1500, i));
    fs::remove(original);
  }
  testing::write_text(source() / "docs/!!!README!!!.txt", "Your files are encrypted.");
  const Json blocked = first().run(plan);
  ASSERT_EQ(blocked.at("status"), "blocked") << blocked.dump();
  EXPECT_THAT(blocked.at("message").get<std::string>(),
              ::testing::EndsWith("The changes look like ransomware or a mass rewrite. Older snapshots are kept, and "
                                  "removing old snapshots is paused until you review this run."));
  EXPECT_FALSE(blocked.at("guard").at("reasons").empty());
  // The retention keeps one snapshot, but nothing was removed: the earlier one is still there.
  const Json kept = first().snapshots(repository_id);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].at("id"), first_run.at("snapshot_id"));

  const std::string approved_id =
      first().ok("sync_approve_blocked", {{"id", plan.first}, {"targetId", plan.second}});
  const Json approved = first().finished(approved_id);
  EXPECT_EQ(approved.at("trigger"), "approved");
  ASSERT_EQ(approved.at("status"), "completed") << approved.dump();
  EXPECT_THAT(approved.at("message").get<std::string>(), HasSubstr("Removed 2 old snapshots past the retention policy."));
  EXPECT_EQ(first().snapshots(repository_id).size(), 1u);
}

}  // namespace
}  // namespace quelt::syncjobs
