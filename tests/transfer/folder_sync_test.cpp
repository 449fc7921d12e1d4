// Folder sync's own rules: the include and exclude patterns and their refusals, the
// classification of a file against the object under its key, and the previews kept for their
// apply (expiry, eviction, one use, the replacement confirmation).

#include "transfer/folder_sync.hpp"

#include <gtest/gtest.h>

namespace quelt::transfer {
namespace {

using records::PreviewAction;

// Runs the sync rules as tables and one hand-driven timeline. Pattern rows go through filter,
// which compiles them and hands back an empty SyncFilter after recording a failure, so a bad row
// fails its own check and the loop goes on. Classification rows fill an object head and compare it
// with one fixed local file. The store tests build plans with plan and pass each call its own
// time, so expiry at 900 seconds is tested without sleeping; there the order of store and take
// calls matters, because each call acts on what the earlier ones left.
SyncFilter filter(std::vector<std::string> include, std::vector<std::string> exclude = {}) {
  auto compiled = compile_sync_filters({std::move(include), std::move(exclude), false});
  EXPECT_TRUE(compiled) << compiled.error().display();
  return compiled ? std::move(*compiled) : SyncFilter{};
}

TEST(SyncFilters, MatchTheWholeRelativePathWithShellWildcards) {
  struct Case {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::string path;
    bool synced;
  };
  const std::vector<Case> cases = {
      {{}, {}, "any/thing.bin", true},
      {{"*.txt"}, {}, "a.txt", true},
      {{"*.txt"}, {}, "sub/a.txt", false},  // `*` never crosses a folder
      {{"**/*.txt"}, {}, "a.txt", true},
      {{"**/*.txt"}, {}, "sub/deeper/a.txt", true},
      {{"docs/**"}, {}, "docs/a/b.md", true},
      {{"docs/**"}, {}, "docsx/b.md", false},
      {{"a/**/b"}, {}, "a/b", true},
      {{"a/**/b"}, {}, "a/x/y/b", true},
      {{"?.txt"}, {}, "a.txt", true},
      {{"?.txt"}, {}, "ab.txt", false},
      {{"a?b"}, {}, "a/b", false},
      {{"[a-c]x"}, {}, "bx", true},
      {{"[a-c]x"}, {}, "dx", false},
      {{"[!a-c]x"}, {}, "dx", true},
      {{"[!a-c]x"}, {}, "/x", false},
      {{"[]]"}, {}, "]", true},
      {{"*"}, {}, ".hidden", true},  // wildcards match a leading dot
      {{"*.TXT"}, {}, "a.txt", false},  // case-sensitive
      {{"\u00e9t\u00e9/?.jpg"}, {}, "\u00e9t\u00e9/\u2603.jpg", true},  // characters, not bytes
      {{}, {"*.tmp"}, "a.tmp", false},
      {{}, {"*.TMP"}, "a.tmp", true},
      {{"**"}, {"cache/**"}, "cache/x", false},
      {{"**"}, {"cache/**"}, "src/x", true},
      {{"*.txt", "*.md"}, {}, "r.md", true},
      {{}, {"*x"}, "a\\x", true},  // a backslash counts as a separator
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_filter_matches(filter(c.include, c.exclude), c.path), c.synced)
        << c.path << " include " << ::testing::PrintToString(c.include) << " exclude "
        << ::testing::PrintToString(c.exclude);
  }
}

TEST(SyncFilters, RefuseBadPatternsWithTheirTexts) {
  // One text covers the empty, absolute, backslash, control character and overlong patterns;
  // syntax errors have texts of their own.
  const std::string form = "Patterns must be relative paths of 1 to 1,024 bytes, using forward slashes.";
  struct Case {
    std::string pattern;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", form},
      {"/abs", form},
      {"a\\b", form},
      {"a\tb", form},
      {"a\u0085", form},
      {std::string(1025, 'a'), form},
      {"***", "Invalid filter ***: Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
      {"a**/b", "Invalid filter a**/b: Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"a/**b", "Invalid filter a/**b: Pattern syntax error near position 4: recursive wildcards must form a single path component"},
      {"[ab", "Invalid filter [ab: Pattern syntax error near position 0: invalid range pattern"},
      {"x[!a", "Invalid filter x[!a: Pattern syntax error near position 1: invalid range pattern"},
  };
  for (const auto& c : cases) {
    const auto got = compile_sync_filters({{}, {c.pattern}, false});
    // The assertion has to stop the test here, because reading error() from an expected that holds
    // a value is undefined.
    ASSERT_FALSE(got) << c.pattern;
    EXPECT_EQ(got.error().kind(), AppError::Kind::ConfigError);
    EXPECT_EQ(got.error().text(), c.error);
  }
  // 1,024 bytes is the last accepted length; the table above refuses 1,025.
  EXPECT_TRUE(compile_sync_filters({{std::string(1024, 'a')}, {}, false}));
  // The limit counts both lists together: 60 includes and 40 excludes make exactly 100, and one
  // more exclude is refused.
  EXPECT_TRUE(compile_sync_filters({std::vector<std::string>(60, "*"), std::vector<std::string>(40, "a"), false}));
  EXPECT_EQ(compile_sync_filters({std::vector<std::string>(60, "*"), std::vector<std::string>(41, "a"), false})
                .error()
                .text(),
            "Use at most 100 filter patterns.");
}

TEST(SyncClassification, ProvesEqualityOnlyFromAComparableEtag) {
  SyncCandidate file;
  file.source.size = 3;
  file.md5 = "900150983cd24fb0d6963f7d28e17f72";
  struct Case {
    std::string name;
    std::optional<std::int64_t> length;
    std::optional<std::string> etag;
    std::optional<std::string> sse;
    // Holds the algorithm reported for a customer-provided key, not the key itself.
    std::optional<std::string> customer_key;
    PreviewAction action;
  };
  // Size decides before the ETag does: a length of 9 against 3 is Changed even with a multipart
  // ETag, and so is a missing length. With equal sizes, a multipart or KMS ETag cannot be compared
  // with an MD5, which gives Unverified, while a customer key gives Changed.
  const std::vector<Case> cases = {
      {"same MD5", 3, "\"900150983cd24fb0d6963f7d28e17f72\"", {}, {}, PreviewAction::Unchanged},
      {"same MD5 in upper case", 3, "\"900150983CD24FB0D6963F7D28E17F72\"", {}, {}, PreviewAction::Unchanged},
      {"same MD5 under AES256", 3, "\"900150983cd24fb0d6963f7d28e17f72\"", "AES256", {}, PreviewAction::Unchanged},
      {"other MD5", 3, "\"00000000000000000000000000000000\"", {}, {}, PreviewAction::Changed},
      {"other size", 4, "\"900150983cd24fb0d6963f7d28e17f72\"", {}, {}, PreviewAction::Changed},
      {"no length", {}, "\"900150983cd24fb0d6963f7d28e17f72\"", {}, {}, PreviewAction::Changed},
      {"multipart", 3, "\"900150983cd24fb0d6963f7d28e17f72-2\"", {}, {}, PreviewAction::Unverified},
      {"other size multipart", 9, "\"abc-2\"", {}, {}, PreviewAction::Changed},
      {"KMS", 3, "\"900150983cd24fb0d6963f7d28e17f72\"", "aws:kms", {}, PreviewAction::Unverified},
      {"customer key", 3, "\"900150983cd24fb0d6963f7d28e17f72\"", {}, "AES256", PreviewAction::Changed},
  };
  for (const auto& c : cases) {
    s3::ObjectHead head;
    head.content_length = c.length;
    head.etag = c.etag;
    head.attributes.server_side_encryption = c.sse;
    head.sse_customer_algorithm = c.customer_key;
    EXPECT_EQ(classify_existing(head, file), c.action) << c.name;
    // Only Unchanged may count as a match. Treating Unverified as equal would pass over a file
    // whose content was never compared.
    EXPECT_EQ(remote_matches_local(head, file), c.action == PreviewAction::Unchanged) << c.name;
  }
}

// A nonzero replaced count marks the plan as overwriting objects, which makes take ask for the
// confirmation.
FolderSyncPlan plan(std::string profile, std::chrono::steady_clock::time_point created, std::uint64_t replaced = 0) {
  FolderSyncPlan p;
  p.expected_profile_id = std::move(profile);
  p.created = created;
  p.preview.changed_files = replaced;
  return p;
}

TEST(SyncPlansStore, KeepsFourFreshPlansEachUsableOnce) {
  SyncPlans plans;
  const auto t0 = std::chrono::steady_clock::now();
  using std::chrono::seconds;
  for (int i = 0; i < 4; ++i) plans.store("p" + std::to_string(i), plan("prof", t0 + seconds(i)), t0 + seconds(i));
  // The fifth plan pushes out the oldest, p0, so the size stays at four. Taking p0 afterwards
  // gives the same text as taking a used plan.
  plans.store("p4", plan("prof", t0 + seconds(10)), t0 + seconds(10));
  EXPECT_EQ(plans.size(), 4u);
  EXPECT_EQ(plans.take("p0", "prof", false, t0 + seconds(11)).error().text(),
            "Preview expired or was already used. Preview again.");
  EXPECT_TRUE(plans.take("p1", "prof", false, t0 + seconds(11)));
  EXPECT_EQ(plans.take("p1", "prof", false, t0 + seconds(11)).error().text(),
            "Preview expired or was already used. Preview again.");

  // Another profile, or 900 s old: refused, and the plan stays until a purge.
  EXPECT_EQ(plans.take("p2", "other", false, t0 + seconds(12)).error().text(),
            "Profile changed or preview expired. Preview again.");
  // p2 was created at 2 s and is 899 s old here, the last whole second accepted. The refusal for
  // the wrong profile just before did not use it up.
  EXPECT_TRUE(plans.take("p2", "prof", false, t0 + seconds(2) + seconds(899)));
  EXPECT_EQ(plans.take("p3", "prof", false, t0 + seconds(3) + seconds(900)).error().text(),
            "Profile changed or preview expired. Preview again.");
  // p3, refused but kept, and p4 are left.
  EXPECT_EQ(plans.size(), 2u);
  plans.store("p5", plan("prof", t0 + seconds(904)), t0 + seconds(904));
  EXPECT_EQ(plans.size(), 2u);  // p3 purged (901 s old), p4 still young
}

TEST(SyncPlansStore, AReplacingPlanWaitsForTheConfirmation) {
  SyncPlans plans;
  const auto now = std::chrono::steady_clock::now();
  plans.store("r", plan("prof", now, 1), now);
  EXPECT_EQ(plans.take("r", "prof", false, now).error().text(),
            "Confirm replacement of existing objects before syncing.");
  // Succeeds only because the refused take above left the plan in the store.
  EXPECT_TRUE(plans.take("r", "prof", true, now));
}

}  // namespace
}  // namespace quelt::transfer
