// `collector_install` through the real program's channel against the image test
// server's sshd (scripts/image-server) with a stand-in installer as the
// collector build: a small shell script that stands for the agent's installer
// and, on "install --json --port P --trust T --name N", starts the stand-in
// collector (standin_collector.py) on P trusting the certificate in T, then
// prints log lines and its JSON report. The build lies in
// QUELT_COLLECTOR_BINARIES with a checksum list signed by Debian's minisign
// with a key of the test's own, which the test build of the program
// (quelt-data-updatetest) takes as the release key. Covered: the port and
// connection refusals, the last brace line as the report, a failing installer
// (its folder still removed), an unsigned or tampered build (never sent), a
// collector that never answers (stored all the same, with the warning), and the
// full installation, paired and listed.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "standin.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace quelt::collector {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::free_port;

constexpr const char* kBuildName = "quelt-data-collector-linux-x86_64";
constexpr std::chrono::seconds kInstallWait{180};

using quelt::testing::env_text;

using quelt::testing::read_text;
using quelt::testing::write_text;

std::string sha256_of(const fs::path& path) {
  quelt::testing::ChildProcess sum({"/usr/bin/sha256sum", path.string()}, quelt::testing::test_environment({}),
                                   path.parent_path());
  sum.wait_exit();
  return sum.output().substr(0, 64);
}

std::string unique_id() {
  static std::atomic<int> counter{0};
  return fmt::format("i{}x{}", ::getpid(), counter++);
}

// The stand-in installer; MODE makes it misbehave. It notes its own path, port
// and name in the work folder, and the stand-in collector's process group
// there.
constexpr std::string_view kInstaller = R"SH(#!/bin/sh
# Stands for the collector agent's installer in the tests (the real one is a separate program):
# "install --json --port P --trust T --name N" starts the stand-in collector on P, trusting the
# certificate in T, and prints log lines and the JSON report.
set -u
MODE='@MODE@'
WORK='@WORK@'
STANDIN='@STANDIN@'
ID='@ID@'
[ "${1:-}" = install ] || { echo "unexpected command ${1:-}" >&2; exit 2; }
shift
port='' trust='' name='' json=0
while [ $# -gt 0 ]; do
  case "$1" in
    --json) json=1; shift ;;
    --port) port=$2; shift 2 ;;
    --trust) trust=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    *) echo "unexpected argument $1" >&2; exit 2 ;;
  esac
done
[ "$json" = 1 ] || { echo "--json missing" >&2; exit 2; }
printf '%s\n%s\n%s\n%s\n' "$0" "$port" "$name" "$(cat "$trust" | head -1)" > "$WORK/installer-args"
case "$MODE" in
  fail) echo "Installing the service"; echo "installer: systemctl is missing" >&2; exit 3 ;;
  no-report) echo "Installed, nothing to say."; exit 0 ;;
  bad-last)
    echo '{"version":"1","collector_id":"c","fingerprint":"ab","port":1}'
    echo '{"version": 2}'
    exit 0 ;;
  silent)
    echo "Installing the collector service"
    echo "{\"version\":\"0.0.0-standin\",\"collector_id\":\"gone\",\"fingerprint\":\"@SILENT_FP@\",\"port\":$port}"
    exit 0 ;;
esac
fp=$(python3 -c 'import hashlib, ssl, sys; print(hashlib.sha256(ssl.PEM_cert_to_DER_cert(open(sys.argv[1]).read())).hexdigest())' "$trust")
setsid python3 "$STANDIN" --port "$port" --trust "$fp" --collector-id "$ID" --hostname "host-$ID" \
  >"$WORK/standin.log" 2>&1 </dev/null &
echo $! > "$WORK/standin.pid"
i=0
while ! grep -q '"event": "ready"' "$WORK/standin.log" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 1200 ] && { echo "the collector did not start" >&2; exit 4; }
  sleep 0.1
done
cfp=$(grep '"event": "ready"' "$WORK/standin.log" | head -1 | python3 -c 'import json, sys; print(json.load(sys.stdin)["fingerprint"])')
echo "Installing the collector service"
echo "  {\"version\":\"0.0.0-standin\",\"collector_id\":\"standin-$ID\",\"fingerprint\":\"$cfp\",\"port\":$port,\"notes\":[\"stand-in installed\"]}"
echo "Service started"
)SH";

std::string replaced(std::string text, std::string_view key, std::string_view value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

class CollectorInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_text("IMAGE_PORT").empty()) {
      if (quelt::testing::servers_required()) FAIL() << "IMAGE_PORT is not set";
      GTEST_SKIP() << "IMAGE_PORT is not set: scripts/servers.sh starts the "
                      "image server (as root)";
    }
    QUELT_REQUIRE_STANDIN();
    QUELT_REQUIRE_SECRET_SERVICE();
    if (auto failed = testing::make_shared_client_identity()) FAIL() << *failed;
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is missing (scripts/setup)";
    id_ = unique_id();
    work_ = fs::path(env_text("IMAGE_WORK")) / id_;
    fs::create_directories(work_);
    fs::permissions(work_, fs::perms::all);
    for (const char* name : {"release", "other"}) {
      const std::string base = (dir_.path() / name).string();
      ASSERT_EQ(std::system(("minisign -G -W -p " + base + ".pub -s " + base + ".sec >/dev/null 2>&1").c_str()), 0);
    }
    fs::create_directories(binaries());
  }

  void TearDown() override {
    // The stand-in collector the installer started, as its own process group.
    // Only an installer that got as far as starting the stand-in wrote its process id.
    const fs::path pid_file = work_ / "standin.pid";
    if (const std::string pid = fs::exists(pid_file) ? read_text(pid_file) : ""; !pid.empty()) {
      ::kill(-std::stoi(pid), SIGKILL);
    }
    if (!work_.empty()) fs::remove_all(work_);
  }

  fs::path binaries() const { return dir_.path() / "binaries"; }

  // Puts the installer of `mode` into the binaries folder with a list signed by
  // `key`.
  void publish(const std::string& mode, const char* key = "release") {
    std::string script = replaced(std::string(kInstaller), "@MODE@", mode);
    script = replaced(script, "@WORK@", work_.string());
    script = replaced(script, "@STANDIN@", testing::kStandinScript);
    script = replaced(script, "@ID@", id_);
    script = replaced(script, "@SILENT_FP@", silent_fingerprint());
    const fs::path build = binaries() / kBuildName;
    write_text(build, script);
    const fs::path list = binaries() / "collector-SHA256SUMS";
    write_text(list, sha256_of(build) + "  *" + kBuildName + "\n");
    const std::string sign = "minisign -S -s " + (dir_.path() / key).string() + ".sec -m " + list.string() + " -x " +
                             list.string() + ".minisig >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);
  }

  static std::string silent_fingerprint() {
    std::string fingerprint;
    for (int i = 0; i < 32; ++i) fingerprint += "ab";
    return fingerprint;
  }

  quelt::testing::TestProgram& program() {
    if (!program_) {
      const std::string pubkey = read_text(dir_.path() / "release.pub");
      std::string base64;
      {
        quelt::testing::ChildProcess encode({"/usr/bin/base64", "-w0", (dir_.path() / "release.pub").string()},
                                            quelt::testing::test_environment({}), dir_.path());
        encode.wait_exit();
        base64 = encode.output();
      }
      program_ = std::make_unique<quelt::testing::TestProgram>(
          QUELT_DATA_UPDATETEST_EXECUTABLE,
          std::map<std::string, std::string>{{"QUELT_COLLECTOR_BINARIES", binaries().string()},
                                             {"QUELT_TEST_UPDATE_PUBKEY", base64}});
      program_->start();
    }
    return *program_;
  }

  std::string save_connection(const Json& kind, const Json& secret) {
    const Json saved = program().call_ok(
        "sync_save_connection",
        {{"input",
          {{"id", nullptr}, {"name", "Server " + id_}, {"kind", kind}, {"secret", secret}, {"sign_in_id", nullptr}}}});
    return saved.at("id");
  }
  std::string sftp_connection() {
    return save_connection({{"type", "sftp"},
                            {"host", " " + env_text("IMAGE_HOST_NAME") + " "},
                            {"port", std::stoi(env_text("IMAGE_PORT"))},
                            {"user", env_text("IMAGE_PW_USER")}},
                           env_text("IMAGE_PASSWORD"));
  }

  quelt::testing::CommandReply install(const std::string& connection, std::uint16_t port) {
    return program().call("collector_install", {{"connectionId", connection}, {"port", port}, {"sudo", false}},
                          kInstallWait);
  }

  // The installer's notes of its own run: its path, port, name and first
  // certificate line.
  std::vector<std::string> installer_args() const {
    std::vector<std::string> lines;
    std::ifstream in(work_ / "installer-args");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Whether a copy of the current build lies in some temporary folder of the
  // server.
  bool build_on_server() const {
    const std::string build = read_text(binaries() / kBuildName);
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      if (!entry.path().filename().string().starts_with("quelt-data-collector.")) continue;
      std::error_code ec;
      const fs::path copy = entry.path() / "quelt-data-collector";
      if (fs::is_regular_file(copy, ec) && read_text(copy) == build) return true;
    }
    return false;
  }

  quelt::testing::TempDir dir_;
  std::string id_;
  fs::path work_;
  std::unique_ptr<quelt::testing::TestProgram> program_;
};

TEST_F(CollectorInstall, RefusesLowPortsAndConnectionsOtherThanSftp) {
  const auto low = install("no-such-connection", 1023);
  EXPECT_EQ(low.error(), "Choose a port from 1024 to 65535.");
  const std::string webdav = save_connection(
      {{"type", "webdav"}, {"url", "https://127.0.0.1:9/dav"}, {"vendor", "other"}, {"user", "u"}}, "secret");
  EXPECT_EQ(install(webdav, 1024).error(), "Choose an SFTP connection: its SSH sign-in reaches the server.");
  EXPECT_EQ(install("no-such-connection", 65535).error(), "Connection not found. It may have been deleted.");
}

TEST_F(CollectorInstall, InstallsPairsAndListsTheCollector) {
  publish("ok");
  const std::string connection = sftp_connection();
  const std::uint16_t port = free_port();
  const auto reply = install(connection, port);
  ASSERT_TRUE(reply.ok()) << reply.body.dump();
  const Json& outcome = reply.body;
  EXPECT_EQ(outcome.at("warning"), "");
  EXPECT_EQ(outcome.at("notes"), Json::array({"stand-in installed"}));
  EXPECT_EQ(outcome.at("info").at("hostname"), "host-" + id_);
  const Json& link = outcome.at("link");
  EXPECT_EQ(link.at("id"), "standin-" + id_);
  EXPECT_EQ(link.at("name"), "host-" + id_);
  EXPECT_EQ(link.at("host"), env_text("IMAGE_HOST_NAME"));
  EXPECT_EQ(link.at("port"), port);
  EXPECT_EQ(link.at("connection_id"), connection);
  EXPECT_EQ(link.at("fingerprint").get<std::string>().size(), 64U);

  // The installer ran from a private temporary folder, which is gone now, with
  // this computer's certificate and name.
  const auto args = installer_args();
  ASSERT_EQ(args.size(), 4U);
  EXPECT_THAT(args[0], StartsWith("/tmp/quelt-data-collector."));
  EXPECT_FALSE(fs::exists(fs::path(args[0]).parent_path()));
  EXPECT_EQ(args[1], std::to_string(port));
  EXPECT_THAT(args[2], StartsWith("Quelt Secure Data on "));
  EXPECT_EQ(args[3], "-----BEGIN CERTIFICATE-----");

  const Json listed = program().call_ok("collector_list");
  ASSERT_EQ(listed.size(), 1U) << listed.dump();
  EXPECT_EQ(listed[0].at("id"), "standin-" + id_);
  // Paired for real: the collector answers the stored link.
  EXPECT_EQ(program().call_ok("collector_info", {{"id", "standin-" + id_}}).at("hostname"), "host-" + id_);
}

TEST_F(CollectorInstall, InstallerFailuresEndTheCommandAfterTheFolderIsRemoved) {
  const std::string connection = sftp_connection();
  struct Case {
    const char* mode;
    std::string error;
  };
  for (const auto& [mode, error] : std::vector<Case>{
           {"fail", "Installing the collector failed: installer: systemctl is missing"},
           {"no-report", "The collector was installed, but did not report its certificate."},
           // A valid report followed by a brace line that is none: the last one
           // decides.
           {"bad-last", "The collector was installed, but did not report its certificate."},
       }) {
    SCOPED_TRACE(mode);
    fs::remove(work_ / "installer-args");
    publish(mode);
    EXPECT_EQ(install(connection, free_port()).error(), error);
    const auto args = installer_args();
    ASSERT_FALSE(args.empty());
    EXPECT_FALSE(fs::exists(fs::path(args[0]).parent_path())) << args[0];
  }
  EXPECT_EQ(program().call_ok("collector_list"), Json::array());
}

TEST_F(CollectorInstall, UnsignedOrTamperedBuildsAreNeverSent) {
  const std::string connection = sftp_connection();
  publish("ok", "other");
  EXPECT_THAT(install(connection, free_port()).error(),
              StartsWith("The collector's checksum list from " + binaries().string() +
                         " is not signed with the Quelt Secure Data release key ("));
  EXPECT_FALSE(build_on_server());

  publish("ok");
  write_text(binaries() / kBuildName, read_text(binaries() / kBuildName) + "\n# changed after signing\n");
  EXPECT_EQ(install(connection, free_port()).error(),
            "The collector build " + (binaries() / kBuildName).string() +
                " does not match the signed checksum list. Nothing was installed.");
  EXPECT_FALSE(build_on_server());
  EXPECT_FALSE(fs::exists(work_ / "installer-args"));
}

TEST_F(CollectorInstall, ACollectorThatNeverAnswersIsStoredWithTheWarning) {
  publish("silent");
  const std::string connection = sftp_connection();
  const std::uint16_t port = free_port();
  const auto reply = install(connection, port);
  ASSERT_TRUE(reply.ok()) << reply.body.dump();
  EXPECT_TRUE(reply.body.at("info").is_null());
  EXPECT_THAT(reply.body.at("warning").get<std::string>(), HasSubstr(std::to_string(port)));
  const Json& link = reply.body.at("link");
  EXPECT_EQ(link.at("id"), silent_fingerprint().substr(0, 32));
  EXPECT_EQ(link.at("name"), "Server " + id_);
  EXPECT_EQ(link.at("os"), "linux");
  EXPECT_EQ(link.at("version"), "0.0.0-standin");
  EXPECT_GT(link.at("paired_at").get<std::int64_t>(), 0);
  EXPECT_EQ(program().call_ok("collector_list").at(0).at("id"), link.at("id"));
}

}  // namespace
}  // namespace quelt::collector
