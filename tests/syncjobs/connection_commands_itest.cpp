// The connection commands, the cloud-drive sign-in and the engine status through the real
// program's channel, against the real file servers that scripts/servers.sh starts (sshd, samba,
// vsftpd, rclone's WebDAV) and Debian's rclone. The cloud drives' services are stood in for by the
// test web server (static answers of Microsoft Graph and the Google Drive API) and by a stand-in
// of the engine's "authorize" (a script that prints a token the way rclone does and hands every
// other command to the real rclone).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/backup/plan.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using quelt::testing::env_text;

// Skips (or fails under QUELT_REQUIRE_SERVERS=1) when a server's variables are not set.
#define REQUIRE_SERVER(variable)                                                                     \
  if (env_text(variable).empty()) {                                                                  \
    if (::quelt::testing::servers_required()) FAIL() << variable << " is not set";                   \
    GTEST_SKIP() << variable << " is not set: scripts/servers.sh starts the file servers (as root)"; \
  }

// Watches every command line on the machine for the servers' secrets while a test runs.
class CommandLineWatch {
 public:
  explicit CommandLineWatch(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const auto& s : secrets_) {
          if (!testing::processes_with_cmdline_containing(s).empty()) seen_ = true;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~CommandLineWatch() { finish(); }
  bool finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  std::vector<std::string> secrets_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  std::thread thread_;
};

fs::path write_script(const fs::path& path, const std::string& body) {
  testing::write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class ConnectionsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both test certificate authorities, so the engine trusts the FTPS and WebDAV servers.
    std::string bundle;
    for (const char* var : {"FTPS_CA_FILE", "WEBDAV_CA_FILE", "WEB_CA_FILE"}) {
      if (!env_text(var).empty()) bundle += testing::read_text(env_text(var));
    }
    testing::write_text(dir_ / "ca-bundle.pem", bundle);
    // The engine: "authorize" stood in for, everything else the real rclone.
    write_script(dir_ / "engine.sh",
                 "for a in \"$@\"; do\n"
                 "  if [ \"$a\" = authorize ]; then\n"
                 "    echo \"$@\" > '" +
                     (dir_ / "authorize-args").string() +
                     "'\n"
                     "    if [ -f '" +
                     (dir_ / "hold").string() + "' ]; then echo $$ > '" + (dir_ / "started.part").string() +
                     "'; mv '" + (dir_ / "started.part").string() + "' '" + (dir_ / "started").string() +
                     "'; exec sleep 1000; fi\n"
                     "    echo 'Paste the following into your remote machine --->'\n"
                     "    echo '{\"access_token\":\"AT-1\",\"token_type\":\"Bearer\",\"refresh_token\":\"RT-1\"}'\n"
                     "    echo '<---End paste'\n"
                     "    exit 0\n"
                     "  fi\n"
                     "done\n"
                     "exec /usr/bin/rclone \"$@\"\n");
    program_ = std::make_unique<testing::TestProgram>(
        QUELT_DATA_EXECUTABLE, std::map<std::string, std::string>{{"SSL_CERT_FILE", (dir_ / "ca-bundle.pem").string()},
                                                                  {"QUELT_RCLONE", (dir_ / "engine.sh").string()}});
    program_->start();
  }

  // Engine runs may take long (a refused host key costs the engine its retries).
  static constexpr std::chrono::seconds kEngineWait{120};
  testing::CommandReply call(const std::string& command, const Json& args = Json::object()) {
    return program_->call(command, args, kEngineWait);
  }
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto reply = call(command, args);
    if (!reply.ok()) throw std::runtime_error(command + " refused: " + reply.body.dump());
    return reply.body;
  }
  Json save(const Json& input) { return ok("sync_save_connection", {{"input", input}}); }

  static Json sftp_input(const std::string& name, const std::string& port, std::optional<std::string> key_file,
                         const Json& secret, const std::string& user = env_text("SFTP_USER")) {
    Json kind = {{"type", "sftp"}, {"host", env_text("SFTP_HOST")}, {"port", std::stoi(port)}, {"user", user}};
    if (key_file) kind["key_file"] = *key_file;
    return {{"id", nullptr}, {"name", name}, {"kind", kind}, {"secret", secret}, {"sign_in_id", nullptr}};
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::TestProgram> program_;
};

// The folders of a listing of the SFTP server's home without those that other suites make there
// while they run beside this one: each is named "{word}-{pid}…" ("listing-4711", "enc-4711-…").
Json own_folders(const Json& listed) {
  Json out = Json::array();
  for (const auto& name : listed) {
    const auto text = name.get<std::string>();
    const auto dash = text.find('-');
    const bool other_suites = dash != std::string::npos && dash + 1 < text.size() &&
                              std::isdigit(static_cast<unsigned char>(text[dash + 1]));
    if (!other_suites) out.push_back(name);
  }
  return out;
}

TEST_F(ConnectionsProgram, SftpConnectionsRecordTheServersKeysAndListFolders) {
  REQUIRE_SERVER("SFTP_PORT");
  CommandLineWatch watch({env_text("SFTP_PASSWORD"), env_text("SFTP_KEY_PASSPHRASE")});
  fs::create_directories(fs::path(env_text("SFTP_HOME")) / "Photos" / "2025");
  fs::create_directories(fs::path(env_text("SFTP_HOME")) / "archive");

  const Json saved = save(sftp_input("  Home server ", env_text("SFTP_PORT"), std::nullopt, env_text("SFTP_PASSWORD")));
  EXPECT_EQ(saved["name"], "Home server");
  EXPECT_EQ(saved["kind"]["host_keys"], testing::read_text(env_text("SFTP_KNOWN_HOSTS")));
  // The fingerprints are those ssh-keygen shows for the recorded keys.
  testing::ChildProcess keygen({"/usr/bin/ssh-keygen", "-l", "-f", env_text("SFTP_KNOWN_HOSTS")},
                               testing::test_environment({}), dir_.path());
  ASSERT_EQ(keygen.wait_exit(), 0);
  const std::string listed = keygen.output();
  ASSERT_EQ(saved["host_key_fingerprints"].size(), 1u);
  const std::string fingerprint = saved["host_key_fingerprints"][0];
  EXPECT_THAT(fingerprint, StartsWith("ssh-ed25519 SHA256:"));
  EXPECT_THAT(listed, HasSubstr(fingerprint.substr(std::string("ssh-ed25519 ").size())));

  const std::string id = saved["id"];
  const Json list = ok("sync_list_connections");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["has_secret"], true);
  EXPECT_EQ(list[0]["host_key_fingerprints"], saved["host_key_fingerprints"]);
  EXPECT_FALSE(list[0].contains("secret"));

  EXPECT_EQ(own_folders(ok("sync_list_folders", {{"connectionId", id}, {"path", "/"}})), Json({"archive", "Photos"}));
  EXPECT_EQ(ok("sync_list_folders", {{"connectionId", id}, {"path", "Photos"}}), Json({"2025"}));
  // A test of the stored connection with no new secret uses the stored password.
  Json edit = sftp_input("Home server", env_text("SFTP_PORT"), std::nullopt, nullptr);
  edit["id"] = id;
  EXPECT_EQ(own_folders(ok("sync_test_connection", {{"input", edit}})), Json({"archive", "Photos"}));
  const auto missing = call("sync_list_folders", {{"connectionId", id}, {"path", "nowhere"}});
  EXPECT_THAT(missing.error(), StartsWith("Opening /nowhere failed: "));

  // The key account, with a key without and one with a passphrase.
  const Json keyed =
      save(sftp_input("Keys", env_text("SFTP_PORT"), env_text("SFTP_KEY_FILE"), nullptr, env_text("SFTP_KEY_USER")));
  EXPECT_EQ(ok("sync_list_folders", {{"connectionId", keyed["id"]}, {"path", ""}}), Json::array());
  const Json phrase = save(sftp_input("Phrase", env_text("SFTP_PORT"), env_text("SFTP_PASSPHRASE_KEY_FILE"),
                                      env_text("SFTP_KEY_PASSPHRASE"), env_text("SFTP_KEY_USER")));
  EXPECT_EQ(ok("sync_list_folders", {{"connectionId", phrase["id"]}, {"path", ""}}), Json::array());

  // A connection that a plan uses stays; once nothing uses it, it goes with its secret.
  records::PlanSpec spec;
  spec.name = "Server photos";
  spec.source = records::ConnectionSource{id, "Photos"};
  records::Target target;
  target.destination = records::LocalPlace{dir_.path().string()};
  spec.targets.push_back(target);
  const Json plan =
      ok("sync_save_job",
         {{"id", nullptr}, {"spec", Json::parse(records::write_compact(spec).value())}, {"sourceSecret", nullptr}});
  EXPECT_EQ(call("sync_delete_connection", {{"id", id}}).error(),
            "Used by Server photos. Delete or change those plans first.");
  ok("sync_delete_job", {{"id", plan["id"]}});
  ok("sync_delete_connection", {{"id", id}});
  for (const auto& c : ok("sync_list_connections")) EXPECT_NE(c["id"], id);
  ok("sync_delete_connection", {{"id", "never-stored"}});

  EXPECT_FALSE(watch.finish()) << "a secret was seen on a command line";
  EXPECT_EQ(program_->output().find(env_text("SFTP_PASSWORD")), std::string::npos);
  // Nothing of the runs is left in the run folder.
  EXPECT_TRUE(fs::is_empty(program_->data_dir() / "sync-run"));
  struct stat st {};
  ::stat((program_->data_dir() / "sync-run").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConnectionsProgram, AServerWithoutRecordedKeysOrWithAnotherKeyGetsNoPassword) {
  REQUIRE_SERVER("SFTP_PORT");
  // Nothing listens on the port at saving: no keys can be recorded, and the connection is kept.
  const Json unscanned = save(sftp_input("Later", "1", std::nullopt, env_text("SFTP_PASSWORD")));
  EXPECT_FALSE(unscanned["kind"].contains("host_keys") && !unscanned["kind"]["host_keys"].is_null());
  EXPECT_EQ(unscanned["host_key_fingerprints"], Json::array());
  EXPECT_THAT(call("sync_list_folders", {{"connectionId", unscanned["id"]}, {"path", ""}}).error(),
              StartsWith("The server's host keys were not recorded"));

  // The server's key changes after the connection was saved: the engine refuses the server.
  const Json saved = save(sftp_input("Changed", env_text("SFTP_PORT"), std::nullopt, env_text("SFTP_PASSWORD")));
  // And another one's server stops answering on its port.
  const Json moved = save(sftp_input("Moved", env_text("SFTP_PORT"), std::nullopt, env_text("SFTP_PASSWORD")));
  program_->stop();
  testing::ChildProcess scan({"/usr/bin/ssh-keyscan", "-p", env_text("SFTP_OTHER_KEY_PORT"), env_text("SFTP_HOST")},
                             testing::test_environment({}), dir_.path());
  ASSERT_EQ(scan.wait_exit(), 0);
  std::string other_key = scan.output();
  const std::string other_host = "[" + env_text("SFTP_HOST") + "]:" + env_text("SFTP_OTHER_KEY_PORT");
  const std::string host = "[" + env_text("SFTP_HOST") + "]:" + env_text("SFTP_PORT");
  std::string lines;
  std::istringstream in(other_key);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(other_host + " ")) lines += host + line.substr(other_host.size()) + "\n";
  }
  ASSERT_FALSE(lines.empty());
  const fs::path store = program_->data_dir() / "sync.json";
  Json data = Json::parse(testing::read_text(store));
  for (auto& c : data["connections"]) {
    if (c["id"] == saved["id"]) c["kind"]["host_keys"] = lines;
    if (c["id"] == moved["id"]) c["kind"]["port"] = 1;
  }
  testing::write_text(store, data.dump());
  program_->start();
  const std::string mismatch = call("sync_list_folders", {{"connectionId", saved["id"]}, {"path", ""}}).error();
  EXPECT_THAT(mismatch, StartsWith("The server's host key is not the one recorded when the connection was saved, so "
                                   "no password or key was sent to it. If the server was reinstalled, edit the "
                                   "connection and save it again. Opening / failed: "));
  EXPECT_THAT(mismatch, HasSubstr("knownhosts: key mismatch"));
  EXPECT_THAT(call("sync_list_folders", {{"connectionId", moved["id"]}, {"path", ""}}).error(),
              StartsWith("The server could not be reached: check its name and port, and the network. Opening / "
                         "failed: "));
}

// A test of a connection says what is wrong: a server that does not answer, a name that does not
// resolve (neither gets as far as its host keys), a password the server refuses (before the
// engine's own words).
TEST_F(ConnectionsProgram, ConnectionTestsSayWhatIsWrong) {
  REQUIRE_SERVER("SFTP_PORT");
  EXPECT_EQ(call("sync_test_connection", {{"input", sftp_input("New", "1", std::nullopt, "pw")}}).error(),
            "The server " + env_text("SFTP_HOST") +
                " did not answer on port 1. Check the name and the port, and that the server is running.");
  Json unknown = sftp_input("New", env_text("SFTP_PORT"), std::nullopt, "pw");
  unknown["kind"]["host"] = "no-such-host.invalid";
  EXPECT_EQ(call("sync_test_connection", {{"input", unknown}}).error(),
            "The server name no-such-host.invalid does not resolve to an address. Check the name.");

  const std::string refused =
      call("sync_test_connection", {{"input", sftp_input("New", env_text("SFTP_PORT"), std::nullopt, "not-it")}})
          .error();
  EXPECT_THAT(refused, StartsWith("The server refused the sign-in: check the user name and the password or key. "
                                  "Opening / failed: "));
  EXPECT_THAT(refused, HasSubstr("unable to authenticate"));
}

// A test of a connection answers with the server's first refusal of the password: the engine
// does not dial again with what was refused (sshd's log holds one refusal of a user name of this
// test's own, where the engine's own retries would make ten of it).
TEST_F(ConnectionsProgram, ARefusedPasswordIsTriedOnce) {
  REQUIRE_SERVER("SFTP_PORT");
  REQUIRE_SERVER("SFTP_DATA_DIR");
  const fs::path log = fs::path(env_text("SFTP_DATA_DIR")) / "sshd.log";
  const std::string user = "qsnobody" + std::to_string(::getpid());
  const std::string refusal = "Failed password for invalid user " + user + " from ";
  const auto refusals = [&] {
    const std::string text = testing::read_text(log);
    int n = 0;
    for (auto at = text.find(refusal); at != std::string::npos; at = text.find(refusal, at + 1)) ++n;
    return n;
  };
  const Json input = sftp_input("New", env_text("SFTP_PORT"), std::nullopt, "not-it", user);
  EXPECT_THAT(call("sync_test_connection", {{"input", input}}).error(),
              StartsWith("The server refused the sign-in: check the user name and the password or key. "));
  // sshd may write a line a moment after its answer; of attempts that came one after another,
  // all but the last were logged before the test answered.
  ASSERT_TRUE(testing::eventually([&] { return refusals() > 0; }, 10s)) << "no refusal in " << log;
  EXPECT_EQ(refusals(), 1);
}

TEST_F(ConnectionsProgram, OnlyASmallRegularFileIsTakenAsAPrivateKey) {
  REQUIRE_SERVER("SFTP_PORT");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  testing::write_text(dir_ / "huge", std::string(64 * 1024 + 1, 'k'));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/dev/zero", "it is not a regular file"},
      {(dir_ / "fifo").string(), "it is not a regular file"},
      {dir_.path().string(), "it is not a regular file"},
      {(dir_ / "huge").string(), "it is larger than 64 KiB, which no private key is"},
      {(dir_ / "missing").string(), "No such file or directory"},
  };
  for (const auto& [path, problem] : refused) {
    const std::string text = "The private key file " + path + " cannot be used: " + problem + ". Choose the private key file.";
    const Json input = sftp_input("Keys", env_text("SFTP_PORT"), path, nullptr, env_text("SFTP_KEY_USER"));
    EXPECT_EQ(call("sync_save_connection", {{"input", input}}).error(), text);
    EXPECT_EQ(call("sync_test_connection", {{"input", input}}).error(), text);
  }
  EXPECT_EQ(ok("sync_list_connections"), Json::array());

  // A key file that becomes a pipe after the connection was saved: refused at its use, not read.
  fs::copy_file(env_text("SFTP_KEY_FILE"), dir_ / "key");
  fs::permissions(dir_ / "key", fs::perms::owner_read | fs::perms::owner_write);
  const Json keyed =
      save(sftp_input("Keys", env_text("SFTP_PORT"), (dir_ / "key").string(), nullptr, env_text("SFTP_KEY_USER")));
  EXPECT_EQ(ok("sync_list_folders", {{"connectionId", keyed["id"]}, {"path", ""}}), Json::array());
  fs::remove(dir_ / "key");
  ASSERT_EQ(::mkfifo((dir_ / "key").c_str(), 0600), 0);
  EXPECT_EQ(call("sync_list_folders", {{"connectionId", keyed["id"]}, {"path", ""}}).error(),
            "The private key file " + (dir_ / "key").string() +
                " cannot be used: it is not a regular file. Choose the private key file.");
}

TEST_F(ConnectionsProgram, SmbFtpsAndWebdavConnectionsAreTestedAndListed) {
  REQUIRE_SERVER("SMB_PORT");
  REQUIRE_SERVER("FTPS_PORT");
  REQUIRE_SERVER("WEBDAV_URL");
  CommandLineWatch watch({env_text("SMB_PASSWORD"), env_text("FTPS_PASSWORD"), env_text("WEBDAV_PASSWORD")});
  fs::create_directories(fs::path(env_text("SMB_ROOT")) / "Docs");
  fs::create_directories(fs::path(env_text("FTPS_HOME")) / "Scans");
  fs::create_directories(fs::path(env_text("WEBDAV_ROOT")) / "b" / "inner");
  fs::create_directories(fs::path(env_text("WEBDAV_ROOT")) / "A");
  fs::create_directories(fs::path(env_text("WEBDAV_ROOT")) / ".quelt-archive");

  const auto input = [](const std::string& name, Json kind, const std::string& secret) {
    return Json{
        {"id", nullptr}, {"name", name}, {"kind", std::move(kind)}, {"secret", secret}, {"sign_in_id", nullptr}};
  };
  const Json smb = input("NAS",
                         {{"type", "smb"},
                          {"host", env_text("SMB_HOST")},
                          {"port", std::stoi(env_text("SMB_PORT"))},
                          {"user", env_text("SMB_USER")},
                          {"domain", ""}},
                         env_text("SMB_PASSWORD"));
  // The top of an SMB server lists its shares.
  EXPECT_THAT(ok("sync_test_connection", {{"input", smb}}), Contains(env_text("SMB_SHARE")));
  const Json smb_saved = save(smb);
  EXPECT_EQ(own_folders(ok("sync_list_folders", {{"connectionId", smb_saved["id"]}, {"path", env_text("SMB_SHARE")}})),
            Json({"Docs"}));

  for (const bool implicit : {false, true}) {
    const std::string port = env_text(implicit ? "FTPS_IMPLICIT_PORT" : "FTPS_PORT");
    const Json ftps = input(implicit ? "FTPS implicit" : "FTPS explicit",
                            {{"type", "ftps"},
                             {"host", env_text("FTPS_HOST")},
                             {"port", std::stoi(port)},
                             {"user", env_text("FTPS_USER")},
                             {"implicit_tls", implicit}},
                            env_text("FTPS_PASSWORD"));
    EXPECT_EQ(own_folders(ok("sync_test_connection", {{"input", ftps}})), Json({"Scans"})) << port;
    const Json saved = save(ftps);
    EXPECT_EQ(ok("sync_list_folders", {{"connectionId", saved["id"]}, {"path", "/Scans"}}), Json::array());
  }

  const Json dav = input(
      "DAV",
      {{"type", "webdav"}, {"url", env_text("WEBDAV_URL")}, {"vendor", "other"}, {"user", env_text("WEBDAV_USER")}},
      env_text("WEBDAV_PASSWORD"));
  EXPECT_EQ(own_folders(ok("sync_test_connection", {{"input", dav}})), Json({"A", "b"}));
  Json wrong = dav;
  wrong["secret"] = "not-the-password";
  EXPECT_THAT(call("sync_test_connection", {{"input", wrong}}).error(),
              StartsWith("The server refused the sign-in: check the user name and the password or key. Opening / failed: "));
  EXPECT_EQ(call("sync_test_connection", {{"input", input(" ", dav["kind"], "x")}}).error(),
            "Use a connection name of 1 to 120 characters.");

  EXPECT_FALSE(watch.finish()) << "a secret was seen on a command line";
  for (const char* secret : {"SMB_PASSWORD", "FTPS_PASSWORD", "WEBDAV_PASSWORD"}) {
    EXPECT_EQ(program_->output().find(env_text(secret)), std::string::npos) << secret;
  }
}

TEST_F(ConnectionsProgram, CloudDriveSignInKeepsTheSignInForOneSave) {
  REQUIRE_SERVER("WEB_HTTPS_URL");
  // The providers' answers, served by the test web server over https.
  const fs::path root = env_text("WEB_ROOT");
  const std::string base =
      "https://127.0.0.1:" + env_text("WEB_HTTPS_URL").substr(env_text("WEB_HTTPS_URL").rfind(':') + 1);
  const std::string tag = std::to_string(::getpid());
  testing::write_text(
      root / ("graph-" + tag) / "v1.0/me/drive",
      R"({"id":"OWN","driveType":"business","owner":{"user":{"displayName":"Ann","email":"ann@example.com"}}})");
  testing::write_text(root / ("graph-" + tag) / "v1.0/me/followedSites",
                      R"({"value":[{"id":"S1","displayName":"Sales"},{"id":"S2","displayName":"Gone"}]})");
  testing::write_text(root / ("graph-" + tag) / "v1.0/sites/S1/drives",
                      R"({"value":[{"id":"D1","name":"Documents","driveType":"business"}]})");
  testing::write_text(root / ("google-" + tag) / "drive/v3/about", R"({"user":{}})");
  testing::write_text(program_->data_dir() / "cloud-drives.json", Json{{"graph_url", base + "/graph-" + tag + "/"},
                                                                       {"drive_api_url", base + "/google-" + tag},
                                                                       {"ca_file", env_text("WEB_CA_FILE")}}
                                                                      .dump());

  const Json onedrive = ok("sync_sign_in", {{"provider", "onedrive"}, {"readOnly", false}});
  EXPECT_EQ(onedrive["provider"], "onedrive");
  EXPECT_EQ(onedrive["account"], "ann@example.com");
  EXPECT_EQ(onedrive["read_only"], false);
  const Json drives =
      Json::array({{{"id", "OWN"}, {"name", "My files (OneDrive)"}, {"drive_type", "business"}},
                   {{"id", "D1"}, {"name", "Sales \u2014 Documents"}, {"drive_type", "documentLibrary"}}});
  EXPECT_EQ(onedrive["drives"], drives);
  // The engine was asked with the scopes of a writable OneDrive.
  EXPECT_THAT(testing::read_text(dir_ / "authorize-args"),
              HasSubstr("authorize onedrive eyJhY2Nlc3Nfc2NvcGVzIjoiRmlsZXMuUmVhZCBGaWxlcy5SZWFkV3JpdGU"));

  const Json input = {{"id", nullptr},
                      {"name", "Ann's OneDrive"},
                      {"kind",
                       {{"type", "onedrive"},
                        {"account", "as shown"},
                        {"drive_id", "D1"},
                        {"drive_type", "documentLibrary"},
                        {"drive_name", "Sales \u2014 Documents"},
                        {"read_only", true}}},
                      {"secret", nullptr},
                      {"sign_in_id", onedrive["sign_in_id"]}};
  const Json saved = save(input);
  EXPECT_EQ(saved["kind"]["account"], "ann@example.com");
  EXPECT_EQ(saved["kind"]["read_only"], false);  // the sign-in's, not the page's
  EXPECT_EQ(ok("sync_list_connections")[0]["has_secret"], true);
  EXPECT_EQ(call("sync_save_connection", {{"input", input}}).error(), "The sign-in expired. Sign in again.");
  Json google_input = input;
  google_input["kind"] = {{"type", "google_drive"}, {"account", "as shown"}, {"read_only", false}};
  google_input["sign_in_id"] = nullptr;
  EXPECT_EQ(call("sync_save_connection", {{"input", google_input}}).error(), "Sign in before saving this connection.");
  EXPECT_EQ(call("sync_test_connection", {{"input", google_input}}).error(), "Sign in first.");

  // Google: no address or name in the answer, no shared drives to be had.
  const Json google = ok("sync_sign_in", {{"provider", "google_drive"}, {"readOnly", true}});
  EXPECT_EQ(google["account"], "Google Drive");
  EXPECT_EQ(google["drives"], Json::parse(R"([{"id":"","name":"My Drive","drive_type":"my_drive"}])"));
  EXPECT_THAT(testing::read_text(dir_ / "authorize-args"),
              HasSubstr("authorize drive eyJzY29wZSI6ImRyaXZlLnJlYWRvbmx5In0"));
  google_input["sign_in_id"] = google["sign_in_id"];
  Json wrong_service = input;
  wrong_service["sign_in_id"] = google["sign_in_id"];
  EXPECT_EQ(call("sync_save_connection", {{"input", wrong_service}}).error(),
            "The sign-in is for a different service.");
  // That save took the sign-in out: it cannot be used again.
  EXPECT_EQ(call("sync_save_connection", {{"input", google_input}}).error(), "The sign-in expired. Sign in again.");

  // A refusing service: no drive answer there.
  fs::remove(root / ("graph-" + tag) / "v1.0/me/drive");
  EXPECT_THAT(call("sync_sign_in", {{"provider", "onedrive"}, {"readOnly", false}}).error(),
              StartsWith("Unexpected reply from the service: "));
  fs::remove_all(root / ("graph-" + tag));
  fs::remove_all(root / ("google-" + tag));
}

TEST_F(ConnectionsProgram, ASignInInProgressIsCancelledWithItsEngine) {
  testing::write_text(dir_ / "hold", "");
  auto pending = std::async(std::launch::async, [&] {
    return call("sync_sign_in", {{"provider", "onedrive"}, {"readOnly", false}});
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The engine's process id, renamed into place whole.
  while (!fs::exists(dir_ / "started") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(dir_ / "started"));
  const pid_t engine = static_cast<pid_t>(std::stol(testing::read_text(dir_ / "started")));
  ok("sync_cancel_sign_in");
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), "Sign-in cancelled.");
  EXPECT_THAT(testing::live_group_members(engine), IsEmpty());
  // Nothing waits: a cancel now does nothing.
  ok("sync_cancel_sign_in");
}

TEST_F(ConnectionsProgram, EngineStatusNamesBothEngines) {
  const Json status = ok("sync_engine_status");
  EXPECT_EQ(status["available"], true);
  EXPECT_THAT(status["version"].get<std::string>(), StartsWith("rclone v1."));
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(status["encrypted_available"], true);
  EXPECT_THAT(status["encrypted_version"].get<std::string>(), StartsWith("restic "));
  EXPECT_THAT(status["encrypted_version"].get<std::string>(), ::testing::Not(HasSubstr("compiled")));
  EXPECT_EQ(status["own_onedrive_app"], false);
  EXPECT_EQ(status["own_google_app"], false);
}

}  // namespace
}  // namespace quelt
