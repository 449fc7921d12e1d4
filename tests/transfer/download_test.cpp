// The download writer on the real file system: the path checks, the temporary file, the commit
// that never replaces without overwrite, and the clean-up of every attempt that is given up.

#include "transfer/download.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace quelt::transfer {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Names directly inside `dir`, sorted because the iteration order is unspecified. Dot files are
// included, so an empty result also proves that no temporary file is left.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Searches subfolders too, since a temporary file lies beside its target. It matches the prefix
// alone and returns unsorted full paths, so it suits checks of the count or of emptiness.
std::vector<std::string> temp_files_below(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(kDownloadTempPrefix)) names.push_back(e.path().string());
  }
  return names;
}

// The ASSERT leaves only this helper, not the calling test: a failed write is reported, and the
// test then runs on.
void write(DownloadTarget& target, std::string_view bytes) {
  auto wrote = write_download_chunk(target, std::span<const char>(bytes.data(), bytes.size()));
  ASSERT_TRUE(wrote) << wrote.error().message;
}

// Opens, writes `content` in two pieces, finishes and commits; the commit's outcome.
std::expected<void, DownloadError> download(const DownloadDestination& destination, std::string_view content) {
  // Each early return below drops the target, which removes its temporary file.
  auto target = open_download_destination(destination);
  if (!target) return std::unexpected(target.error());
  // The second piece takes the odd byte: 5 bytes go out as 2 and 3. With empty content both pieces
  // are empty, so zero-length writes have to succeed as well.
  const auto half = content.size() / 2;
  if (auto w = write_download_chunk(*target, std::span<const char>(content.data(), half)); !w) return w;
  if (auto w = write_download_chunk(*target, std::span<const char>(content.data() + half, content.size() - half)); !w) {
    return w;
  }
  if (auto f = finish_download_file(*target); !f) return f;
  return commit_download(std::move(*target));
}

// `folder` has to exist already, while `name` may contain subfolders that are created at the open.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
DownloadDestination destination_in(const fs::path& folder, const fs::path& name, bool overwrite = false) {
  auto handle = open_destination_folder(folder);
  EXPECT_TRUE(handle) << handle.error().message;
  auto destination = new_download_destination(*handle, name, overwrite);
  EXPECT_TRUE(destination) << destination.error().message;
  return *destination;
}

TEST(ValidateDownloadPath, RefusesPathsWithoutAFolderOrAFileName) {
  TempDir dir;
  struct Case {
    std::string path;
    DownloadErrorKind kind;
    std::string message;
  };
  // The text of the path is judged before the file system: "sub/" is refused for its missing
  // filename although sub does not exist either. Only the last row gets as far as opening the
  // folder and so has the kind System. A bare "report.pdf" is refused rather than placed in the
  // working directory.
  const std::vector<Case> cases{
      {"", DownloadErrorKind::InvalidInput, "Choose a download directory"},
      {"report.pdf", DownloadErrorKind::InvalidInput, "Choose a download directory"},
      {"/", DownloadErrorKind::InvalidInput, "Choose a download directory"},
      {(dir.path() / "sub/").string(), DownloadErrorKind::InvalidInput, "Choose a download filename"},
      {(dir.path() / "..").string(), DownloadErrorKind::InvalidInput, "Invalid download destination"},
      {(dir.path() / ".").string(), DownloadErrorKind::InvalidInput, "Invalid download destination"},
      {(dir.path() / "missing/file.txt").string(), DownloadErrorKind::System, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto destination = validate_download_path(c.path, false);
    ASSERT_FALSE(destination) << c.path;
    EXPECT_EQ(destination.error().kind, c.kind) << c.path;
    EXPECT_EQ(destination.error().message, c.message) << c.path;
    // Both kinds get the same "IO error: " prefix in the application's error.
    EXPECT_EQ(destination.error().to_app_error().display(), "IO error: " + c.message) << c.path;
  }
  EXPECT_TRUE(entries(dir.path()).empty()) << "nothing may be created while checking";
}

TEST(ValidateDownloadPath, GivesTheFolderAndTheFileName) {
  TempDir dir;
  auto destination = validate_download_path(dir.path() / "file.txt", true);
  ASSERT_TRUE(destination) << destination.error().message;
  // The name is kept as a list of path components, here just one.
  EXPECT_EQ(destination->name, std::vector<std::string>{"file.txt"});
  EXPECT_TRUE(destination->overwrite);
  EXPECT_FALSE(fs::exists(dir.path() / "file.txt"));
}

TEST(NewDownloadDestination, AcceptsOnlyPlainNames) {
  TempDir dir;
  auto folder = open_destination_folder(dir.path());
  ASSERT_TRUE(folder);
  // Any "." or ".." component is refused, even in "a/../b", which would still end up inside the
  // folder. An absolute name is refused too, since it would leave the folder altogether.
  for (const char* bad : {"", "../x", "/etc/passwd", "a/../b", "./a", "a/./b", "a/.."}) {
    auto destination = new_download_destination(*folder, bad, false);
    ASSERT_FALSE(destination) << bad;
    EXPECT_EQ(destination.error().message, "Invalid download destination") << bad;
  }
  // Neither a nor b exists: this step only splits the name and does not look at the disk below the
  // folder.
  auto nested = new_download_destination(*folder, "a/b/c.txt", false);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->name, (std::vector<std::string>{"a", "b", "c.txt"}));
}

TEST(OpenDestinationFolder, RefusesWhatIsNotAFolder) {
  TempDir dir;
  write_text(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The code is the system's own error, which is why it can be compared with std::errc.
  EXPECT_EQ(open_destination_folder(dir.path() / "file").error().code, std::errc::not_a_directory);
  EXPECT_EQ(open_destination_folder(dir.path() / "missing").error().code, std::errc::no_such_file_or_directory);
  // The folder itself is never reached through a link.
  EXPECT_FALSE(open_destination_folder(dir.path() / "link"));
}

TEST(DownloadTarget, WritesThroughAPrivateTemporaryFileBesideTheTarget) {
  TempDir dir;
  const auto destination = destination_in(dir.path(), "sub/deeper/file.bin");
  auto target = open_download_destination(destination);
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_TRUE(std::regex_match(target->temporary_name(), std::regex(R"(\.quelt-data-[0-9a-f-]{36}\.part)")))
      << target->temporary_name();
  // Stricter than the check above: the 4 and the [89ab] are the version and variant digits of a
  // random UUID.
  EXPECT_TRUE(std::regex_match(
      target->temporary_name(),
      std::regex(R"(\.quelt-data-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.part)")));
  // The temporary file lies in the target's own folder, so the commit can be a rename within one
  // file system.
  const fs::path temporary = dir.path() / "sub/deeper" / target->temporary_name();
  ASSERT_TRUE(fs::is_regular_file(temporary));
  struct stat st {};
  ASSERT_EQ(::stat(temporary.c_str(), &st), 0);
  // The mask cuts off the file type bits. What remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write(*target, "hello ");
  write(*target, "world");
  EXPECT_FALSE(fs::exists(dir.path() / "sub/deeper/file.bin")) << "nothing under the target name before the commit";
  ASSERT_TRUE(finish_download_file(*target));
  ASSERT_TRUE(commit_download(std::move(*target)));
  EXPECT_EQ(read_text(dir.path() / "sub/deeper/file.bin"), "hello world");
  EXPECT_TRUE(temp_files_below(dir.path()).empty());
}

TEST(DownloadTarget, ZeroBytesGiveAnEmptyFile) {
  TempDir dir;
  ASSERT_TRUE(download(destination_in(dir.path(), "empty"), ""));
  EXPECT_EQ(fs::file_size(dir.path() / "empty"), 0u);
}

// Written data goes to the disk in windows of 8 MiB while the download runs: uneven chunks across
// several windows, and a target moved half way, still give the file byte for byte.
TEST(DownloadTarget, AFileOfSeveralWriteOutWindowsArrivesWhole) {
  TempDir dir;
  // Two full windows of 8 MiB and a rest of 4 MiB + 7 bytes, so the end of the file does not fall
  // on a window's edge.
  std::string content(20 * 1024 * 1024 + 7, '\0');
  // The low byte of i * 131 repeats every 256 bytes. The xor with i >> 13 changes that pattern
  // from one 8 KiB stretch to the next, so a piece that lands at a nearby wrong offset shows in
  // the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 13));
  auto opened = open_download_destination(destination_in(dir.path(), "large.bin"));
  ASSERT_TRUE(opened) << opened.error().message;
  // Held in an optional so that the loop can move the target out and then build a new one in its
  // place.
  std::optional<DownloadTarget> target(std::move(*opened));
  // 3,145,729 bytes, which does not divide the window size: the file takes seven chunks, the last
  // one of 2,097,153 bytes.
  const std::size_t chunk = 3 * 1024 * 1024 + 1;
  for (std::size_t at = 0; at < content.size(); at += chunk) {
    // True for exactly one chunk, because the range is one chunk long. Half the size is
    // 10,485,763, so it is the fifth chunk, at 12,582,916. One window is full by then and the next
    // is partly filled, and that state has to survive both moves.
    if (at >= content.size() / 2 && at < content.size() / 2 + chunk) {
      DownloadTarget moved(std::move(*target));
      target.emplace(std::move(moved));
    }
    write(*target, std::string_view(content).substr(at, chunk));
  }
  ASSERT_TRUE(finish_download_file(*target));
  ASSERT_TRUE(commit_download(std::move(*target)));
  // Compared as a bool, so that a failure does not print two strings of 20 MiB.
  EXPECT_TRUE(read_text(dir.path() / "large.bin") == content) << "the file differs from what was written";
  EXPECT_TRUE(temp_files_below(dir.path()).empty());
}

// Only what a download itself makes is removed: a regular file of this user under the exact
// temporary form. Near misses, folders and links under that form stay, and so does a link's target.
TEST(RemoveStaleDownloadTempFiles, RemovesOnlyTheDownloadsOwnTemporaryFiles) {
  TempDir dir;
  TempDir elsewhere;
  const std::string uuid = "4a40d8b6-7e6f-49f3-8dbc-a30abf9c1ec2";
  // Each of the last four names breaks the form in one way: a suffix after .part, upper-case
  // digits, 35 characters instead of 36, and an underscore in place of a dash.
  const std::vector<std::string> kept_files = {
      "object.bin", "notes.part", ".quelt-data-" + uuid + ".part.bak", ".quelt-data-4A40D8B6-7E6F-49F3-8DBC-A30ABF9C1EC2.part",
      ".quelt-data-" + uuid.substr(1) + ".part", ".quelt-data-4a40d8b6_7e6f-49f3-8dbc-a30abf9c1ec2.part",
  };
  for (const auto& name : kept_files) write_text(dir.path() / name, "kept");
  write_text(dir.path() / (".quelt-data-" + uuid + ".part"), "stale");
  write_text(dir.path() / ".quelt-data-00000000-0000-4000-8000-000000000000.part", "stale");
  fs::create_directory(dir.path() / ".quelt-data-11111111-1111-4111-8111-111111111111.part");
  write_text(elsewhere.path() / "target", "outside");
  fs::create_symlink(elsewhere.path() / "target", dir.path() / ".quelt-data-22222222-2222-4222-8222-222222222222.part");

  // Counts the two regular files holding "stale"; the folder and the link under matching names are
  // neither removed nor counted.
  EXPECT_EQ(remove_stale_download_temp_files(dir.path()), 2u);
  std::vector<std::string> expected = kept_files;
  expected.push_back(".quelt-data-11111111-1111-4111-8111-111111111111.part");
  expected.push_back(".quelt-data-22222222-2222-4222-8222-222222222222.part");
  std::ranges::sort(expected);
  EXPECT_EQ(entries(dir.path()), expected);
  EXPECT_EQ(read_text(elsewhere.path() / "target"), "outside");
  // A missing folder counts as nothing to remove, not as an error.
  EXPECT_EQ(remove_stale_download_temp_files(dir.path() / "missing"), 0u);
}

TEST(DownloadTarget, TwoOpensOfOneDestinationUseTwoTemporaryFiles) {
  TempDir dir;
  const auto destination = destination_in(dir.path(), "file");
  auto first = open_download_destination(destination);
  auto second = open_download_destination(destination);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->temporary_name(), second->temporary_name());
  // Both entries are temporary files; the target name is not reserved at the open.
  EXPECT_EQ(entries(dir.path()).size(), 2u);

  // Both finish; the rename does not replace, so only the first commit lands.
  write(*first, "first");
  write(*second, "second");
  ASSERT_TRUE(finish_download_file(*first) && finish_download_file(*second));
  ASSERT_TRUE(commit_download(std::move(*first)));
  // The second open passed its check while the name was still free, so the clash can only be
  // noticed here.
  auto lost = commit_download(std::move(*second));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, std::errc::file_exists);
  EXPECT_EQ(read_text(dir.path() / "file"), "first");
  // The losing temporary file is gone although `second` is still in scope: the failed commit
  // cleans up by itself.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"});
}

TEST(DownloadTarget, NeverReplacesWithoutOverwrite) {
  TempDir dir;
  write_text(dir.path() / "taken", "old");
  fs::create_directory(dir.path() / "folder");
  // The link's target does not exist, so a check that follows links would take the name for free.
  // The name itself has to be looked at.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  for (const char* name : {"taken", "folder", "dangling"}) {
    auto target = open_download_destination(destination_in(dir.path(), name));
    ASSERT_FALSE(target) << name;
    EXPECT_EQ(target.error().kind, DownloadErrorKind::AlreadyExists) << name;
    EXPECT_EQ(target.error().message, "The download destination already exists") << name;
  }
  EXPECT_EQ(read_text(dir.path() / "taken"), "old");
  EXPECT_TRUE(temp_files_below(dir.path()).empty()) << "no temporary file before the refusal";

  // With overwrite the old file is replaced at the commit, not before.
  auto target = open_download_destination(destination_in(dir.path(), "taken", true));
  ASSERT_TRUE(target);
  write(*target, "new");
  ASSERT_TRUE(finish_download_file(*target));
  // Finishing only closes the temporary file; the old content stays readable under the name until
  // the commit.
  EXPECT_EQ(read_text(dir.path() / "taken"), "old");
  ASSERT_TRUE(commit_download(std::move(*target)));
  EXPECT_EQ(read_text(dir.path() / "taken"), "new");
}

TEST(DownloadTarget, AFileThatAppearsAfterTheOpenIsKept) {
  TempDir dir;
  auto target = open_download_destination(destination_in(dir.path(), "file"));
  ASSERT_TRUE(target);
  write(*target, "ours");
  ASSERT_TRUE(finish_download_file(*target));
  // Takes the name after the open has checked it and before the commit, so the check at the open
  // cannot catch it.
  write_text(dir.path() / "file", "theirs");
  auto committed = commit_download(std::move(*target));
  ASSERT_FALSE(committed);
  // This error comes from the commit's own rename, hence the kind System and the system's text. A
  // name already taken at the open gives AlreadyExists with its own message instead.
  EXPECT_EQ(committed.error().kind, DownloadErrorKind::System);
  EXPECT_EQ(committed.error().message, "File exists");
  EXPECT_EQ(read_text(dir.path() / "file"), "theirs");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"});
}

TEST(DownloadTarget, TheOrderOfStepsIsEnforced) {
  TempDir dir;
  {
    auto target = open_download_destination(destination_in(dir.path(), "early"));
    ASSERT_TRUE(target);
    write(*target, "partial");
    // Commit without finish: the target is used up all the same, and its partial file goes with
    // it.
    auto committed = commit_download(std::move(*target));
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "Download has not finished writing");
    EXPECT_EQ(committed.error().kind, DownloadErrorKind::Other);
    EXPECT_TRUE(entries(dir.path()).empty()) << "neither the target nor the temporary file";
  }
  {
    auto target = open_download_destination(destination_in(dir.path(), "late"));
    ASSERT_TRUE(target);
    ASSERT_TRUE(finish_download_file(*target));
    EXPECT_TRUE(target->finished());
    const char byte = 'x';
    EXPECT_EQ(write_download_chunk(*target, std::span<const char>(&byte, 1)).error().message, "Download is closed");
    // Finishing is allowed once; a second call fails just like a write after the end.
    EXPECT_EQ(finish_download_file(*target).error().message, "Download is closed");
  }
  EXPECT_TRUE(entries(dir.path()).empty()) << "a finished target dropped without commit leaves nothing";
}

TEST(DownloadTarget, DroppingAnUncommittedTargetRemovesItsFile) {
  TempDir dir;
  {
    auto target = open_download_destination(destination_in(dir.path(), "sub/file"));
    ASSERT_TRUE(target);
    write(*target, "some bytes");
    // The file exists while the target is alive, so the empty result after the block is the work
    // of the destructor.
    ASSERT_EQ(temp_files_below(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(temp_files_below(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "sub/file"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "sub")) << "created folders stay";

  // A moved-from target owns nothing; the one it moved into still cleans up.
  std::optional<DownloadTarget> kept;
  {
    auto target = open_download_destination(destination_in(dir.path(), "moved"));
    ASSERT_TRUE(target);
    kept.emplace(std::move(*target));
  }
  // The moved-from target has been destroyed at the end of the block, and the file is still there:
  // the right to remove it went along with the move.
  EXPECT_EQ(temp_files_below(dir.path()).size(), 1u);
  kept.reset();
  EXPECT_TRUE(temp_files_below(dir.path()).empty());
}

TEST(DownloadTarget, ACommitGoesToTheFolderThatWasOpenedWhateverItsPathBecomes) {
  TempDir dir;
  fs::create_directory(dir.path() / "chosen");
  fs::create_directory(dir.path() / "elsewhere");
  // The folder is opened here, and the destination refers to that open folder from now on, not to
  // its path.
  auto destination = validate_download_path(dir.path() / "chosen/file", false);
  ASSERT_TRUE(destination);
  auto target = open_download_destination(*destination);
  ASSERT_TRUE(target);
  write(*target, "data");
  ASSERT_TRUE(finish_download_file(*target));

  // The chosen folder's path is swapped for a link to another folder before the commit.
  fs::rename(dir.path() / "chosen", dir.path() / "moved");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "chosen");
  ASSERT_TRUE(commit_download(std::move(*target)));
  // An open folder stays the same folder after a rename, so the file arrives under the new path.
  // Looking the path up again would have put it into elsewhere.
  EXPECT_EQ(read_text(dir.path() / "moved/file"), "data");
  EXPECT_TRUE(entries(dir.path() / "elsewhere").empty());
}

TEST(DownloadTarget, SubfoldersAreNeverReachedThroughLinks) {
  TempDir dir;
  fs::create_directory(dir.path() / "inside");
  fs::create_directory(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "inside/link");
  // The name "link/file" passes the check of its text, since both parts are plain names. The link
  // is noticed only when the open walks down the subfolders.
  auto target = open_download_destination(destination_in(dir.path() / "inside", "link/file"));
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().kind, DownloadErrorKind::System);
  // The refusal comes before any file is created, so not even a temporary one shows up behind the
  // link.
  EXPECT_TRUE(entries(dir.path() / "outside").empty());

  // A file where a folder is needed fails with the system's error.
  write_text(dir.path() / "inside/plain", "x");
  auto blocked = open_download_destination(destination_in(dir.path() / "inside", "plain/file"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, std::errc::not_a_directory);
}

TEST(DownloadTarget, AFailedRemovalIsLoggedAsAWarning) {
  // Has to be the name the download code logs under; otherwise the sink added below would receive
  // nothing.
  auto logger = log::get("quelt_data_lib::transfer::download");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  logger->sinks().push_back(sink);
  // The logger outlives this test, so its level is kept here and put back at the end, and the sink
  // is taken out again. Otherwise later tests would log at trace level into this buffer.
  const auto previous = logger->level();
  logger->set_level(spdlog::level::trace);
  TempDir dir;
  {
    auto target = open_download_destination(destination_in(dir.path(), "file"));
    ASSERT_TRUE(target);
    // The temporary name now holds a folder with something in it, which unlink cannot remove.
    const auto temporary = dir.path() / target->temporary_name();
    fs::remove(temporary);
    // write_text creates the missing parent, which turns the temporary name into a folder that is
    // not empty. The removal then fails when `target` is destroyed at the end of this block.
    write_text(temporary / "inside", "x");
  }
  logger->set_level(previous);
  std::erase(logger->sinks(), sink);
  const auto lines = sink->last_raw();
  // Exactly one line: the open logged nothing, and the failed removal is reported once. The ASSERT
  // also guards the access to lines[0] below.
  ASSERT_EQ(lines.size(), 1u);
  // The payload is a view without a terminating zero, so the string is built from its pointer and
  // length.
  const std::string text(lines[0].payload.data(), lines[0].payload.size());
  EXPECT_TRUE(text.starts_with("Could not remove download temporary file: ")) << text;
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
}

}  // namespace
}  // namespace quelt::transfer
