/*
 * Pins the thresholds and exact wording of a guard that looks at a sync plan or a backup's changes
 * and reports whether the run must be blocked. The tests build from the bottom up: file name rules
 * and byte entropy, then the judging and choosing of content samples, then whole reports from
 * `assess_planned_changes` and `assess_backup_changes`. Sync cases are mostly assembled in a
 * `Scene`, whose helpers keep listings and plan consistent before `assess` passes them on. Many
 * tables pair a value just inside a limit with one just past it, so changing a limit in the guard
 * should break a named row. Reasons and samples are compared as ordered lists, so the order of the
 * checks is part of what is tested.
 */
#include "syncjobs/guard.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>


namespace quelt::syncjobs {
namespace {

using records::GuardReport;
using records::GuardSettings;

// Holds each byte value exactly once, so its entropy is the maximum of 8 bits per byte. The string
// starts with a zero byte, which is why it is built with `push_back` and not from a literal that
// would end there. Dropping the last byte leaves 255 equally frequent values, about 7.99 bits,
// which the text check below still accepts.
std::string all_byte_values() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// A scene for `assess_planned_changes`: listings and a plan built up by the test.
struct Scene {
  FileListing source;
  FileListing destination;
  PlannedChanges planned;
  // The first number is the allowed share in percent, the second the allowed count of files. A
  // share cannot exceed 100 and no scene here reaches a million changes, so with these values both
  // count checks stay silent and the other rules can be tested alone.
  GuardSettings settings{100, 1'000'000};
  bool mirror = false;
  // Source size of the last successful run. Without a value there is nothing to compare with, and
  // the size check is skipped.
  std::optional<std::uint64_t> previous;
  std::vector<SampleVerdict> verdicts;

  // The pattern is a parameter, so it must go through `fmt::runtime`; fmt's compile-time check
  // accepts only constant format strings. The default names start with `d`, apart from the `r` and
  // `x` names used for replaced and deleted files, so the counts add up without overlaps.
  void destination_files(int count, std::string_view pattern = "d{}.txt") {
    for (int i = 0; i < count; ++i) destination.emplace(fmt::format(fmt::runtime(pattern), i), 10);
  }
  void source_files(int count, std::string_view pattern = "s{}.txt") {
    for (int i = 0; i < count; ++i) source.emplace(fmt::format(fmt::runtime(pattern), i), 10);
  }
  void copy(std::string path, std::uint64_t size = 10) { planned.copies.emplace_back(std::move(path), size); }
  // A copy counts as a replacement when its path is already in the destination listing, so the
  // path has to go into both. The listing comes first because the second step moves the string
  // away.
  void replace(std::string path) {
    destination.emplace(path, 10);
    copy(std::move(path));
  }
  // Lists the file at the destination as well, so that each planned deletion also counts towards
  // the total the share is taken from. The path is moved only after the listing has its entry.
  void remove(std::string path) {
    destination.emplace(path, 10);
    planned.deletes.push_back(std::move(path));
  }
  // The braces fill the guard's input by position, so a reordered field there has to be followed
  // here. Nothing in the scene changes, and a test can inspect it after the call.
  GuardReport assess() const {
    return assess_planned_changes({previous, planned, source, destination, settings, mirror, verdicts});
  }
};

TEST(GuardNames, ExtensionsNotesAndEntropy) {
  // Only the last dot after the last slash or backslash counts, and a leading or trailing dot
  // gives no extension. Lower-casing touches ASCII letters only, so `ÄB` becomes `Äb`. Twelve
  // characters are the longest accepted extension; the row with thirteen yields none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> extensions = {
      {"docs/Report.PDF", "pdf"},
      {"archive.tar.gz", "gz"},
      {".bashrc", std::nullopt},
      {"dir/.hidden", std::nullopt},
      {"Makefile", std::nullopt},
      {"folder.d/file", std::nullopt},
      {"win\\path\\NOTE.TxT", "txt"},
      {"ends-with-dot.", std::nullopt},
      {"x.abcdefghijkl", "abcdefghijkl"},
      {"x.abcdefghijklm", std::nullopt},
      {"x.ÄB", "Äb"},
  };
  for (const auto& [path, extension] : extensions) EXPECT_EQ(file_extension(path), extension) << path;

  // The mixed case shows that the lookup uses the lower-cased extension.
  for (const std::string path : {"a.pdf", "b.DOCX", "c.msg", "d.rs", "e.json", "f.JPEG", "g.epub"}) {
    EXPECT_TRUE(has_sample_extension(path)) << path;
  }
  // `.txt` is refused although txt files can be sampled: as a dotfile it has no extension at all.
  for (const std::string path : {"a.bin", "b", "c.exe", "d.tar", ".txt"}) EXPECT_FALSE(has_sample_extension(path)) << path;

  for (const std::string path : {"HOW_TO_RESTORE.txt", "README!!!.txt", "x/_readme.txt", "Decrypt-Files.html",
                                 "your_files_are_encrypted.txt", "RESTORE-FILES.hta", "help_decrypt.png"}) {
    EXPECT_TRUE(looks_like_ransom_note(path)) << path;
  }
  // Near misses of the names above. Two exclamation marks are not enough where three are, and
  // `decrypt/notes.txt` shows that a telling folder name does not count, only the file name.
  for (const std::string path : {"readme.txt", "readme!!.txt", "decrypt/notes.txt", "report.docx", "recover.txt"}) {
    EXPECT_FALSE(looks_like_ransom_note(path)) << path;
  }

  // Empty input must give 0, not the result of a division by a zero length. In `abab` two values
  // each have a probability of one half, which makes exactly 1 bit.
  EXPECT_EQ(byte_entropy(""), 0.0);
  EXPECT_EQ(byte_entropy("aaaa"), 0.0);
  EXPECT_DOUBLE_EQ(byte_entropy("abab"), 1.0);
  EXPECT_DOUBLE_EQ(byte_entropy(all_byte_values()), 8.0);
}

TEST(GuardSamples, ContentIsJudgedBySignatureOrEntropy) {
  const std::string random = all_byte_values();
  // Each row is path, content and expected reason, where no value means no objection. Types with a
  // signature are judged by their first bytes, so `PDF-1.7` fails for want of the percent sign and
  // two JPEG bytes are too few. The reason quotes the file's own extension in lower case: `.jpeg`
  // stays `.jpeg`, `.CSV` becomes `.csv`. Repeating the 256 values leaves the entropy at 8, so the
  // longer CSV content fails too.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"Report.PDF", "%PDF-1.7\n", std::nullopt},
      {"Report.PDF", "PDF-1.7", "not a valid .pdf file"},
      {"a.docx", std::string("PK\x03\x04rest", 8), std::nullopt},
      {"a.xlsx", std::string("PK\x05\x06", 4), std::nullopt},
      {"a.odt", random, "not a valid .odt file"},
      {"photo.jpg", std::string("\xFF\xD8\xFF\xE0", 4), std::nullopt},
      {"photo.jpeg", std::string("\xFF\xD8", 2), "not a valid .jpeg file"},
      {"a.png", std::string("\x89PNG", 4), std::nullopt},
      {"a.gif", "GIF89a", std::nullopt},
      {"a.doc", std::string("\xD0\xCF\x11\xE0", 4), std::nullopt},
      {"a.msg", "hello", "not a valid .msg file"},
      // Text: 255 random bytes pass, 256 distinct byte values (entropy 8) do not.
      {"notes.txt", random.substr(0, 255), std::nullopt},
      {"notes.txt", random, "random-looking content in a .txt file"},
      {"data.CSV", random + random, "random-looking content in a .csv file"},
      {"notes.txt", std::string(4096, 'a'), std::nullopt},
      // What the guard cannot judge.
      {"blob.bin", random, std::nullopt},
      {"noextension", random, std::nullopt},
      {"Report.pdf", "", std::nullopt},
  };
  for (const auto& [path, content, reason] : cases) {
    // On failure only the size is printed, since the content may be unprintable bytes.
    EXPECT_EQ(check_sample_content(path, content), reason) << path << " (" << content.size() << " bytes)";
  }
}

// At most twelve samples are chosen. Replaced files come first and may take all twelve; new files
// get what is left, but no more than six. When a group has more files than places, place i takes
// position ⌊i × files ÷ places⌋, so 7 new files for 3 places give positions 0, 2 and 4.
TEST(GuardSamples, ChoiceSpreadsOverReplacedThenNewFiles) {
  struct Case {
    const char* name;
    int replaced;
    int fresh;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"few of each: all of them", 2, 3, {"r0.txt", "r1.txt", "n0.txt", "n1.txt", "n2.txt"}},
      // 30 replaced: positions ⌊i × 2.5⌋; no room left for new files.
      {"many replaced",
       30,
       10,
       {"r0.txt", "r2.txt", "r5.txt", "r7.txt", "r10.txt", "r12.txt", "r15.txt", "r17.txt", "r20.txt", "r22.txt",
        "r25.txt", "r27.txt"}},
      // 5 replaced, then 6 of 10 new at ⌊i × 10 ÷ 6⌋.
      {"new files fill up to six",
       5,
       10,
       {"r0.txt", "r1.txt", "r2.txt", "r3.txt", "r4.txt", "n0.txt", "n1.txt", "n3.txt", "n5.txt", "n6.txt", "n8.txt"}},
      // 9 replaced leave room for 3 new.
      {"new files fill up to twelve",
       9,
       7,
       {"r0.txt", "r1.txt", "r2.txt", "r3.txt", "r4.txt", "r5.txt", "r6.txt", "r7.txt", "r8.txt", "n0.txt", "n2.txt",
        "n4.txt"}},
      // 7 new at ⌊i × 7 ÷ 6⌋.
      {"only new", 0, 7, {"n0.txt", "n1.txt", "n2.txt", "n3.txt", "n4.txt", "n5.txt"}},
  };
  for (const auto& c : cases) {
    FileListing destination;
    PlannedChanges planned;
    // New files enter the plan before the replaced ones, yet the expected lists begin with the
    // replaced ones. The result is therefore grouped by kind, and plan order holds only within a
    // group.
    for (int i = 0; i < c.fresh; ++i) planned.copies.push_back({fmt::format("n{}.txt", i), 5});
    for (int i = 0; i < c.replaced; ++i) {
      planned.copies.push_back({fmt::format("r{}.txt", i), 5});
      destination.emplace(fmt::format("r{}.txt", i), 1);
    }
    // Never chosen: empty, or of a type the guard cannot judge.
    planned.copies.push_back({"empty.txt", 0});
    // This one exists at the destination and would count as replaced. It has to be dropped before
    // the positions are worked out: with 31 candidates instead of 30, place 7 would fall on ⌊7 ×
    // 31 ÷ 12⌋ = 18, not on the expected `r17.txt`.
    planned.copies.push_back({"program.exe", 5});
    destination.emplace("program.exe", 1);
    EXPECT_EQ(choose_copy_samples(planned, destination), c.expected) << c.name;
  }

  // The backup variant takes the new paths first but returns the changed ones first. `c.bin` is
  // skipped as a type that cannot be judged, and the 8 new files fill six places at ⌊i × 8 ÷ 6⌋,
  // which passes over `n3` and `n7`.
  std::vector<std::string> fresh;
  std::vector<std::string> changed;
  for (int i = 0; i < 8; ++i) fresh.push_back(fmt::format("n{}.pdf", i));
  for (int i = 0; i < 4; ++i) changed.push_back(fmt::format("c{}.docx", i));
  changed.push_back("c.bin");
  EXPECT_EQ(choose_backup_samples(fresh, changed),
            (std::vector<std::string>{"c0.docx", "c1.docx", "c2.docx", "c3.docx", "n0.pdf", "n1.pdf", "n2.pdf",
                                      "n4.pdf", "n5.pdf", "n6.pdf"}));
}

TEST(GuardSamples, ReportKeepsTwentyDistinctLines) {
  std::vector<std::string> samples = {"a"};
  std::vector<std::string> more;
  // Half of the 30 lines repeat the `a` that is already there, so only the 15 odd ones, `p1` to
  // `p29`, are added and the list grows to 16.
  for (int i = 0; i < 30; ++i) more.push_back(i % 2 == 0 ? "a" : fmt::format("p{}", i));
  add_guard_samples(samples, more);
  ASSERT_EQ(samples.size(), 16u);
  // All 30 lines are new now, but only four places are left below the limit of 20. Lines are kept
  // in order of arrival, so `q0` to `q3` get in and the rest are dropped silently, as is `late`.
  for (int i = 0; i < 30; ++i) more[i] = fmt::format("q{}", i);
  add_guard_samples(samples, more);
  ASSERT_EQ(samples.size(), 20u);
  EXPECT_EQ(samples[15], "p29");
  EXPECT_EQ(samples[19], "q3");
  add_guard_sample(samples, "late");
  EXPECT_EQ(samples.size(), 20u);
}

TEST(PlannedChangesGuard, CountChecksAndTheirExamples) {
  struct Case {
    const char* name;
    bool mirror;
    int destination;  // plain destination files besides the replaced and deleted ones
    int source;
    int replaced;
    int deleted;
    GuardSettings settings;
    std::vector<std::string> reasons;
  };
  // The share is changes over all destination files and must exceed the limit: 20 + 10 + 10 files
  // with 20 changes are exactly 50% and pass, while 21 of 40 are 52.5%, shown as 52%. Fewer than
  // 20 changes never trip the share, even at a limit of 0, but the plain count has no such
  // minimum. The emptied source is noticed from the listings alone, as that row plans no
  // deletions. Other mirror rows with destination files have one source file to keep this check
  // quiet.
  const std::vector<Case> cases = {
      {"emptied mirror source", true, 5, 0, 0, 0, {100, 1'000'000},
       {"The source is empty, so mirroring would delete all 5 files at the destination. Check that the drive or "
        "server is connected."}},
      {"copy from an empty source", false, 5, 0, 0, 0, {100, 1'000'000}, {}},
      {"mirror into an empty destination", true, 0, 0, 0, 0, {100, 1'000'000}, {}},
      {"19 changes never trip the share", true, 0, 1, 10, 9, {0, 1'000'000}, {}},
      {"20 of 40 at 50% do not trip", true, 20, 1, 10, 10, {50, 1'000'000}, {}},
      {"21 of 40 at 50% trip", true, 19, 1, 11, 10, {50, 1'000'000},
       {"21 of 40 files (52%) would be replaced or deleted in one run; the limit is 50%."}},
      {"a copy at 100% never trips the share", false, 0, 30, 30, 0, {100, 1'000'000}, {}},
      {"number with no minimum", false, 3, 1, 1, 0, {100, 0},
       {"1 files would be replaced or deleted in one run; the limit is 0."}},
      {"number at the limit passes", true, 3, 1, 4, 3, {100, 7}, {}},
      {"both count checks", true, 10, 1, 15, 15, {20, 25},
       {"30 of 40 files (75%) would be replaced or deleted in one run; the limit is 20%.",
        "30 files would be replaced or deleted in one run; the limit is 25."}},
  };
  for (const auto& c : cases) {
    Scene scene;
    scene.mirror = c.mirror;
    scene.settings = c.settings;
    scene.destination_files(c.destination);
    scene.source_files(c.source);
    // The `.bin` names trigger none of the name or extension rules, which leaves the count checks
    // as the only source of reasons.
    for (int i = 0; i < c.replaced; ++i) scene.replace(fmt::format("r{}.bin", i));
    for (int i = 0; i < c.deleted; ++i) scene.remove(fmt::format("x{}.bin", i));
    const GuardReport report = scene.assess();
    EXPECT_EQ(report.reasons, c.reasons) << c.name;
    // A report is blocked exactly when it has at least one reason.
    EXPECT_EQ(report.blocked, !c.reasons.empty()) << c.name;
    EXPECT_EQ(report.destination_files, static_cast<std::uint64_t>(c.destination + c.replaced + c.deleted)) << c.name;
    EXPECT_EQ(report.updated_files, static_cast<std::uint64_t>(c.replaced)) << c.name;
    EXPECT_EQ(report.deleted_files, static_cast<std::uint64_t>(c.deleted)) << c.name;
    // Examples are collected only for checks that trip, so an unblocked report has none.
    if (c.reasons.empty()) {
      EXPECT_TRUE(report.samples.empty()) << c.name;
    }
  }

  // The examples behind a count check: six replaced files in planned order, then six deletions.
  Scene scene;
  // A count limit of 0 makes the 16 changes trip. Eight files of each kind are planned so that the
  // cap of six per kind shows.
  scene.settings = {100, 0};
  for (int i = 0; i < 8; ++i) scene.replace(fmt::format("r{}.bin", i));
  for (int i = 0; i < 8; ++i) scene.remove(fmt::format("x{}.bin", i));
  const auto report = scene.assess();
  EXPECT_EQ(report.samples,
            (std::vector<std::string>{"replace r0.bin", "replace r1.bin", "replace r2.bin", "replace r3.bin",
                                      "replace r4.bin", "replace r5.bin", "delete x0.bin", "delete x1.bin",
                                      "delete x2.bin", "delete x3.bin", "delete x4.bin", "delete x5.bin"}));
}

TEST(PlannedChangesGuard, FieldsOfTheReport) {
  // New files are counted from the plan and source files from the listing: `c.txt` is planned but
  // not listed, so it is one of the 2 new files and adds nothing to the 123 source bytes. The
  // destination holds 3 files: `a.txt`, `old.txt` and `kept.txt`.
  Scene scene;
  scene.source.emplace("a.txt", 100);
  scene.source.emplace("b.txt", 23);
  scene.replace("a.txt");
  scene.copy("b.txt");
  scene.copy("c.txt");
  scene.remove("old.txt");
  scene.destination.emplace("kept.txt", 1);
  const auto report = scene.assess();
  const GuardReport expected{false, {}, 2, 123, 3, 2, 1, 1, {}};
  EXPECT_EQ(report, expected);
}

TEST(PlannedChangesGuard, RansomNotesAndExtensions) {
  struct Case {
    const char* name;
    // Fills a fresh scene for each row, so no row sees another's files.
    std::function<void(Scene&)> build;
    std::vector<std::string> reasons;
    std::vector<std::string> samples;
  };
  const std::vector<Case> cases = {
      {"two ransom notes",
       [](Scene& s) {
         // The reason shows the bare file name of the first note, while the samples keep the full
         // path.
         s.copy("docs/HOW_TO_RESTORE.txt");
         s.copy("README!!!.txt");
         s.replace("old/DECRYPT.txt");  // replaced files are not new
       },
       {"2 new files named like a ransom note (for example HOW_TO_RESTORE.txt)."},
       {"docs/HOW_TO_RESTORE.txt", "README!!!.txt"}},
      {"one ransom note", [](Scene& s) { s.copy("a/_readme.txt"); },
       {"1 new file named like a ransom note (for example _readme.txt)."}, {"a/_readme.txt"}},
      {"two .locked pass",
       [](Scene& s) {
         s.copy("a.locked");
         s.replace("b.LOCKED");
       },
       {},
       {}},
      {"three .locked, new and replaced together",
       [](Scene& s) {
         // Three files with the same extension are needed, and case is ignored, so `b.LOCKED`
         // completes the group. It is planned second but sampled last, because new files are
         // examined before replaced ones.
         s.copy("a.locked");
         s.replace("b.LOCKED");
         s.copy("c.docx.locked");
       },
       {"3 files end in .locked, an extension used by ransomware."},
       {"a.locked", "c.docx.locked", "b.LOCKED"}},
      {"largest group first, ties by extension",
       [](Scene& s) {
         // The groups are planned in the reverse of the expected order, so the result must come
         // from sorting by size and then by extension. Each group gives at most five samples,
         // hence `l0` to `l4` out of seven.
         for (int i = 0; i < 3; ++i) s.copy(fmt::format("w{}.wncry", i));
         for (int i = 0; i < 3; ++i) s.copy(fmt::format("a{}.akira", i));
         for (int i = 0; i < 7; ++i) s.copy(fmt::format("l{}.lockbit", i));
       },
       {"7 files end in .lockbit, an extension used by ransomware.",
        "3 files end in .akira, an extension used by ransomware.",
        "3 files end in .wncry, an extension used by ransomware."},
       {"l0.lockbit", "l1.lockbit", "l2.lockbit", "l3.lockbit", "l4.lockbit", "a0.akira", "a1.akira", "a2.akira",
        "w0.wncry", "w1.wncry", "w2.wncry"}},
  };
  for (const auto& c : cases) {
    Scene scene;
    c.build(scene);
    const auto report = scene.assess();
    EXPECT_EQ(report.reasons, c.reasons) << c.name;
    EXPECT_EQ(report.samples, c.samples) << c.name;
  }
}

TEST(PlannedChangesGuard, NewExtensionRule) {
  struct Case {
    const char* name;
    int destination;      // destination files, all .docx
    int renamed;          // new files "f{i}.docx.qwer"
    int single;           // new files "g{i}.qwer" (no second extension)
    int other_new;        // other new files "n{i}.docx"
    bool destination_has_it;
    bool blocked;
  };
  // The rule needs 20 destination files, 20 new files sharing an extension the destination lacks,
  // at least half of them with a second extension in front, and at least 30% of all new files.
  // Each passing row misses one condition narrowly: 10 of 21 is under half, and 29 of 100 is under
  // 30%. Exactly 10 of 20 and 30 of 100 still block.
  const std::vector<Case> cases = {
      {"all renamed", 20, 25, 0, 0, false, true},
      {"19 destination files", 19, 25, 0, 0, false, false},
      {"19 renamed files", 20, 19, 0, 0, false, false},
      {"the destination has the extension", 20, 25, 0, 0, true, false},
      {"half with a second extension", 20, 10, 10, 0, false, true},
      {"fewer than half with a second extension", 20, 10, 11, 0, false, false},
      {"30% of the new files", 20, 30, 0, 70, false, true},
      {"below 30% of the new files", 20, 29, 0, 71, false, false},
  };
  for (const auto& c : cases) {
    Scene scene;
    scene.destination_files(c.destination, "d{}.docx");
    // One file is enough to make the extension known, and the upper case shows that the comparison
    // ignores case.
    if (c.destination_has_it) scene.destination.emplace("old.QWER", 1);
    for (int i = 0; i < c.renamed; ++i) scene.copy(fmt::format("f{}.docx.qwer", i));
    for (int i = 0; i < c.single; ++i) scene.copy(fmt::format("g{}.qwer", i));
    for (int i = 0; i < c.other_new; ++i) scene.copy(fmt::format("n{}.docx", i));
    const auto report = scene.assess();
    EXPECT_EQ(report.blocked, c.blocked) << c.name;
    if (c.blocked) {
      // This has to be an ASSERT, since the next check indexes the first reason and must not run
      // on an empty list.
      ASSERT_EQ(report.reasons.size(), 1u) << c.name;
      EXPECT_EQ(report.reasons[0], fmt::format("{} files gained a new extension .qwer that the destination has never "
                                               "had (for example f0.docx.qwer).",
                                               c.renamed + c.single))
          << c.name;
      EXPECT_EQ(report.samples.size(), 5u) << c.name;
      EXPECT_EQ(report.samples[0], "f0.docx.qwer") << c.name;
    }
  }
}

TEST(PlannedChangesGuard, SampledContentAndSourceSize) {
  const auto verdicts = [](int suspicious, int total) {
    std::vector<SampleVerdict> out;
    for (int i = 0; i < total; ++i) {
      // The suspicious verdicts come first, so `f0.pdf` is the example named in the reason.
      out.push_back({fmt::format("dir/f{}.pdf", i),
                     i < suspicious ? std::optional<std::string>("not a valid .pdf file") : std::nullopt});
    }
    return out;
  };
  // One suspicious file never blocks, not even 1 of 1. From two on the proportion decides: 2 of 6
  // (33%) blocks and 2 of 7 (29%) does not.
  const std::vector<std::tuple<int, int, bool>> content = {{2, 6, true}, {2, 7, false}, {1, 1, false}, {5, 5, true}};
  for (const auto& [suspicious, total, blocked] : content) {
    Scene scene;
    scene.verdicts = verdicts(suspicious, total);
    const auto report = scene.assess();
    EXPECT_EQ(report.blocked, blocked) << suspicious << " of " << total;
    if (blocked) {
      EXPECT_EQ(report.reasons.front(),
                fmt::format("{} of {} sampled files look encrypted (f0.pdf: not a valid .pdf file).", suspicious, total));
      EXPECT_EQ(report.samples.size(), static_cast<std::size_t>(suspicious));
    }
  }

  // The 64-bit type matters for the last row: 4 × 1024 MiB is 4,294,967,296 bytes, one more than
  // 32 bits can hold.
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Each row is the previous size, the current size and the expected reason. A change of half the
  // previous size blocks in either direction, and one byte less than that passes. A previous 90
  // MiB is too small to judge, so even a drop to 1 MiB is ignored, while 100 MiB is enough. The MB
  // and GB in the messages are multiples of 1024.
  const std::vector<std::tuple<std::optional<std::uint64_t>, std::uint64_t, std::optional<std::string>>> sizes = {
      {200 * kMiB, 100 * kMiB,
       "The source size changed from 200.00 MB to 100.00 MB since the last successful run."},
      {90 * kMiB, 1 * kMiB, std::nullopt},
      {100 * kMiB, 150 * kMiB,
       "The source size changed from 100.00 MB to 150.00 MB since the last successful run."},
      {100 * kMiB, 150 * kMiB - 1, std::nullopt},
      {std::nullopt, 0, std::nullopt},
      {4 * kMiB * 1024, 0, "The source size changed from 4.00 GB to 0 B since the last successful run."},
  };
  for (const auto& [before, now, reason] : sizes) {
    Scene scene;
    scene.previous = before;
    // A size of 0 means an empty listing, not an empty file. The scene is not a mirror, so the
    // check for an emptied source does not add a reason of its own.
    if (now > 0) scene.source.emplace("big", now);
    const auto report = scene.assess();
    EXPECT_EQ(report.reasons.empty() ? std::nullopt : std::optional(report.reasons.front()), reason) << now;
    EXPECT_EQ(report.source_bytes, now);
  }
}

// What a dry run of a mirror over an attacked folder looks like: 400 of 1,000 files encrypted
// and renamed, and a note beside them.
TEST(PlannedChangesGuard, RansomwareAttackOnAMirrorIsBlocked) {
  Scene scene;
  scene.mirror = true;
  // Uses the guard's default settings, so the 20% in the expected reason is the default share;
  // changing that default changes this test.
  scene.settings = GuardSettings{};
  for (int i = 0; i < 1000; ++i) scene.destination.emplace(fmt::format("docs/file{}.docx", i), 5000);
  for (int i = 400; i < 1000; ++i) scene.source.emplace(fmt::format("docs/file{}.docx", i), 5000);
  for (int i = 0; i < 400; ++i) {
    scene.source.emplace(fmt::format("docs/file{}.docx.akira", i), 5000);
    scene.copy(fmt::format("docs/file{}.docx.akira", i), 5000);
    // Pushed directly, as the destination already lists these files. Together the 400 deletions
    // are 40% of the 1,000 files; the 400 renamed copies are new and do not count towards that
    // share.
    scene.planned.deletes.push_back(fmt::format("docs/file{}.docx", i));
  }
  scene.copy("docs/README!!!.txt", 900);
  // None of the sampled contents is suspicious, so the run must be blocked by counts and names
  // alone.
  for (int i = 0; i < 8; ++i) scene.verdicts.push_back({fmt::format("docs/file{}.docx.akira", i * 50), std::nullopt});

  const auto report = scene.assess();
  EXPECT_TRUE(report.blocked);
  // The `.akira` files also meet the conditions of the new-extension rule, but an extension
  // already reported as used by ransomware is not reported a second time.
  EXPECT_EQ(report.reasons,
            (std::vector<std::string>{"400 of 1000 files (40%) would be replaced or deleted in one run; the limit is 20%.",
                                      "1 new file named like a ransom note (for example README!!!.txt).",
                                      "400 files end in .akira, an extension used by ransomware."}));
  EXPECT_EQ(report.new_files, 401u);
  EXPECT_EQ(report.deleted_files, 400u);
  // Six deletions, one note and five `.akira` files, in the order of their reasons, which puts the
  // note at index 6.
  EXPECT_EQ(report.samples.size(), 12u);
  EXPECT_EQ(report.samples[0], "delete docs/file0.docx");
  EXPECT_EQ(report.samples[6], "docs/README!!!.txt");
}

TEST(BackupChangesGuard, ChecksOfABackup) {
  struct Case {
    const char* name;
    std::uint64_t fresh;
    std::uint64_t changed;
    std::uint64_t unmodified;
    GuardSettings settings;
    std::vector<std::string> reasons;
  };
  // The share is taken from changed plus unmodified files, without the new ones: 21 of 40 is 52%
  // and blocks, whereas counting the 5 new files would give 21 of 45, or 47%, and pass. As with a
  // sync, fewer than 20 changes never trip it. A first backup has only new files and passes even
  // with both limits at 0.
  const std::vector<Case> cases = {
      {"19 changed never trip the share", 0, 19, 0, {0, 1'000'000}, {}},
      {"20 of 40 at 50%", 0, 20, 20, {50, 1'000'000}, {}},
      {"21 of 40 at 50%", 5, 21, 19, {50, 1'000'000},
       {"21 of 40 files (52%) changed since the last backup; the limit is 50%."}},
      {"number", 0, 3, 100, {100, 2}, {"3 files changed since the last backup; the limit is 2."}},
      {"first backup", 500, 0, 0, {0, 0}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> changed;
    for (std::uint64_t i = 0; i < c.changed; ++i) changed.push_back(fmt::format("c{}.bin", i));
    // The list of new paths stays empty even where `c.fresh` is not 0, so the totals in the report
    // must come from the counters and not from the lengths of the lists.
    const auto report = assess_backup_changes(
        {std::nullopt, {}, changed, c.settings, {}, c.fresh, c.changed, c.unmodified, 1234});
    EXPECT_EQ(report.reasons, c.reasons) << c.name;
    EXPECT_EQ(report.source_files, c.fresh + c.changed + c.unmodified) << c.name;
    EXPECT_EQ(report.destination_files, c.changed + c.unmodified) << c.name;
    EXPECT_EQ(report.new_files, c.fresh) << c.name;
    EXPECT_EQ(report.updated_files, c.changed) << c.name;
    EXPECT_EQ(report.deleted_files, 0u) << c.name;
    EXPECT_EQ(report.source_bytes, 1234u) << c.name;
    if (!c.reasons.empty()) {
      // A backup shows up to eight changed files as examples, or all of them if there are fewer,
      // as in the row with three.
      EXPECT_EQ(report.samples.size(), std::min<std::size_t>(8, c.changed)) << c.name;
      EXPECT_EQ(report.samples.front(), "changed c0.bin") << c.name;
    }
  }

  // Notes and ransomware extensions over the new and the changed paths; no new-extension rule.
  std::vector<std::string> fresh = {"HOW_TO_RESTORE.txt", "a.crypt"};
  std::vector<std::string> changed = {"b.CRYPT", "c.crypt"};
  for (int i = 0; i < 30; ++i) changed.push_back(fmt::format("x{}.docx.qwer", i));
  // The entry without a reason still counts as sampled, which makes it 2 of 3. `b.CRYPT` is
  // suspicious here and also belongs to the `.crypt` group.
  const std::vector<SampleVerdict> verdicts = {{"b.CRYPT", "not a valid"}, {"p/c.txt", "random"}, {"d.pdf", {}}};
  const auto report = assess_backup_changes(
      {200 * 1024 * 1024, fresh, changed, {100, 1'000'000}, verdicts, 2, 32, 100, 10 * 1024 * 1024});
  EXPECT_EQ(report.reasons,
            (std::vector<std::string>{
                "1 new file named like a ransom note (for example HOW_TO_RESTORE.txt).",
                "3 files end in .crypt, an extension used by ransomware.",
                "2 of 3 sampled files look encrypted (b.CRYPT: not a valid).",
                "The source size changed from 200.00 MB to 10.00 MB since the last successful run."}));
  // `b.CRYPT` is found by two checks but listed once, because samples are kept distinct. The
  // `.qwer` files do not appear, as no check tripped on them.
  EXPECT_EQ(report.samples,
            (std::vector<std::string>{"HOW_TO_RESTORE.txt", "a.crypt", "b.CRYPT", "c.crypt", "p/c.txt"}));
}

}  // namespace
}  // namespace quelt::syncjobs
