// The copy step between two folders of this computer with Debian's rclone: copies, mirrors, the
// archive of replaced and deleted files and its expiry, the guard stopping what looks like an
// attack before anything is written, the engine's command lines, the verification's outcomes and
// a cancel in the middle of a copy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/proc_stats.hpp"
#include "syncjobs/copy_step_fixture.hpp"

namespace quelt::syncjobs {
namespace {

namespace fs = std::filesystem;
using records::RunStatus;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Runs the copy step with a real rclone between two folders of a temporary directory, and judges
// it by the run record it returns and by SHA-256 maps of the trees. A test usually fills the
// source, sets the plan and target fields, then calls run(), or edits a request() first when a
// field has no setter in the fixture. Where the engine's calls or answers matter, wrap_engine()
// must come before the request, because the request takes the engine's path when it is built. Runs
// share one default start time, so archive folder names are known in advance.
class CopyStep : public testing::CopyStepFixture {};

// A reason text as a pattern: "*" stands for any run of characters, everything else is literal.
std::string regex_of(const std::string& text) {
  // MatchesRegex must match the whole reason, so every other metacharacter is escaped.
  // "report*.docx" becomes "report.*\.docx", and "(40%)" becomes "\(40%\)".
  std::string out;
  for (const char c : text) {
    if (c == '*') {
      out += ".*";
    } else if (std::string_view("\\^$.|?+()[]{}").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Gives the names directly below the archive root, whatever they are, so entries that are not
// dated show up too. They are sorted because directory iteration has no fixed order. A destination
// without an archive gives an empty list.
std::vector<std::string> archive_folders(const fs::path& destination) {
  std::vector<std::string> names;
  const auto root = destination / ".quelt-archive";
  if (!fs::exists(root)) return names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST_F(CopyStep, CopiesThenFindsNothingThenArchivesWhatItReplaces) {
  // The sizes add up to the expected total: 5 bytes of "hello" and 7 of "world!!" make 12.
  source_file("a.txt", "hello");
  source_file("sub/b.txt", "world!!");
  auto first = run();
  EXPECT_EQ(first.status, RunStatus::Completed) << first.message;
  EXPECT_EQ(first.message, "Copied 2 files (12 B). Verified.");
  EXPECT_EQ(first.copied_files, 2u);
  EXPECT_EQ(first.copied_bytes, 12u);
  EXPECT_EQ(first.archived_files, 0u);
  EXPECT_EQ(first.id, "run-1");
  EXPECT_EQ(first.job_id, "plan-1");
  EXPECT_EQ(first.target_id, "target-1");
  EXPECT_EQ(first.name, "Documents");
  EXPECT_EQ(first.started_at, 1'740'802'500);
  ASSERT_TRUE(first.guard);
  EXPECT_EQ(first.guard->new_files, 2u);
  EXPECT_EQ(testing::tree_hashes(destination_dir()), testing::tree_hashes(source_dir()));
  // phases() folds repeated reports of one phase into one entry, so this checks the order of the
  // phases and not how often each was published.
  EXPECT_EQ(phases(), (std::vector<std::string>{"Scanning", "Checking", "Copying", "Verifying"}));

  auto second = run();
  EXPECT_EQ(second.status, RunStatus::Completed);
  EXPECT_EQ(second.message, "Nothing to copy: the destination already matches.");
  ASSERT_TRUE(second.guard);
  EXPECT_EQ(second.guard->destination_files, 2u);

  // The new text has 12 bytes against the old 5, so the change shows in the size alone and does
  // not depend on the two writes having different modification times.
  source_file("a.txt", "hello, again");
  auto third = run();
  EXPECT_EQ(third.status, RunStatus::Completed) << third.message;
  EXPECT_EQ(third.message,
            "Copied 1 file (12 B). 1 replaced or deleted file(s) kept in .quelt-archive/2025-03-01_041500 for 30 days. "
            "Verified.");
  EXPECT_EQ(third.archived_files, 1u);
  EXPECT_EQ(testing::read_text(destination_dir() / ".quelt-archive/2025-03-01_041500/a.txt"), "hello");
  // tree_hashes() leaves the archive out by default, which is why the trees still compare equal
  // although the destination now also holds the old a.txt.
  EXPECT_EQ(testing::tree_hashes(destination_dir()), testing::tree_hashes(source_dir()));
  // The list of the verification is gone.
  EXPECT_THAT(testing::tree_hashes(run_folder(), false), IsEmpty());
}

TEST_F(CopyStep, MirrorArchivesDeletionsAndExpiresArchivesOlderThanThirtyDays) {
  target_.mode = records::Mode::Mirror;
  // The cutoff for a run at 2025-03-01 04:15:00 is 2025-01-30 04:15:00. The first name is one
  // second older and goes, the second is exactly on it and stays, and the last is long past it.
  // "old-stuff" is no date, so it must survive every run.
  for (const auto* name : {"2025-01-30_041459", "2025-01-30_041500", "old-stuff", "2025-01-01_000000"}) {
    destination_file(fmt::format(".quelt-archive/{}/kept.txt", name), "archived");
  }
  source_file("keep.txt", "same");
  // The same content on both sides: this file must count neither as copied nor as archived, which
  // leaves new.txt as the one copy and the two gone files as the archived ones.
  destination_file("keep.txt", "same");
  destination_file("gone-1.txt", "one");
  destination_file("gone-2.txt", "two");
  source_file("new.txt", "fresh");

  // Started 2025-03-01 04:15:00 UTC: exactly 30 days before is not older.
  auto record = run(1'740'802'500);
  EXPECT_EQ(record.status, RunStatus::Completed) << record.message;
  EXPECT_EQ(record.message,
            "Copied 1 file (5 B). 2 replaced or deleted file(s) kept in .quelt-archive/2025-03-01_041500 for 30 days. "
            "Verified.");
  EXPECT_EQ(record.archived_files, 2u);
  EXPECT_EQ(testing::tree_hashes(destination_dir()), testing::tree_hashes(source_dir()));
  EXPECT_EQ(archive_folders(destination_dir()),
            (std::vector<std::string>{"2025-01-30_041500", "2025-03-01_041500", "old-stuff"}));
  EXPECT_EQ(testing::read_text(destination_dir() / ".quelt-archive/2025-03-01_041500/gone-1.txt"), "one");

  // A run 31 days later removes this run's archive; a mirror that only deletes runs no check.
  fs::remove(source_dir() / "new.txt");
  // 31 days on, the cutoff is 2025-03-02 04:15:00. Both dated folders left by the first run fall
  // before it, and only the folder this run makes for new.txt joins "old-stuff".
  auto later = run(1'740'802'500 + 31 * 86'400);
  EXPECT_EQ(later.status, RunStatus::Completed) << later.message;
  EXPECT_EQ(later.message,
            "Copied 0 files (0 B). 1 replaced or deleted file(s) kept in .quelt-archive/2025-04-01_041500 for 30 days.");
  EXPECT_EQ(archive_folders(destination_dir()), (std::vector<std::string>{"2025-04-01_041500", "old-stuff"}));
}

TEST_F(CopyStep, UnpluggedFoldersAreSkippedWithoutTheEngine) {
  // The wrapper is here only for its log: calls() stays empty when no engine was started.
  wrap_engine();
  // Only the plan's source changes. The request's source path still names the existing source
  // folder, so the skip has to come from the place in the plan, which is also the path the message
  // shows.
  plan_.spec.source = records::LocalSource{(dir_ / "usb-drive").string()};
  auto skipped = run();
  EXPECT_EQ(skipped.status, RunStatus::Skipped);
  EXPECT_EQ(skipped.message, fmt::format("Folder {} is not available. If it is on a USB or external drive, connect "
                                         "the drive; the plan runs again at its next time.",
                                         (dir_ / "usb-drive").string()));
  EXPECT_FALSE(skipped.guard);

  plan_.spec.source = records::LocalSource{source_dir().string()};
  // A path that exists but is a regular file must be treated like a missing folder.
  testing::write_text(dir_ / "a-file", "not a folder");
  target_.destination = records::LocalPlace{(dir_ / "a-file").string()};
  destination_path_ = (dir_ / "a-file").string();
  EXPECT_EQ(run().status, RunStatus::Skipped);
  EXPECT_THAT(calls(), IsEmpty());
}

// Three shapes of damage to a folder of 1,000 files: each is stopped before the destination is
// touched, and runs once approved.
TEST_F(CopyStep, GuardStopsWhatLooksLikeAnAttackUntilApproved) {
  struct Attack {
    const char* name;
    records::Mode mode;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> reasons;
  };
  const std::vector<Attack> attacks = {
      {"ransomware",
       records::Mode::Mirror,
       [](const fs::path& folder) {
         // The 400 renamed files count as 400 deletions and 400 new files. 400 of 1000 is 40%,
         // over the 20% limit, but below the limit of 500 files, so that reason must not appear.
         for (int i = 0; i < 400; ++i) {
           const auto original = folder / fmt::format("docs/report{:04}.docx", i);
           testing::write_text(fs::path(original.string() + ".akira"), testing::random_bytes(2048, i));
           fs::remove(original);
         }
         testing::write_text(folder / "docs/HOW_TO_RESTORE_FILES.txt", "Pay us.");
       },
       {"400 of 1000 files (40%) would be replaced or deleted in one run; the limit is 20%.",
        "1 new file named like a ransom note (for example HOW_TO_RESTORE_FILES.txt).",
        "400 files end in .akira, an extension used by ransomware."}},
      {"emptied mirror source",
       records::Mode::Mirror,
       [](const fs::path& folder) {
         // Only "docs" is removed. The source folder itself stays, so the run is not skipped as
         // unavailable and reaches the guard.
         fs::remove_all(folder / "docs");
       },
       {"The source is empty, so mirroring would delete all 1000 files at the destination. Check that the drive or "
        "server is connected.",
        "1000 of 1000 files (100%) would be replaced or deleted in one run; the limit is 20%.",
        "1000 files would be replaced or deleted in one run; the limit is 500."}},
      {"wholesale replacement",
       records::Mode::Copy,
       [](const fs::path& folder) {
         // In Copy mode nothing is deleted, so all 1000 counted files are replacements. The 3000
         // random bytes differ in size from the originals, which have 1005 to 1007 bytes, and
         // carry no zip signature.
         for (int i = 0; i < 1000; ++i) {
           testing::write_text(folder / fmt::format("docs/report{:04}.docx", i), testing::random_bytes(3000, i));
         }
       },
       {"1000 of 1000 files (100%) would be replaced or deleted in one run; the limit is 20%.",
        "1000 files would be replaced or deleted in one run; the limit is 500.",
        // The example is the first sample in the engine's order.
        "12 of 12 sampled files look encrypted (report*.docx: not a valid .docx file)."}},
  };
  // A .docx file is a zip archive, so the undamaged files start with the zip signature. The number
  // appended to each below makes every file's hash its own, so a file archived under the wrong
  // name would be noticed.
  std::string zip = std::string("PK\x03\x04", 4) + std::string(1000, 'z');
  for (const auto& attack : attacks) {
    fs::remove_all(source_dir());
    fs::remove_all(destination_dir());
    fs::create_directories(destination_dir());
    for (int i = 0; i < 1000; ++i) {
      source_file(fmt::format("docs/report{:04}.docx", i), zip + std::to_string(i));
    }
    target_.mode = attack.mode;
    // The state an earlier run left: the same files with the same times.
    fs::copy(source_dir(), destination_dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Copying a file need not keep its modification time. Setting the times equal leaves the
    // damage as the only difference between the two sides.
    for (const auto& entry : fs::recursive_directory_iterator(source_dir())) {
      if (entry.is_regular_file()) {
        fs::last_write_time(destination_dir() / fs::relative(entry.path(), source_dir()), entry.last_write_time());
      }
    }
    // The archive is included here, so a blocked run that only created archive files would fail
    // the comparison too.
    const auto before = testing::tree_hashes(destination_dir(), false);

    attack.damage(source_dir());
    auto blocked = run();
    EXPECT_EQ(blocked.status, RunStatus::Blocked) << attack.name << ": " << blocked.message;
    EXPECT_EQ(blocked.message, kGuardBlockedMessage) << attack.name;
    ASSERT_TRUE(blocked.guard) << attack.name;
    // The count is asserted first because the loop indexes both lists. It also catches a reason
    // too many, which comparing the expected ones would miss.
    ASSERT_EQ(blocked.guard->reasons.size(), attack.reasons.size()) << attack.name;
    for (std::size_t i = 0; i < attack.reasons.size(); ++i) {
      EXPECT_THAT(blocked.guard->reasons[i], ::testing::MatchesRegex(regex_of(attack.reasons[i]))) << attack.name;
    }
    EXPECT_EQ(testing::tree_hashes(destination_dir(), false), before) << attack.name;

    // The approved run passes back the report of the blocked one and uses the same default start
    // time, hence the fixed archive folder name below.
    auto approved = request();
    approved.trigger = records::RunTrigger::Approved;
    approved.approved_report = blocked.guard;
    auto record = run_copy_step(std::move(approved));
    EXPECT_EQ(record.status, RunStatus::Completed) << attack.name << ": " << record.message;
    EXPECT_EQ(record.trigger, records::RunTrigger::Approved);
    const auto now = testing::tree_hashes(destination_dir());
    EXPECT_EQ(now, testing::tree_hashes(source_dir())) << attack.name;
    // Nothing the attack replaced or removed is lost: it is all in this run's archive.
    const auto archived = testing::tree_hashes(destination_dir() / ".quelt-archive/2025-03-01_041500");
    // Each original must be in place or in the archive under its old path with its old hash. For
    // the ransomware case that is 600 files in place and 400 archived.
    for (const auto& [path, hash] : before) {
      const auto kept = now.find(path);
      const auto moved = archived.find(path);
      EXPECT_TRUE((kept != now.end() && kept->second == hash) || (moved != archived.end() && moved->second == hash))
          << attack.name << ": " << path;
    }
  }
}

TEST_F(CopyStep, EngineCommandLines) {
  wrap_engine();
  target_.mode = records::Mode::Mirror;
  target_.bandwidth_kib = 2048;
  target_.skip_existing = true;
  plan_.spec.include = {" docs/** "};
  plan_.spec.exclude = {"*.tmp"};
  source_file("docs/a.txt", "a");
  destination_file("docs/old.txt", "old");
  auto r = request();
  // Without comparable checksums the verification has to fall back to sizes, seen as "--size-only"
  // at the end of the check call.
  r.checksums_comparable = false;
  auto record = run_copy_step(std::move(r));
  ASSERT_EQ(record.status, RunStatus::Completed) << record.message;

  const std::vector<std::string> filters = {"--filter", "- /.quelt-archive/**", "--filter", "- *.tmp",
                                            "--filter", "+ docs/**",            "--filter", "- **"};
  const auto with_filters = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), filters.begin(), filters.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Drops "--config FILE --cache-dir DIR", whose values depend on the test's folder. calls_of()
  // returns only calls with more than four arguments, so the iterator stays in range.
  const auto drop_engine_options = [](std::vector<std::string> call) {
    return std::vector<std::string>(call.begin() + 4, call.end());
  };
  const std::string src = source_dir().string();
  const std::string dst = destination_dir().string();
  // The dry run and the real run must share mode, filters and "--ignore-existing"; otherwise the
  // guard would judge changes other than those the copy makes.
  const auto syncs = calls_of("sync");
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(drop_engine_options(syncs[0]),
            with_filters({"sync", src, dst, "--dry-run", "--fast-list", "--use-json-log", "--log-level", "NOTICE"},
                         {"--ignore-existing"}));
  // One deletion archived: --max-delete 1 + 0 + 10.
  EXPECT_EQ(drop_engine_options(syncs[1]),
            with_filters({"sync", src, dst},
                         {"--use-json-log", "--log-level", "INFO", "--stats", "2s", "--stats-log-level", "INFO",
                          "--fast-list", "--retries", "3", "--low-level-retries", "10", "--ignore-existing",
                          "--backup-dir", dst + "/.quelt-archive/2025-03-01_041500", "--max-delete", "11", "--bwlimit",
                          "2048k"}));
  const auto lists = calls_of("lsf");
  ASSERT_EQ(lists.size(), 3u);
  // The two sides are listed at once, in either order; the archive folder's listing comes last.
  const auto tree_listing = [&](const std::string& path) {
    return with_filters(
        {"lsf", "-R", "--files-only", "--format", "sp", "--separator", "\t", "--fast-list", "--use-json-log", path});
  };
  EXPECT_THAT((std::vector{drop_engine_options(lists[0]), drop_engine_options(lists[1])}),
              UnorderedElementsAre(tree_listing(src), tree_listing(dst)));
  // This listing only reads the names of the dated folders for the expiry, so it carries no
  // filters.
  EXPECT_EQ(drop_engine_options(lists[2]), (std::vector<std::string>{"lsf", "--dirs-only", "--use-json-log",
                                                                     dst + "/.quelt-archive"}));
  const auto checks = calls_of("check");
  ASSERT_EQ(checks.size(), 1u);
  auto check = drop_engine_options(checks[0]);
  ASSERT_EQ(check.size(), 10u);
  EXPECT_THAT(check[5], HasSubstr((run_folder() / "verify-").string()));
  // The list's file name differs from run to run, so it is checked by its prefix and then masked.
  // Only the copy is changed; checks[0] keeps the real path at index 9, four engine arguments
  // later.
  check[5] = "LIST";
  EXPECT_EQ(check, (std::vector<std::string>{"check", src, dst, "--one-way", "--files-from-raw", "LIST",
                                             "--use-json-log", "--log-level", "NOTICE", "--size-only"}));
  // The list has to be deleted once the check is over.
  EXPECT_FALSE(fs::exists(checks[0][9]));
}

TEST_F(CopyStep, MaxDeleteCounts) {
  const auto report = [](std::uint64_t updated, std::uint64_t deleted) {
    records::GuardReport r;
    r.updated_files = updated;
    r.deleted_files = deleted;
    return r;
  };
  // The limit is the expected count, a tenth of it, and 10 more: 40 + 4 + 10 = 54.
  EXPECT_EQ(max_delete_count(report(0, 40), std::nullopt, true), 54u);
  // With the third argument true, replaced files count as well: 60 + 6 + 10 = 76. With false, only
  // the 40 deletions do.
  EXPECT_EQ(max_delete_count(report(20, 40), std::nullopt, true), 76u);
  EXPECT_EQ(max_delete_count(report(20, 40), std::nullopt, false), 54u);
  // The second report's higher count decides here: 500 + 50 + 10 = 560.
  EXPECT_EQ(max_delete_count(report(0, 30), report(0, 500), true), 560u);
  EXPECT_EQ(max_delete_count(report(0, 0), std::nullopt, true), 10u);
  // Into a bucket's archive each deletion is a copy and two counted deletions.
  EXPECT_EQ(max_delete_count(report(20, 40), std::nullopt, true, true), 120u);
  // The fourth argument changes nothing while the third is false. With both true the count is 20 +
  // 2 * 40 = 100, which gives 100 + 10 + 10 = 120.
  EXPECT_EQ(max_delete_count(report(20, 40), std::nullopt, false, true), 54u);
}

// Names rclone's "--files-from" would read as comments or trim are still checked.
TEST_F(CopyStep, VerifiesNamesThatLookLikeListSyntax) {
  // The three contents have 4, 4 and 5 bytes, the 13 B of the message.
  source_file("#notes.txt", "hash");
  source_file(";semicolon.txt", "semi");
  source_file(" spaced .txt", "blank");
  auto record = run();
  EXPECT_EQ(record.status, RunStatus::Completed) << record.message;
  EXPECT_EQ(record.message, "Copied 3 files (13 B). Verified.");
}

TEST_F(CopyStep, EngineFailuresAndVerificationOutcomes) {
  struct Case {
    const char* name;
    std::string command;
    std::string answer;
    RunStatus status;
    std::string message;
    std::uint64_t mismatches;
  };
  const std::string mismatch =
      R"(echo '{"level":"error","msg":"sizes differ","object":"a.txt"}' >&2; )"
      R"(echo '{"level":"error","msg":"File not in Local file system","object":"b.txt"}' >&2; )"
      R"(echo '{"level":"error","msg":"2 differences found"}' >&2; exit 1)";
  // The command can be any argument, not just the verb: "--dry-run" picks out the dry run and
  // "--stats" the real copy, which alone carries it. In the mismatch answer only the two lines
  // with an object count; the summary line does not.
  const std::vector<Case> cases = {
      {"two mismatches", "check", mismatch, RunStatus::Warning,
       "Copied 2 files (2 B). 2 files did not match after copying; they will be copied again next run.", 2},
      {"check fails without a file", "check", R"(echo 'ERROR : cannot reach the server' >&2; exit 7)",
       RunStatus::Warning, "Copied 2 files (2 B). Could not verify the copy: Verification failed: cannot reach the server",
       0},
      {"check fails silently", "check", "exit 9", RunStatus::Warning,
       "Copied 2 files (2 B). Could not verify the copy: Verification failed (rclone exit code 9).", 0},
      {"dry run fails", "--dry-run", R"(echo '{"level":"error","msg":"permission denied","object":"x"}' >&2; exit 1)",
       RunStatus::Failed, "Checking changes failed: x: permission denied", 0},
      {"copy fails", "--stats",
       R"(echo '{"level":"error","msg":"Failed to copy: disk full","object":"a.txt"}' >&2; exit 4)", RunStatus::Failed,
       "", 0},
  };
  for (const auto& c : cases) {
    // An empty destination gives each case the same two files to copy, whatever the case before it
    // left.
    fs::remove_all(destination_dir());
    fs::create_directories(destination_dir());
    fs::remove(calls_log());
    source_file("a.txt", "a");
    source_file("b.txt", "b");
    wrap_engine(c.command, c.answer);
    auto record = run();
    EXPECT_EQ(record.status, c.status) << c.name << ": " << record.message;
    if (!c.message.empty()) {
      EXPECT_EQ(record.message, c.message) << c.name;
    } else {
      // An empty message in the table marks the failed copy, which gets these extra checks. The
      // guard's report must be there because the guard had already passed when the copy failed.
      EXPECT_EQ(record.message, "Copying failed: a.txt: Failed to copy: disk full") << c.name;
      EXPECT_EQ(record.errors, 1u);
      EXPECT_TRUE(record.guard);
    }
    EXPECT_EQ(record.verify_mismatches, c.mismatches) << c.name;
    EXPECT_THAT(testing::tree_hashes(run_folder(), false), IsEmpty()) << c.name;
  }
}

// The destination is listed beside the source's listing and the dry run. Its failure fails the run
// with the listing's own text, as when it was listed first; a source that cannot be listed ends
// the run at once and stops the destination's listing under way; so does a cancel while the dry
// run is done and the destination's listing still runs. No engine is left behind in any case.
TEST_F(CopyStep, TheDestinationsListingEndsWithTheStep) {
  struct Case {
    const char* name;
    std::string source_answer;
    std::string destination_answer;
    bool cancel;
    RunStatus status;
    std::string message;
  };
  const fs::path started = dir_ / "destination-listing-started";
  const fs::path finished = dir_ / "destination-listing-finished";
  // Exits with an error at once, so the real engine is never reached for that path.
  const std::string refused = R"(echo '{"level":"error","msg":"permission denied"}' >&2; exit 1)";
  // Answers only after a minute: a step that waited for it would come back with its marker.
  const std::string slow = fmt::format("touch '{}'; sleep 60; touch '{}'; exit 0", started.string(), finished.string());
  // Fails once the destination's listing is under way (or after 30 s, when it never starts).
  const std::string refused_once_started =
      fmt::format("i=0; while [ ! -e '{}' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done; {}",
                  started.string(), refused);
  const std::string src = source_dir().string();
  const std::string dst = destination_dir().string();
  const std::vector<Case> cases = {
      {"destination refused", "", refused, false, RunStatus::Failed, "Listing " + dst + " failed: "},
      {"source refused", refused_once_started, slow, false, RunStatus::Failed, "Listing " + src + " failed: "},
      {"cancelled", "", slow, true, RunStatus::Cancelled, "Cancelled while checking."},
  };
  source_file("a.txt", "a");
  for (const auto& c : cases) {
    fs::remove(started);
    fs::remove(finished);
    // Picks the answer by the path being listed. A path that matches no branch falls through to
    // the real engine, as the source does when its answer is empty.
    std::string answer = R"(for p in "$@"; do case "$p" in )";
    if (!c.source_answer.empty()) answer += fmt::format("'{}') {};; ", src, c.source_answer);
    answer += fmt::format("'{}') {};; esac; done", dst, c.destination_answer);
    wrap_engine("lsf", answer);
    // A stop request cannot be taken back, so each case needs a new source, set before request()
    // takes its token.
    cancel_ = std::stop_source();
    auto r = request();
    std::atomic<bool> checking = false;
    // The fixture's own callback is kept and called first, so progress is still recorded while the
    // flag is set for the other thread.
    auto sink = r.progress;
    r.progress = [&](const records::backup::SyncProgress& p) {
      sink(p);
      if (p.phase == "Checking") checking = true;
    };
    std::thread canceller([&] {
      if (!c.cancel) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      // Both conditions are needed: the step must have reached "Checking" while the destination's
      // listing is already running. The deadline keeps a broken step from hanging the test.
      while (!(checking && fs::exists(started)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      cancel_.request_stop();
    });
    auto record = run_copy_step(std::move(r));
    // Joined before any check, since the thread refers to locals of this iteration and destroying
    // a joinable thread ends the program.
    canceller.join();
    EXPECT_EQ(record.status, c.status) << c.name << ": " << record.message;
    EXPECT_THAT(record.message, StartsWith(c.message)) << c.name;
    if (c.status == RunStatus::Failed) EXPECT_THAT(record.message, HasSubstr("permission denied")) << c.name;
    if (c.destination_answer == slow) {
      EXPECT_TRUE(fs::exists(started)) << c.name;
      // The marker is written only after the minute's sleep, so its absence shows that the listing
      // was stopped and not waited for.
      EXPECT_FALSE(fs::exists(finished)) << c.name;
    }
    EXPECT_THAT(testing::processes_with_cmdline_containing(data_dir().string()), IsEmpty()) << c.name;
    EXPECT_THAT(testing::tree_hashes(run_folder(), false), IsEmpty()) << c.name;
  }
  EXPECT_THAT(testing::tree_hashes(destination_dir(), false), IsEmpty());
}

TEST_F(CopyStep, TheVerificationListIsOwnerOnly) {
  // The answer has no exit, so after noting the list's mode, its folder's mode and its content the
  // script goes on to the real check, and the run can still complete. The list is read here
  // because it is gone once the run ends.
  wrap_engine("check",
              fmt::format(R"sh(for f in "$@"; do case "$f" in */verify-*) stat -c %a "$f" > '{}'; )sh"
                          R"sh(stat -c %a "$(dirname "$f")" >> '{}'; cat "$f" > '{}';; esac; done)sh",
                          (dir_ / "mode").string(), (dir_ / "mode").string(), (dir_ / "list").string()));
  source_file("a.txt", "a");
  source_file("sub/b.txt", "b");
  auto record = run();
  ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
  EXPECT_EQ(testing::read_text(dir_ / "mode"), "600\n700\n");
  const auto list = testing::read_text(dir_ / "list");
  // Either order of the names is accepted, with a newline between them and none at the end.
  EXPECT_TRUE(list == "a.txt\nsub/b.txt" || list == "sub/b.txt\na.txt") << list;
}

TEST_F(CopyStep, CancelDuringTheCopyLeavesNoEngineBehind) {
  source_file("big.bin", testing::random_bytes(32 * 1024 * 1024, 1));
  // 32 MiB at 256 KiB/s takes about 128 seconds, so the copy is still under way when the cancel
  // comes.
  target_.bandwidth_kib = 256;
  std::atomic<bool> copying = false;
  auto r = request();
  auto sink = r.progress;
  r.progress = [&](const records::backup::SyncProgress& p) {
    sink(p);
    if (p.phase == "Copying") copying = true;
  };
  std::thread canceller([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!copying && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The engine is up once it reported its first statistics.
    while (std::chrono::steady_clock::now() < until) {
      {
        // The step publishes progress while this thread reads it, hence the lock. The inner block
        // releases it before the sleep, so the callback is not held up.
        std::scoped_lock lock(progress_mutex_);
        if (!progress_.empty() && progress_.back().phase == "Copying" && progress_.back().total_bytes > 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Shows that the search does find a running engine, without which the empty result after the
    // cancel would prove nothing.
    EXPECT_THAT(testing::processes_with_cmdline_containing(data_dir().string()), Not(IsEmpty()));
    cancel_.request_stop();
  });
  auto record = run_copy_step(std::move(r));
  canceller.join();
  EXPECT_EQ(record.status, RunStatus::Cancelled) << record.message;
  // The only file was still in transfer, so the count is 0.
  EXPECT_EQ(record.message, "Cancelled after copying 0 files. Files already copied stay at the destination.");
  EXPECT_TRUE(record.guard);
  EXPECT_THAT(testing::processes_with_cmdline_containing(data_dir().string()), IsEmpty());
  EXPECT_THAT(testing::tree_hashes(run_folder(), false), IsEmpty());
}

}  // namespace
}  // namespace quelt::syncjobs
