// The remote file listing and the engine remotes against the real file servers (scripts/servers.sh)
// and Debian's rclone 1.60: files with their sizes, and a folder that is not there yet counted
// as empty only where the caller asks for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/rclone/run_engine.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"
#include "syncjobs/remote_listing.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

using quelt::testing::env_text;

// One row of the server table. The test writes straight into the local folder in files and reads
// back through the engine at base, so both must name the same place or the listing would miss what
// was written.
struct Server {
  std::string name;
  records::ConnectionKind kind;
  std::string secret;
  fs::path files;    // where the server keeps what the engine path below names
  std::string base;  // the engine path's folder on the remote
};

TEST(RemoteListingOnServers, FilesAndMissingFoldersOnEveryServerKind) {
  for (const char* var : {"SFTP_PORT", "SMB_PORT", "WEBDAV_URL", "FTPS_PORT"}) {
    if (env_text(var).empty()) {
      // Where the servers are required, a missing variable fails the test, so such a run cannot
      // pass by skipping. Both branches leave the test before anything is created.
      if (testing::servers_required()) FAIL() << var << " is not set";
      GTEST_SKIP() << var << " is not set: scripts/servers.sh starts the file servers (as root)";
    }
  }
  testing::TempDir dir;
  // SSL_CERT_FILE names a single bundle, so the FTPS and WebDAV authorities are joined in one
  // file. The variable is set before the first listing starts an engine and taken back at the end.
  testing::write_text(dir / "ca.pem",
                      testing::read_text(env_text("FTPS_CA_FILE")) + testing::read_text(env_text("WEBDAV_CA_FILE")));
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  const engines::SyncEngine engine = engines::sync_engine_at("/usr/bin/rclone", dir / "data");
  // The process id keeps test processes that run at the same time against the same servers out of
  // each other's folders.
  const std::string tag = "listing-" + std::to_string(::getpid());
  // The order matters: servers[2], the WebDAV row, is used again after the loop. Only SMB has a
  // base, because its paths begin with the share: "dst:" + "share/" + "listing-42" against plain
  // "dst:listing-42" for the others.
  const std::vector<Server> servers = {
      {"sftp",
       records::SftpConnection{env_text("SFTP_HOST"), static_cast<std::uint16_t>(std::stoi(env_text("SFTP_PORT"))),
                               env_text("SFTP_USER"), std::nullopt, testing::read_text(env_text("SFTP_KNOWN_HOSTS"))},
       env_text("SFTP_PASSWORD"), env_text("SFTP_HOME"), ""},
      {"smb",
       records::SmbConnection{env_text("SMB_HOST"), static_cast<std::uint16_t>(std::stoi(env_text("SMB_PORT"))),
                              env_text("SMB_USER"), ""},
       env_text("SMB_PASSWORD"), env_text("SMB_ROOT"), env_text("SMB_SHARE") + "/"},
      {"webdav", records::WebdavConnection{env_text("WEBDAV_URL"), "other", env_text("WEBDAV_USER")},
       env_text("WEBDAV_PASSWORD"), env_text("WEBDAV_ROOT"), ""},
      {"ftps",
       records::FtpsConnection{env_text("FTPS_HOST"), static_cast<std::uint16_t>(std::stoi(env_text("FTPS_PORT"))),
                               env_text("FTPS_USER"), false},
       env_text("FTPS_PASSWORD"), env_text("FTPS_HOME"), ""},
  };
  for (const Server& server : servers) {
    SCOPED_TRACE(server.name);
    testing::write_text(server.files / tag / "a.txt", "12345");
    testing::write_text(server.files / tag / "deep" / "b.bin", std::string(2048, 'b'));
    // The folders are written by the account of the test, so they are opened to other accounts a
    // server may read them under. The add option keeps the bits already set.
    fs::permissions(server.files / tag, fs::perms::all, fs::perm_options::add);
    fs::permissions(server.files / tag / "deep", fs::perms::all, fs::perm_options::add);

    auto section = engines::connection_remote_section("dst", engine, server.kind, server.secret);
    ASSERT_TRUE(section.has_value()) << section.error().display();
    engines::EngineContext context{engine, std::move(*section), {}, {}};
    // The last argument false makes a missing folder an error. The result has two layers: the
    // outer one holds a value or an error, the inner one a list or nothing, hence the two checks
    // before the double dereference.
    const auto listed = list_remote_files(context, "dst:" + server.base + tag, {}, false);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    ASSERT_TRUE(listed->has_value());
    // Paths are relative to the listed folder, joined with slashes and in order; the sizes are the
    // 5 and 2048 bytes written above.
    EXPECT_THAT(**listed, ElementsAre(Pair("a.txt", 5u), Pair("deep/b.bin", 2048u)));

    // Two levels are absent here, so the parent of the asked folder is missing too.
    const std::string missing = "dst:" + server.base + tag + "/not-yet/deeper";
    const auto empty = list_remote_files(context, missing, {}, true);
    ASSERT_TRUE(empty.has_value()) << empty.error().display();
    // A missing folder that is allowed gives a list with no entries, not an absent list.
    EXPECT_TRUE(empty->has_value() && (*empty)->empty());
    const auto refused = list_remote_files(context, missing, {}, false);
    ASSERT_FALSE(refused.has_value());
    // The message shows the path without the remote's name and with a leading slash:
    // "dst:listing-42/not-yet/deeper" becomes "/listing-42/not-yet/deeper".
    EXPECT_THAT(refused.error().display(), StartsWith("Listing /" + server.base + tag + "/not-yet/deeper failed: "));
    fs::remove_all(server.files / tag);
  }
  // The wrong password is no empty folder.
  auto wrong = engines::connection_remote_section("dst", engine, servers[2].kind, std::string("wrong"));
  ASSERT_TRUE(wrong.has_value());
  engines::EngineContext context{engine, std::move(*wrong), {}, {}};
  // Passing true forgives a missing folder and nothing about signing in. If this came back empty,
  // a caller would take a refused password for a destination with no files.
  EXPECT_FALSE(list_remote_files(context, "dst:anything", {}, true).has_value());
  ::unsetenv("SSL_CERT_FILE");
}

// A server that takes the connection and never says a word: the listing ends at its time limit
// with the engine's whole process group, and says so.
TEST(RemoteListingOnServers, AListingThatGetsNoAnswerEndsAtItsTimeLimit) {
  testing::TempDir dir;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, which lets the system pick a free one at bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // No accept is needed: the kernel completes connections into the backlog by itself, so the
  // engine gets connected and then waits for a greeting that does not come.
  ASSERT_EQ(::listen(listener, 8), 0);
  // This replaces the zero port in address with the one chosen, so it has to follow bind.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto port = ntohs(address.sin_port);

  const engines::SyncEngine engine = engines::sync_engine_at("/usr/bin/rclone", dir / "data");
  // A port other than 22 needs the "[host]:port" form in the host key line. The key is not
  // compared, since the exchange never gets that far.
  const records::SftpConnection silent{"127.0.0.1", port, "nobody", std::nullopt,
                                       "[127.0.0.1]:" + std::to_string(port) +
                                           " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"};
  auto section = engines::connection_remote_section("dst", engine, silent, std::string("password"));
  ASSERT_TRUE(section.has_value()) << section.error().display();
  engines::EngineContext context{engine, std::move(*section), {}, {}};
  // True is passed on purpose: a listing that ran out of time must not pass for an empty folder
  // either.
  const auto listed = list_remote_files(context, "dst:folder", {}, true, std::chrono::seconds(3));
  ::close(listener);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().display(), "Listing /folder failed: the operation timed out");
}

}  // namespace
}  // namespace quelt::syncjobs
