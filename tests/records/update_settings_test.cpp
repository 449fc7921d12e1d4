/*
 * Fixes how update and desktop settings, restart and install notes, and update status are turned
 * into JSON and read back. Settings files are read leniently where keys are absent, but wrong
 * types, duplicates and trailing text are refused. Status records are compared as exact text, so a
 * renamed key, a changed order or a dropped null fails here.
 */
#include "records/update_settings.hpp"

#include <gtest/gtest.h>

namespace quelt::records {
namespace {

TEST(UpdateSettingsRecord, DefaultsOlderFormsAndRefusals) {
  struct Case {
    const char* text;
    std::optional<UpdateSettings> want;  // none: the file is invalid (the caller falls back)
  };
  // Absent keys take the default true and unknown keys are ignored. An array fills the fields by
  // position, so [false] sets automatic and leaves the second field at its default, but a third
  // element is too many. Null is not the same as absent: it is refused like a string. Repeated
  // keys, text after the value and an empty file are refused too.
  const std::vector<Case> cases = {
      {"{}", UpdateSettings{true, true}},
      {R"({"automatic":false})", UpdateSettings{false, true}},
      {R"({"automatic":false,"theme":"dark"})", UpdateSettings{false, true}},
      {"[false]", UpdateSettings{false, true}},
      {"[]", UpdateSettings{true, true}},
      {"[false,false,true]", std::nullopt},
      {R"({"automatic":null})", std::nullopt},
      {R"({"automatic":"no"})", std::nullopt},
      {R"({"automatic":false,"automatic":true})", std::nullopt},
      {R"({"automatic":false} {})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since the cases share the same assertions.
    SCOPED_TRACE(c.text);
    const auto read = read_text<UpdateSettings>(c.text);
    if (c.want) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.want);
    } else {
      EXPECT_FALSE(read.has_value());
    }
  }
  // The `settings` argument of `update_save_settings` follows the same rules.
  EXPECT_EQ(*read_value<UpdateSettings>(Json::parse(R"({"install_in_background":false})")), (UpdateSettings{true, false}));
  // Reading from an already parsed value gives the same message without a line and column, as
  // there is no text position left to report.
  EXPECT_EQ(read_value<UpdateSettings>(Json::parse(R"({"automatic":null})")).error(),
            "invalid type: null, expected a boolean");
}

TEST(UpdateSettingsRecord, FilesAreWrittenInTheirForms) {
  EXPECT_EQ(*write_pretty(UpdateSettings{false, false}),
            "{\n  \"automatic\": false,\n  \"install_in_background\": false\n}");
  EXPECT_EQ(*write_compact(UpdateSettings{}), R"({"automatic":true,"install_in_background":true})");
  EXPECT_EQ(*write_pretty(DesktopSettings{}),
            "{\n  \"context_menu\": true,\n  \"start_at_login\": true,\n  \"configured\": false\n}");
  EXPECT_EQ(*read_text<DesktopSettings>("{}"), DesktopSettings{});
  // The first and last values differ from the defaults, so a reader that ignored the text would
  // fail.
  EXPECT_EQ(*read_text<DesktopSettings>(*write_pretty(DesktopSettings{false, true, true})),
            (DesktopSettings{false, true, true}));

  const Restart restart{1700000000, "0.2.0", true};
  EXPECT_EQ(*write_compact(restart), R"({"at":1700000000,"version":"0.2.0","hidden":true})");
  EXPECT_EQ(*read_text<Restart>(*write_compact(restart)), restart);
  // Unlike the settings, hidden has no default. Column 27 is the closing brace, where the absence
  // becomes certain; the negative time before it is accepted.
  EXPECT_EQ(read_text<Restart>(R"({"at":-1,"version":"0.2.0"})").error(), "missing field `hidden` at line 1 column 27");

  EXPECT_EQ(*write_compact(Installed{"0.2.0", std::nullopt}), R"({"version":"0.2.0","notes":null})");
  // An absent notes key reads as no value, the same as the null that the writer puts out.
  EXPECT_EQ(*read_text<Installed>(R"({"version":"0.2.0"})"), (Installed{"0.2.0", std::nullopt}));
  EXPECT_EQ(*read_text<Installed>(R"({"version":"0.2.0","notes":"Fixes"})"), (Installed{"0.2.0", "Fixes"}));
}

TEST(UpdateStatusRecord, PhasesAreTaggedByState) {
  // The state key comes first and the fields of that phase stand beside it, not in a nested
  // object. A download of unknown size has a null total.
  const std::vector<std::pair<UpdatePhase, std::string>> phases = {
      {UpdateIdle{}, R"({"state":"idle"})"},
      {UpdateChecking{}, R"({"state":"checking"})"},
      {UpdateUpToDate{}, R"({"state":"up_to_date"})"},
      {UpdateDownloading{"1.2.0", 512, std::nullopt}, R"({"state":"downloading","version":"1.2.0","downloaded":512,"total":null})"},
      {UpdateDownloading{"1.2.0", 512, 1024}, R"({"state":"downloading","version":"1.2.0","downloaded":512,"total":1024})"},
      {UpdateReady{"1.2.0", "Notes"}, R"({"state":"ready","version":"1.2.0","notes":"Notes"})"},
      {UpdateInstalling{"1.2.0"}, R"({"state":"installing","version":"1.2.0"})"},
      {UpdateFailed{"Signature check failed"}, R"({"state":"failed","message":"Signature check failed"})"},
  };
  for (const auto& [phase, text] : phases) {
    EXPECT_EQ(*write_compact(phase), text);
    EXPECT_EQ(*read_text<UpdatePhase>(text), phase);
  }

  const UpdateStatus status{"0.1.2",     UpdateReady{"0.2.0", std::nullopt}, ManualUpdateReason::Portable, 1700000000,
                            UpdateSettings{true, false}, true, Installed{"0.1.2", "Fixes"}};
  EXPECT_EQ(*write_compact(status),
            R"({"current_version":"0.1.2","phase":{"state":"ready","version":"0.2.0","notes":null},)"
            R"("manual":"portable","last_checked":1700000000,"settings":{"automatic":true,"install_in_background":false},)"
            R"("install_when_idle":true,"installed":{"version":"0.1.2","notes":"Fixes"}})");
  // The empty braces for the settings give their defaults, so both flags appear as true.
  EXPECT_EQ(*write_compact(UpdateStatus{"0.1.2", UpdateIdle{}, std::nullopt, std::nullopt, {}, false, std::nullopt}),
            R"({"current_version":"0.1.2","phase":{"state":"idle"},"manual":null,"last_checked":null,)"
            R"("settings":{"automatic":true,"install_in_background":true},"install_when_idle":false,"installed":null})");
  EXPECT_EQ(*write_compact(UpdateBusy{1, 3}), R"({"backups":1,"transfers":3})");
  // Portable is left out because the full status above already checks its text.
  for (const auto reason : {ManualUpdateReason::Package, ManualUpdateReason::Translocated, ManualUpdateReason::Development}) {
    EXPECT_EQ(*write_compact(reason), "\"" + std::string(enum_name(reason)) + "\"");
  }
}

TEST(DesktopIntegrationRecord, SettingsKeysStandAtTheTopLevel) {
  // The nested DesktopSettings is flattened: its three keys come first, followed by platform and
  // translocated, with no enclosing settings key.
  EXPECT_EQ(*write_compact(DesktopIntegration{DesktopSettings{}, "windows", false}),
            R"({"context_menu":true,"start_at_login":true,"configured":false,"platform":"windows","translocated":false})");
  EXPECT_EQ(*write_pretty(DesktopIntegration{DesktopSettings{false, false, true}, "windows", true}),
            "{\n  \"context_menu\": false,\n  \"start_at_login\": false,\n  \"configured\": true,\n"
            "  \"platform\": \"windows\",\n  \"translocated\": true\n}");
}

}  // namespace
}  // namespace quelt::records
