// The desktop integration, the earlier edition's folders and the CSV export through the real
// program: the entries it writes into its home at the first start, their Exec lines launched
// for real (second starts that reach the running program), a pin whose label is hostile, the
// entries gone when turned off; the folder copy before anything else; the export's refusals and
// the file it writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/app_info.hpp"
#include "desktop/legacy_migration.hpp"
#include "platform/desktop_entry_launch.hpp"
#include "support/channel_client.hpp"
#include "support/eventually.hpp"
#include "support/program.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Waits until `ready` holds (checked every 50 ms) or `limit` passed.
std::string exec_of(const DesktopGroups& groups, std::string_view group) {
  for (const auto& [name, keys] : groups) {
    if (name != group) continue;
    for (const auto& [k, v] : keys) {
      if (k == "Exec") return v;
    }
  }
  return {};
}

// The raw Exec value of `group` as the file holds it.
std::string raw_exec(const std::string& text, std::string_view group) {
  const auto start = text.find("[" + std::string(group) + "]");
  const auto exec = text.find("\nExec=", start);
  const auto end = text.find('\n', exec + 1);
  return text.substr(exec + 6, end - exec - 6);
}

class DesktopChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gio_launch_available()) GTEST_SKIP() << "built without GIO";
    program_.start();
  }
  fs::path share() const { return program_.home() / ".local/share"; }
  fs::path autostart() const { return program_.home() / ".config/autostart/quelt-secure-data.desktop"; }
  fs::path scripts() const { return share() / "nautilus/scripts/Upload with Quelt Secure Data"; }
  fs::path service_menu() const { return share() / "kio/servicemenus/quelt-secure-data-upload.desktop"; }
  fs::path open_with() const { return share() / "applications/quelt-secure-data-upload.desktop"; }
  // What a launcher of the user's session passes on: the home and runtime folder of the program.
  std::map<std::string, std::string> session_env() const {
    return {{"HOME", program_.home().string()}, {"XDG_RUNTIME_DIR", program_.runtime_dir().string()}};
  }

  TestProgram program_{QUELT_DATA_EXECUTABLE};
  TempDir work_;
};

TEST_F(DesktopChannel, TheFirstStartWritesEntriesWhoseCommandsReachTheRunningProgram) {
  // The defaults are stored before the program answers; the entries follow in the background.
  ASSERT_TRUE(fs::exists(program_.data_dir() / "desktop-integration.json"));
  ASSERT_TRUE(eventually([&] { return fs::exists(open_with()); })) << program_.output();
  EXPECT_EQ(read_text(program_.data_dir() / "desktop-integration.json"),
            "{\n  \"context_menu\": true,\n  \"start_at_login\": true,\n  \"configured\": true\n}");
  EXPECT_EQ(program_.call_ok("get_desktop_integration"),
            (Json{{"context_menu", true}, {"start_at_login", true}, {"configured", true}, {"platform", "linux"},
                  {"translocated", false}}));
  ASSERT_TRUE(fs::exists(autostart()));
  ASSERT_TRUE(fs::exists(scripts() / "Choose destination…"));

  // A profile whose name tries to break out of every format, pinned.
  const std::string hostile = "Evil\" 'x' \nExec=touch /tmp/pwned; $(id) `id` %F \\";
  const auto profile = program_.call_ok(
      "add_profile", {{"profile",
                       {{"name", hostile},
                        {"credential_type",
                         {{"type", "CustomEndpoint"},
                          {"endpoint_url", "https://s3.example.invalid"},
                          {"access_key_id", "AK"},
                          {"secret_access_key", "SK"}}},
                        {"region", "us-east-1"},
                        {"path_style", true},
                        {"is_default", false}}}});
  RecordedEvents events(program_);
  const auto pin = program_.call_ok("pin_destination",
                                    {{"profileId", profile.at("id")}, {"bucket", "photos"}, {"prefix", "2024/trips"}});
  const std::string label = "Evil_ 'x' _Exec=touch _tmp_pwned; $(id) `id` %F _ \u203A photos \u203A 2024 \u203A trips";
  // The refresh writes the scripts, the service menu, then the "Open with" entry.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::exists(scripts() / label) && fs::exists(open_with(), ec) && fs::exists(service_menu(), ec);
  })) << program_.output();

  // Dolphin's menu: one action per item, each with exactly its name and command.
  const auto menu_text = read_text(service_menu());
  const auto groups = parse_desktop_entry(menu_text);
  ASSERT_TRUE(groups) << menu_text;
  ASSERT_EQ(groups->size(), 3u) << menu_text;
  EXPECT_EQ((*groups)[1].second, (std::vector<std::pair<std::string, std::string>>{
                                     {"Name", label},
                                     {"Exec", "\"" + (fs::path(QUELT_DATA_EXECUTABLE)).string() +
                                                  "\" \"--upload\" \"--dest\" \"" + pin.at("id").get<std::string>() +
                                                  "\" %F"}}));
  EXPECT_FALSE(exec_of(*groups, "Desktop Action item01").empty());

  const auto photo = work_ / "photo one.jpg";
  write_text(photo, "jpeg");
  const auto expect_queued = [&](std::size_t already) {
    const auto queued = events.wait_for(
        [&](const Json& e) { return e.value("event", "") == "quick-upload-queued" && events.count("quick-upload-queued") > already; },
        90s);
    ASSERT_TRUE(queued) << program_.output();
    EXPECT_EQ((*queued)["payload"]["bucket"], "photos");
    EXPECT_EQ((*queued)["payload"]["prefix"], "2024/trips/");
    EXPECT_EQ((*queued)["payload"]["count"], 1);
  };
  std::string error;
  // The pinned item of Dolphin's menu: straight into the queue of the running program.
  ASSERT_EQ(launch_exec(raw_exec(menu_text, "Desktop Action item00"), {photo}, session_env(), 60s, &error), 0) << error;
  expect_queued(0);
  // The same item of GNOME Files, run from the file's folder with its name.
  ASSERT_EQ(run_script(scripts() / label, {photo.filename().string()}, work_.path(), session_env(), 60s), 0);
  expect_queued(1);
  // "Choose destination…" and "Open with" leave the choice to the page.
  ASSERT_EQ(launch_exec(raw_exec(read_text(open_with()), "Desktop Entry"), {photo}, session_env(), 60s, &error), 0)
      << error;
  const auto request = events.wait_event("quick-upload-request", 90s);
  ASSERT_TRUE(request) << program_.output();
  EXPECT_THAT(request->dump(), HasSubstr(photo.string()));
  // Start at login starts the program hidden: as a second start it only shows the window.
  ASSERT_EQ(launch_exec(raw_exec(read_text(autostart()), "Desktop Entry"), {}, session_env(), 60s, &error), 0) << error;
  EXPECT_TRUE(program_.wait_for_text("--hidden (working folder")) << program_.output();
  EXPECT_FALSE(fs::exists("/tmp/pwned"));

  // Off: every file written is gone.
  EXPECT_EQ(program_.call_ok("set_desktop_integration", {{"contextMenu", false}, {"startAtLogin", false}}),
            (Json{{"context_menu", false}, {"start_at_login", false}, {"configured", true}, {"platform", "linux"},
                  {"translocated", false}}));
  for (const auto& gone : {autostart(), scripts(), service_menu(), open_with(), program_.home() / ".local/state/vn.quelt.securedata/file-manager-entries.json"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  // A pin changed while the menu is off writes nothing.
  program_.call_ok("unpin_destination", {{"id", pin.at("id")}});
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(scripts()));

  // Refused arguments change nothing.
  EXPECT_EQ(program_.call("set_desktop_integration", {{"contextMenu", "yes"}, {"startAtLogin", true}}).status, 400);
  EXPECT_EQ(program_.call_ok("get_desktop_integration")["context_menu"], false);
}

TEST(LegacyFolders, AreCopiedBeforeTheProgramStartsAndTheCopyIsLogged) {
  TestProgram program(QUELT_DATA_EXECUTABLE);
  const auto old_folder = program.home() / ".local/share" / std::string(desktop::kLegacyAppIdentifier);
  write_text(old_folder / "pinned-destinations.json",
             R"([{"id": "0123456789ab", "profile_id": "p", "bucket": "b", "prefix": "", "last_used_at": 0}])");
  write_text(old_folder / "Code Cache/x", "cached");
  program.start();
  EXPECT_EQ(program.call_ok("list_pinned_destinations").size(), 1u);
  EXPECT_FALSE(fs::exists(program.data_dir() / "Code Cache"));
  EXPECT_THAT(program.output(), HasSubstr("Copied data from " + old_folder.string() + " to " + program.data_dir().string()));
}

TEST(CsvExport, RefusesWhatItMustAndWritesTheTextAsGiven) {
  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  TempDir dir;
  constexpr std::string_view kWrongTarget = "Configuration error: Choose a .csv file to save to.";
  struct Refusal {
    Json path;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {(dir / "a.csv.txt").string(), std::string(kWrongTarget)},
      {(dir / "a.tsv").string(), std::string(kWrongTarget)},
      {(dir / "noextension").string(), std::string(kWrongTarget)},
      {(dir / ".csv").string(), std::string(kWrongTarget)},
      {"report.csv", std::string(kWrongTarget)},
      {(dir / "dir.csv/").string(), std::string(kWrongTarget)},
      {(dir / "x").string() + std::string("\0.csv", 5), "IO error: The path contains a NUL character"},
      {(dir / "missing/a.csv").string(), "IO error: No such file or directory"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(program.call("docs_save_csv", {{"path", r.path}, {"text", "a,b\n"}}).error(), r.message) << r.path;
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_EQ(program.call("docs_save_csv", {{"path", 5}, {"text", ""}}).status, 400);
  EXPECT_EQ(program.call("docs_save_csv", {{"path", (dir / "a.csv").string()}}).status, 400);

  // Written as given, replacing what was there; the extension in any case.
  const auto target = dir / "Report.CsV";
  write_text(target, "an older and longer content\n");
  const std::string text = "\xEF\xBB\xBFname,size\r\n\"a,b\",1\n";
  EXPECT_EQ(program.call_ok("docs_save_csv", {{"path", target.string()}, {"text", text}}), Json());
  EXPECT_EQ(read_text(target), text);
  EXPECT_EQ(program.call_ok("docs_save_csv", {{"path", (dir / "empty.csv").string()}, {"text", ""}}), Json());
  EXPECT_EQ(read_text(dir / "empty.csv"), "");

  // 32 MiB exactly is accepted; one byte more is refused before a file exists.
  const std::string limit(33'554'432, 'x');
  // Bodies of 32 MiB take seconds each way in a debug build on a busy machine.
  const auto save_big = [&](const std::string& text) {
    auto call = post_call("/ipc/docs_save_csv", {{"Authorization", "Bearer " + program.token()}},
                          Json{{"path", (dir / "big.csv").string()}, {"text", text}}.dump());
    call.timeout = std::chrono::minutes(2);
    return http_call(program.port(), call);
  };
  const auto refused = save_big(limit + "x");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body, nullptr, false), Json("Configuration error: The export is too large."));
  EXPECT_FALSE(fs::exists(dir / "big.csv"));
  EXPECT_EQ(save_big(limit).status, 200);
  EXPECT_EQ(fs::file_size(dir / "big.csv"), limit.size());
}

}  // namespace
}  // namespace quelt::testing
