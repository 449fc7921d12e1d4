/*
 * Checks that folders meant for one user end up closed to everyone else. Three operations are
 * covered: creating missing levels, narrowing a folder that already exists together with the files
 * directly in it, and preparing a nested work folder where something unwanted may already stand.
 * The tests build a starting state inside a temporary folder, run the operation, then read the
 * modes back from disk. Links are examined as links, so a check cannot be satisfied by what a link
 * points at.
 */
#include "base/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quelt {
namespace {

namespace fs = std::filesystem;

// The mask keeps the nine read, write and execute bits, so a set-group-ID bit inherited from a
// parent folder does not upset the comparisons.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

// 0600, used both as a starting mode and as the expected result.
constexpr auto kOwnerFile = fs::perms::owner_read | fs::perms::owner_write;

class PrivateDirTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

// Created private whatever the umask says, and an existing level is left as it is.
TEST_F(PrivateDirTest, NewLevelsAreOwnerOnly) {
  fs::create_directories(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // With a umask of 0 a plain mkdir with mode 0777 would leave the folder open to all, so only an
  // explicit mode passes. The umask belongs to the whole process, so it is restored before the
  // first assertion that could leave the test.
  const mode_t saved = ::umask(0);
  const auto error = create_private_directories(dir / "shared" / "a" / "b");
  ::umask(saved);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(mode_of(dir / "shared" / "a"), kPrivateFolderMode);
  EXPECT_EQ(mode_of(dir / "shared" / "a" / "b"), kPrivateFolderMode);
  EXPECT_EQ(mode_of(dir / "shared"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Repeating the call on a complete path is a success, not an "already exists" error.
  EXPECT_FALSE(create_private_directories(dir / "shared" / "a" / "b"));

  testing::write_text(dir / "file", "x");
  // Comparing two error codes includes their category, so the result has to use the generic
  // category and not just the same number.
  EXPECT_EQ(create_private_directories(dir / "file"), std::make_error_code(std::errc::not_a_directory));
}

TEST_F(PrivateDirTest, AWiderFolderAndItsFilesAreNarrowed) {
  const auto data = dir / "data";
  fs::create_directories(data / "sub");
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // These three start as 0644 and must end as 0600.
  for (const char* name : {"profiles.json", "secrets.json.lock", "profiles.invalid-x.json"}) {
    testing::write_text(data / name, "x");
    fs::permissions(data / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
  }
  testing::write_text(data / "channel.json", "x");
  // Already 0600, so it must not be counted as changed.
  fs::permissions(data / "channel.json", kOwnerFile);
  testing::write_text(data / "tool.sh", "x");
  // 0711 must become 0700: the bits of group and others go, while the owner's execute bit stays.
  fs::permissions(data / "tool.sh", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Neither a link nor what it points at, nor a subfolder, is changed.
  testing::write_text(dir / "elsewhere", "x");
  fs::permissions(dir / "elsewhere", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(dir / "elsewhere", data / "link");
  fs::permissions(data / "sub", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  const auto report = tighten_private_folder(data);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->folder_changed);
  // The three 0644 files and tool.sh; channel.json, the link and the subfolder do not count.
  EXPECT_EQ(report->files_changed, 4U);
  EXPECT_EQ(mode_of(data), kPrivateFolderMode);
  for (const char* name : {"profiles.json", "secrets.json.lock", "profiles.invalid-x.json", "channel.json"}) {
    EXPECT_EQ(mode_of(data / name), kOwnerFile) << name;
  }
  EXPECT_EQ(mode_of(data / "tool.sh"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(dir / "elsewhere"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(mode_of(data / "sub"), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  // A second run finds nothing left to narrow, so it reports no change.
  const auto again = tighten_private_folder(data);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed());

  EXPECT_FALSE(tighten_private_folder(dir / "missing"));
}

// The working folders below the data folder, in the states a careless or hostile hand leaves
// them: each ends as a real folder of this user, 0700, or is refused naming the level; what a
// planted link pointed at is never touched.
TEST_F(PrivateDirTest, WorkFoldersAreTheProgramsOwnAtEveryLevel) {
  constexpr auto kOpen = fs::perms::all;
  const auto data = dir / "data";
  const auto elsewhere = dir / "elsewhere";
  // The loop removes data and elsewhere before each plant, so a plant has to create whatever it
  // needs.
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* refusal;  // the end of the refusal's text; null when the folder is made
    bool needs_root = false;  // only root can give a folder to another user
  };
  const Case cases[] = {
      {"missing", [] {}, nullptr},
      {"a link to an open folder in the place of the first level",
       [&] {
         fs::create_directories(elsewhere);
         fs::permissions(elsewhere, kOpen);
         fs::create_directories(data);
         fs::create_symlink(elsewhere, data / "staging");
       },
       nullptr},
      {"a link in the place of a deeper level",
       [&] {
         fs::create_directories(elsewhere);
         fs::permissions(elsewhere, kOpen);
         fs::create_directories(data / "staging");
         fs::create_symlink(elsewhere, data / "staging" / "plan");
       },
       nullptr},
      {"a dangling link", [&] { fs::create_directories(data); fs::create_symlink(dir / "nowhere", data / "staging"); },
       nullptr},
      {"an open folder of this user",
       [&] {
         fs::create_directories(data / "staging" / "plan");
         fs::permissions(data / "staging", kOpen);
         fs::permissions(data / "staging" / "plan", kOpen);
       },
       nullptr},
      {"a file in the place of a level",
       [&] { testing::write_text(data / "staging", "x"); }, "staging is not a folder. Remove it and try again."},
      {"a folder of another user",
       [&] {
         fs::create_directories(data / "staging");
         // This row runs only as root, so an ID other than 0 makes the folder foreign. A failed
         // ASSERT here leaves the lambda, not the test.
         ASSERT_EQ(::chown((data / "staging").c_str(), 65534, 65534), 0);
       },
       "staging belongs to another user. Remove it and try again.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // remove_all deletes a link itself and not its target, so elsewhere needs its own removal.
    fs::remove_all(data);
    fs::remove_all(elsewhere);
    c.plant();
    // Three levels below data; in the "missing" row data itself does not exist yet either.
    const auto made = prepare_work_folder(data, fs::path("staging") / "plan" / "target");
    if (c.refusal != nullptr) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind(), AppError::Kind::IoError);
      // Joining the folder and the text with a slash gives the expected message, such as
      // "<data>/staging is not a folder. Remove it and try again."
      EXPECT_THAT(made.error().text(), ::testing::HasSubstr((data / c.refusal).string()));
      continue;
    }
    ASSERT_TRUE(made) << made.error().display();
    for (const auto& level : {data / "staging", data / "staging" / "plan", data / "staging" / "plan" / "target"}) {
      // symlink_status does not follow links, so a link left in place fails even if it leads to a
      // real folder.
      const auto status = fs::symlink_status(level);
      EXPECT_TRUE(fs::is_directory(status)) << level;
      EXPECT_EQ(status.permissions() & fs::perms::all, kPrivateFolderMode) << level;
    }
    // Only the rows that planted a link to it have this folder. It must still be empty and 0777,
    // which shows that nothing was created or narrowed through the link.
    if (fs::exists(elsewhere)) {
      EXPECT_TRUE(fs::is_empty(elsewhere));
      EXPECT_EQ(mode_of(elsewhere), kOpen);
    }
  }
  // The one-level form: the folder's parent is the root.
  fs::remove_all(data);
  fs::create_directories(data);
  // The last rows removed elsewhere without creating it again, so this link is dangling and must
  // still give way to a real folder.
  fs::create_symlink(elsewhere, data / "sync-run");
  ASSERT_TRUE(prepare_work_folder(data / "sync-run"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(data / "sync-run")));
  // The relative part may not climb out of the root folder.
  EXPECT_FALSE(prepare_work_folder(data, "../outside"));
}

}  // namespace
}  // namespace quelt
