// The remains of an interrupted creation of an encrypted backup in a local folder, built as
// restic 0.14 leaves them at each step of its "init" (the integration test kills the real one):
// recognised and cleared down to the empty folder; and every folder that holds anything else,
// which is never ours to clear and loses nothing.

#include "syncjobs/unfinished_repository.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

const std::string kKeyName(64, 'a');

// restic's folders as its "init" makes them first; with `all_data` every "data" subfolder, else
// the first few.
void make_folders(const fs::path& repo, bool all_data = false) {
  for (const char* name : {"index", "keys", "locks", "snapshots"}) fs::create_directories(repo / name);
  for (int i = 0; i < (all_data ? 256 : 17); ++i) fs::create_directories(repo / "data" / fmt::format("{:02x}", i));
}

// Every entry below `folder`.
std::size_t entries_below(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(folder), {}));
}

TEST(UnfinishedRepository, WhatAKilledInitLeavesIsClearedToTheEmptyFolder) {
  const std::function<void(const fs::path&)> states[] = {
      // killed while it made the folders
      [](const fs::path& repo) { make_folders(repo); },
      [](const fs::path& repo) { fs::create_directories(repo / "data"); },
      // killed while the key was written, and before it was renamed into place
      [](const fs::path& repo) {
        make_folders(repo, true);
        write_text(repo / "keys" / (kKeyName + "-tmp-3121443457"), "{\"kdf\":");
      },
      // killed before the config was renamed into place
      [](const fs::path& repo) {
        make_folders(repo, true);
        write_text(repo / "keys" / kKeyName, std::string(460, 'k'));
        write_text(repo / "config-tmp-3959622299", std::string(155, 'c'));
      },
  };
  for (std::size_t i = 0; i < std::size(states); ++i) {
    SCOPED_TRACE(i);
    quelt::testing::TempDir dir;
    const fs::path repo = dir / "vault";
    states[i](repo);
    EXPECT_TRUE(is_unfinished_repository(repo));
    const auto cleared = clear_unfinished_repository(repo);
    ASSERT_TRUE(cleared) << cleared.error().message();
    EXPECT_TRUE(fs::is_directory(repo));
    EXPECT_TRUE(fs::is_empty(repo));
  }
}

TEST(UnfinishedRepository, AnyOtherFolderIsNotOursAndLosesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const fs::path&)> make;  // (repository, outside)
  };
  const Case cases[] = {
      {"empty", [](const fs::path& repo, const fs::path&) { fs::create_directories(repo); }},
      {"a finished repository",
       [](const fs::path& repo, const fs::path&) {
         make_folders(repo);
         write_text(repo / "keys" / kKeyName, "k");
         write_text(repo / "config", "c");
       }},
      {"a pack in data",
       [](const fs::path& repo, const fs::path&) {
         make_folders(repo);
         write_text(repo / "data" / "00" / (std::string(62, '0') + "ab"), "pack");
       }},
      {"a snapshot", [](const fs::path& repo, const fs::path&) {
         make_folders(repo);
         write_text(repo / "snapshots" / kKeyName, "s");
       }},
      {"a file of the user beside restic's folders",
       [](const fs::path& repo, const fs::path&) {
         make_folders(repo);
         write_text(repo / "notes.txt", "mine");
       }},
      {"a file in keys that is no key",
       [](const fs::path& repo, const fs::path&) {
         make_folders(repo);
         write_text(repo / "keys" / "readme", "x");
       }},
      {"a key file far larger than a key",
       [](const fs::path& repo, const fs::path&) {
         make_folders(repo);
         write_text(repo / "keys" / kKeyName, std::string(70'000, 'k'));
       }},
      {"a link in the place of keys",
       [](const fs::path& repo, const fs::path& outside) {
         make_folders(repo);
         fs::remove(repo / "keys");
         write_text(outside / kKeyName, "k");
         fs::create_symlink(outside, repo / "keys");
       }},
      {"a link among the data folders",
       [](const fs::path& repo, const fs::path& outside) {
         make_folders(repo);
         fs::remove(repo / "data" / "0f");
         write_text(outside / "precious.txt", "p");
         fs::create_symlink(outside, repo / "data" / "0f");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quelt::testing::TempDir dir;
    const fs::path repo = dir / "vault";
    fs::create_directories(dir / "outside");
    c.make(repo, dir / "outside");
    const std::size_t before = entries_below(dir.path());
    EXPECT_FALSE(is_unfinished_repository(repo));
    EXPECT_FALSE(clear_unfinished_repository(repo));
    EXPECT_EQ(entries_below(dir.path()), before);
  }
}

}  // namespace
}  // namespace quelt::syncjobs
