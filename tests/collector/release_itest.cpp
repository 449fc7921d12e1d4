// The collector build an installation sends, taken from a local https release
// store (a test CA) with a checksum list signed by Debian's minisign with a key
// made here: nothing is taken from a list that the release key did not sign,
// nor a build that differs from the list, whether it was downloaded, cached or
// found in a local folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "collector/release.hpp"
#include "net/curl_transport.hpp"
#include "support/temp_dir.hpp"
#include "update/release_server.hpp"

namespace quelt::collector {
namespace {

namespace fs = std::filesystem;
using quelt::testing::ReleaseServer;

// One name serves as the file name in the release, the cache and the local folder and as the entry
// in the checksum list. It ends with the architecture that the tests ask for.
constexpr const char* kBuild = "quelt-data-collector-linux-x86_64";

using quelt::testing::read_text;
using quelt::testing::write_text;

// GoogleTest builds a new fixture for each test, so request counts start at 0 and the cache starts
// empty.
class CollectorBuilds : public ::testing::Test {
 protected:
  // The order matters: the keys must exist before publish signs with one of them, and the server
  // before publish hands it the files. A skip here keeps the test body from running.
  void SetUp() override {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is missing (scripts/setup)";
    ASSERT_TRUE(quelt::testing::make_test_ca(dir_.path()));
    // Two key pairs: the public half of "release" becomes the configured key, while "other" makes
    // signatures that are well formed but from the wrong key.
    for (const char* name : {"release", "other"}) {
      const std::string base = (dir_.path() / name).string();
      // -W makes a key without a password, so the later signing commands do not stop to ask for
      // one.
      ASSERT_EQ(std::system(("minisign -G -W -p " + base + ".pub -s " + base + ".sec >/dev/null 2>&1").c_str()), 0);
      ASSERT_EQ(std::system(("base64 -w0 " + base + ".pub > " + base + ".b64").c_str()), 0);
    }
    // The fixed seed gives the same 300,000 bytes on each run. They take any value, so handling
    // the build as text would show up as a difference.
    std::mt19937 random(7);
    build_.resize(300'000);
    for (auto& c : build_) c = static_cast<char>(random());
    server_ = std::make_unique<ReleaseServer>(dir_.path());
    // The line has the form of sha256sum: digest, two blanks, file name.
    publish(sha256_hex(build_) + "  " + kBuild + "\n", "release");
    server_->put("/latest/" + std::string(kBuild), {build_});
    // Not created here, so obtain_collector_build has to make the folder before it can store a
    // build.
    sources_.cache_folder = dir_.path() / "data" / "collector";
    sources_.release_link = server_->url("/latest/");
    // The setting is the whole public key file in base64 on one line, as written by the command
    // above.
    sources_.pubkey_setting = read_text(dir_.path() / "release.b64");
    net::CurlTransportOptions options;
    // Lets the transport verify the local server, whose certificate comes from the test CA and not
    // from a public one.
    options.ca_file = dir_.path() / "ca.pem";
    sources_.transport = net::make_curl_transport(options);
  }

  // Signs `sums` with `key` into `folder` (the release store when none) and
  // answers the signature.
  std::string sign(const std::string& sums, const char* key, const fs::path& folder) {
    fs::create_directories(folder);
    // The name is fixed, so signing again in the same folder replaces the list and its signature.
    // The test of the local build relies on this.
    const fs::path list = folder / "collector-SHA256SUMS";
    write_text(list, sums);
    const std::string command = "minisign -S -s " + (dir_.path() / key).string() + ".sec -m " + list.string() + " -x " +
                                list.string() + ".minisig >/dev/null 2>&1";
    // EXPECT and not ASSERT, as ASSERT returns without a value and this function answers a string.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_text(list.string() + ".minisig");
  }
  // Signs in a folder of its own, so that no list appears beside a local build or in the cache. It
  // replaces the served list and signature together; a case that wants them to disagree overrides
  // one of them afterwards.
  void publish(const std::string& sums, const char* key) {
    const std::string signature = sign(sums, key, dir_.path() / "signed");
    server_->put("/latest/collector-SHA256SUMS", {sums});
    server_->put("/latest/collector-SHA256SUMS.minisig", {signature});
  }
  // Tells a download from a cache hit or a local build, which return the same bytes.
  int build_downloads() { return server_->requests("/latest/" + std::string(kBuild)); }

  // Declared first and so destroyed last, after the server that was started on this folder.
  quelt::testing::TempDir dir_;
  std::string build_;
  std::unique_ptr<ReleaseServer> server_;
  BuildSources sources_;
};

TEST_F(CollectorBuilds, DownloadedOnceThenTakenFromTheCacheWhileItMatches) {
  auto first = obtain_collector_build(sources_, "x86_64");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, build_);
  EXPECT_EQ(read_text(sources_.cache_folder / kBuild), build_);
  auto again = obtain_collector_build(sources_, "x86_64");
  ASSERT_TRUE(again);
  EXPECT_EQ(build_downloads(), 1);
  // The list is fetched on both calls although the build is downloaded once: the cached copy is
  // checked against the current list before it is used.
  EXPECT_EQ(server_->requests("/latest/collector-SHA256SUMS"), 2);

  // A cached copy that no longer matches the list is replaced.
  write_text(sources_.cache_folder / kBuild, "stale");
  ASSERT_TRUE(obtain_collector_build(sources_, "x86_64"));
  EXPECT_EQ(build_downloads(), 2);
  EXPECT_EQ(read_text(sources_.cache_folder / kBuild), build_);
}

TEST_F(CollectorBuilds, UnsignedTamperedOrUnlistedReleasesAreRefused) {
  const std::string good_sums = sha256_hex(build_) + "  " + kBuild + "\n";
  const std::string link = sources_.release_link.value();
  // Ends at the bracket because the cases compare only the start of the message.
  const std::string signed_text =
      "The collector's checksum list from " + link + " is not signed with the Quelt Secure Data release key (";
  const std::string damaged =
      "The downloaded collector is damaged (its checksum differs from the published one); try again.";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // The start of the error text; what follows it may vary, such as the reason for a failed
    // download.
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"signed with another key", [&] { publish(good_sums, "other"); }, signed_text},
      {"list changed after signing",
       [&] {
         publish(good_sums, "release");
         // Replaces the list alone, so the signature still belongs to the earlier text.
         server_->put("/latest/collector-SHA256SUMS", {std::string(64, '0') + "  " + kBuild + "\n"});
       },
       signed_text},
      {"no signature",
       [&] {
         publish(good_sums, "release");
         server_->put("/latest/collector-SHA256SUMS.minisig", {"", ReleaseServer::Delivery::Whole, 404});
       },
       "Downloading the collector from " + link + " failed: "},
      {"tampered build",
       [&] {
         publish(good_sums, "release");
         // The list stays valid and signed, and the build is one byte longer than the one it
         // describes.
         server_->put("/latest/" + std::string(kBuild), {build_ + "!"});
       },
       damaged},
      {"digest in upper case",
       [&] {
         // The signature is good and the entry is found despite the " *" before the name, or the
         // answer would be that of an unlisted build. The refusal comes from the digest, which has
         // to be in lower case.
         std::string upper = sha256_hex(build_);
         // toupper is undefined for negative values, hence the cast to unsigned char.
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         publish(upper + " *" + kBuild + "\n", "release");
       },
       damaged},
      {"not listed", [&] { publish(sha256_hex(build_) + "  quelt-data-collector-linux-aarch64\n", "release"); },
       "Downloading the collector from " + link + " failed: " + kBuild + " is not in the published checksums."},
  };
  for (const auto& c : cases) {
    // Undoes the tampered build of an earlier case. The list needs no such step, as every case
    // publishes its own.
    server_->put("/latest/" + std::string(kBuild), {build_});
    c.arrange();
    auto refused = obtain_collector_build(sources_, "x86_64");
    ASSERT_FALSE(refused) << c.what;
    EXPECT_TRUE(refused.error().text().starts_with(c.expected_start)) << c.what << ": " << refused.error().text();
    // A refused build must not reach the cache, where it would also carry over into the next case.
    EXPECT_FALSE(fs::exists(sources_.cache_folder / kBuild)) << c.what;
  }
}

TEST_F(CollectorBuilds, LocalBuildIsCheckedAgainstTheSignedListBesideItOrTheReleases) {
  const fs::path local = dir_.path() / "binaries";
  fs::create_directories(local);
  write_text(local / kBuild, build_);
  sources_.binaries_folder = local;
  const std::string good_sums = sha256_hex(build_) + "  " + kBuild + "\n";

  // Beside it, signed: taken with no request at all, even without a release
  // link.
  sign(good_sums, "release", local);
  // With no link left, a success can come only from the local folder.
  sources_.release_link.reset();
  auto taken = obtain_collector_build(sources_, "x86_64");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(*taken, build_);
  EXPECT_EQ(server_->requests("/latest/collector-SHA256SUMS"), 0);

  // Beside it, signed with another key; or the build changed.
  sign(good_sums, "other", local);
  auto other_key = obtain_collector_build(sources_, "x86_64");
  ASSERT_FALSE(other_key);
  // The message names the folder instead of a link, so the user learns which list was refused.
  EXPECT_TRUE(other_key.error().text().starts_with("The collector's checksum list from " + local.string()))
      << other_key.error().text();
  // Restores a good signature first, so that the changed build is the one thing wrong in this
  // step.
  sign(good_sums, "release", local);
  write_text(local / kBuild, build_ + "!");
  auto changed = obtain_collector_build(sources_, "x86_64");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "The collector build " + (local / kBuild).string() +
                                        " does not match the signed checksum list. Nothing was installed.");

  // No list beside it: the release's list, else a refusal.
  fs::remove(local / "collector-SHA256SUMS");
  write_text(local / kBuild, build_);
  // The link is still unset, so no list can be had from anywhere and even an intact build is
  // refused.
  auto unchecked = obtain_collector_build(sources_, "x86_64");
  ASSERT_FALSE(unchecked);
  EXPECT_TRUE(
      unchecked.error().text().starts_with("The collector build " + (local / kBuild).string() + " cannot be checked"))
      << unchecked.error().text();
  sources_.release_link = server_->url("/latest/");
  auto via_release = obtain_collector_build(sources_, "x86_64");
  ASSERT_TRUE(via_release) << via_release.error().text();
  // One request for the list and none for the build: the release vouches for the local file, which
  // is then used without a download.
  EXPECT_EQ(server_->requests("/latest/collector-SHA256SUMS"), 1);
  EXPECT_EQ(build_downloads(), 0);
}

TEST_F(CollectorBuilds, NoReleaseLinkAndNoLocalBuild) {
  // The fixture sets no local folder, so without the link no source is left. The full text is
  // compared because it has to tell the user the other way to install.
  sources_.release_link.reset();
  auto refused = obtain_collector_build(sources_, "aarch64");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "This copy of Quelt Secure Data has no release link to download the collector from. Install it on the "
            "server with the one-line installer, then pair with the code it shows.");
}

}  // namespace
}  // namespace quelt::collector
