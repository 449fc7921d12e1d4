/*
 * Pins the exact results of the small helpers around a copy run and a cloud sign-in: tallies read
 * from log lines, filter arguments, archive folder names, user-facing texts, token extraction and
 * JSON output. The tests feed literal input and compare whole values, so a changed wording or key
 * order fails here. Two local builders serve them: one makes log lines for the tally and dry-run
 * tests, the other encodes Base64 apart from the code under test. The tests share no state and can
 * run in any order.
 */
#include "engines/rclone/run_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engines/rclone/sign_in_helpers.hpp"
#include "support/temp_dir.hpp"

namespace quelt::engines {
namespace {

using records::backup::LogLine;
using ::testing::ElementsAre;
using ::testing::Pair;

// Optional fields left out stay empty, which is how a test expresses a line without an object, a
// size or a skip reason.
LogLine line(std::string msg, std::optional<std::string> object, std::optional<std::int64_t> size = std::nullopt,
             std::optional<std::string> skipped = std::nullopt) {
  LogLine l;
  l.level = "info";
  l.msg = std::move(msg);
  l.object = std::move(object);
  l.size = size;
  l.skipped = std::move(skipped);
  return l;
}

TEST(CopyTally, CountsCopiesArchivesAndDeletionsByTheirMessages) {
  CopyTally t;
  note_copy_line(t, line("Copied (server-side copy) to: .quelt-archive/x/a", "a"));
  note_copy_line(t, line("Deleted", "a"));  // the archived original: no deletion
  note_copy_line(t, line("Deleted", "b"));
  note_copy_line(t, line("Moved (server-side) to: .quelt-archive/x/c", "c"));
  note_copy_line(t, line("Copied (replaced existing)", "d", 10));
  note_copy_line(t, line("Copied (new)", "e"));
  note_copy_line(t, line("Multi-thread Copied (new)", "f", 5));
  note_copy_line(t, line("Copied (new)", std::nullopt, 100));  // no object
  note_copy_line(t, line("Copie", "g"));                       // five bytes
  note_copy_line(t, line("Copied (new)", "h", -3));
  note_copy_line(t, line("Updated modification time", "i"));
  // d, e, f and h count as copies. The bytes are 10 from d plus 5 from f: e has no size and h a
  // negative one, so both count as files but add nothing. The line of 100 bytes without an object
  // is left out of both totals.
  EXPECT_EQ(t.copied_files, 4u);
  EXPECT_EQ(t.copied_bytes, 15u);
  EXPECT_EQ(t.archived_files, 3u);
  EXPECT_EQ(t.deleted_files, 1u);
  EXPECT_THAT(t.copied_names, ElementsAre("d", "e", "f", "h"));

  CopyTally full;
  // The loop runs one time more than the cap, so the file count must pass it while the name list
  // stops at it. The repeated name also shows that duplicates are kept, not merged.
  for (std::size_t i = 0; i <= kMaxCopiedNames; ++i) note_copy_line(full, line("Copied (new)", "n"));
  EXPECT_EQ(full.copied_files, kMaxCopiedNames + 1);
  EXPECT_EQ(full.copied_names.size(), kMaxCopiedNames);
}

TEST(DryRunChanges, CollectsPlannedCopiesAndDeletions) {
  DryRunChanges c;
  // The skip reason decides, not the message: "update modification time" on d lands in neither
  // list. A planned copy without a size is kept with 0, as b shows, and a line without an object
  // is dropped.
  note_dry_run_line(c, line("Skipped copy as --dry-run is set (size 4)", "a", 4, "copy"));
  note_dry_run_line(c, line("Skipped copy as --dry-run is set", "b", std::nullopt, "copy"));
  note_dry_run_line(c, line("Skipped delete as --dry-run is set", "c", 9, "delete"));
  note_dry_run_line(c, line("Skipped update", "d", 1, "update modification time"));
  note_dry_run_line(c, line("x", std::nullopt, 1, "copy"));
  EXPECT_THAT(c.copies, ElementsAre(Pair("a", 4u), Pair("b", 0u)));
  EXPECT_THAT(c.deletes, ElementsAre("c"));
}

TEST(FilterArgs, ExcludesWinOverIncludesAndTheArchiveIsAlwaysLeftOut) {
  EXPECT_THAT(filter_args({}, {" *.tmp "}), ElementsAre("--filter", "- /.quelt-archive/**", "--filter", "- *.tmp"));
  EXPECT_THAT(filter_args({"docs/**", "*.pdf"}, {"*.bak"}),
              ElementsAre("--filter", "- /.quelt-archive/**", "--filter", "- *.bak", "--filter", "+ docs/**",
                          "--filter", "+ *.pdf", "--filter", "- **"));
}

TEST(ArchiveFolders, NamesAndTheirTimes) {
  EXPECT_EQ(archive_folder_name(1714555800), "2024-05-01_093000");
  EXPECT_EQ(archive_folder_name(0), "1970-01-01_000000");
  // A time too large for a calendar date falls back to the name of the epoch instead of failing.
  EXPECT_EQ(archive_folder_name(INT64_MAX), "1970-01-01_000000");
  EXPECT_EQ(parse_archive_folder_name("2024-05-01_093000"), 1714555800);
  EXPECT_EQ(parse_archive_folder_name("2024-05-01_093000//"), 1714555800);
  // The list covers wrong separators, a date that does not exist (April 31), hour 25, a leading
  // character and a month of one digit. That last one has the 17 characters of a good name, so a
  // check of the length alone would let it through.
  for (const char* bad : {"2024-05-01_09:30:00", "2024-05-01 093000", "2024-04-31_093000", "2024-05-01_250000",
                          "x2024-05-01_093000", "2024-5-01_0930000", ""}) {
    EXPECT_EQ(parse_archive_folder_name(bad), std::nullopt) << bad;
  }
}

TEST(RunTexts, PathsCountsAndMissingFolders) {
  // The src: and dst: prefixes are cut and the rest gets exactly one leading slash. A path without
  // a prefix, or with another remote's name, comes back unchanged.
  EXPECT_EQ(local_remote_path("dst:backups/2025"), "/backups/2025");
  EXPECT_EQ(local_remote_path("src://a"), "/a");
  EXPECT_EQ(local_remote_path("dst:"), "/");
  EXPECT_EQ(local_remote_path("/home/a"), "/home/a");
  EXPECT_EQ(local_remote_path("other:x"), "other:x");
  EXPECT_EQ(count_label(1, "file", "files"), "1 file");
  EXPECT_EQ(count_label(0, "file", "files"), "0 files");
  EXPECT_EQ(count_label(2, "file", "files"), "2 files");

  testing::TempDir dir;
  EXPECT_EQ(missing_folder_text(records::LocalPlace{dir.path().string()}), std::nullopt);
  EXPECT_EQ(missing_folder_text(records::LocalPlace{"/media/usb-drive/Photos"}),
            "Folder /media/usb-drive/Photos is not available. If it is on a USB or external drive, connect the drive; "
            "the plan runs again at its next time.");
  // Only a local place is looked up on disk; the other kinds give no text, even for a path such as
  // /nowhere.
  EXPECT_EQ(missing_folder_text(records::ConnectionPlace{"c", "/nowhere"}), std::nullopt);
  EXPECT_EQ(missing_folder_text(records::QueltPlace{"p", "b", "x/"}), std::nullopt);

  testing::write_text(dir / "ten", "0123456789");
  testing::write_text(dir / "big", std::string(10000, 'b'));
  EXPECT_EQ(read_file_head(dir / "ten"), "0123456789");
  // The head stops at 4096 bytes, and a missing file reads as empty rather than as an error.
  EXPECT_EQ(read_file_head(dir / "big"), std::string(4096, 'b'));
  EXPECT_EQ(read_file_head(dir / "missing"), "");
}

TEST(StepRunRecord, TakesTheStepsIdentityAndFinishesNow) {
  const StepContext ctx{"run-1", "plan-1", "target-1", "Photos", records::RunTrigger::CatchUp, 1000};
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const records::RunRecord r = step_run_record(ctx, records::RunStatus::Failed, "Copy failed.");
  EXPECT_EQ(r.id, "run-1");
  EXPECT_EQ(r.job_id, "plan-1");
  EXPECT_EQ(r.target_id, "target-1");
  EXPECT_EQ(r.name, "Photos");
  EXPECT_EQ(r.trigger, records::RunTrigger::CatchUp);
  EXPECT_EQ(r.started_at, 1000);
  // The start of the test was taken in whole seconds too, so a record finished within that same
  // second still passes.
  EXPECT_GE(r.finished_at.value_or(0), before);
  EXPECT_EQ(r.status, records::RunStatus::Failed);
  EXPECT_EQ(r.message, "Copy failed.");
  EXPECT_EQ(r.copied_files + r.copied_bytes + r.archived_files + r.deleted_files + r.errors, 0u);
  EXPECT_FALSE(r.guard.has_value());
  EXPECT_FALSE(r.snapshot_id.has_value());
}

// ---- sign-in helpers ----------------------------------------------------------------------

std::string base64_of(std::string_view bytes, bool url_safe) {
  static constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const unsigned char c : bytes) {
    // Older bits run off the top of the unsigned buffer, which is harmless because the mask of 63
    // picks just the six bits wanted.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kStd[(buffer >> bits) & 63]);
    }
  }
  // Two or four bits may be left over and are filled up with zeros. For "a" (0x61) the loop writes
  // Y from 24, the last two bits 01 become 16, written as Q, and the padding makes it "YQ==".
  if (bits > 0) out.push_back(kStd[(buffer << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  if (url_safe) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

TEST(SignInScopes, AreTheUnpaddedUrlSafeBase64OfTheCompactScopeObject) {
  EXPECT_EQ(sign_in_scopes(true, true), "eyJzY29wZSI6ImRyaXZlLnJlYWRvbmx5In0");  // {"scope":"drive.readonly"}
  EXPECT_EQ(sign_in_scopes(true, false), "eyJzY29wZSI6ImRyaXZlIn0");
  const std::string onedrive =
      R"({"access_scopes":"Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All Sites.Read.All offline_access"})";
  std::string expected = base64_of(onedrive, true);
  while (expected.ends_with('=')) expected.pop_back();
  EXPECT_EQ(sign_in_scopes(false, false), expected);
}

TEST(AuthorizeOutput, FindsTheTokenBetweenTheMarkersOrInABase64Blob) {
  const std::string token = R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt"})";
  EXPECT_EQ(
      authorize_output_token("Paste the following into your remote machine --->\n  " + token + "  \n<---End paste\n"),
      token);
  EXPECT_EQ(authorize_output_token(token), token);
  // Markers alone are not enough: what stands between them must have an access token, and they
  // must come in the right order.
  EXPECT_EQ(authorize_output_token("--->{\"refresh_token\":\"rt\"}<---"), std::nullopt);
  EXPECT_EQ(authorize_output_token("<--- before ---> after"), std::nullopt);

  const std::string object_blob = R"({"token":{"access_token":"at","expiry":"2030-01-01T00:00:00Z"}})";
  // The blob's token may be an object, returned as compact JSON, or a text that itself holds JSON,
  // returned unwrapped. A text that is no JSON is refused, as is a blob with a character outside
  // the alphabet.
  EXPECT_EQ(authorize_output_token(base64_of(object_blob, false)),
            R"({"access_token":"at","expiry":"2030-01-01T00:00:00Z"})");
  const std::string text_blob = R"({"token":"{\"access_token\":\"x\"}"})";
  EXPECT_EQ(authorize_output_token("--->" + base64_of(text_blob, true) + "<---"), R"({"access_token":"x"})");
  EXPECT_EQ(authorize_output_token(base64_of(R"({"token":"plain"})", false)), std::nullopt);
  EXPECT_EQ(authorize_output_token(base64_of(object_blob, false) + "*"), std::nullopt);
  EXPECT_EQ(authorize_output_token(""), std::nullopt);
}

TEST(AccessToken, IsTheStringMemberOrTheFixedFailure) {
  EXPECT_EQ(read_access_token(R"({"access_token":"abc"})").value_or(""), "abc");
  for (const char* bad : {R"({"access_token":5})", "[]", "not json", R"({"token":"x"})"}) {
    const auto r = read_access_token(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), "The sign-in did not return an access token.");
  }
}

TEST(JsonTextField, ReadsTextsOnlyAndNeverFails) {
  const auto v = nlohmann::json::parse(R"({"owner":{"user":{"email":"a@b","n":5}},"id":"x","list":["y"]})");
  EXPECT_EQ(json_text_field(v, "/owner/user/email"), "a@b");
  EXPECT_EQ(json_text_field(v, "/owner/user/n"), "");
  EXPECT_EQ(json_text_field(v, "/owner/user/displayName"), "");
  EXPECT_EQ(json_text_field(v, "/list/0"), "y");
  EXPECT_EQ(json_text_field(v, "/list/9"), "");
  // A JSON pointer must start with a slash, so "id" is malformed; the empty pointer names the
  // whole document, and "~2" is no valid escape. The malformed ones give an empty text, not an
  // exception.
  EXPECT_EQ(json_text_field(v, "id"), "");
  EXPECT_EQ(json_text_field(nlohmann::json("self"), ""), "self");
  EXPECT_EQ(json_text_field(v, "/~2bad"), "");
}

TEST(SerializeSignIn, WritesTheAnswersKeysInOrder) {
  records::SignInResult r{"id-1", records::Provider::GoogleDrive, "a@b", true, {{"", "My Drive", "my_drive"}}};
  EXPECT_EQ(serialize_sign_in(std::move(r)).value_or(""),
            R"({"sign_in_id":"id-1","provider":"google_drive","account":"a@b","read_only":true,)"
            R"("drives":[{"id":"","name":"My Drive","drive_type":"my_drive"}]})");
}

}  // namespace
}  // namespace quelt::engines
