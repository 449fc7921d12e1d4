#include "base/private_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quelt {
namespace {

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

constexpr auto kOwnerFile = fs::perms::owner_read | fs::perms::owner_write;

class PrivateDirTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

// Created private whatever the umask says, and an existing level is left as it is.
TEST_F(PrivateDirTest, NewLevelsAreOwnerOnly) {
  fs::create_directories(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const mode_t saved = ::umask(0);
  const auto error = create_private_directories(dir / "shared" / "a" / "b");
  ::umask(saved);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(mode_of(dir / "shared" / "a"), kPrivateFolderMode);
  EXPECT_EQ(mode_of(dir / "shared" / "a" / "b"), kPrivateFolderMode);
  EXPECT_EQ(mode_of(dir / "shared"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(create_private_directories(dir / "shared" / "a" / "b"));

  testing::write_text(dir / "file", "x");
  EXPECT_EQ(create_private_directories(dir / "file"), std::make_error_code(std::errc::not_a_directory));
}

TEST_F(PrivateDirTest, AWiderFolderAndItsFilesAreNarrowed) {
  const auto data = dir / "data";
  fs::create_directories(data / "sub");
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  for (const char* name : {"profiles.json", "secrets.json.lock", "profiles.invalid-x.json"}) {
    testing::write_text(data / name, "x");
    fs::permissions(data / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
  }
  testing::write_text(data / "channel.json", "x");
  fs::permissions(data / "channel.json", kOwnerFile);
  testing::write_text(data / "tool.sh", "x");
  fs::permissions(data / "tool.sh", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Neither a link nor what it points at, nor a subfolder, is changed.
  testing::write_text(dir / "elsewhere", "x");
  fs::permissions(dir / "elsewhere", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(dir / "elsewhere", data / "link");
  fs::permissions(data / "sub", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  const auto report = tighten_private_folder(data);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->folder_changed);
  EXPECT_EQ(report->files_changed, 4U);
  EXPECT_EQ(mode_of(data), kPrivateFolderMode);
  for (const char* name : {"profiles.json", "secrets.json.lock", "profiles.invalid-x.json", "channel.json"}) {
    EXPECT_EQ(mode_of(data / name), kOwnerFile) << name;
  }
  EXPECT_EQ(mode_of(data / "tool.sh"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(dir / "elsewhere"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(mode_of(data / "sub"), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  const auto again = tighten_private_folder(data);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed());

  EXPECT_FALSE(tighten_private_folder(dir / "missing"));
}

}  // namespace
}  // namespace quelt
