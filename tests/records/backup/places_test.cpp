// Where two places of a plan meet: paths compared as the file system reads them ("..", "//", "."
// worked out by their text, then links and identities of existing folders), the bucket names that
// every S3 service allows, and the check of an SFTP private key file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "records/backup/connections.hpp"
#include "records/backup/places.hpp"
#include "support/temp_dir.hpp"

namespace quelt::records {
namespace {

namespace fs = std::filesystem;

TEST(PlaceOverlap, PathsAreComparedAfterTheirTextIsWorkedOut) {
  const std::vector<std::tuple<Place, Place, bool>> cases = {
      {LocalPlace{"/srv/src"}, LocalPlace{"/srv/src/../src/inner"}, true},
      {LocalPlace{"/srv/src"}, LocalPlace{"/srv//src"}, true},
      {LocalPlace{"/srv/src"}, LocalPlace{"/srv/./src/./inner/"}, true},
      {LocalPlace{"//srv///src"}, LocalPlace{"/srv/src/inner"}, true},
      // The source inside the destination, written the long way round.
      {LocalPlace{"/srv/src"}, LocalPlace{"/srv/src/.."}, true},
      {LocalPlace{"/srv/src"}, LocalPlace{"/srv/src/../../.."}, true},
      {LocalPlace{"/srv/src"}, LocalPlace{"/srv/src/../src2"}, false},
      {LocalPlace{"/srv/src"}, LocalPlace{"/srv/src2/.."}, true},
      {ConnectionPlace{"c", "/docs"}, ConnectionPlace{"c", "x/../docs//in"}, true},
      {ConnectionPlace{"c", "docs"}, ConnectionPlace{"c", "./docs2"}, false},
      {ConnectionPlace{"c", "docs/.."}, ConnectionPlace{"c", "anything"}, true},
      // Object keys are keys: no segment of theirs is worked out.
      {QueltPlace{"p", "bkt", "a/"}, QueltPlace{"p", "bkt", "a/b/"}, true},
      {QueltPlace{"p", "bkt", "a/"}, QueltPlace{"p", "bkt", "ab/"}, false},
  };
  for (const auto& [a, b, overlap] : cases) {
    EXPECT_EQ(places_overlap(a, b), overlap) << write_compact(a).value() << " " << write_compact(b).value();
    EXPECT_EQ(places_overlap(b, a), overlap) << write_compact(b).value() << " " << write_compact(a).value();
  }
  EXPECT_EQ(normal_path("/a/b/../c/"), "/a/c");
  EXPECT_EQ(normal_path("/"), "/");
  EXPECT_EQ(normal_path("./"), "");
}

// A source folder with a link to it, a link to its parent, a sibling and a link to the sibling.
class FoldersOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "parent" / "src" / "inner");
    fs::create_directories(dir_ / "parent" / "other");
    fs::create_directory_symlink(dir_ / "parent" / "src", dir_ / "alias");
    fs::create_directory_symlink(dir_ / "parent", dir_ / "up");
    fs::create_directory_symlink(dir_ / "parent" / "other", dir_ / "to-other");
  }
  std::string at(const std::string& relative) const { return (dir_ / relative).string(); }
  testing::TempDir dir_;
};

TEST_F(FoldersOnDisk, LinksAreFollowedBothWays) {
  const std::string src = at("parent/src");
  const std::vector<std::tuple<std::string, bool>> destinations = {
      {at("alias/inner"), true},
      {at("alias"), true},
      // Not there yet: the part that exists is followed.
      {at("alias/new/deeper"), true},
      {at("up/src/inner"), true},
      // The source's parent through a link: the source lies inside the destination.
      {at("up"), true},
      {at("up/other/.."), true},
      {at("to-other"), false},
      {at("up/other"), false},
      {at("parent/src2"), false},
  };
  for (const auto& [destination, overlap] : destinations) {
    EXPECT_EQ(local_folders_overlap(src, destination), overlap) << destination;
    EXPECT_EQ(local_folders_overlap(destination, src), overlap) << destination;
    EXPECT_EQ(places_overlap_resolved(LocalPlace{src}, LocalPlace{destination}), overlap) << destination;
  }
  // The text check alone does not see through links.
  EXPECT_FALSE(places_overlap(LocalPlace{src}, LocalPlace{at("alias/inner")}));
}

TEST(BucketNames, TheRulesEveryServiceShares) {
  for (const std::string& name :
       std::vector<std::string>{"backups", "abc", "Legacy_Bucket", "my.bucket-2024", std::string(255, 'a')}) {
    EXPECT_TRUE(is_usable_bucket_name(name)) << name;
  }
  for (const std::string& name :
       std::vector<std::string>{"a/b", "..", "-x", "a:b", "a\nb", "ab", "-abc", "abc-", ".abc", "_abc", "a b c", "bück",
                                std::string(256, 'a'), std::string("ab\0c", 4)}) {
    EXPECT_FALSE(is_usable_bucket_name(name)) << name;
  }
  const auto refusal = [](const Place& place) {
    auto checked = check_place(place, "for destination 1");
    return checked ? std::string("ok") : checked.error().display();
  };
  EXPECT_EQ(refusal(QueltPlace{"p", "a/b", "x/"}),
            "The bucket for destination 1 has a name that S3 does not allow: use 3 to 255 letters, digits, dots, "
            "hyphens or underscores, beginning and ending with a letter or digit.");
  EXPECT_EQ(refusal(QueltPlace{"p", "Legacy_Bucket", "x/"}), "ok");
  for (const std::string prefix : {"a//", "./", "a/./", "../", "a/../b/"}) {
    EXPECT_EQ(refusal(QueltPlace{"p", "bkt", prefix}), "Choose a storage profile, bucket and folder for destination 1.")
        << prefix;
  }
}

TEST(PrivateKeyFile, OnlyASmallRegularFileThatOpens) {
  testing::TempDir dir;
  testing::write_text(dir / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n...\n");
  testing::write_text(dir / "empty", "");
  testing::write_text(dir / "huge", std::string(kMaxPrivateKeyFileBytes + 1, 'k'));
  testing::write_text(dir / "largest", std::string(kMaxPrivateKeyFileBytes, 'k'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "id_ed25519", dir / "link");
  const std::vector<std::tuple<std::string, std::optional<std::string>>> cases = {
      {(dir / "id_ed25519").string(), std::nullopt},
      {(dir / "link").string(), std::nullopt},
      {(dir / "largest").string(), std::nullopt},
      {"/dev/zero", "it is not a regular file"},
      {(dir / "fifo").string(), "it is not a regular file"},
      {dir.path().string(), "it is not a regular file"},
      {(dir / "empty").string(), "it is empty"},
      {(dir / "huge").string(), "it is larger than 64 KiB, which no private key is"},
      {(dir / "missing").string(), "No such file or directory"},
  };
  for (const auto& [path, problem] : cases) EXPECT_EQ(private_key_file_problem(path), problem) << path;
  EXPECT_EQ(private_key_file_refusal("/dev/zero"),
            "The private key file /dev/zero cannot be used: it is not a regular file. Choose the private key file.");
}

}  // namespace
}  // namespace quelt::records
