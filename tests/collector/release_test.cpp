// The collector builds' names, the local folders they come from, the published
// checksum list and its minisign signature (made here with Debian's minisign
// and a key of the test's own).

#include "collector/release.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace quelt::collector {
namespace {

namespace fs = std::filesystem;

using quelt::testing::read_text;
using quelt::testing::write_text;

// Each accepted word goes through collector_arch alone. Surrounding blanks and a line break are
// dropped, so " amd64\n" gives x86_64. The ARM words arm64 and armv8l both end up as aarch64, the
// spelling the build names use.
TEST(CollectorRelease, ArchitectureOfTheServersMachineWord) {
  for (const auto& [machine, arch] : std::vector<std::pair<std::string, std::string>>{{"x86_64", "x86_64"},
                                                                                      {" amd64\n", "x86_64"},
                                                                                      {"aarch64", "aarch64"},
                                                                                      {"arm64", "aarch64"},
                                                                                      {"armv8l", "aarch64"}}) {
    auto found = collector_arch(machine);
    ASSERT_TRUE(found) << machine;
    EXPECT_EQ(*found, arch);
  }
  // Matching is case-sensitive: X86_64 is refused although x86_64 is accepted. The message shows
  // the trimmed word, so " riscv64 " appears as riscv64, and an empty word leaves nothing between
  // "is" and the full stop.
  for (const auto& [machine, shown] : std::vector<std::pair<std::string, std::string>>{
           {"i686", "i686"}, {"X86_64", "X86_64"}, {"", ""}, {" riscv64 ", "riscv64"}}) {
    auto refused = collector_arch(machine);
    ASSERT_FALSE(refused) << machine;
    EXPECT_EQ(refused.error().text(),
              "The collector is made for x86_64 and ARM64 Linux servers; this server is " + shown + ".");
  }
  EXPECT_EQ(collector_build_name("aarch64"), "quelt-data-collector-linux-aarch64");
}

TEST(CollectorRelease, PublishedChecksumOfAName) {
  // Each line tests one rule of the parser. The name must match whole, so the ".old" line is
  // passed over. Of two lines for one name the first wins, which gives BBBB and not cccc, with its
  // letter case kept. The last line has leading blanks, mixed separators, two stars, trailing
  // words and a carriage return, and still yields dddd.
  const std::string list =
      "short\n"
      "aaaa  quelt-data-collector-linux-x86_64.old\n"
      "BBBB *quelt-data-collector-linux-x86_64\n"
      "cccc  quelt-data-collector-linux-x86_64\n"
      "\tdddd \t **quelt-data-collector-linux-aarch64 trailing words\r\n";
  EXPECT_EQ(published_checksum(list, "quelt-data-collector-linux-x86_64"), "BBBB");
  EXPECT_EQ(published_checksum(list, "quelt-data-collector-linux-aarch64"), "dddd");
  // The word stands in the list, but as the first field of a line that has no name, so it must not
  // be found.
  EXPECT_EQ(published_checksum(list, "short"), std::nullopt);
  EXPECT_EQ(published_checksum("", "x"), std::nullopt);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CollectorRelease, LocalBuildFromTheVariablesFolderThenTheResources) {
  quelt::testing::TempDir dir;
  const fs::path binaries = dir.path() / "binaries";
  const fs::path resources = dir.path() / "resources";
  fs::create_directories(binaries);
  fs::create_directories(resources / "quelt-data-collector-linux-x86_64");  // a folder is no build
  write_text(resources / "quelt-data-collector-linux-aarch64", "arm");
  // The variable's folder is still empty and the resources hold only a directory of that name, so
  // neither place has a build.
  EXPECT_EQ(find_collector_build(binaries, resources, "x86_64"), std::nullopt);
  EXPECT_EQ(find_collector_build(binaries, resources, "aarch64"), resources / "quelt-data-collector-linux-aarch64");
  // From here both folders hold the aarch64 build, so the next result shows which one is
  // preferred.
  write_text(binaries / "quelt-data-collector-linux-aarch64", "arm");
  EXPECT_EQ(find_collector_build(binaries, resources, "aarch64"), binaries / "quelt-data-collector-linux-aarch64");
  EXPECT_EQ(find_collector_build(std::nullopt, std::nullopt, "aarch64"), std::nullopt);
}

// Gives each test a temporary folder with two minisign key pairs, "release" and "other", so that a
// valid signature by the wrong key can be tried as well.
class SignedSums : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the helpers below can count on the
    // key files.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is missing (scripts/setup)";
    // With -W the secret key has no password, so neither this command nor sign() stops to ask for
    // one.
    for (const char* name : {"release", "other"}) {
      const std::string base = (dir_.path() / name).string();
      const std::string command = "minisign -G -W -p " + base + ".pub -s " + base + ".sec >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
  }
  // The update setting's form of a key: Base64 of the whole key file.
  std::string setting(const char* name) {
    const std::string base = (dir_.path() / name).string();
    // The -w0 keeps the Base64 on one line; by default the tool would wrap it.
    const std::string command = "base64 -w0 " + base + ".pub > " + base + ".b64";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_text(base + ".b64");
  }
  // Signs `sums` with the named key and returns the signature file's text. Each call uses the same
  // two paths, so a caller that needs an earlier signature must keep the returned string.
  std::string sign(const char* key, std::string_view sums) {
    const fs::path file = dir_.path() / "collector-SHA256SUMS";
    write_text(file, std::string(sums));
    const std::string command = "minisign -S -s " + (dir_.path() / key).string() + ".sec -m " + file.string() + " -x " +
                                file.string() + ".minisig >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_text(file.string() + ".minisig");
  }
  quelt::testing::TempDir dir_;
};

TEST_F(SignedSums, OnlyAListSignedWithTheReleaseKeyVerifies) {
  const std::string sums = "ab12  quelt-data-collector-linux-x86_64\n";
  const std::string signature = sign("release", sums);
  EXPECT_TRUE(verify_release_sums(sums, signature, setting("release")));
  // Another key, a changed list, no signature, a key setting that is no key.
  EXPECT_FALSE(verify_release_sums(sums, sign("other", sums), setting("release")));
  // The signature itself is genuine, but the list differs from the signed one by a single digit,
  // ab13 for ab12.
  EXPECT_FALSE(verify_release_sums("ab13  quelt-data-collector-linux-x86_64\n", signature, setting("release")));
  EXPECT_FALSE(verify_release_sums(sums, "", setting("release")));
  EXPECT_FALSE(verify_release_sums(sums, signature, "bm90IGEga2V5"));

  // The installers' key line is the key file's second line.
  const std::string key_file = read_text(dir_.path() / "release.pub");
  const auto line = release_key_line(setting("release"));
  ASSERT_TRUE(line);
  // Searching with a line break in front proves that the key starts a line and is not part of the
  // first one, which is the file's comment.
  EXPECT_NE(key_file.find("\n" + *line), std::string::npos);
  // No blank and no line break means that the key stands alone, without comment text or a trailing
  // newline.
  EXPECT_EQ(line->find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(release_key_line("bm90IGEga2V5"), std::nullopt);
}

}  // namespace
}  // namespace quelt::collector
