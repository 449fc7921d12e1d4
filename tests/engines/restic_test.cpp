// The snapshot helper's own pieces: the environment and command line of each repository kind,
// the reading of restic's error lines, exit codes and JSON messages, the retention arguments and
// snapshot paths; and calls of Debian's restic 0.14 on a local folder, whose wrong-password and
// missing-repository answers (exit code 1 and a fixed text) read as later versions' codes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <stop_token>
#include <thread>

#include "engines/restic/backup_output.hpp"
#include "engines/restic/keys.hpp"
#include "engines/restic/repository_calls.hpp"
#include "engines/restic/snapshot_helper.hpp"
#include "support/temp_dir.hpp"

namespace quelt::engines {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quelt::testing::TempDir;

records::Profile gateway_profile(std::optional<std::string> region, std::optional<bool> path_style,
                                 std::string secret = "s3cr3t") {
  records::Profile profile;
  profile.name = "Lab";
  profile.region = std::move(region);
  profile.path_style = path_style;
  profile.credential_type =
      records::credential::CustomEndpoint{"http://127.0.0.1:7480/", "AKID", records::SecretInput(std::move(secret))};
  return profile;
}

std::string env_value(const ResticEnv& env, std::string_view name) {
  for (const auto& [key, value] : env.env) {
    if (key == name) return value;
  }
  return "<none>";
}

TEST(ResticEnvironment, BucketRepositories) {
  TempDir dir;
  struct Case {
    std::optional<std::string> region;
    std::optional<bool> path_style;
    std::string prefix;
    std::string repository;
    std::string region_option;
    std::string lookup;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/laptop/", "s3:http://127.0.0.1:7480/vault/laptop", "s3.region=us-east-1",
       "s3.bucket-lookup=path"},
      {"eu-2", false, "///", "s3:http://127.0.0.1:7480/vault", "s3.region=eu-2", "s3.bucket-lookup=dns"},
      {"eu-2", true, "a/b", "s3:http://127.0.0.1:7480/vault/a/b", "s3.region=eu-2", "s3.bucket-lookup=path"},
  };
  for (const auto& c : cases) {
    auto env = restic_environment(
        "/usr/bin/restic", dir.path(),
        StorageRepository{gateway_profile(c.region, c.path_style), records::QueltPlace{"p", "vault", c.prefix}}, "pw");
    ASSERT_TRUE(env) << env.error().display();
    EXPECT_EQ(env->repository, c.repository);
    EXPECT_EQ(env->options, (std::vector<std::string>{"-o", c.region_option, "-o", c.lookup}));
    std::vector<std::string> names;
    for (const auto& [key, value] : env->env) names.push_back(key);
    EXPECT_EQ(names, (std::vector<std::string>{"RESTIC_REPOSITORY", "RESTIC_PASSWORD", "RESTIC_CACHE_DIR",
                                               "RESTIC_PROGRESS_FPS", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                               "AWS_DEFAULT_REGION"}));
    EXPECT_EQ(env_value(*env, "RESTIC_PASSWORD"), "pw");
    EXPECT_EQ(env_value(*env, "AWS_SECRET_ACCESS_KEY"), "s3cr3t");
    EXPECT_EQ(env_value(*env, "AWS_DEFAULT_REGION"), c.region.value_or("us-east-1"));
    EXPECT_EQ(env_value(*env, "RESTIC_CACHE_DIR"), (dir / "backup-cache").string());
    // No secret on the command line.
    const auto spec = restic_command(*env, {"snapshots"});
    for (const auto& arg : spec.args) {
      EXPECT_EQ(arg.find("s3cr3t"), std::string::npos);
      EXPECT_EQ(arg.find("pw"), std::string::npos);
    }
  }
  const auto missing = restic_environment("/usr/bin/restic", dir.path(),
                                          StorageRepository{gateway_profile("r", true, ""), {"p", "vault", ""}}, "pw");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "The secret key of profile \"Lab\" is missing. Edit the profile and enter it again.");
}

TEST(ResticEnvironment, RemoteRepositoryKeepsAnOwnerOnlyConfigurationUntilTheLastCopy) {
  TempDir dir;
  RemoteSettings settings;
  settings.env = {{"RCLONE_CONFIG_DST_PASS", "obscured"}};
  settings.config = "[dst]\ntype = sftp\n";
  fs::path config;
  {
    auto made = restic_environment("/usr/bin/restic", dir.path(),
                                   RemoteRepository{"/usr/bin/rclone", "dst", std::move(settings), "/backups/pc1", {}},
                                   "pw");
    ASSERT_TRUE(made) << made.error().display();
    std::optional<ResticEnv> env(std::move(*made));
    EXPECT_EQ(env->repository, "rclone:dst:backups/pc1");
    EXPECT_EQ(env->options, (std::vector<std::string>{"-o", "rclone.program=/usr/bin/rclone", "-o",
                                                      "rclone.args=serve restic --stdio --contimeout 30s"}));
    config = env_value(*env, "RCLONE_CONFIG");
    EXPECT_EQ(env->env.back().first, "RCLONE_CONFIG");
    EXPECT_EQ(env_value(*env, "RCLONE_CONFIG_DST_PASS"), "obscured");
    EXPECT_EQ(config.parent_path(), dir / "sync-run");
    EXPECT_TRUE(config.filename().string().starts_with("restic-rclone-"));
    EXPECT_EQ(config.extension(), ".conf");
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const ResticEnv copy = *env;
    env.reset();
    EXPECT_TRUE(fs::exists(config));
  }
  EXPECT_FALSE(fs::exists(config));
}

TEST(ResticCommand, OptionsFirstAndTheParentsHelperVariablesRemoved) {
  ResticEnv env;
  env.program = "/usr/bin/restic";
  env.options = {"-o", "s3.region=x"};
  env.env = {{"RESTIC_PASSWORD", "pw"}};
  const auto spec = restic_command(env, {"backup", "--json"});
  EXPECT_EQ(spec.args, (std::vector<std::string>{"-o", "s3.region=x", "backup", "--json"}));
  EXPECT_FALSE(spec.pipe_stdin);
  const std::vector<std::pair<std::string, bool>> names = {
      {"RESTIC_PASSWORD_FILE", true}, {"AWS_PROFILE", true}, {"RCLONE_CONFIG", true},
      {"AWSOME", false},              {"restic_x", false},   {"PATH", false}};
  for (const auto& [name, removed] : names) {
    const bool matched = std::ranges::any_of(spec.env.remove, [&](const EnvPrefixRule& rule) {
      return !rule.ignore_case && std::string_view(name).starts_with(rule.prefix);
    });
    EXPECT_EQ(matched, removed) << name;
  }
}

TEST(ResticOutput, ErrorLines) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Fatal: wrong password or no key found", "wrong password or no key found"},
      {"Fatal: fatal: unable to open config file: Stat: stat /x/config: no such file or directory",
       "unable to open config file: Stat: stat /x/config: no such file or directory"},
      {"  error: load <snapshot/1234>: EOF  ", "error: load <snapshot/1234>: EOF"},
      {"Load(<data/abc>) failed, retrying", "Load(<data/abc>) failed, retrying"},
      {"scan finished in 0.2s", std::nullopt},
      {R"({"message_type":"error","error":{"message":"open /a/b: permission denied"},"item":"/a/b"})",
       "open /a/b: permission denied"},
      {R"({"message_type":"error","error":{"message":"permission denied"},"item":"/a/b"})",
       "/a/b: permission denied"},
      {R"({"message_type":"error","item":"/a/b"})", "/a/b: error"},
      {R"({"message_type":"status"})", std::nullopt},
      {R"({"message_type":"error")", std::nullopt},
  };
  for (const auto& [line, text] : cases) EXPECT_EQ(restic_error_line(line), text) << line;
}

TEST(ResticOutput, FailureTexts) {
  struct Case {
    std::optional<std::int32_t> code;
    std::vector<std::string> errors;
    std::string text;
  };
  const Case cases[] = {
      {11, {"x"}, "Backing up failed: the encrypted backup is in use by another computer or run. Try again later."},
      {12, {"wrong password"}, "Backing up failed: the key does not open this encrypted backup."},
      {1, {"a", "b"}, "Backing up failed: b"},
      {1, {}, "Backing up failed (exit code 1)."},
      {std::nullopt, {}, "Backing up failed (exit code unknown)."},
  };
  for (const auto& c : cases) {
    EngineRun run;
    run.exit_code = c.code;
    run.recent_errors = c.errors;
    EXPECT_EQ(restic_failure_text(run, "Backing up"), c.text);
  }
  EXPECT_EQ(legacy_exit_code("Fatal: wrong password or no key found"), kResticWrongPassword);
  EXPECT_EQ(legacy_exit_code("Fatal: unable to create lock in backend: repository is already locked by PID 7"),
            kResticLocked);
  EXPECT_EQ(legacy_exit_code("Fatal: unable to open config file: <config/> does not exist"), kResticNoRepository);
  EXPECT_EQ(legacy_exit_code("Fatal: unable to open config file: Stat: dial tcp 127.0.0.1:1: connection refused"),
            std::nullopt);
}

TEST(ResticOutput, BackupProgressTally) {
  BackupTally tally;
  EXPECT_FALSE(parse_backup_progress(tally, Json::array()));
  EXPECT_FALSE(parse_backup_progress(
      tally, Json{{"message_type", "verbose_status"}, {"action", "new"}, {"item", "C:\\Data\\"}}));
  EXPECT_FALSE(parse_backup_progress(tally, Json{{"message_type", "verbose_status"}, {"action", "new"}, {"item", "/d/"}}));
  for (int i = 0; i < 2001; ++i) {
    parse_backup_progress(tally, Json{{"message_type", "verbose_status"}, {"action", "new"}, {"item", fmt::format("/d/{}", i)}});
  }
  parse_backup_progress(tally, Json{{"message_type", "verbose_status"}, {"action", "modified"}, {"item", "/d/m"}});
  parse_backup_progress(tally, Json{{"message_type", "verbose_status"}, {"action", "unchanged"}, {"item", "/d/u"}});
  EXPECT_EQ(tally.new_files.size(), kMaxTalliedPaths);
  EXPECT_EQ(tally.new_files.back(), "/d/1999");
  EXPECT_EQ(tally.modified_files, std::vector<std::string>{"/d/m"});

  EXPECT_TRUE(parse_backup_progress(
      tally, Json{{"message_type", "status"}, {"bytes_done", 5u}, {"total_bytes", -1}, {"files_done", "3"}, {"total_files", 9u}}));
  EXPECT_EQ(tally.bytes_done, 5u);
  EXPECT_EQ(tally.total_bytes, 0u);
  EXPECT_EQ(tally.files_done, 0u);
  EXPECT_EQ(tally.total_files, 9u);

  EXPECT_FALSE(summary_snapshot_id(tally));
  parse_backup_progress(tally, Json{{"message_type", "summary"}, {"snapshot_id", 7}});
  EXPECT_FALSE(summary_snapshot_id(tally));
  parse_backup_progress(tally, Json{{"message_type", "summary"}, {"snapshot_id", "abcdef0123"}, {"files_new", 4u},
                                    {"data_added", -2}});
  EXPECT_EQ(summary_snapshot_id(tally), "abcdef0123");
  EXPECT_EQ(summary_count(tally, "files_new"), 4u);
  EXPECT_EQ(summary_count(tally, "data_added"), 0u);
  EXPECT_EQ(summary_count(tally, "missing"), 0u);
}

// restic 0.14's first lines of a backup of 24 files (32.2 MB), as it prints them: its first
// status counts what the scan found so far; the totals hold only from the finished scan on.
TEST(ResticOutput, TotalsHoldOnceTheScanFinished) {
  BackupTally tally;
  EXPECT_TRUE(parse_backup_progress(
      tally, Json::parse(R"({"message_type":"status","percent_done":0,"total_files":1,"total_bytes":37})")));
  EXPECT_FALSE(tally.scan_finished);
  EXPECT_TRUE(parse_backup_progress(
      tally, Json::parse(R"({"message_type":"status","action":"scan_finished","item":"","duration":0.21,)"
                         R"("data_size":32200037,"data_size_in_repo":0,"total_files":24})")));
  EXPECT_TRUE(tally.scan_finished);
  EXPECT_EQ(tally.total_files, 24u);
  EXPECT_EQ(tally.total_bytes, 32200037u);
  EXPECT_TRUE(parse_backup_progress(
      tally, Json::parse(R"({"message_type":"status","percent_done":0.08,"total_files":24,"files_done":1,)"
                         R"("total_bytes":32200037,"bytes_done":2800037,"current_files":["/src/f1"]})")));
  EXPECT_TRUE(tally.scan_finished);
  EXPECT_EQ(tally.files_done, 1u);
  EXPECT_EQ(tally.bytes_done, 2800037u);
  // Another action is no status.
  EXPECT_FALSE(parse_backup_progress(tally, Json{{"message_type", "status"}, {"action", "other"}, {"total_files", 3u}}));
  EXPECT_EQ(tally.total_files, 24u);
}

TEST(ResticOutput, RetentionTagsIdsAndSnapshotPaths) {
  EXPECT_TRUE(retention_args(records::Retention{0, 0, 0, 0, 0}).empty());
  EXPECT_EQ(retention_args(records::Retention{0, 7, 0, 12, 0}),
            (std::vector<std::string>{"--keep-daily", "7", "--keep-monthly", "12"}));
  EXPECT_EQ(retention_args(records::Retention{1, 2, 3, 4, 5}),
            (std::vector<std::string>{"--keep-last", "1", "--keep-daily", "2", "--keep-weekly", "3", "--keep-monthly",
                                      "4", "--keep-yearly", "5"}));
  EXPECT_EQ(plan_tag("p1", "main"), "quelt-plan:p1");
  EXPECT_EQ(plan_tag("p1", "t2"), "quelt-plan:p1:t2");
  EXPECT_EQ(short_snapshot_id("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_snapshot_id("0123"), "0123");

  const std::vector<std::pair<std::string, bool>> ids = {
      {"0123abcd", true}, {std::string(64, 'f'), true}, {"0123abc", false}, {std::string(65, 'a'), false},
      {"0123ABCD", false}, {"--target=/", false}, {"0123abcd:/x", false}, {"latest", false}};
  for (const auto& [id, ok] : ids) EXPECT_EQ(is_snapshot_id(id), ok) << id;

  const std::vector<std::pair<std::string, std::string>> paths = {
      {"", "/"},           {"/", "/"},         {"C:\\", "/C"},         {"d:\\Data\\Work\\", "/D/Data/Work"},
      {"e:", "/E"},        {"/home/a/", "/home/a"}, {"\\\\nas\\share", "\\\\nas\\share"}};
  for (const auto& [in, out] : paths) EXPECT_EQ(restic_snapshot_path(in), out) << in;

  EXPECT_EQ(count_removed_snapshots(forget_output_json(
                R"([{"remove":[{},{}]},{"remove":null},7,{"remove":[{}]}])" "\nremoved 3 snapshots\n")),
            3u);
  EXPECT_EQ(count_removed_snapshots(forget_output_json("applying policy\n")), 0u);
  EXPECT_EQ(count_removed_snapshots(Json::object()), 0u);

  // The full id of a kept snapshot from its short one; removed snapshots and other output give none.
  const std::string kept(64, 'a');
  const Json forgot = forget_output_json(R"([{"keep":null},{"keep":[{"id":")" + std::string(64, 'b') + R"("},{"id":")" +
                                         kept + R"("}],"remove":[{"id":"cccccccc"}]}])");
  EXPECT_EQ(kept_snapshot_id(forgot, "aaaaaaaa"), kept);
  EXPECT_EQ(kept_snapshot_id(forgot, "cccccccc"), std::nullopt);
  EXPECT_EQ(kept_snapshot_id(forgot, ""), std::nullopt);
  EXPECT_EQ(kept_snapshot_id(forget_output_json("applying policy\n"), "aaaaaaaa"), std::nullopt);
}

// Debian's restic on a folder of the test.
class ResticOnAFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto program = find_restic();
    if (!program) GTEST_SKIP() << "restic is not installed";
    env_ = *restic_environment(*program, dir_ / "data", LocalRepository{(dir_ / "repo").string()},
                               derive_engine_password(new_backup_key()));
  }
  ResticEnv with_password(std::string password) const {
    ResticEnv other = env_;
    for (auto& [name, value] : other.env) {
      if (name == "RESTIC_PASSWORD") value = password;
    }
    return other;
  }
  TempDir dir_;
  ResticEnv env_;
};

TEST_F(ResticOnAFolder, MissingPresentAndWrongKey) {
  EXPECT_EQ(repository_state(env_).value(), RepositoryState::Missing);
  EXPECT_EQ(check_repository(env_).value(), false);
  ASSERT_TRUE(init_repository(env_));
  EXPECT_EQ(repository_state(env_).value(), RepositoryState::Present);
  const ResticEnv wrong = with_password(derive_engine_password(new_backup_key()));
  EXPECT_EQ(repository_state(wrong).value(), RepositoryState::WrongKey);
  EXPECT_EQ(check_repository(wrong).error().display(),
            "Opening the encrypted backup failed: the key does not open this encrypted backup.");
  // A second creation is refused with restic's own words.
  const auto again = init_repository(env_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().display().starts_with("Creating the encrypted backup failed: ")) << again.error().display();
  EXPECT_TRUE(list_snapshots(env_, std::string(kSnapshotTag)).value().empty());
}

TEST_F(ResticOnAFolder, ACancelAlreadySetEndsTheCallAtOnce) {
  ASSERT_TRUE(init_repository(env_));
  std::stop_source stop;
  stop.request_stop();
  ResticCall call;
  call.args = {"check"};
  call.cancel = stop.get_token();
  const auto run = run_restic(env_, std::move(call));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->cancelled);
  EXPECT_FALSE(run->success);
}

TEST_F(ResticOnAFolder, AProgramThatCannotStartIsNamed) {
  ResticEnv broken = env_;
  broken.program = dir_ / "no-such-restic";
  ResticCall call;
  call.args = {"version"};
  const auto run = run_restic(broken, std::move(call));
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().display().starts_with("Could not start the encrypted backup engine (" +
                                                broken.program.string() + "): "))
      << run.error().display();
}

}  // namespace
}  // namespace quelt::engines
