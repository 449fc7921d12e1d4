// The backup side's folders in the data folder: plan and target ids named one to one, so that no
// two destinations share a staging folder; and what the service's start finds there after a
// killed program or a planted link: the staging folders of runs that did not end are gone, and
// every working folder is a real folder of this user, 0700, with what a link pointed at untouched.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/temp_dir.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

TEST(IdFolderNames, TheProgramsIdsStayAndEveryOtherIdGetsANameOfItsOwn) {
  const std::pair<std::string, std::string> kept[] = {
      {"3f2a9c1e0b7d", "3f2a9c1e0b7d"},
      {"0f8e3c52-6f0b-4b7e-9a57-3f1d2c4b5a69", "0f8e3c52-6f0b-4b7e-9a57-3f1d2c4b5a69"},
      {"a/b", "a_2fb"},
      {"a_b", "a_5fb"},
      {"A", "_41"},
      {"..", "_2e_2e"},
      {"", "_"},
  };
  for (const auto& [id, name] : kept) EXPECT_EQ(id_folder_name(id), name) << id;

  // Ids that the plain safe form made one name of, names that differ only in letter case, and
  // long ids that differ only at their end.
  const std::string long_id(200, 'x');
  const std::vector<std::string> ids = {"a/b", "a_b", "a:b", "a b", "a\\b", "A_b", "a_B", "a_2fb", "a_5fb",
                                        "_",   "",    ".",   "..",  "database", long_id + "1", long_id + "2",
                                        std::string(64, '/'), "ä", "Ä", "\xff"};
  std::set<std::string> names;
  std::set<std::string> folded;
  for (const auto& id : ids) {
    const std::string name = id_folder_name(id);
    EXPECT_LE(name.size(), 150u) << id;
    EXPECT_TRUE(std::ranges::all_of(name, [](char c) { return std::islower(c) || std::isdigit(c) || c == '-' || c == '_'; }))
        << name;
    EXPECT_EQ(safe_file_name(name), name) << "the SQL Server folder keeps the name as it is";
    names.insert(name);
    folded.insert(ascii_lower(name));
  }
  EXPECT_EQ(names.size(), ids.size());
  EXPECT_EQ(folded.size(), ids.size());
}

class WorkFolders : public ::testing::Test {
 protected:
  std::shared_ptr<SyncService> start() {
    SyncServiceOptions options;
    options.data_dir = data();
    options.portable = true;
    return std::make_shared<SyncService>(std::move(options));
  }
  fs::path data() const { return dir_ / "data"; }

  quelt::testing::TempDir dir_;
};

TEST_F(WorkFolders, DestinationsWhoseIdsLookAlikeGetStagingFoldersOfTheirOwn) {
  const auto service = start();
  const auto one = service->prepare_staging_folder("plan", "a/b");
  ASSERT_TRUE(one) << one.error().display();
  quelt::testing::write_text(*one / "ledger.dump", "one");
  const auto other = service->prepare_staging_folder("plan", "a_b");
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_NE(*one, *other);
  EXPECT_EQ(one->parent_path(), other->parent_path());
  EXPECT_EQ(quelt::testing::read_text(*one / "ledger.dump"), "one");
  EXPECT_TRUE(fs::is_empty(*other));
  // A second preparation of the same target starts it empty.
  const auto again = service->prepare_staging_folder("plan", "a/b");
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_empty(*again));
  EXPECT_EQ(mode_of(*again), fs::perms::owner_all);
}

TEST_F(WorkFolders, TheStartSweepsStagingAndReplacesPlantedLinks) {
  // A killed dump's partial file and an image folder of a killed run.
  quelt::testing::write_text(data() / "staging" / "plan" / "target" / "ledger.dump", std::string(4096, 'd'));
  quelt::testing::write_text(data() / "staging" / "other" / "t" / "web-1" / "disk.qcow2", "q");
  // Links in the places of the working folders, to a folder anyone may write to.
  const fs::path open = dir_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  quelt::testing::write_text(open / "someone-elses.txt", "x");
  for (const char* name : {"sync-run", "sync-cache", "backup-cache"}) fs::create_symlink(open, data() / name);

  const auto service = start();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(data() / "staging")));
  EXPECT_TRUE(fs::is_empty(data() / "staging"));
  for (const char* name : {"staging", "sync-run", "sync-cache", "backup-cache"}) {
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(data() / name))) << name;
    EXPECT_EQ(mode_of(data() / name), fs::perms::owner_all) << name;
  }
  EXPECT_EQ(mode_of(open), fs::perms::all);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(open)) left.push_back(entry.path().filename());
  EXPECT_THAT(left, ::testing::ElementsAre("someone-elses.txt"));
}

}  // namespace
}  // namespace quelt::syncjobs
