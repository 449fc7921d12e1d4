// The update service on its own: its files, phases, installation markers, and the background
// task's schedule and decisions on a clock of the test's own. The updater component here is a
// stand-in that answers as told; the real one against a real https server is in
// update_itest.cpp.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "records/record.hpp"
#include "support/temp_dir.hpp"
#include "update/updates.hpp"

namespace quelt::update {
namespace {

using testing::TempDir;
// The tests give times as offsets from this base. The restart marker case without `hidden` spells
// the same number out in its JSON, so the two must change together.
constexpr std::int64_t kStart = 1'800'000'000;
// The running version in these tests. Some JSON fixtures write 0.1.2 out by hand and must follow a
// change here.
constexpr std::string_view kVersion = "0.1.2";

// Virtual time: each sleep moves the clock on at once; after `horizon` seconds every sleep
// answers stop. `on_sleep` runs before each sleep with the time it starts at.
class FakeClock final : public UpdateClock {
 public:
  std::int64_t unix_now() override { return now; }
  // The time reached is compared inclusively: with a horizon of 30, a 30 s sleep from the start
  // returns true and the next whole second ends the run. The cast drops fractions, so a sleep
  // under one second leaves the clock where it was.
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    if (on_sleep) on_sleep(now);
    now += std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    return !stop.stop_requested() && now - kStart <= horizon;
  }
  // Public so that a test can move time between two calls without a sleep.
  std::int64_t now = kStart;
  std::int64_t horizon = 0;
  // Runs before the clock moves, which lets a test change the rig between two background passes.
  std::function<void(std::int64_t)> on_sleep;
};

// A verified package holding `content`.
Downloaded downloaded(const std::string& content) {
  // `value()` throws if the file cannot be created, so a broken temporary folder stops the test
  // here. The finished file becomes shared and const: copies of the returned value refer to the
  // same file.
  auto file = PackageFile::create("pkg").value();
  file->append(content);
  return {std::shared_ptr<const PackageFile>(std::move(file))};
}

// Answers every check with `outcome`, every download with `download`, every installation with
// `install_result`; notes the time of each check and each installation.
class FakeUpdater final : public UpdaterComponent {
 public:
  explicit FakeUpdater(FakeClock& clock) : clock_(clock) {}
  // Notes the virtual time and target before answering, so a check that is told to fail or time
  // out is counted too. The deadline and stop token are ignored; a timeout is simulated by setting
  // `outcome` to `TimedOut`.
  CheckOutcome check(const std::string& target, std::chrono::steady_clock::time_point, std::stop_token) override {
    checks.push_back(clock_.now);
    targets.push_back(target);
    return outcome;
  }
  DownloadOutcome download(const Release&, const DownloadProgress& progress, std::chrono::steady_clock::time_point,
                           std::stop_token) override {
    // One report that is already complete, 3 of 3. The phase tests expect it to add no second
    // `downloading` event to the list of states.
    if (progress) progress(3, 3);
    return download_result;
  }
  std::expected<InstallDone, std::string> install(const Release& release, const PackageFile& package) override {
    installs.push_back(clock_.now);
    // The file is read during the call, which proves that the package still exists when the
    // installation starts. The entry joins version and content, for example `9.9.9:pkg`.
    installed_packages.push_back(release.version + ":" + testing::read_text(package.path()));
    return install_result;
  }

  // By default nothing newer is found. Because the download and installation below succeed by
  // default, a test only has to set `outcome` to a release to reach `ready`.
  CheckOutcome outcome = NoUpdate{};
  DownloadOutcome download_result = downloaded("pkg");
  // This path, not the running executable, is what the service is expected to hand to
  // `request_restart`.
  std::expected<InstallDone, std::string> install_result = InstallDone{"/opt/quelt/Quelt.AppImage"};
  std::vector<std::int64_t> checks;
  std::vector<std::string> targets;
  std::vector<std::int64_t> installs;
  std::vector<std::string> installed_packages;

 private:
  // A reference to the clock that the service also uses, so recorded times and the service's own
  // times are on one scale. The clock must outlive this object.
  FakeClock& clock_;
};

// A newer version than `kVersion` by default. `FakeUpdater` reads neither the address nor the
// signature, so these only fill the fields.
Release release(std::string version = "9.9.9", std::optional<std::string> notes = "Notes") {
  return {std::move(version), std::move(notes), {"https://r.example/p", "c2ln"}};
}

// The service over a data folder with a recording host.
struct Rig {
  explicit Rig(std::optional<PackageKind> kind = PackageKind::AppImage, bool portable = false) {
    appimage = data.path() / "Quelt.AppImage";
    testing::write_text(appimage, "old");
    // The lambda looks at `appimage` and `appimage_set` when it is called, so tests can change
    // both after construction. Every other name answers as unset, which keeps the real environment
    // of the test machine out.
    env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "APPIMAGE" && appimage_set) return appimage.string();
      return std::nullopt;
    };
    facts = {.portable = portable, .kind = kind, .executable = std::filesystem::path("/opt/quelt/quelt-data")};
  }

  // Builds the service last, once the test has written its files: settings and the installed note
  // are read at the start. The updater and clock are shared, so their answers and time can still
  // be changed afterwards.
  Updates& make() {
    UpdateHost host;
    host.emit = [this](std::string_view event, const nlohmann::json& payload) {
      std::scoped_lock lock(mutex);
      events.push_back({std::string(event), payload});
    };
    host.set_tray_update_version = [this](const std::optional<std::string>& v) { tray_versions.push_back(v); };
    // `hidden` and `busy` are read through `this` at each call, so a change made between two
    // passes is seen by the next one.
    host.main_window_hidden = [this] { return hidden; };
    host.show_main_window = [this] { ++windows_shown; };
    host.show_notification = [this](const std::string& title, const std::string& body) {
      notifications.push_back(title + " | " + body);
    };
    // Only records the program. The test process goes on after a successful installation, which
    // lets tests look at the phase and markers left behind.
    host.request_restart = [this](const std::filesystem::path& program) { restarts.push_back(program); };
    host.busy = [this] { return busy; };
    updates = std::make_unique<Updates>(UpdatesOptions{
        .data_dir = data.path(), .current_version = std::string(kVersion), .facts = facts, .env = env,
        .component = updater, .host = std::move(host), .clock = clock});
    return *updates;
  }

  // Reduces the recorded events to the order of phase names. Other events, such as the request for
  // confirmation, are left out.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      if (name == kUpdateChangedEvent) out.push_back(payload["phase"]["state"].get<std::string>());
    }
    return out;
  }

  TempDir data;
  std::filesystem::path appimage;
  bool appimage_set = true;
  EnvLookup env;
  TargetFacts facts;
  // Must stay above `updater`, whose initializer dereferences it; members are initialized in the
  // order of declaration.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>(*clock);
  bool hidden = false;
  records::UpdateBusy busy;
  int windows_shown = 0;
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::optional<std::string>> tray_versions;
  std::vector<std::string> notifications;
  std::vector<std::filesystem::path> restarts;
  // Declared last and therefore destroyed first, while the data folder and the members its host
  // callbacks write to still exist.
  std::unique_ptr<Updates> updates;
};

// Compact JSON lets a test compare a whole phase, including null fields and key order, with one
// literal.
std::string phase_text(const records::UpdatePhase& phase) { return *records::write_compact(phase); }

TEST(UpdateFiles, SettingsAndInstalledNoteAreReadAtStart) {
  struct Case {
    std::string name;
    std::optional<std::string> settings;
    records::UpdateSettings expected;
  };
  // The expected pair is `automatic`, then `install_in_background`. The array form fills fields by
  // position, so `[false]` turns off only the first. A repeated key gives the defaults even though
  // both values say false.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {true, true}},
      {"empty object", "{}", {true, true}},
      {"automatic off", R"({"automatic": false})", {false, true}},
      {"array form", "[false]", {false, true}},
      {"null value", R"({"automatic": null})", {true, true}},
      {"key twice", R"({"automatic": false, "automatic": false})", {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.settings) testing::write_text(rig.data / "updates.json", *c.settings);
    EXPECT_EQ(rig.make().status().settings, c.expected);
  }

  Rig same;
  // The note counts because it names the running version. It stays on disk until it is dismissed.
  testing::write_text(same.data / "update-installed.json", R"({"version":"0.1.2","notes":"New"})");
  EXPECT_EQ(same.make().status().installed, (records::Installed{"0.1.2", "New"}));
  // Drops earlier events so that the check below is about the dismissal alone, which answers with
  // the new status and emits nothing.
  same.events.clear();
  EXPECT_FALSE(same.updates->dismiss_installed().installed.has_value());
  EXPECT_FALSE(std::filesystem::exists(same.data / "update-installed.json"));
  EXPECT_TRUE(same.events.empty());

  // Another version, broken JSON and a note without a version are each ignored, and the file is
  // deleted at the start instead of being kept for later.
  for (const std::string note : {R"({"version":"0.1.1","notes":null})", "{", R"({"notes":"x"})"}) {
    SCOPED_TRACE(note);
    Rig other;
    testing::write_text(other.data / "update-installed.json", note);
    EXPECT_FALSE(other.make().status().installed.has_value());
    EXPECT_FALSE(std::filesystem::exists(other.data / "update-installed.json"));
  }
}

// The result is the marker's `hidden` flag. An empty optional means that no marker counted, which
// differs from false, a valid marker for a visible window.
TEST(UpdateFiles, RestartMarkerCountsOnlyFreshForThisVersionAndIsAlwaysDeleted) {
  struct Case {
    std::string name;
    std::optional<std::string> text;
    std::optional<bool> expected;
  };
  // Takes an age, not a time: 899 gives `at` 1799999101, and -1 lies one second ahead of the
  // clock. Doubled braces are how fmt writes literal ones.
  const auto marker = [](std::int64_t age, std::string_view version, bool hidden) {
    return fmt::format(R"({{"at":{},"version":"{}","hidden":{}}})", kStart - age, version, hidden);
  };
  // A marker counts from age 0 up to but not including 900 seconds. Each rejected marker that is
  // valid JSON breaks one rule only; the one without `hidden`, for instance, has a fresh time and
  // the right version.
  const std::vector<Case> cases = {
      {"fresh, hidden", marker(0, kVersion, true), true},
      {"899 seconds, shown", marker(899, kVersion, false), false},
      {"900 seconds", marker(900, kVersion, true), std::nullopt},
      {"in the future", marker(-1, kVersion, true), std::nullopt},
      {"another version", marker(10, "0.1.1", true), std::nullopt},
      {"without hidden", R"({"at":1800000000,"version":"0.1.2"})", std::nullopt},
      {"not JSON", "restart", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.text) testing::write_text(dir / "update-restart.json", *c.text);
    EXPECT_EQ(read_restart_marker(dir.path(), kVersion, kStart), c.expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "update-restart.json"));
  }
}

TEST(UpdateFiles, SavedSettingsArePrettyAndAFailedSaveChangesNothing) {
  Rig rig;
  auto& updates = rig.make();
  const auto status = updates.save_settings({false, false});
  EXPECT_EQ(status.settings, (records::UpdateSettings{false, false}));
  EXPECT_EQ(testing::read_text(rig.data / "updates.json"),
            "{\n  \"automatic\": false,\n  \"install_in_background\": false\n}");
  // The save emits exactly one change event, and the phase in it is still idle.
  EXPECT_EQ(rig.states(), std::vector<std::string>{"idle"});

  // A data folder that is a file cannot be written.
  Rig broken;
  // `Rig` has already written this path as a regular file, so nothing can be created beneath it.
  // No check runs here, which is why the component can be left null.
  auto blocked = std::make_unique<Updates>(UpdatesOptions{.data_dir = broken.appimage,
                                                                  .current_version = "0.1.2",
                                                                  .facts = {},
                                                                  .env = process_env,
                                                                  .component = nullptr,
                                                                  .host = {},
                                                                  .clock = nullptr});
  try {
    blocked->save_settings({false, true});
    FAIL() << "the save went through";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.display().starts_with("IO error: ")) << e.display();
  }
  // The failed save asked for false and true, yet the status still shows the defaults: the
  // settings in memory change only if the write succeeds.
  EXPECT_EQ(blocked->status().settings, (records::UpdateSettings{true, true}));
}

TEST(UpdateTarget, ManualReasonsAndTargets) {
  using records::ManualUpdateReason;
  const std::filesystem::path exe = "/usr/bin/quelt-data";
  // The order of the rules matters: a portable copy is manual even though its package kind would
  // have a target.
  EXPECT_EQ(update_target({.portable = true, .kind = PackageKind::AppImage, .executable = exe}),
            std::unexpected(ManualUpdateReason::Portable));
  EXPECT_EQ(update_target({.kind = std::nullopt, .executable = exe}), std::unexpected(ManualUpdateReason::Development));
  // The path decides here. A Debian package in `/usr/bin` gets a target below, but a folder named
  // `AppTranslocation`, which macOS uses for its temporary read-only copies, makes the copy
  // manual.
  EXPECT_EQ(update_target({.kind = PackageKind::Deb, .executable = "/x/AppTranslocation/y/quelt-data"}),
            std::unexpected(ManualUpdateReason::Translocated));
  EXPECT_EQ(update_target({.kind = PackageKind::Rpm, .executable = exe}), std::unexpected(ManualUpdateReason::Package));
  EXPECT_EQ(update_target({.kind = PackageKind::Deb, .executable = exe}), "linux-x86_64-deb");
  EXPECT_EQ(update_target({.kind = PackageKind::AppImage, .executable = std::nullopt}), "linux-x86_64-appimage");
  // A target is system, architecture and package kind joined by hyphens. The calls above leave out
  // the first two and get `linux` and `x86_64`.
  EXPECT_EQ(update_target({.kind = PackageKind::Nsis, .os = "windows", .arch = "x86_64", .executable = std::nullopt}), "windows-x86_64-nsis");

  // A manual copy never checks; its status says why.
  Rig development(std::nullopt);
  auto& updates = development.make();
  // `update_check` takes a shared pointer, but the rig owns the service through a unique one. The
  // empty deleter lends it out without deleting it a second time.
  EXPECT_EQ(update_check(std::shared_ptr<Updates>(&updates, [](Updates*) {})).manual, ManualUpdateReason::Development);
  EXPECT_TRUE(development.updater->checks.empty());
  EXPECT_TRUE(development.events.empty());
}

// Starts from a combination that is accepted and then changes one condition at a time: the
// executable, the package kind, the `APPIMAGE` variable and the folder.
TEST(UpdateTarget, SilentInstallationNeedsAWritableAppImageFolder) {
  Rig rig;
  const std::optional<std::filesystem::path> exe = "/opt/quelt/quelt-data";
  EXPECT_TRUE(can_install_silently(PackageKind::AppImage, exe, rig.env));
  EXPECT_FALSE(can_install_silently(PackageKind::AppImage, std::nullopt, rig.env));
  EXPECT_FALSE(can_install_silently(PackageKind::Deb, exe, rig.env));
  EXPECT_TRUE(can_install_silently(PackageKind::Nsis, exe, rig.env));
  rig.appimage_set = false;
  EXPECT_FALSE(can_install_silently(PackageKind::AppImage, exe, rig.env));
  rig.appimage_set = true;
  rig.appimage = rig.data / "missing-folder" / "Quelt.AppImage";
  EXPECT_FALSE(can_install_silently(PackageKind::AppImage, exe, rig.env));
  // The one entry allowed is the AppImage that `Rig` wrote. A second would be a leftover of the
  // write probe or a created `missing-folder`.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rig.data.path()), {}), 1) << "the probe file stayed";
}

TEST(UpdateCheck, EachOutcomeSettlesItsPhase) {
  struct Case {
    std::string name;
    CheckOutcome check;
    DownloadOutcome download;
    std::vector<std::string> states;
    std::string phase;
  };
  const auto pkg = downloaded("pkg");
  // `TimedOut` reads differently by stage: during the check the server did not answer, during the
  // download it took too long. Notes made only of white space become null.
  const std::vector<Case> cases = {
      {"nothing newer", NoUpdate{}, pkg, {"checking", "up_to_date"}, R"({"state":"up_to_date"})"},
      {"no package for the target", NoPackage{"linux-x86_64-appimage"}, pkg, {"checking", "up_to_date"},
       R"({"state":"up_to_date"})"},
      {"feed error", UpdateError{"The update server answered 500 for the release manifest."}, pkg,
       {"checking", "failed"}, R"({"state":"failed","message":"The update server answered 500 for the release manifest."})"},
      {"no answer in time", TimedOut{}, pkg, {"checking", "failed"},
       R"({"state":"failed","message":"The update server did not answer."})"},
      {"found and downloaded", release(), pkg, {"checking", "downloading", "ready"},
       R"({"state":"ready","version":"9.9.9","notes":"Notes"})"},
      {"blank notes", release("9.9.9", " \n\t"), pkg, {"checking", "downloading", "ready"},
       R"({"state":"ready","version":"9.9.9","notes":null})"},
      {"bad signature", release(), UpdateError{"The update's signature does not match the package."},
       {"checking", "downloading", "failed"},
       R"({"state":"failed","message":"The update's signature does not match the package."})"},
      {"download too long", release(), TimedOut{}, {"checking", "downloading", "failed"},
       R"({"state":"failed","message":"The download took too long."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.updater->outcome = c.check;
    rig.updater->download_result = c.download;
    auto& updates = rig.make();
    updates.check_and_download();
    EXPECT_EQ(rig.states(), c.states);
    EXPECT_EQ(phase_text(updates.status().phase), c.phase);
    // The time is set whatever the outcome, so a failed check counts as a check as well.
    EXPECT_EQ(updates.status().last_checked, kStart);
    EXPECT_EQ(rig.updater->targets, std::vector<std::string>{"linux-x86_64-appimage"});
    const bool ready = c.states.back() == "ready";
    // The last value sent to the tray must be the version when ready and empty otherwise, so no
    // outdated offer stays in the menu.
    EXPECT_EQ(rig.tray_versions.back(), ready ? std::optional<std::string>("9.9.9") : std::nullopt);
    // A ready update is not looked for again.
    updates.check_and_download();
    EXPECT_EQ(rig.updater->checks.size(), ready ? 1u : 2u);
  }
}

TEST(UpdateInstall, WritesTheMarkersInstallsAndRestarts) {
  Rig rig;
  auto& updates = rig.make();
  // A refused request returns an error but leaves the phase alone, so no event follows.
  EXPECT_EQ(updates.install(false), std::unexpected(std::string("No update is ready to install.")));
  EXPECT_TRUE(rig.events.empty());

  rig.updater->outcome = release();
  updates.check_and_download();
  updates.set_install_when_idle(true);
  // Separates the installation from the check, so the restart marker below shows that its `at` is
  // the time of installation.
  rig.clock->now += 5;
  // The argument says whether to come back hidden. It ends up in the restart marker, though
  // `rig.hidden` is false here.
  ASSERT_TRUE(updates.install(true).has_value());
  EXPECT_EQ(rig.updater->installed_packages, std::vector<std::string>{"9.9.9:pkg"});
  EXPECT_EQ(rig.restarts, std::vector<std::filesystem::path>{"/opt/quelt/Quelt.AppImage"});
  EXPECT_EQ(testing::read_text(rig.data / "update-installed.json"), R"({"version":"9.9.9","notes":"Notes"})");
  EXPECT_EQ(testing::read_text(rig.data / "update-restart.json"),
            fmt::format(R"({{"at":{},"version":"9.9.9","hidden":true}})", kStart + 5));
  const auto status = updates.status();
  EXPECT_EQ(phase_text(status.phase), R"({"state":"installing","version":"9.9.9"})");
  // The wish set above is used up by the installation.
  EXPECT_FALSE(status.install_when_idle);
  // A second request finds the installation under way.
  EXPECT_EQ(updates.install(false), std::unexpected(std::string("No update is ready to install.")));
}

// The same message reaches the caller and the failed phase. With the package dropped, a second
// attempt needs a new check and download first.
TEST(UpdateInstall, AFailedInstallationRemovesTheMarkersAndDropsThePackage) {
  Rig rig;
  rig.updater->outcome = release();
  rig.updater->install_result = std::unexpected(std::string("disk full"));
  auto& updates = rig.make();
  updates.check_and_download();
  EXPECT_EQ(updates.install(false), std::unexpected(std::string("Could not install version 9.9.9: disk full")));
  EXPECT_FALSE(std::filesystem::exists(rig.data / "update-installed.json"));
  EXPECT_FALSE(std::filesystem::exists(rig.data / "update-restart.json"));
  EXPECT_TRUE(rig.restarts.empty());
  EXPECT_EQ(phase_text(updates.status().phase),
            R"({"state":"failed","message":"Could not install version 9.9.9: disk full"})");
  EXPECT_EQ(updates.install(false), std::unexpected(std::string("No update is ready to install.")));
}

TEST(UpdateInstall, TrayRequestAsksThePageWhileWorkRuns) {
  Rig rig;
  rig.updater->outcome = release();
  // One piece of running work is enough: the tray request then shows the window and asks there
  // instead of installing.
  rig.busy = {0, 1};
  auto& updates = rig.make();
  updates.check_and_download();
  updates.install_from_tray();
  EXPECT_EQ(rig.windows_shown, 1);
  EXPECT_EQ(rig.events.back().first, kUpdateConfirmEvent);
  EXPECT_TRUE(rig.updater->installs.empty());

  // With nothing running the same request installs at once. The tray call returns no result, so
  // the failure has to reach the user as a notification.
  rig.busy = {};
  rig.updater->install_result = std::unexpected(std::string("read-only"));
  updates.install_from_tray();
  ASSERT_EQ(rig.notifications.size(), 1u);
  EXPECT_EQ(rig.notifications[0], "Update not installed | Could not install version 9.9.9: read-only");
}

TEST(UpdateSchedule, ChecksThirtySecondsInThenEverySixHoursOrHourlyAfterAFailure) {
  Rig rig;
  auto& updates = rig.make();
  // Ends at 43,350 s: room for the check at 43,230 and two more passes, which must not check
  // again.
  rig.clock->horizon = 30 + 2 * 21'600 + 120;
  // The default stop token can never be triggered, so the run ends only when the clock's sleep
  // returns false.
  updates.run_background_task({});
  // Passes come every 60 s from 30 s on: the first at or past each interval checks.
  EXPECT_EQ(rig.updater->checks, (std::vector<std::int64_t>{kStart + 30, kStart + 21'630, kStart + 43'230}));

  Rig failing;
  failing.updater->outcome = UpdateError{"down"};
  auto& failed = failing.make();
  // Ends at 7,260 s, after the pass at 7,230 and before the one at 7,290.
  failing.clock->horizon = 30 + 2 * 3'600 + 30;
  failed.run_background_task({});
  EXPECT_EQ(failing.updater->checks, (std::vector<std::int64_t>{kStart + 30, kStart + 3'630, kStart + 7'230}));

  Rig off;
  off.make().save_settings({false, true});
  // Long enough for five checks at the six-hour interval, so an empty list shows that the setting
  // holds them back.
  off.clock->horizon = 100'000;
  off.updates->run_background_task({});
  EXPECT_TRUE(off.updater->checks.empty());
  off.updates->check_and_download();
  EXPECT_EQ(off.updater->checks.size(), 1u) << "update_check still checks with automatic off";
}

// Runs the background task over `minutes` passes after a ready update was found at the first.
struct ReadyRun {
  // The defaults describe the case in which a silent installation is allowed; each scenario
  // changes only what it is about.
  std::optional<PackageKind> kind = PackageKind::AppImage;
  bool hidden = true;
  bool install_when_idle = false;
  bool fail_first_install = false;
  // Busy during the first `busy_passes` passes.
  int busy_passes = 0;
};

struct ReadyResult {
  // Pass numbers (0 = the first pass, 30 s after start) at which installations ran.
  std::vector<std::int64_t> install_passes;
  std::vector<std::string> notifications;
  std::vector<std::filesystem::path> restarts;
  // Empty when no restart marker is left after the run, as when nothing was installed or the
  // installation failed.
  std::optional<bool> restart_hidden;
};

// Drives the real background task through one scenario in virtual time, changing the rig from the
// sleep hook, then turns recorded times back into pass numbers.
ReadyResult run_ready(const ReadyRun& run, int passes) {
  Rig rig(run.kind);
  rig.hidden = run.hidden;
  rig.updater->outcome = release();
  if (run.fail_first_install) rig.updater->install_result = std::unexpected(std::string("boom"));
  auto& updates = rig.make();
  if (run.install_when_idle) updates.set_install_when_idle(true);
  // The last pass is included: with 5, passes 0 to 5 run, the last at 330 s after the start.
  rig.clock->horizon = 30 + 60 * passes;
  rig.clock->on_sleep = [&](std::int64_t now) {
    const auto pass = (now - kStart - 30) / 60;  // the pass that just ended
    // Sets the load for the coming pass. With 3 busy passes, the sleep after pass 1 computes 2 < 3
    // and keeps pass 2 busy; after pass 2, 3 < 3 is false and pass 3 is idle.
    rig.busy = pass + 1 < run.busy_passes ? records::UpdateBusy{0, 1} : records::UpdateBusy{};
    // Only the first installation fails; the next check (an hour later) finds the release again.
    if (!rig.updater->installs.empty()) rig.updater->install_result = InstallDone{"/opt/quelt/Quelt.AppImage"};
  };
  rig.busy = run.busy_passes > 0 ? records::UpdateBusy{1, 0} : records::UpdateBusy{};
  updates.run_background_task({});
  ReadyResult result;
  // An installation at 90 s after the start gives (90 - 30) / 60 = pass 1.
  for (const auto at : rig.updater->installs) result.install_passes.push_back((at - kStart - 30) / 60);
  result.notifications = rig.notifications;
  result.restarts = rig.restarts;
  if (std::filesystem::exists(rig.data / "update-restart.json")) {
    result.restart_hidden = records::read_text<records::Restart>(testing::read_text(rig.data / "update-restart.json"))->hidden;
  }
  return result;
}

TEST(UpdateSchedule, ReadyUpdateDecisions) {
  const std::string ready_note =
      "Quelt Secure Data 9.9.9 is ready | Open Quelt Secure Data and restart it to finish updating.";
  {
    SCOPED_TRACE("AppImage hidden in the tray, nothing running: silent on the second idle pass, restarts hidden");
    const auto r = run_ready({}, 5);
    // Pass 0 finds and downloads the release; the installation waits for pass 1, a second idle
    // pass in a row.
    EXPECT_EQ(r.install_passes, std::vector<std::int64_t>{1});
    EXPECT_EQ(r.restart_hidden, true);
    EXPECT_TRUE(r.notifications.empty());
  }
  {
    SCOPED_TRACE("window visible: neither installed nor notified");
    const auto r = run_ready({.hidden = false}, 5);
    EXPECT_TRUE(r.install_passes.empty());
    EXPECT_TRUE(r.notifications.empty());
  }
  {
    SCOPED_TRACE("a Debian package hidden in the tray: notified once, never installed silently");
    // Six passes see the ready update but only one notification appears, so it is not repeated
    // each minute.
    const auto r = run_ready({.kind = PackageKind::Deb}, 5);
    EXPECT_TRUE(r.install_passes.empty());
    EXPECT_EQ(r.notifications, std::vector<std::string>{ready_note});
  }
  {
    SCOPED_TRACE("install when idle, work running for three passes, window visible: installs at the first idle pass");
    // Passes 0 to 2 are busy. Pass 3 installs at once: an explicit wish needs neither a hidden
    // window nor a second idle pass.
    const auto r = run_ready({.hidden = false, .install_when_idle = true, .busy_passes = 3}, 6);
    EXPECT_EQ(r.install_passes, std::vector<std::int64_t>{3});
    EXPECT_EQ(r.restart_hidden, false);
  }
  {
    SCOPED_TRACE("after a failed installation: later ready updates are only notified");
    // 70 passes reach 4,230 s, past the hourly check after the failure. By then an installation
    // would succeed, so the empty `restarts` shows that none was tried again.
    const auto r = run_ready({.fail_first_install = true}, 70);
    EXPECT_EQ(r.install_passes, std::vector<std::int64_t>{1});
    EXPECT_TRUE(r.restarts.empty());
    EXPECT_EQ(r.notifications, std::vector<std::string>{ready_note});
  }
}

}  // namespace
}  // namespace quelt::update
