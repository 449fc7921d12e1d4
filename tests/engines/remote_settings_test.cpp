#include "engines/rclone/remote_settings.hpp"
#include "engines/rclone/run_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quelt::engines {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using ::testing::ElementsAre;
using ::testing::Pair;

class RemoteSettingsTest : public ::testing::Test {
 protected:
  RemoteSettingsTest() : engine_(sync_engine_at("/usr/bin/rclone", dir_.path())) {}

  // The engine's own reading of an obscured password.
  std::string reveal(const std::string& obscured) {
    const auto run = run_sync_engine(engine_, EngineCall{{"reveal", obscured}, {}, ""});
    return run ? run->stdout_text : "(reveal failed)";
  }
  // The entries without the obscured values, which differ on every run.
  static Env keys_only(Env env, std::initializer_list<std::string> obscured_keys) {
    for (auto& [k, v] : env) {
      for (const auto& o : obscured_keys) {
        if (k == o) v = "(obscured)";
      }
    }
    return env;
  }

  testing::TempDir dir_;
  SyncEngine engine_;
};

TEST_F(RemoteSettingsTest, ServerConnectionsBecomeEnvironmentEntriesInTheirOrder) {
  records::SftpConnection sftp{" host.example ", 2222, " alice ", std::nullopt, "h ssh-ed25519 AAAA\n"};
  auto with_password = connection_remote_section("dst", engine_, sftp, "s3cret");
  ASSERT_TRUE(with_password.has_value()) << with_password.error().display();
  ASSERT_EQ(with_password->keep.size(), 1u);
  const fs::path known_hosts = with_password->keep.front().path();
  EXPECT_THAT(keys_only(with_password->env, {"RCLONE_CONFIG_DST_PASS"}),
              ElementsAre(Pair("RCLONE_CONFIG_DST_TYPE", "sftp"), Pair("RCLONE_CONFIG_DST_HOST", "host.example"),
                          Pair("RCLONE_CONFIG_DST_PORT", "2222"), Pair("RCLONE_CONFIG_DST_USER", "alice"),
                          Pair("RCLONE_CONFIG_DST_PASS", "(obscured)"),
                          Pair("RCLONE_CONFIG_DST_KNOWN_HOSTS_FILE", known_hosts.string())));
  EXPECT_EQ(reveal(with_password->env[4].second), "s3cret\n");
  EXPECT_EQ(testing::read_text(known_hosts), "h ssh-ed25519 AAAA\n");
  EXPECT_TRUE(known_hosts.filename().string().starts_with("known-hosts-"));
  EXPECT_EQ(known_hosts.parent_path(), engine_.run_folder);
  struct stat st {};
  ::stat(known_hosts.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  with_password->keep.clear();
  EXPECT_FALSE(fs::exists(known_hosts));

  sftp.key_file = (dir_ / "id_ed25519").string();
  testing::write_text(*sftp.key_file, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  auto with_key = connection_remote_section("src", engine_, sftp, std::nullopt);
  ASSERT_TRUE(with_key.has_value()) << with_key.error().display();
  EXPECT_EQ(with_key->env[4], std::pair(std::string("RCLONE_CONFIG_SRC_KEY_FILE"), *sftp.key_file));
  EXPECT_EQ(with_key->env[5].first, "RCLONE_CONFIG_SRC_KNOWN_HOSTS_FILE");
  auto with_passphrase = connection_remote_section("src", engine_, sftp, "phrase");
  ASSERT_TRUE(with_passphrase.has_value());
  EXPECT_EQ(with_passphrase->env[5].first, "RCLONE_CONFIG_SRC_KEY_FILE_PASS");
  EXPECT_EQ(reveal(with_passphrase->env[5].second), "phrase\n");
  // The engine would read whatever the path names to its end: a device is refused at each use.
  sftp.key_file = "/dev/zero";
  EXPECT_EQ(connection_remote_section("src", engine_, sftp, std::nullopt).error().display(),
            "The private key file /dev/zero cannot be used: it is not a regular file. Choose the private key file.");

  auto smb = connection_remote_section("dst", engine_, records::SmbConnection{"nas", 445, " ", ""}, std::nullopt);
  ASSERT_TRUE(smb.has_value());
  EXPECT_THAT(smb->env, ElementsAre(Pair("RCLONE_CONFIG_DST_TYPE", "smb"), Pair("RCLONE_CONFIG_DST_HOST", "nas"),
                                    Pair("RCLONE_CONFIG_DST_PORT", "445")));
  auto smb_user = connection_remote_section("dst", engine_, records::SmbConnection{"nas", 445, "bob", " WG "}, "pw");
  ASSERT_TRUE(smb_user.has_value());
  EXPECT_THAT(keys_only(smb_user->env, {"RCLONE_CONFIG_DST_PASS"}),
              ElementsAre(Pair("RCLONE_CONFIG_DST_TYPE", "smb"), Pair("RCLONE_CONFIG_DST_HOST", "nas"),
                          Pair("RCLONE_CONFIG_DST_PORT", "445"), Pair("RCLONE_CONFIG_DST_USER", "bob"),
                          Pair("RCLONE_CONFIG_DST_DOMAIN", "WG"), Pair("RCLONE_CONFIG_DST_PASS", "(obscured)")));

  auto dav = connection_remote_section("dst", engine_, records::WebdavConnection{" https://dav/x ", "other", ""}, "");
  ASSERT_TRUE(dav.has_value());
  EXPECT_THAT(dav->env,
              ElementsAre(Pair("RCLONE_CONFIG_DST_TYPE", "webdav"), Pair("RCLONE_CONFIG_DST_URL", "https://dav/x"),
                          Pair("RCLONE_CONFIG_DST_VENDOR", "other")));

  auto implicit =
      connection_remote_section("dst", engine_, records::FtpsConnection{"ftp", 990, "u", true}, std::nullopt);
  ASSERT_TRUE(implicit.has_value());
  EXPECT_THAT(implicit->env, ElementsAre(Pair("RCLONE_CONFIG_DST_TYPE", "ftp"), Pair("RCLONE_CONFIG_DST_HOST", "ftp"),
                                         Pair("RCLONE_CONFIG_DST_PORT", "990"), Pair("RCLONE_CONFIG_DST_USER", "u"),
                                         Pair("RCLONE_CONFIG_DST_TLS", "true")));
  auto explicit_tls = connection_remote_section("dst", engine_, records::FtpsConnection{"ftp", 21, "", false}, "pw");
  ASSERT_TRUE(explicit_tls.has_value());
  EXPECT_EQ(explicit_tls->env[4], std::pair(std::string("RCLONE_CONFIG_DST_EXPLICIT_TLS"), std::string("true")));
  EXPECT_EQ(explicit_tls->env[5].first, "RCLONE_CONFIG_DST_PASS");
}

TEST_F(RemoteSettingsTest, MissingSecretsAndHostKeysAreRefusedBeforeAnyEngineRun) {
  // A broken engine shows that nothing was run to obscure.
  const SyncEngine none = sync_engine_at(dir_ / "no-engine", dir_.path());
  const records::SftpConnection sftp{"h", 22, "u", std::nullopt, "h ssh-ed25519 AAAA\n"};
  struct Case {
    records::ConnectionKind kind;
    std::optional<std::string> secret;
    std::string_view message;
  };
  records::SftpConnection unscanned = sftp;
  unscanned.host_keys = " \n";
  records::SftpConnection keyed_unscanned = unscanned;
  keyed_unscanned.key_file = "/k";
  for (const Case& c : std::vector<Case>{
           {sftp, std::nullopt, kMissingPasswordText},
           {sftp, "", kMissingPasswordText},
           {unscanned, "pw", kMissingHostKeysText},
           {keyed_unscanned, std::nullopt, kMissingHostKeysText},
           {records::OnedriveConnection{}, std::nullopt, kMissingOnedriveSignInText},
           {records::GoogleDriveConnection{}, "", kMissingGoogleSignInText},
       }) {
    const auto section = connection_remote_section("dst", none, c.kind, c.secret);
    ASSERT_FALSE(section.has_value());
    EXPECT_EQ(section.error().display(), c.message);
  }
  EXPECT_FALSE(fs::exists(dir_ / "sync-run") && !fs::is_empty(dir_ / "sync-run"));
}

TEST_F(RemoteSettingsTest, CloudDrivesBecomeConfigurationSections) {
  const records::OnedriveConnection onedrive{"a@b", "drive\n1", "business", "Docs", false};
  auto od = connection_remote_section("src", engine_, onedrive, "{\"access_token\":\"x\",\r\n\"y\":1}");
  ASSERT_TRUE(od.has_value());
  EXPECT_TRUE(od->env.empty());
  EXPECT_EQ(od->config,
            "[src]\ntype = onedrive\ntoken = {\"access_token\":\"x\",  \"y\":1}\ndrive_id = drive 1\n"
            "drive_type = business\naccess_scopes = Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All "
            "Sites.Read.All offline_access\n");
  records::OnedriveConnection read_only = onedrive;
  read_only.read_only = true;
  EXPECT_TRUE(connection_remote_section("src", engine_, read_only, "{}")
                  ->config.ends_with("access_scopes = Files.Read Files.Read.All Sites.Read.All offline_access\n"));

  records::GoogleDriveConnection drive{"a@b", std::nullopt, std::nullopt, true};
  EXPECT_EQ(connection_remote_section("dst", engine_, drive, "{\"t\":1}")->config,
            "[dst]\ntype = drive\nscope = drive.readonly\ntoken = {\"t\":1}\n");
  drive.read_only = false;
  drive.shared_drive_id = "0AB";
  EXPECT_EQ(connection_remote_section("dst", engine_, drive, "{\"t\":1}")->config,
            "[dst]\ntype = drive\nscope = drive\ntoken = {\"t\":1}\nteam_drive = 0AB\n");
  drive.shared_drive_id = "";
  EXPECT_EQ(connection_remote_section("dst", engine_, drive, "{}")->config,
            "[dst]\ntype = drive\nscope = drive\ntoken = {}\n");
}

records::Profile storage_profile(std::string endpoint, std::optional<std::string> region,
                                 std::optional<bool> path_style, std::string secret = "SECRET") {
  records::Profile p;
  p.name = "Main";
  p.credential_type =
      records::credential::CustomEndpoint{std::move(endpoint), "AKID", records::SecretInput(std::move(secret))};
  p.region = std::move(region);
  p.path_style = path_style;
  return p;
}

TEST(StorageRemote, EntriesOfAProfile) {
  const auto other = storage_remote_env("dst", storage_profile(" s3.example.com:9000 ", std::nullopt, std::nullopt));
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_THAT(
      other->env,
      ElementsAre(Pair("RCLONE_CONFIG_DST_TYPE", "s3"), Pair("RCLONE_CONFIG_DST_PROVIDER", "Other"),
                  Pair("RCLONE_CONFIG_DST_ENDPOINT", "https://s3.example.com:9000"),
                  Pair("RCLONE_CONFIG_DST_ACCESS_KEY_ID", "AKID"),
                  Pair("RCLONE_CONFIG_DST_SECRET_ACCESS_KEY", "SECRET"), Pair("RCLONE_CONFIG_DST_REGION", "us-east-1"),
                  Pair("RCLONE_CONFIG_DST_FORCE_PATH_STYLE", "true"), Pair("RCLONE_CONFIG_DST_NO_CHECK_BUCKET", "true"),
                  Pair("RCLONE_CONFIG_DST_CHUNK_SIZE", "16Mi"), Pair("RCLONE_CONFIG_DST_UPLOAD_CONCURRENCY", "4")));
  EXPECT_TRUE(other->config.empty());
  const auto ours = storage_remote_env("src", storage_profile("https://s3.quelt.vn", "hn", false));
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(ours->env[1].second, "Ceph");
  EXPECT_EQ(ours->env[5].second, "hn");
  EXPECT_EQ(ours->env[6].second, "false");
  EXPECT_EQ(storage_remote_env("dst", storage_profile("http://x", std::nullopt, true))->env[6].second, "true");

  const auto no_secret = storage_remote_env("dst", storage_profile("https://x", std::nullopt, std::nullopt, ""));
  ASSERT_FALSE(no_secret.has_value());
  EXPECT_EQ(no_secret.error().display(),
            "The secret key of profile \"Main\" is missing. Edit the profile and enter it again.");
}

TEST(EnginePaths, PlacesAndJoins) {
  EXPECT_EQ(place_remote_path("dst", records::QueltPlace{"p", "b", "/x/y/"}), "dst:b/x/y");
  EXPECT_EQ(place_remote_path("dst", records::QueltPlace{"p", "b", ""}), "dst:b");
  EXPECT_EQ(place_remote_path("dst", records::QueltPlace{"p", "b", "//"}), "dst:b");
  EXPECT_EQ(place_remote_path("src", records::ConnectionPlace{"c", "//backups/2025/"}), "src:backups/2025/");
  EXPECT_EQ(place_remote_path("src", records::ConnectionPlace{"c", "/"}), "src:");
  EXPECT_EQ(place_remote_path("src", records::LocalPlace{"/home/a b/"}), "/home/a b/");
  EXPECT_EQ(join_remote_path("dst:", "x"), "dst:x");
  EXPECT_EQ(join_remote_path("dst:b", "x"), "dst:b/x");
  EXPECT_EQ(join_remote_path("dst:b/", "x"), "dst:b/x");
  EXPECT_EQ(join_remote_path("C:\\", "x"), "C:\\x");
  EXPECT_EQ(join_remote_path("", "x"), "/x");
}

TEST(EngineConfigText, ReadsRewritesAndReadsBackTokens) {
  const std::string text =
      "token = outside\n[dst]\r\ntype = onedrive\n token = {\"a\":1} \nplain line\n[src]\ntoken = {\"b\":2}\n"
      "[dst]\ntoken = {\"c\":3}";
  EXPECT_EQ(config_value(text, "dst", "token"), "{\"a\":1}");
  EXPECT_EQ(config_value(text, "src", "token"), "{\"b\":2}");
  EXPECT_EQ(config_value(text, "dst", "drive_id"), std::nullopt);
  EXPECT_EQ(config_value(text, "ds", "token"), std::nullopt);
  EXPECT_EQ(set_config_value(text, "dst", "token", "{\"n\":0}"),
            "token = outside\n[dst]\ntype = onedrive\ntoken = {\"n\":0}\nplain line\n[src]\ntoken = {\"b\":2}\n"
            "[dst]\ntoken = {\"n\":0}");
  EXPECT_EQ(set_config_value(text, "dst", "missing", "v"),
            "token = outside\n[dst]\ntype = onedrive\n token = {\"a\":1} \nplain line\n[src]\ntoken = "
            "{\"b\":2}\n[dst]\ntoken = {\"c\":3}");

  EXPECT_EQ(refreshed_token(text, "dst", "{\"old\":1}"), "{\"a\":1}");
  EXPECT_EQ(refreshed_token(text, "dst", " {\"a\":1}\n"), std::nullopt);
  EXPECT_EQ(refreshed_token("[dst]\ntoken = not-json\n", "dst", "{}"), std::nullopt);
  EXPECT_EQ(refreshed_token("[dst]\ntoken =\n", "dst", "{}"), std::nullopt);
}

TEST(MergeRemoteSettings, JoinsEntriesTextsAndFiles) {
  testing::TempDir dir;
  testing::write_text(dir / "kh", "x");
  RemoteSettings src{{{"A", "1"}}, "[src]\ntype = drive\n", {}};
  RemoteSettings dst{{{"B", "2"}}, "", {}};
  dst.keep.emplace_back(dir / "kh");
  RemoteSettings both = merge_remote_settings(merge_remote_settings({}, std::move(src)), std::move(dst));
  EXPECT_THAT(both.env, ElementsAre(Pair("A", "1"), Pair("B", "2")));
  EXPECT_EQ(both.config, "[src]\ntype = drive\n\n");
  ASSERT_EQ(both.keep.size(), 1u);
  both = RemoteSettings{};
  EXPECT_FALSE(fs::exists(dir / "kh"));
}

TEST(EngineContextRuns, ARefreshedTokenIsWrittenBackAndSaved) {
  testing::TempDir dir;
  // The stand-in rewrites the token of [dst] as the engine does when it refreshes a sign-in.
  testing::write_text(dir / "engine.sh",
                      "#!/bin/sh\nsed -i 's/^token = .*/token = {\"access_token\":\"new\"}/' \"$2\"; exit 1\n");
  fs::permissions(dir / "engine.sh", fs::perms::owner_all);
  EngineContext context{sync_engine_at(dir / "engine.sh", dir.path()),
                        RemoteSettings{{}, "[dst]\ntype = onedrive\ntoken = {\"access_token\":\"old\"}\n", {}},
                        {},
                        {}};
  std::vector<std::string> saved;
  context.sinks.push_back(
      TokenSink{"dst", "{\"access_token\":\"old\"}", [&](const std::string& t) { saved.push_back(t); }});
  const auto run = run_engine(context, {"lsf", "dst:"});
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->success);
  EXPECT_THAT(saved, ElementsAre("{\"access_token\":\"new\"}"));
  EXPECT_EQ(context.sinks[0].token, "{\"access_token\":\"new\"}");
  EXPECT_EQ(context.settings.config, "[dst]\ntype = onedrive\ntoken = {\"access_token\":\"new\"}\n");
  // The same token again is no refresh.
  ASSERT_TRUE(run_engine(context, {"lsf", "dst:"}).has_value());
  EXPECT_EQ(saved.size(), 1u);
}

}  // namespace
}  // namespace quelt::engines
