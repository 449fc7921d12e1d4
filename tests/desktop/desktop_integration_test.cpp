// The desktop-integration service over real folders: the settings file and its fallbacks, the
// start-up task, start at login (XDG autostart) in and out of portable mode, the older entries,
// and the file manager's entries built from pins and profiles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "commands/profiles.hpp"
#include "credentials/profile_manager.hpp"
#include "desktop/desktop_integration.hpp"
#include "desktop/language.hpp"
#include "records/record.hpp"
#include "support/profiles.hpp"
#include "support/temp_dir.hpp"
#include "transfer/quick_upload.hpp"

namespace quelt::testing {
namespace {

namespace fs = std::filesystem;
using desktop::Desktop;
using ::testing::ElementsAre;

// Fields are filled by position, so the order in PinnedDestination matters here. The second field
// is fixed at "p" and the last at 0; cases differ only in id, bucket and prefix.
records::PinnedDestination pin(std::string id, std::string bucket, std::string prefix) {
  return {std::move(id), "p", std::move(bucket), std::move(prefix), 0};
}

// A label is the profile name, the bucket and each folder of the prefix, joined by " › ". Parts
// that end up empty vanish together with their separator, so neither "a//b/" nor a blank profile
// name leaves a double mark.
TEST(JoinDisplayPath, TrimsSplitsAndReplacesWhatAMenuMustNotShow) {
  struct Case {
    std::string profile;
    records::PinnedDestination pin;
    std::string label;
  };
  // The name is trimmed of U+00A0 as well as plain spaces. A slash inside the name becomes "_"
  // instead of a new level, while slashes in the prefix do split. Replacement goes by character,
  // not by byte: U+0085 takes two bytes in UTF-8 but gives one underscore.
  const std::vector<Case> cases = {
      {" Office\u00a0", pin("1", "photos", "2024/trips/"), "Office \u203A photos \u203A 2024 \u203A trips"},
      {"Office", pin("1", "photos", ""), "Office \u203A photos"},
      {"Office", pin("1", "photos", "a//b/"), "Office \u203A photos \u203A a \u203A b"},
      {"A/B", pin("1", "b", ""), "A_B \u203A b"},
      {"q\"*:<>?\\|\n\x7f\u0085x", pin("1", "b", ""), "q___________x \u203A b"},
      {"   ", pin("1", "b", "c/"), "b \u203A c"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::join_display_path(c.profile, c.pin), c.label) << c.profile;
}

// Everything lives below one temporary folder: `data_` is the program's own folder and `home`
// stands for the user's. Tests judge the service by the files it leaves in both.
class DesktopService : public ::testing::Test {
 protected:
  // HOME goes into `vars_`, not into the process environment, which keeps the real home folder out
  // of the tests. With no XDG variables set, the paths fall back to .config and .local/share below
  // it.
  DesktopService() {
    fs::create_directories(data_);
    vars_["HOME"] = (dir_ / "home").string();
  }

  // The lambdas hold `this` and read the fixture when they are called. A test can therefore change
  // `vars_` or `portable_` after make() and the existing service sees the new value; the service
  // must not outlive the fixture.
  desktop::DesktopPlatform platform() {
    desktop::DesktopPlatform p;
    const EnvLookup env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars_.find(std::string(name));
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    p.env = env;
    p.start_at_login = std::make_shared<platform::XdgStartAtLogin>(env);
    p.file_manager = std::make_shared<platform::XdgFileManagerEntries>(
        *platform::xdg_file_manager_locations(env, data_ / "file-manager-entries.json"));
    // The space in the path is deliberate: it makes the Exec lines and scripts show whether the
    // program's path is quoted.
    p.executable = [] { return std::optional<fs::path>("/opt/quelt data/quelt-data"); };
    p.portable = [this] { return portable_; };
    return p;
  }
  // Each call builds a new service over the same `data_`, as another start of the program would.
  std::shared_ptr<Desktop> make() { return std::make_shared<Desktop>(data_, platform()); }

  fs::path autostart_file() const { return dir_ / "home/.config/autostart/quelt-secure-data.desktop"; }
  fs::path scripts() const { return dir_ / "home/.local/share/nautilus/scripts/Upload with Quelt Secure Data"; }
  std::string settings_file() const { return read_text(data_ / "desktop-integration.json"); }
  // Gives the names sorted, because a directory iterator has no fixed order. A missing folder sets
  // `ec` and yields an empty list, which is how tests see that the menu is off.
  std::vector<std::string> script_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(scripts(), ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  // `data_` is initialised from `dir_`, so `dir_` has to stay declared before it.
  TempDir dir_;
  fs::path data_ = dir_ / "data";
  std::map<std::string, std::string> vars_;
  bool portable_ = false;
};

TEST_F(DesktopService, SettingsFileFallbacksAndTheFirstStart) {
  // An empty `file` means that no settings file exists. `loaded` is what the service holds before
  // the start-up task, and `menu_after_start` tells whether the scripts folder has an entry
  // afterwards.
  struct Case {
    std::optional<std::string> file;
    records::DesktopSettings loaded;
    bool menu_after_start;
  };
  // The three flags are context_menu, start_at_login and configured. A missing file, an empty
  // object and broken JSON give the same defaults, and a missing key takes its own default: with
  // only context_menu false, the result is {false, true, false}.
  const std::vector<Case> cases = {
      {std::nullopt, {true, true, false}, true},
      {"{}", {true, true, false}, true},
      {"not json", {true, true, false}, true},
      {R"({"context_menu": false})", {false, true, false}, false},
      {R"({"context_menu": true, "start_at_login": false, "configured": true})", {true, false, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    // The cases share one fixture, so the home folder and the settings file of the previous case
    // must go first.
    fs::remove_all(dir_ / "home");
    fs::remove(data_ / "desktop-integration.json");
    if (c.file) write_text(data_ / "desktop-integration.json", *c.file);
    // An entry of the file manager from before: a start with the menu off removes it.
    platform::XdgFileManagerEntries(*platform::xdg_file_manager_locations(platform().env, data_ / "file-manager-entries.json"))
        .install({"Upload with Quelt Secure Data", "/old", {{"Old", std::nullopt}}});

    auto desktop = make();
    EXPECT_EQ(desktop->settings(), c.loaded);
    const auto answer = records::write_compact(desktop::get_desktop_integration(desktop));
    EXPECT_EQ(*answer, fmt::format(R"({{"context_menu":{},"start_at_login":{},"configured":{},"platform":"linux","translocated":false}})",
                                   c.loaded.context_menu, c.loaded.start_at_login, c.loaded.configured));

    desktop->run_startup_task();
    // Only settings never stored are written by the start.
    auto stored = c.loaded;
    // The first start marks the settings as configured and writes them in the pretty form. A file
    // that already says configured must stay byte for byte, hence the comparison with the case's
    // own text.
    stored.configured = true;
    EXPECT_EQ(settings_file(), c.loaded.configured ? *c.file : *records::write_pretty(stored));
    EXPECT_EQ(fs::exists(autostart_file()), c.loaded.start_at_login);
    // Without pins the menu has just the "Choose destination…" entry. The earlier "Old" entry must
    // be gone in both outcomes, replaced or removed.
    EXPECT_EQ(script_names(), c.menu_after_start ? std::vector<std::string>{"Choose destination…"}
                                                 : std::vector<std::string>{});
  }
}

// The first argument switches the file manager's menu, the second the start at login. A successful
// command also sets `configured`, the third flag.
TEST_F(DesktopService, StartAtLoginFollowsTheCommandButNeverInPortableMode) {
  auto desktop = make();
  auto answer = desktop::set_desktop_integration(true, true, desktop);
  EXPECT_EQ(answer.settings, (records::DesktopSettings{true, true, true}));
  EXPECT_TRUE(fs::exists(autostart_file()));
  EXPECT_THAT(read_text(autostart_file()), ::testing::HasSubstr("Exec=\"/opt/quelt data/quelt-data\" \"--hidden\"\n"));

  desktop::set_desktop_integration(false, false, desktop);
  EXPECT_FALSE(fs::exists(autostart_file()));
  EXPECT_EQ(script_names(), std::vector<std::string>{});

  // Switches both on outside portable mode first, so that an autostart file exists for the
  // portable call to remove.
  desktop::set_desktop_integration(true, true, desktop);
  portable_ = true;
  answer = desktop::set_desktop_integration(true, true, desktop);
  // Portable mode keeps the user's choice in the settings and holds back only the file; the
  // start-up task must not bring it back either.
  EXPECT_TRUE(answer.settings.start_at_login);
  EXPECT_EQ(desktop->settings(), (records::DesktopSettings{true, true, true}));
  EXPECT_FALSE(fs::exists(autostart_file()));
  desktop->run_startup_task();
  EXPECT_FALSE(fs::exists(autostart_file()));
}

TEST_F(DesktopService, TheStartUpTaskRemovesTheOlderEntriesOnly) {
  const auto autostart = dir_ / "home/.config/autostart";
  write_text(autostart / "quelt-s3-client.desktop", "[Desktop Entry]\n");
  write_text(autostart / "quelt-data.desktop", "[Desktop Entry]\n");
  write_text(autostart / "other.desktop", "[Desktop Entry]\n");
  // No settings file exists, so the defaults apply and the task also writes the current autostart
  // entry, which is why that name is expected beside the foreign one.
  make()->run_startup_task();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(autostart)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_THAT(names, ElementsAre("other.desktop", "quelt-secure-data.desktop"));
}

TEST_F(DesktopService, AFailedRefreshFailsTheCommandButKeepsTheSettings) {
  auto desktop = make();
  // The file managers' folder cannot be created: a file stands where it would go.
  write_text(dir_ / "home/.local/share/nautilus", "not a folder");
  try {
    // The settings are stored before the entries are refreshed. The command throws, yet both
    // memory and file hold the new values below.
    desktop::set_desktop_integration(true, false, desktop);
    FAIL() << "the refresh succeeded";
  } catch (const AppError& e) {
    EXPECT_THAT(e.display(), ::testing::StartsWith("IO error: "));
  }
  EXPECT_EQ(desktop::get_desktop_integration(desktop).settings, (records::DesktopSettings{true, false, true}));
  EXPECT_EQ(settings_file(), *records::write_pretty(records::DesktopSettings{true, false, true}));

  // A save that fails changes nothing.
  fs::remove(data_ / "desktop-integration.json");
  // A folder in place of the settings file makes the save fail. The values in memory must then
  // stay at {true, false, true}, not the ones asked for.
  fs::create_directory(data_ / "desktop-integration.json");
  EXPECT_THROW(desktop::set_desktop_integration(false, true, desktop), AppError);
  EXPECT_EQ(desktop->settings(), (records::DesktopSettings{true, false, true}));
}

TEST_F(DesktopService, TheMenuListsThePinsOfStoredProfilesInOrderAndFollowsTheLanguage) {
  auto profiles = credentials::ProfileManager::open(data_, true);
  ASSERT_TRUE(profiles);
  auto office = custom_profile("https://s3.example.com", "");
  office.name = "Office";
  const auto stored = commands::add_profile(office, **profiles);
  auto quick = std::make_shared<transfer::QuickUpload>(data_);
  const auto first = quick->pin(stored.id, "photos", "2024/");
  const auto second = quick->pin(stored.id, "docs", "");
  // A pin whose profile is gone is left out, without a gap in the numbering.
  quick->pin("00000000-0000-4000-8000-000000000000", "gone", "");

  auto desktop = make();
  // The service learns of pins and profiles only through attach(); a refresh without it lists no
  // destinations.
  desktop->attach(quick, *profiles);
  desktop->refresh_shell_integration();
  // script_names() sorts, so this proves which scripts exist but not their order. The order is
  // checked in the service menu below.
  EXPECT_THAT(script_names(), ElementsAre("Choose destination…", "Office › docs", "Office › photos › 2024"));
  const auto menu = read_text(dir_ / "home/.local/share/kio/servicemenus/quelt-secure-data-upload.desktop");
  // "docs" was pinned second but is item00, ahead of "photos". The pin without a profile uses up
  // no number: item02 directly follows the two destinations.
  EXPECT_THAT(menu, ::testing::HasSubstr("Actions=item00;item01;_SEPARATOR_;item02;\n"));
  EXPECT_THAT(menu, ::testing::HasSubstr("[Desktop Action item00]\nName=Office › docs\nExec=\"/opt/quelt data/quelt-data\" "
                                         "\"--upload\" \"--dest\" \"" + second.id + "\" %F\n"));
  EXPECT_THAT(menu, ::testing::HasSubstr("Name=Office › photos › 2024\nExec=\"/opt/quelt data/quelt-data\" "
                                         "\"--upload\" \"--dest\" \"" + first.id + "\" %F\n"));

  // APPIMAGE names the program when set.
  vars_["APPIMAGE"] = "/home/u/Quelt.AppImage";
  // The language is process-wide and this fixture has no TearDown to reset it, so English is put
  // back right after the refresh, before the checks.
  desktop::set_ui_language_flag(desktop::UiLanguage::Vietnamese);
  desktop->refresh_shell_integration();
  desktop::set_ui_language_flag(desktop::UiLanguage::English);
  // The folder's name is itself translated. A change of language must remove the folder under the
  // old name, or the file manager would show both.
  EXPECT_FALSE(fs::exists(scripts()));
  const auto vi = dir_ / "home/.local/share/nautilus/scripts/Tải lên bằng Quelt Secure Data";
  EXPECT_TRUE(fs::exists(vi / "Chọn nơi tải lên…"));
  EXPECT_THAT(read_text(vi / "Office › docs"), ::testing::HasSubstr("exec '/home/u/Quelt.AppImage' --upload --dest '"));
}

}  // namespace
}  // namespace quelt::testing
