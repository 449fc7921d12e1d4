// The file-system side of folder sync: the scan (order, digests, links, limits, keys) and the
// verified private copy made when an upload starts (changed, shrunk and merely touched files,
// and the copy removed on every failure).

#include "transfer/sync_source.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace quelt::transfer {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// SHA-256 and MD5 of "abc".
constexpr std::string_view kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";

// Looks at one level only, and throws if the folder does not exist, so a missing folder cannot
// pass as an empty one.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ScanSyncFolder, FindsEveryFileSortedByKeyWithBothDigests) {
  TempDir dir;
  fs::create_directories(dir / "root/b/c");
  // A folder without files yields no entry, which is why three results are expected below.
  fs::create_directories(dir / "root/empty");
  write_text(dir / "root/b/c/deep.txt", "abc");
  write_text(dir / "root/a.txt", "");
  write_text(dir / "root/b.txt", "abc");
  // The root is given with a trailing slash, yet the recorded root is the canonical path without
  // it. The key prefix is joined as it stands, so its own slash is needed.
  const auto scanned = scan_sync_folder(dir / "root/", "dst/");
  ASSERT_TRUE(scanned) << scanned.error().display();
  ASSERT_EQ(scanned->size(), 3u);
  EXPECT_EQ((*scanned)[0].key, "dst/a.txt");
  EXPECT_EQ((*scanned)[1].key, "dst/b.txt");
  EXPECT_EQ((*scanned)[2].key, "dst/b/c/deep.txt");  // '.' sorts before '/'
  const auto& deep = (*scanned)[2];
  EXPECT_EQ(deep.source.root, fs::canonical(dir / "root"));
  // The relative path leaves out the key prefix; together with root it finds the file again when
  // the upload starts.
  EXPECT_EQ(deep.source.relative, fs::path("b/c/deep.txt"));
  EXPECT_EQ(deep.source.sha256, kAbcSha256);
  EXPECT_EQ(deep.md5, kAbcMd5);
  EXPECT_EQ(deep.source.size, 3u);
  EXPECT_TRUE(deep.source.previewed_this_run);
  EXPECT_FALSE(deep.source.expected_etag);

  // An empty folder is a successful scan with an empty list, not an error.
  fs::create_directory(dir / "nothing");
  EXPECT_TRUE(scan_sync_folder(dir / "nothing", "").value().empty());
}

TEST(ScanSyncFolder, RefusesLinksRelativePathsAndBadNames) {
  TempDir dir;
  fs::create_directories(dir / "root/sub");
  write_text(dir / "root/sub/f.txt", "x");
  fs::create_directory_symlink(dir / "root", dir / "root-link");
  // Turns an unexpected success into text, so a failing check prints "(scanned)" instead of
  // calling error() on a result that has none.
  const auto text = [](const auto& r) { return r ? std::string("(scanned)") : r.error().text(); };

  EXPECT_EQ(text(scan_sync_folder("relative/folder", "")), "Choose an absolute folder path, not a symbolic link");
  // The link leads to a folder that could be scanned, so it is refused for being a link and not
  // for its target.
  EXPECT_EQ(text(scan_sync_folder(dir / "root-link", "")), "Choose an absolute folder path, not a symbolic link");
  // A link that points inside the folder is refused too.
  fs::create_symlink("f.txt", dir / "root/sub/again");
  EXPECT_EQ(text(scan_sync_folder(dir / "root", "")),
            "The folder contains a symbolic link. Select a folder without links.");
  // The link has to go first, or its error could hide the one expected for the file name.
  fs::remove(dir / "root/sub/again");
  // The byte 0xFE never occurs in valid UTF-8. The escape ends at the dot, which is not a hex
  // digit.
  write_text(dir / "root" / std::string("\xfe.bin"), "x");
  EXPECT_EQ(text(scan_sync_folder(dir / "root", "")), "Sync filenames must be valid Unicode");
}

TEST(ScanSyncFolder, KeysUpTo1024BytesAndUpTo10000Files) {
  TempDir dir;
  // Four folders of 200 bytes, then a name that makes the key exactly 1,024 bytes.
  fs::path path = dir / "keys";
  std::string relative;
  // Four names of 200 bytes with a slash each make 804 bytes.
  for (int i = 0; i < 4; ++i) {
    const std::string name(200, static_cast<char>('a' + i));
    path /= name;
    relative += name + "/";
  }
  fs::create_directories(path);
  const std::string prefix = "p/";
  // 1,024 - 2 - 804 = 218 bytes, which also stays below the usual 255-byte limit for one file
  // name.
  const std::string last(1024 - prefix.size() - relative.size(), 'z');
  write_text(path / last, "");
  const auto fits = scan_sync_folder(dir / "keys", prefix);
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(fits->at(0).key.size(), 1024u);
  // The same tree with a prefix one byte longer gives a key of 1,025 bytes, the first length
  // refused.
  EXPECT_EQ(scan_sync_folder(dir / "keys", "pp/").error().text(), "A destination key exceeds S3's 1,024-byte limit");

  fs::create_directories(dir / "many/sub");
  for (int i = 0; i < 10'000; ++i) {
    // Odd numbers go into "many" and even ones into "many/sub", 5,000 each, so the limit is tested
    // on the whole tree and not on one folder. The unnamed stream creates an empty file and closes
    // it at once.
    std::ofstream(dir / (i % 2 ? "many" : "many/sub") / std::to_string(i));
  }
  const auto all = scan_sync_folder(dir / "many", "");
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->size(), 10'000u);
  // File 10,001 turns the scan into an error; the list is not cut to the first 10,000.
  std::ofstream(dir / "many/one-more");
  EXPECT_EQ(scan_sync_folder(dir / "many", "").error().text(),
            "Sync is limited to 10,000 files. Choose a smaller folder.");
}

TEST(OpenSyncSourceFile, OpensOnlyPlainRegularFilesBelowTheFolder) {
  TempDir dir;
  fs::create_directories(dir / "root/sub");
  write_text(dir / "root/sub/f.txt", "x");
  write_text(dir / "outside.txt", "secret");
  // Points at the parent of root, so "up/outside.txt" names a file that exists. Following the link
  // would open it, outside the folder.
  fs::create_directory_symlink(dir.path(), dir / "root/up");
  fs::create_symlink(dir / "outside.txt", dir / "root/file-link");
  ::mkfifo((dir / "root/fifo").c_str(), 0600);
  const int root = ::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY);
  // Closes the descriptor when the test ends; root stays usable as a plain number for the calls
  // below.
  const UniqueFd owned(root);
  struct Case {
    std::string relative;
    std::string error;  // empty: opens
  };
  // The empty, "..", "." and absolute paths are refused by their form, the others by what is found
  // on disk. The fifo has no writer, so a plain blocking open for reading would hang the test
  // here.
  for (const auto& c : std::vector<Case>{
           {"sub/f.txt", ""},
           {"", "Invalid relative sync path"},
           {"../outside.txt", "Invalid relative sync path"},
           {"sub/./f.txt", "Invalid relative sync path"},
           {"/etc/passwd", "Invalid relative sync path"},
           {"sub", "Sync accepts regular files only"},
           {"fifo", "Sync accepts regular files only"},
           {"file-link", "Sync accepts regular files only"},
           {"up/outside.txt", "Not a directory"},  // the link is never entered
       }) {
    auto opened = open_sync_source_file(root, c.relative);
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << c.relative << ": " << opened.error().display();
    } else {
      ASSERT_FALSE(opened) << c.relative;
      EXPECT_EQ(opened.error().text(), c.error) << c.relative;
    }
  }
}

// Starts from a real scan of a file holding "abc", so tests verify against the digest and size a
// preview would record. The tmp folder lies beside root, which keeps copies out of the scanned
// tree.
class VerifySyncSource : public ::testing::Test {
 protected:
  // The assertion below returns from the function on failure, which a constructor does not allow.
  void SetUp() override {
    fs::create_directories(dir_ / "root/sub");
    fs::create_directories(dir_ / "tmp");
    write_text(dir_ / "root/sub/f.txt", "abc");
    auto scanned = scan_sync_folder(dir_ / "root", "");
    ASSERT_TRUE(scanned);
    source_ = scanned->at(0).source;
  }
  // The default stop token can never be triggered, so these calls cannot end as cancelled.
  std::expected<SyncTempCopy, AppError> verify() { return verify_sync_source(source_, {}, dir_ / "tmp"); }

  TempDir dir_;
  records::SyncSource source_;
};

TEST_F(VerifySyncSource, GivesAnOwnerOnlyCopyOfTheUnchangedFileAndRemovesItWhenDropped) {
  // Moves the modification time an hour ahead while the bytes stay the same. The copy must still
  // be given, so a new timestamp alone is no change.
  fs::last_write_time(dir_ / "root/sub/f.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
  // Kept outside the block so the path can be checked after the copy is destroyed.
  fs::path copied;
  {
    auto copy = verify();
    ASSERT_TRUE(copy) << copy.error().display();
    copied = copy->path();
    EXPECT_EQ(copied.parent_path(), dir_ / "tmp");
    EXPECT_EQ(read_text(copied), "abc");
    struct stat st{};
    ASSERT_EQ(::stat(copied.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // What the folder's file holds from now on cannot reach the upload.
    write_text(dir_ / "root/sub/f.txt", "changed");
    EXPECT_EQ(read_text(copied), "abc");
  }
  EXPECT_FALSE(fs::exists(copied));
}

TEST_F(VerifySyncSource, RefusesAChangedShrunkOrMissingFileAndLeavesNoCopy) {
  const std::string changed = "Local file changed since preview. Preview the folder again before syncing.";
  // "abd" is as long as "abc", so size cannot reveal the change; the content has to be compared.
  write_text(dir_ / "root/sub/f.txt", "abd");
  EXPECT_EQ(verify().error().text(), changed);
  write_text(dir_ / "root/sub/f.txt", "");
  EXPECT_EQ(verify().error().text(), changed);
  fs::remove(dir_ / "root/sub/f.txt");
  EXPECT_EQ(verify().error().text(), "No such file or directory");
  std::stop_source stop;
  stop.request_stop();
  // The matching content is put back, which leaves the stop request as the one reason to refuse.
  write_text(dir_ / "root/sub/f.txt", "abc");
  EXPECT_EQ(verify_sync_source(source_, stop.get_token(), dir_ / "tmp").error().text(), "Transfer cancelled");
  // Checked once at the end, so it covers all four refusals: changed, emptied, missing and
  // cancelled.
  EXPECT_EQ(entries_in(dir_ / "tmp"), 0u);
}

}  // namespace
}  // namespace quelt::transfer
