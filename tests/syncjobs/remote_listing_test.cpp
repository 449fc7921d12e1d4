/*
 * Checks how the engine's text output turns into listings, causes of failure, folder names and
 * host keys. Most tests hand literal lines to the parsing functions and need no engine. The last
 * one runs the real rclone on a temporary tree through list_remote_files, which shows that the
 * wording assumed in the literal lines still leads to the right result. The central distinction
 * throughout is between a folder that is merely absent, which a caller may treat as empty, and a
 * failure that says nothing about the folder's contents.
 */
#include "syncjobs/remote_listing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engines/rclone/engine.hpp"
#include "engines/rclone/run_helpers.hpp"
#include "support/temp_dir.hpp"
#include "syncjobs/connection_commands.hpp"
#include "syncjobs/remotes.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ListingSizes, ReadsSizeTabPathLines) {
  // The first tab splits size from path, so "5\ta\tb" names "a\tb". A size that is negative, not a
  // number, empty or too large counts as 0, yet the file stays listed; "+7" reads as 7. Lines with
  // no tab or no path are dropped. The second docs/a.txt replaces 1234 with 3, and the last line
  // needs no line break.
  EXPECT_THAT(parse_listing_sizes("1234\tdocs/a.txt\n-1\tneg\nabc\tletters\n\tempty\n+\tsign\n5\ta\tb\r\n"
                                  "no tab\nend\t\n+7\tplus\n99999999999999999999\thuge\n3\tdocs/a.txt\n8\tlast"),
              ElementsAre(Pair("a\tb", 5u), Pair("docs/a.txt", 3u), Pair("empty", 0u), Pair("huge", 0u),
                          Pair("last", 8u), Pair("letters", 0u), Pair("neg", 0u), Pair("plus", 7u), Pair("sign", 0u)));
  EXPECT_TRUE(parse_listing_sizes("").empty());
}

// A wrong true here would let an unreachable server or a missing bucket count as an empty folder.
// Hence another cause outweighs "directory not found", whether it stands on a line of its own or
// in the same one. No lines at all prove nothing and give false.
TEST(MissingFolderFailure, OnlyAFolderThatIsNotThereCounts) {
  struct Case {
    std::vector<std::string> lines;
    bool missing;
  };
  for (const Case& c : std::vector<Case>{
           {{"error listing: directory not found"}, true},
           {{"Failed to lsf with 2 errors: last error was: directory not found"}, true},
           {{"stat /x: no such file or directory"}, true},
           {{"the folder does not exist"}, true},
           {{"directory not found", "bucket does not exist"}, false},
           {{"NoSuchBucket: The specified bucket does not exist"}, false},
           {{"dial tcp: lookup nas.invalid: no such host"}, false},
           {{"couldn't connect: host not found; directory not found"}, false},
           {{"object not found"}, false},
           {{"permission denied"}, false},
           {{}, false},
       }) {
    // The last line labels a failing case; the empty case is guarded because back() on an empty
    // vector is undefined.
    EXPECT_EQ(is_missing_folder_failure(c.lines), c.missing) << (c.lines.empty() ? "" : c.lines.back());
  }
}

// The engine's own lines (rclone 1.60) of each kind of server; the last line decides nothing on
// its own: a cause is read in any of them.
TEST(ConnectionFailureCause, NamesWhatTheEngineLinesShow) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::optional<std::string_view> cause;
  };
  // The host key case puts its cause in the first of two lines, so a reader of the last line alone
  // would miss it. An absent folder has no connection cause and yields nullopt, as does an empty
  // output.
  const std::vector<Case> cases = {
      {"SFTP password",
       {"couldn't connect SSH: ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
        "password], no supported methods remain"},
       kSignInRefusedText},
      {"WebDAV", {"error in ListJSON: couldn't list files: Unauthorized: 401 Unauthorized"}, kSignInRefusedText},
      {"FTPS", {"NewFs: failed to make FTP connection to \"127.0.0.1:21\": 530 Login incorrect."}, kSignInRefusedText},
      {"SMB",
       {"couldn't connect SMB: response error: The attempted logon is invalid. This is either due to a bad username "
        "or authentication information."},
       kSignInRefusedText},
      {"a changed host key, before the retries' other lines",
       {"ssh: handshake failed: knownhosts: key mismatch", "Failed to lsf: directory not found"},
       kHostKeyChangedText},
      {"a closed port", {"couldn't connect SSH: dial tcp 127.0.0.1:1: connect: connection refused"},
       kServerUnreachableText},
      {"a name that does not resolve", {"dial tcp: lookup nas.invalid on 127.0.0.53:53: no such host"},
       kServerUnreachableText},
      {"a folder that is not there", {"error listing: directory not found"}, std::nullopt},
      {"no line", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_failure_cause(c.lines), c.cause) << c.name;
}

TEST(FolderNames, DropTheArchiveAndSortByLowerCase) {
  // Carriage returns, trailing slashes and empty lines go, and the invalid byte \xff becomes the
  // replacement character, EF BF BD in UTF-8. By plain bytes "B" would come before "a"; comparing
  // in lower case gives a, B, C.
  EXPECT_THAT(folder_names("B/\r\na/\r\n.quelt-archive/\r\nC/\r\n\r\n\xff/\n"),
              ElementsAre("a", "B", "C", "\xef\xbf\xbd"));
  // More than one trailing slash is removed, and names that differ only in case both stay, here in
  // the order they came.
  EXPECT_THAT(folder_names("x//\nX/\n"), ElementsAre("x", "X"));
}

TEST(KnownHosts, LinesAndFingerprints) {
  // Comments, empty lines and lines of spaces are left out, and the kept line ends in a bare line
  // feed.
  EXPECT_EQ(known_host_lines("# 127.0.0.1:22 SSH-2.0-OpenSSH\r\n\n   \nh ssh-ed25519 AAAA\r\n"),
            "h ssh-ed25519 AAAA\n");
  // With nothing usable the result is nullopt rather than an empty text, so a caller can tell it
  // apart; text that is not valid UTF-8 gives the same.
  EXPECT_EQ(known_host_lines("# only comments\n"), std::nullopt);
  EXPECT_EQ(known_host_lines("h ssh-rsa \xff\n"), std::nullopt);
  // The fingerprint is the one ssh-keygen -l prints for that line.
  const std::string line =
      "[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEPchhL5oIJiQ7esmyPdyesouuB/ozW5WkHLK288UZ0g\n";
  // The marker line and the one-word line yield no fingerprint and do not spoil the first. The
  // result keeps the key type and leaves out the host.
  const auto prints = host_key_fingerprints(line + "@cert-authority * ssh-rsa AAAA\nbroken\n");
  EXPECT_THAT(prints, ElementsAre("ssh-ed25519 SHA256:ezmeB770SnpgEleN+Hb66kWjj5BvU5QisMzZJG1JtOg"));
}

// The engine's own words for missing folders and servers, through the listing itself.
class RealEngineListing : public ::testing::Test {
 protected:
  // The data folder lies beside the listed tree, so nothing the engine keeps there can turn up in
  // a listing. No remote settings are given, as plain local paths need none.
  engines::EngineContext context() {
    return engines::EngineContext{engines::sync_engine_at("/usr/bin/rclone", dir_ / "data"), {}, {}, {}};
  }
  testing::TempDir dir_;
};

TEST_F(RealEngineListing, ListsFilesAndTellsAMissingFolderFromOtherFailures) {
  testing::write_text(dir_ / "tree" / "a.txt", "hello");
  testing::write_text(dir_ / "tree" / "sub" / "b.bin", std::string(1000, 'b'));
  testing::write_text(dir_ / "tree" / ".quelt-archive" / "old.txt", "x");
  auto ctx = context();
  // Filter arguments built from two empty lists still keep .quelt-archive out, which is why
  // old.txt is not expected below.
  const auto listed = list_remote_files(ctx, (dir_ / "tree").string(), engines::filter_args({}, {}), false);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_TRUE(listed->has_value());
  EXPECT_THAT(**listed, ElementsAre(Pair("a.txt", 5u), Pair("sub/b.bin", 1000u)));

  const std::string missing = (dir_ / "not-yet").string();
  const auto empty = list_remote_files(ctx, missing, {}, true);
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->has_value() && (*empty)->empty());
  const auto source = list_remote_files(ctx, missing, {}, false);
  ASSERT_FALSE(source.has_value());
  // A local path has no remote name to strip, so it appears in the message unchanged.
  EXPECT_THAT(source.error().display(), ::testing::StartsWith("Listing " + missing + " failed: "));

  // A server whose name does not resolve is no empty folder.
  ctx.settings.env = {{"RCLONE_CONFIG_DST_TYPE", "sftp"},
                      {"RCLONE_CONFIG_DST_HOST", "nas.invalid"},
                      {"RCLONE_CONFIG_DST_USER", "u"},
                      {"RCLONE_CONFIG_DST_PASS", "x"}};
  // The .invalid ending is reserved and does not resolve, so this fails before any folder is
  // looked up, and true must not hide that.
  const auto host = list_remote_files(ctx, "dst:backups/2025", {}, true);
  ASSERT_FALSE(host.has_value());
  EXPECT_THAT(host.error().display(), ::testing::StartsWith("Listing /backups/2025 failed: "));

  std::stop_source stop;
  // The stop is requested before the listing begins, so the outcome does not depend on timing.
  stop.request_stop();
  ctx.cancel = stop.get_token();
  const auto cancelled = list_remote_files(ctx, (dir_ / "tree").string(), {}, false);
  ASSERT_TRUE(cancelled.has_value());
  // Cancelling is neither an error nor an empty list: the outer value is there and the inner one
  // is not. Callers must check the inner one before reading files.
  EXPECT_FALSE(cancelled->has_value());
}

}  // namespace
}  // namespace quelt::syncjobs
