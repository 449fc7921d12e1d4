// The copy of the earlier edition's folders, on real folders: what is copied and what is left
// out, the pairs that need nothing, a failure that leaves no trace and is retried, and the
// staging folders of interrupted copies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/app_info.hpp"
#include "desktop/legacy_migration.hpp"
#include "support/fixed_folders.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {
namespace {

namespace fs = std::filesystem;
using desktop::MigrationCopied;
using desktop::MigrationFailed;
using desktop::MigrationNotNeeded;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every path below `root`, relative, sorted; links shown with their target.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) name += " -> " + fs::read_symlink(it->path()).string();
    out.push_back(name);
  }
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> staging_folders(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(desktop::kStagingPrefix)) out.push_back(e.path().filename().string());
  }
  return out;
}

class LegacyMigration : public ::testing::Test {
 protected:
  fs::path roaming() const { return dir_ / "roaming"; }
  fs::path old_roaming() const { return roaming() / std::string(desktop::kLegacyAppIdentifier); }
  fs::path new_roaming() const { return roaming() / std::string(kAppIdentifier); }
  fs::path old_local() const { return dir_ / "local" / std::string(desktop::kLegacyAppIdentifier); }
  fs::path new_local() const { return dir_ / "local" / std::string(kAppIdentifier); }

  TempDir dir_;
  FixedKnownFolders folders_{dir_.path()};
};

TEST_F(LegacyMigration, CopiesTheTreeWithoutLinksCachesOrSpecialFiles) {
  write_text(old_roaming() / "profiles.json", "{\"profiles\": []}");
  write_text(old_roaming() / "logs/old.log", "line\n");
  write_text(old_roaming() / "cache/kept.bin", "lower-case cache is data");
  for (const auto* cache : {"Cache", "Code Cache", "GPUCache"}) write_text(old_roaming() / cache / "f", "cached");
  write_text(dir_ / "outside/secret.txt", "not ours");
  fs::create_symlink(dir_ / "outside/secret.txt", old_roaming() / "link.txt");
  fs::create_directory_symlink(dir_ / "outside", old_roaming() / "linked-folder");
  ASSERT_EQ(::mkfifo((old_roaming() / "pipe").c_str(), 0600), 0);

  const auto results = desktop::migrate_legacy_folders(folders_, false);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].old_folder, old_roaming());
  EXPECT_EQ(results[0].new_folder, new_roaming());
  EXPECT_TRUE(std::holds_alternative<MigrationCopied>(results[0].outcome));
  EXPECT_TRUE(std::holds_alternative<MigrationNotNeeded>(results[1].outcome));
  EXPECT_THAT(tree(new_roaming()), ElementsAre("cache", "cache/kept.bin", "logs", "logs/old.log", "profiles.json"));
  EXPECT_EQ(read_text(new_roaming() / "profiles.json"), "{\"profiles\": []}");
  EXPECT_EQ(fs::status(new_roaming()).permissions(), fs::perms::owner_all);
  EXPECT_THAT(staging_folders(roaming()), IsEmpty());
  // The old folder is left as it was.
  EXPECT_EQ(tree(old_roaming()).size(), 14u);

  // A second start finds the new folder and copies nothing.
  write_text(old_roaming() / "later.txt", "x");
  const auto again = desktop::migrate_legacy_folders(folders_, false);
  EXPECT_TRUE(std::holds_alternative<MigrationNotNeeded>(again[0].outcome));
  EXPECT_FALSE(fs::exists(new_roaming() / "later.txt"));
}

TEST_F(LegacyMigration, EachPairStandsOnItsOwn) {
  write_text(old_roaming() / "a", "roaming");
  write_text(old_local() / "b", "local");
  // An empty new folder, or a file of that name, counts as migrated.
  fs::create_directories(new_roaming());
  auto results = desktop::migrate_legacy_folders(folders_, false);
  EXPECT_TRUE(std::holds_alternative<MigrationNotNeeded>(results[0].outcome));
  EXPECT_TRUE(std::holds_alternative<MigrationCopied>(results[1].outcome));
  EXPECT_THAT(tree(new_roaming()), IsEmpty());
  EXPECT_EQ(read_text(new_local() / "b"), "local");

  // Portable mode looks at nothing.
  fs::remove_all(new_roaming());
  EXPECT_THAT(desktop::migrate_legacy_folders(folders_, true), IsEmpty());
  EXPECT_FALSE(fs::exists(new_roaming()));
  // No known folders: nothing to pair.
  EXPECT_THAT(desktop::migrate_legacy_folders(MissingKnownFolders{}, false), IsEmpty());
}

TEST_F(LegacyMigration, AFailedCopyLeavesNothingAndTheNextStartTriesAgain) {
  // A file the copy cannot create: its path beside the staging folder is longer than the system
  // takes, while under the shorter old name it is not (this holds for root as well).
  const auto old_folder = dir_ / "o";
  const auto new_folder = dir_ / "new";
  fs::path deep = old_folder;
  while ((deep / std::string(200, 'd')).string().size() < 4000) deep /= std::string(200, 'd');
  const auto leaf = deep / std::string(4090 - deep.string().size(), 'f');
  fs::create_directories(deep);
  write_text(leaf, "x");
  write_text(old_folder / "keep.txt", "keep");

  const auto failed = desktop::migrate_folder(old_folder, new_folder);
  ASSERT_TRUE(std::holds_alternative<MigrationFailed>(failed));
  EXPECT_EQ(std::get<MigrationFailed>(failed).error, std::make_error_code(std::errc::filename_too_long).message());
  EXPECT_FALSE(fs::exists(new_folder));
  EXPECT_THAT(staging_folders(dir_.path()), IsEmpty());

  fs::remove_all(old_folder / std::string(200, 'd'));
  EXPECT_TRUE(std::holds_alternative<MigrationCopied>(desktop::migrate_folder(old_folder, new_folder)));
  EXPECT_EQ(read_text(new_folder / "keep.txt"), "keep");
}

TEST_F(LegacyMigration, AnInterruptedCopyStaysAndALaterStartUsesAFreshName) {
  write_text(old_roaming() / "a", "data");
  const auto left = roaming() / ".migrating-Ab3dE9";
  write_text(left / "a", "half");
  const auto results = desktop::migrate_legacy_folders(folders_, false);
  EXPECT_TRUE(std::holds_alternative<MigrationCopied>(results[0].outcome));
  EXPECT_THAT(staging_folders(roaming()), ElementsAre(".migrating-Ab3dE9"));
  EXPECT_EQ(read_text(left / "a"), "half");
  EXPECT_EQ(read_text(new_roaming() / "a"), "data");
}

}  // namespace
}  // namespace quelt::testing
