/*
 * Checks that replacing a file is all or nothing: the target holds the old content or the new one,
 * whole, whichever step fails. Many tests run the writer on a replaceable set of system calls,
 * where a fake can fail one step, and then look at the target, at leftover temporary files and at
 * the count of open descriptors. Others use the real calls: impossible paths, a child process
 * killed at a random moment, and the sweep that removes temporary files left by dead writers.
 */
#include "base/atomic_file.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/app_error.hpp"
#include "support/temp_dir.hpp"

namespace quelt {
namespace {

namespace fs = std::filesystem;

// Matches the bare prefix, which is looser than the writer's own name check, so a leftover with an
// unexpected ending still shows. Subfolders are not searched.
std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

// Hands the caught error back for inspection. If nothing is thrown, the failure is recorded and an
// empty IO error returned, because the fatal gtest macros cannot be used in a function that
// returns a value.
AppError write_expecting_error(const fs::path& path, std::string_view bytes, AtomicWriteOps& ops) {
  try {
    write_file_atomic(path, bytes, ops);
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "write of " << path << " did not fail";
  return AppError::io("");
}

// Removal has no entry here: cleaning up after a failed step goes to the real call.
enum class Step { None, Create, Write, Fsync, Close, Rename, FsyncDir };

// The real calls, with one step made to fail, writes cut short and interrupted, and a count of
// open descriptors so that a leak on an error path shows.
class FaultyOps final : public AtomicWriteOps {
 public:
  Step fail_at = Step::None;
  std::errc error = std::errc::io_error;
  // The largest count one write may take; the default leaves writes uncut.
  std::size_t max_write = SIZE_MAX;
  int interrupt_writes = 0;
  int existing_names = 0;  // how many creations report an existing file first
  int create_calls = 0;
  // Raised by a successful create and lowered by each close, so a leak ends above 0 and a double
  // close below it.
  int open_fds = 0;

  std::optional<fs::perms> temp_mode;  // the temporary file's mode when it was flushed

  // Taken names are used up before the chosen fault is looked at, and each attempt is counted,
  // including those that fail.
  std::expected<int, std::error_code> create_exclusive(const fs::path& path) override {
    ++create_calls;
    if (existing_names > 0) {
      --existing_names;
      return std::unexpected(std::make_error_code(std::errc::file_exists));
    }
    if (fail_at == Step::Create) return std::unexpected(std::make_error_code(error));
    auto fd = real().create_exclusive(path);
    if (fd) ++open_fds;
    return fd;
  }
  // An interrupted call writes nothing and uses up one interruption; after that each call takes at
  // most max_write bytes and reports the shorter count, which the writer has to honour.
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t size) override {
    if (fail_at == Step::Write) return std::unexpected(std::make_error_code(error));
    if (interrupt_writes > 0) {
      --interrupt_writes;
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    return real().write(fd, data, std::min(size, max_write));
  }
  // The mode is read through the descriptor while the file is still temporary, as its name is gone
  // after the rename. The mask drops the file type bits, leaving values that compare with plain
  // permissions.
  std::error_code fsync(int fd) override {
    struct stat info {};
    if (::fstat(fd, &info) == 0) temp_mode = static_cast<fs::perms>(info.st_mode) & fs::perms::all;
    return fail_at == Step::Fsync ? std::make_error_code(error) : real().fsync(fd);
  }
  // The descriptor is really closed even when a failure is reported, so the writer must not close
  // it a second time.
  std::error_code close(int fd) override {
    --open_fds;
    const auto result = real().close(fd);
    return fail_at == Step::Close ? std::make_error_code(error) : result;
  }
  // A failing rename does not touch the disk, so the temporary file is still there for the writer
  // to remove.
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    return fail_at == Step::Rename ? std::make_error_code(error) : real().rename(from, to);
  }
  std::error_code fsync_dir(const fs::path& dir) override {
    return fail_at == Step::FsyncDir ? std::make_error_code(error) : real().fsync_dir(dir);
  }
  std::error_code remove(const fs::path& path) override { return real().remove(path); }

 private:
  static AtomicWriteOps& real() { return posix_atomic_write_ops(); }
};

class AtomicFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Built from dir, which must therefore stay declared before it.
  fs::path target = dir / "profiles.json";
};

struct FaultCase {
  const char* name;
  Step step;
  std::errc error;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class AtomicFileFaultTest : public AtomicFileTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(AtomicFileFaultTest, FailedStepLeavesTargetAndNoTemporaryFile) {
  const auto& c = GetParam();
  testing::write_text(target, "old content");
  FaultyOps ops;
  ops.fail_at = c.step;
  ops.error = c.error;

  const AppError error = write_expecting_error(target, "new content", ops);
  EXPECT_EQ(error.kind(), AppError::Kind::IoError);
  EXPECT_EQ(error.text(), std::make_error_code(c.error).message());
  EXPECT_EQ(testing::read_text(target), "old content");
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
  EXPECT_EQ(ops.open_fds, 0);
}

// The folder flush is left out because it comes after the rename, where a failure has a different
// outcome; it has its own test.
INSTANTIATE_TEST_SUITE_P(Steps, AtomicFileFaultTest,
                         ::testing::Values(FaultCase{"Create", Step::Create, std::errc::permission_denied},
                                           FaultCase{"Write", Step::Write, std::errc::no_space_on_device},
                                           FaultCase{"Fsync", Step::Fsync, std::errc::io_error},
                                           FaultCase{"Close", Step::Close, std::errc::io_error},
                                           FaultCase{"Rename", Step::Rename, std::errc::cross_device_link}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AtomicFileTest, FolderFlushFailureAfterTheRenameStillCountsAsWritten) {
  // After the rename every reader already sees the new content; reporting a failure would make
  // the caller believe the old content is still in place.
  testing::write_text(target, "old content");
  FaultyOps ops;
  ops.fail_at = Step::FsyncDir;
  EXPECT_NO_THROW(write_file_atomic(target, "new content", ops));
  EXPECT_EQ(testing::read_text(target), "new content");
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST_F(AtomicFileTest, ShortAndInterruptedWritesStillWriteEverything) {
  std::string content(100'000, '\0');
  // At most 4093 bytes go out per call, so 100,000 bytes need at least 25 calls. The letters
  // repeat every 26 bytes, which does not divide 4093, so a chunk written twice or skipped changes
  // the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  FaultyOps ops;
  ops.max_write = 4093;
  ops.interrupt_writes = 3;
  write_file_atomic(target, content, ops);
  EXPECT_EQ(testing::read_text(target), content);
  EXPECT_EQ(ops.open_fds, 0);
}

// Content in pieces (the transfer journal's record texts): small ones gathered across the
// writer's buffer, one larger than it, empty ones; short and interrupted writes; and a failing
// write that leaves the old content.
TEST_F(AtomicFileTest, ContentInPiecesIsWrittenWholeAndInOrder) {
  std::vector<std::string> pieces;
  // The fixed seed gives the same piece lengths on each run. They range from 0 to 40 bytes, so
  // empty pieces occur in the middle and must not be taken for the end.
  std::mt19937 random(7);
  for (int i = 0; i < 30'000; ++i) pieces.push_back(std::string(random() % 41, static_cast<char>('a' + i % 26)));
  pieces.insert(pieces.begin() + 12'000, std::string(600'000, 'L'));
  pieces.emplace_back("end");
  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  // Each call makes a fresh reader that starts at the first piece, since one reader can be used up
  // only once. It hands out views into pieces, which must stay unchanged during the write; nullopt
  // marks the end.
  const auto source = [&pieces] {
    return [&pieces, i = std::size_t{0}]() mutable -> std::optional<std::string_view> {
      if (i == pieces.size()) return std::nullopt;
      return pieces[i++];
    };
  };

  FaultyOps ops;
  ops.max_write = 100'003;
  ops.interrupt_writes = 3;
  write_file_atomic(target, source(), ops);
  EXPECT_EQ(testing::read_text(target), whole);
  EXPECT_EQ(ops.open_fds, 0);

  FaultyOps failing;
  failing.fail_at = Step::Write;
  failing.error = std::errc::no_space_on_device;
  EXPECT_THROW(write_file_atomic(target, source(), failing), AppError);
  EXPECT_EQ(testing::read_text(target), whole);
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
  EXPECT_EQ(failing.open_fds, 0);
}

TEST_F(AtomicFileTest, ExistingTemporaryNameIsRetriedWithinABound) {
  FaultyOps ops;
  ops.existing_names = 2;
  write_file_atomic(target, "x", ops);
  EXPECT_EQ(testing::read_text(target), "x");
  // Two names reported as taken plus the one that worked.
  EXPECT_EQ(ops.create_calls, 3);

  FaultyOps always_taken;
  // Must be larger than the writer's limit, or the write would get past the taken names and
  // succeed.
  always_taken.existing_names = 1'000;
  const AppError error = write_expecting_error(target, "y", always_taken);
  EXPECT_EQ(error.text(), std::make_error_code(std::errc::file_exists).message());
  EXPECT_EQ(always_taken.create_calls, kMaxTempNameAttempts);
  EXPECT_EQ(testing::read_text(target), "x");
}

TEST_F(AtomicFileTest, ReplacesTheWholeContentAndCreatesMissingFolders) {
  const auto nested = dir / "a" / "b" / "c" / "transfers.json";
  write_file_atomic(nested, "a much longer first content");
  // Shorter than the first content, so writing over the old bytes in place would leave a tail
  // behind.
  write_file_atomic(nested, "short");
  EXPECT_EQ(testing::read_text(nested), "short");
  EXPECT_TRUE(temp_files_in(nested.parent_path()).empty());

  write_file_atomic(target, "");
  EXPECT_EQ(fs::file_size(target), 0U);
}

// A permissive umask must not open the files up either: the temporary file holds the whole new
// content before the rename, and a crash may leave it behind.
TEST_F(AtomicFileTest, TemporaryAndWrittenFilesAreOwnerOnly) {
  // The umask belongs to the whole process. It is put back before the assertions, because a failed
  // ASSERT returns at once and would leave it changed for later tests.
  const mode_t saved = ::umask(0);
  FaultyOps ops;
  write_file_atomic(target, "{}", ops);
  testing::write_text(dir / "old.json", "old");
  // The old file is open to everyone, and its replacement must not take over that mode.
  fs::permissions(dir / "old.json", fs::perms::all);
  write_file_atomic(dir / "old.json", "new");
  ::umask(saved);

  ASSERT_TRUE(ops.temp_mode);
  EXPECT_EQ(*ops.temp_mode, kPrivateFileMode);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, kPrivateFileMode);
  EXPECT_EQ(fs::status(dir / "old.json").permissions() & fs::perms::all, kPrivateFileMode);
}

struct TempNameCase {
  const char* name;
  bool matches;
};
void PrintTo(const TempNameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class TempNameTest : public ::testing::TestWithParam<TempNameCase> {};

TEST_P(TempNameTest, MatchesExactlyTheWritersShape) {
  EXPECT_EQ(is_atomic_temp_name(GetParam().name), GetParam().matches);
}

// The shape is .tmp and exactly six ASCII letters or digits. The name with Ä has the right length
// in bytes, since Ä takes two in UTF-8 and b3dE four, so it is refused for its characters and not
// for its length.
INSTANTIATE_TEST_SUITE_P(Names, TempNameTest,
                         ::testing::Values(TempNameCase{".tmpAb3dE9", true}, TempNameCase{".tmp000000", true},
                                           TempNameCase{".tmpzzzzzz", true}, TempNameCase{".tmpAb3dE", false},
                                           TempNameCase{".tmpAb3dE9x", false}, TempNameCase{".tmpAb-dE9", false},
                                           TempNameCase{".tmpAb.dE9", false}, TempNameCase{"tmpAb3dE9x", false},
                                           TempNameCase{".TMPAb3dE9", false}, TempNameCase{"x.tmpAb3dE9", false},
                                           TempNameCase{".tmp", false}, TempNameCase{".tmpÄb3dE", false},
                                           TempNameCase{"profiles.json", false}, TempNameCase{"", false}));

TEST_F(AtomicFileTest, StaleTemporaryFilesAreRemovedAndNothingElse) {
  for (const char* name : {".tmpAAAAAA", ".tmp9z9z9z"}) testing::write_text(dir / name, "partial");
  // Look-alikes, a folder, links (one pointing at a file that must survive) and a nested file.
  for (const char* name : {".tmpAAAAA", ".tmpAAAAAAA", ".tmp-AAAAA", "profiles.json", ".quelt-data-x.part"}) {
    testing::write_text(dir / name, "keep");
  }
  // This folder, the two links below and the nested file have names of the right shape. What
  // protects them is their type or, for the nested file, that the sweep stays in one folder.
  fs::create_directories(dir / ".tmpDIRxyz");
  testing::write_text(dir / "sub" / ".tmpBBBBBB", "keep");
  testing::write_text(dir / "outside.json", "keep");
  fs::create_symlink(dir / "outside.json", dir / ".tmpLINK01");
  fs::create_symlink(dir / "missing", dir / ".tmpLINK02");

  auto removed = remove_stale_temp_files(dir.path());
  // Directory order is unspecified, so the names are sorted first; digits come before capital
  // letters.
  std::ranges::sort(removed);
  EXPECT_EQ(removed, (std::vector<std::string>{".tmp9z9z9z", ".tmpAAAAAA"}));
  EXPECT_FALSE(fs::exists(dir / ".tmpAAAAAA"));
  EXPECT_FALSE(fs::exists(dir / ".tmp9z9z9z"));
  for (const char* name : {".tmpAAAAA", ".tmpAAAAAAA", ".tmp-AAAAA", "profiles.json", ".quelt-data-x.part",
                           "outside.json", "sub/.tmpBBBBBB"}) {
    EXPECT_EQ(testing::read_text(dir / name), "keep") << name;
  }
  EXPECT_TRUE(fs::is_directory(dir / ".tmpDIRxyz"));
  // Looks at the link itself; the second link points nowhere, so an exists check would call it
  // missing.
  EXPECT_TRUE(fs::is_symlink(dir / ".tmpLINK01"));
  EXPECT_TRUE(fs::is_symlink(dir / ".tmpLINK02"));

  // A folder that does not exist yields an empty list, not an error.
  EXPECT_TRUE(remove_stale_temp_files(dir / "no-such-folder").empty());
}

struct RealFailureCase {
  const char* name;
  const char* relative;  // below the test folder; nullptr uses `absolute`
  const char* absolute;
  const char* text;
};
void PrintTo(const RealFailureCase& c, std::ostream* os) { *os << c.name; }

class AtomicFileRealFailureTest : public AtomicFileTest, public ::testing::WithParamInterface<RealFailureCase> {
 protected:
  // One path has a plain file where a folder is needed, the other names a folder that is not
  // empty. Both must survive the failed write.
  void SetUp() override {
    testing::write_text(dir / "plain-file", "keep");
    fs::create_directories(dir / "folder-target" / "inside");
  }
};

TEST_P(AtomicFileRealFailureTest, FailsWithTheSystemTextAndLeavesNoTemporaryFile) {
  const auto& c = GetParam();
  const fs::path path = c.relative != nullptr ? dir / c.relative : fs::path(c.absolute);
  try {
    write_file_atomic(path, "content");
    FAIL() << "write of " << path << " did not fail";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::IoError);
    EXPECT_EQ(e.text(), c.text);
  }
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
  EXPECT_EQ(testing::read_text(dir / "plain-file"), "keep");
  EXPECT_TRUE(fs::is_directory(dir / "folder-target" / "inside"));
}

// A bare name has an empty parent path, while std::filesystem gives the root as its own parent;
// both must end in the same message. The other two rows expect the system's own texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicFileRealFailureTest,
    ::testing::Values(RealFailureCase{"NoParent", nullptr, "x", "Missing storage directory"},
                      RealFailureCase{"Root", nullptr, "/", "Missing storage directory"},
                      RealFailureCase{"ParentIsAFile", "plain-file/profiles.json", nullptr, "Not a directory"},
                      RealFailureCase{"TargetIsAFolder", "folder-target", nullptr, "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// A process killed in the middle of a write leaves the target with one complete content. Only a
// process crash is simulated here, not a power loss; temporary files of killed writers may stay
// behind, which is allowed (they are never read).
TEST_F(AtomicFileTest, KilledWriterLeavesOneWholeContent) {
  constexpr std::size_t kContentBytes = 1 << 20;
  constexpr int kRounds = 6;
  const std::string first(kContentBytes, 'A');
  std::string second(kContentBytes, 'B');
  second.back() = '\n';  // also differs in the last byte, so a torn tail shows
  write_file_atomic(target, first);

  // A random seed moves the kill to different moments from run to run, so that it can land in
  // different steps of a write.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(5, 60);
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      try {
        // Starts with the second content, the opposite of what the parent wrote, and loops until
        // killed. An error ends the child through _exit, so it never returns into the test runner
        // copied by the fork.
        for (bool flip = false;; flip = !flip) write_file_atomic(target, flip ? first : second);
      } catch (...) {
        ::_exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The kill also succeeds on a child that has ended but was not yet waited for, so the status
    // is what proves the writer was still running.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

    const std::string content = testing::read_text(target);
    ASSERT_TRUE(content == first || content == second) << "round " << round << ": " << content.size() << " bytes";
  }
  // What the killed writers left behind was never readable by others, and the start-up sweep
  // takes all of it.
  for (const auto& name : temp_files_in(dir.path())) {
    EXPECT_EQ(fs::symlink_status(dir / name).permissions() & fs::perms::all, kPrivateFileMode) << name;
  }
  // The listing after the sweep uses the looser prefix match, so it also shows that real leftovers
  // have names the sweep accepts.
  remove_stale_temp_files(dir.path());
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
  EXPECT_TRUE(testing::read_text(target) == first || testing::read_text(target) == second);
}

}  // namespace
}  // namespace quelt
