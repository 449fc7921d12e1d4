// The local side of folder transfers: which object keys may become local names, and the walk
// that turns a chosen folder into keys (prefix mapping, single files, links, names that are not
// text, empty folders).

#include "transfer/folder_transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace quelt::transfer {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Checks the two directions between object keys and local paths. A table feeds keys to
// object_key_to_relative_path and expects either the same text back as a path or an IoError that
// quotes the key. The collect_upload_files tests build small trees in a temporary folder, walk
// them and compare sorted keys, sizes and paths; one link or unreadable name in a tree must refuse
// the whole walk.
TEST(ObjectKeyToRelativePath, AcceptsPlainNamesAndRefusesEveryOther) {
  struct Case {
    std::string key;
    std::optional<std::string> path;  // none: refused
  };
  // Device names are refused in any letter case and with any extension, as CON.txt and Nul.tar.gz
  // show, while COM0 and console.txt are ordinary names. A single name may have 255 bytes but not
  // 256. Empty, dot and double-dot parts are refused rather than normalized away.
  const std::vector<Case> cases = {
      {"a/b.txt", "a/b.txt"},
      {"a/COM0", "a/COM0"},
      {"a/console.txt", "a/console.txt"},
      {"a/.hidden", "a/.hidden"},
      {"2024/\u00e9t\u00e9 \u2603.jpg", "2024/\u00e9t\u00e9 \u2603.jpg"},
      {"a/CON.txt", {}},
      {"a/con", {}},
      {"a/com1", {}},
      {"a/lpt\u00b3.log", {}},
      {"a/Nul.tar.gz", {}},
      {"a/x.", {}},
      {"a/x ", {}},
      {"a//b", {}},
      {"a/./b", {}},
      {"a/../b", {}},
      {"..", {}},
      {"a/b?c", {}},
      {"a/b*c", {}},
      {"a/b:c", {}},
      {"a/b\x01", {}},
      {"a/b\u0085", {}},
      {"/abs", {}},
      {"a\\b", {}},
      {"a/", {}},
      {"", {}},
      {std::string("a/\xff", 3), {}},
      {"a/" + std::string(256, 'n'), {}},
      {"a/" + std::string(255, 'n'), "a/" + std::string(255, 'n')},
  };
  for (const auto& c : cases) {
    const auto got = object_key_to_relative_path(c.key);
    if (c.path) {
      ASSERT_TRUE(got.has_value()) << c.key << ": " << got.error().display();
      // Compares the native text, so a path that differs only in its separators would not pass as
      // equal.
      EXPECT_EQ(got->native(), *c.path);
    } else {
      ASSERT_FALSE(got.has_value()) << c.key;
      EXPECT_EQ(got.error().kind(), AppError::Kind::IoError);
      EXPECT_TRUE(got.error().text().starts_with("Invalid object key for folder download: '")) << got.error().text();
    }
  }
  EXPECT_EQ(object_key_to_relative_path("a/b?c").error().text(), "Invalid object key for folder download: 'a/b?c'");
}

// Sorted because directory iteration has no specified order.
std::vector<std::string> keys_of(const std::vector<UploadFileItem>& items) {
  std::vector<std::string> keys;
  for (const auto& i : items) keys.push_back(i.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(CollectUploadFiles, KeysBeginWithThePrefixAndTheRootsOwnName) {
  TempDir dir;
  fs::create_directories(dir / "data/photos/2024");
  // The folders under empty hold no file and must add no key to the lists below.
  fs::create_directories(dir / "data/photos/empty/deeper");
  write_text(dir / "data/photos/2024/a.jpg", "abc");
  write_text(dir / "data/photos/top.txt", "");
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  // The prefix is put in front as it stands, with no slash added: backup and photos/top.txt give
  // backupphotos/top.txt.
  for (const auto& c : std::vector<Case>{
           {"backup/", {"backup/photos/2024/a.jpg", "backup/photos/top.txt"}},
           {"", {"photos/2024/a.jpg", "photos/top.txt"}},
           {"backup", {"backupphotos/2024/a.jpg", "backupphotos/top.txt"}},
       }) {
    // The trailing slash leaves the path with an empty last component, yet the keys must still
    // begin with photos.
    const auto items = collect_upload_files(dir / "data/photos/", c.prefix);
    ASSERT_TRUE(items.has_value()) << items.error().display();
    EXPECT_EQ(keys_of(*items), c.keys) << c.prefix;
  }
  const auto items = collect_upload_files(dir / "data/photos", "");
  ASSERT_TRUE(items);
  for (const auto& item : *items) {
    if (item.key == "photos/2024/a.jpg") {
      EXPECT_EQ(item.size, 3u);
      EXPECT_EQ(item.local_path, dir / "data/photos/2024/a.jpg");
    }
  }

  const auto single = collect_upload_files(dir / "data/photos/2024/a.jpg", "docs/");
  ASSERT_TRUE(single);
  // A single file gets the prefix and its own name, without the folders above it.
  EXPECT_EQ(*single, (std::vector<UploadFileItem>{{dir / "data/photos/2024/a.jpg", 3, "docs/a.jpg"}}));

  const auto empty = collect_upload_files(dir / "data/photos/empty", "x/");
  // A folder without files is a success with no items, not an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(CollectUploadFiles, RefusesTheWholeFolderForALinkABadNameOrAMissingRoot) {
  TempDir dir;
  fs::create_directories(dir / "tree/sub");
  write_text(dir / "tree/sub/file.txt", "x");
  fs::create_directory_symlink(dir / "tree/sub", dir / "tree-link");

  // The root directory has no name of its own for the keys to begin with, so it is a ConfigError
  // rather than a failed read.
  EXPECT_EQ(collect_upload_files("/", "").error().text(), "Choose a folder");
  EXPECT_EQ(collect_upload_files("/", "").error().kind(), AppError::Kind::ConfigError);
  EXPECT_EQ(collect_upload_files(dir / "missing", "").error().text(),
            "Folder upload was not queued: No such file or directory");
  EXPECT_EQ(collect_upload_files(dir / "tree-link", "").error().text(),
            "Folder upload contains a symbolic link: " + (dir / "tree-link").string() +
                ". Select its target explicitly instead.");

  // The link sits beside a regular file, and that file must not be returned on its own.
  fs::create_symlink(dir / "tree/sub/file.txt", dir / "tree/sub/inner-link");
  EXPECT_EQ(collect_upload_files(dir / "tree", "").error().text(),
            "Folder upload contains a symbolic link: " + (dir / "tree/sub/inner-link").string() +
                ". Select its target explicitly instead.");
  // Without this removal the next walk could stop at the link instead of the bad name.
  fs::remove(dir / "tree/sub/inner-link");

  // The byte FF never occurs in UTF-8, so the name cannot become a key. The error text shows
  // U+FFFD in its place.
  const fs::path bad = dir / "tree/sub" / std::string("bad-\xff.txt");
  write_text(bad, "x");
  const auto refused = collect_upload_files(dir / "tree", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::IoError);
  EXPECT_EQ(refused.error().text(), "Filename is not valid Unicode: " + (dir / "tree/sub").string() + "/bad-\uFFFD.txt");
}

}  // namespace
}  // namespace quelt::transfer
