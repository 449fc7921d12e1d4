// What the collector's installation reads back from the server: the system and
// architecture that "uname -sm" prints, and the temporary folder the copy
// command prints.

#include "collector/install.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::collector {
namespace {

// The output is read as words split at spaces, tabs or line ends: the first must be Linux, the
// second picks the build, and later words are ignored. Both "armv8l" and "arm64" lead to
// "aarch64".
TEST(CollectorInstallUname, LinuxWithAKnownMachineChoosesTheBuild) {
  struct Case {
    std::string output;
    std::string arch;
  };
  for (const auto& [output, arch] : std::vector<Case>{{"Linux x86_64\n", "x86_64"},
                                                      {"  Linux\tarmv8l\r\n", "aarch64"},
                                                      {"Linux arm64", "aarch64"},
                                                      {"Linux aarch64 extra words\n", "aarch64"}}) {
    auto found = server_arch_of_uname(output);
    // Stops the test here on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(found) << output;
    EXPECT_EQ(*found, arch) << output;
  }
}

// The system is judged before the machine, so "Darwin arm64" gets the message about the system
// although arm64 is a known machine. The match is case-sensitive: "linux" is refused.
TEST(CollectorInstallUname, OtherSystemsAndMachinesAreRefused) {
  const auto not_linux = [](const std::string& name) {
    return "Over SSH, the collector installs on Linux servers (this one is " + name +
           "). On Windows Server, run the installer in PowerShell, then pair "
           "with the code it shows.";
  };
  struct Case {
    std::string output;
    std::string error;
  };
  // "Linux" alone passes the system check and leaves the machine name in the message empty, while
  // blank output names the system "unknown". The byte ff is not valid UTF-8 and appears in the
  // message as the replacement character, ef bf bd.
  for (const auto& [output, error] : std::vector<Case>{
           {"Linux i686\n",
            "The collector is made for x86_64 and ARM64 Linux "
            "servers; this server is i686."},
           {"Linux\n",
            "The collector is made for x86_64 and ARM64 Linux "
            "servers; this server is ."},
           {"Darwin arm64\n", not_linux("Darwin")},
           {"linux x86_64\n", not_linux("linux")},
           {"", not_linux("unknown")},
           {" \n", not_linux("unknown")},
           {"Linux\xff x86_64", not_linux("Linux\xef\xbf\xbd")},
       }) {
    auto found = server_arch_of_uname(output);
    ASSERT_FALSE(found) << output;
    EXPECT_EQ(found.error().display(), error) << output;
  }
}

TEST(CollectorInstallFolder, OnlyTheLastLineCountsAndMustLieInTheTemporaryFolders) {
  struct Case {
    std::string output;
    std::optional<std::string> folder;
  };
  // Blank lines at the end are skipped and the space after the path is trimmed. A valid folder
  // followed by another line, even an unfinished "warning: ", yields nothing, as does a path
  // without the dot and suffix.
  for (const auto& [output, folder] : std::vector<Case>{
           {"/tmp/quelt-data-collector.Ab12Cd\n", "/tmp/quelt-data-collector.Ab12Cd"},
           {"motd line\n/etc\r\n/tmp/quelt-data-collector.x \n\n", "/tmp/quelt-data-collector.x"},
           {"/tmp/quelt-data-collector.x\n/home/user\n", std::nullopt},
           {"/tmp/quelt-data-collector\n", std::nullopt},
           {"", std::nullopt},
           {"/tmp/quelt-data-collector.x\nwarning: ", std::nullopt},
       }) {
    EXPECT_EQ(server_folder_of(output), folder) << output;
  }
}

}  // namespace
}  // namespace quelt::collector
