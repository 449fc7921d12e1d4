// The file manager's entries and the autostart entry as the desktop reads them: GIO parses the
// Desktop Entry files and launches their Exec lines, the scripts run as GNOME Files runs them,
// and a program at a path full of shell and Exec metacharacters receives exactly its arguments.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_entry_launch.hpp"
#include "platform/file_manager.hpp"
#include "platform/file_manager_format.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {
namespace {

namespace fs = std::filesystem;
using platform::FileManagerItem;
using platform::FileManagerMenu;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An upper limit for one launch, not a delay: the wait ends soon after the process does.
constexpr auto kWait = std::chrono::seconds(60);

// A program that writes each of its arguments, NUL-terminated, to $RECORD.
fs::path write_recorder(const fs::path& path) {
  // An argument cannot contain NUL, so the record stays unambiguous even for arguments with
  // newlines or quotes. The redirection creates the file for an empty argument list too, which
  // tells "ran without arguments" from "did not run".
  write_text(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$RECORD\"\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Splits at each NUL and keeps empty arguments: "a\0\0b\0" gives "a", "" and "b". It relies on the
// NUL that the recorder writes after the last argument too.
std::vector<std::string> recorded_args(const fs::path& record) {
  std::vector<std::string> args;
  const auto text = read_text(record);
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The visible marker for an absent key keeps it apart from a key whose value is empty.
std::string value_of(const DesktopGroups& groups, std::string_view group, std::string_view key) {
  for (const auto& [name, keys] : groups) {
    if (name != group) continue;
    for (const auto& [k, v] : keys) {
      if (k == key) return v;
    }
  }
  return "<missing>";
}

// Keeps the order and any repeats of the names, so a key smuggled into a group shows up in a
// comparison.
std::vector<std::string> key_names(const DesktopGroups& groups, std::string_view group) {
  std::vector<std::string> names;
  for (const auto& [name, keys] : groups) {
    if (name == group) {
      for (const auto& [k, v] : keys) names.push_back(k);
    }
  }
  return names;
}

// The raw Exec value of `group`, as a launcher hands it to the Exec parser.
std::string raw_exec(const std::string& text, std::string_view group) {
  // Cut from the text rather than taken from parse_desktop_entry, because launch_exec stores the
  // value raw and GLib would otherwise unescape it twice. `exec` is the newline before the key and
  // 6 the length of "\nExec=": in "[A]\nExec=ab\n" it is 3, the value starts at 9, `end` is 11 and
  // the length is 11 - 3 - 6 = 2.
  const auto start = text.find("[" + std::string(group) + "]");
  const auto exec = text.find("\nExec=", start);
  const auto end = text.find('\n', exec + 1);
  return text.substr(exec + 6, end - exec - 6);
}

// Gives each test its own temporary tree, with every folder the entries are installed to inside
// it, so the user's real menus stay untouched. The whole fixture is skipped without GIO, as its
// tests read entries back through GLib.
class FileManagerEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gio_launch_available()) GTEST_SKIP() << "built without GIO";
  }
  platform::FileManagerLocations locations() const {
    return {dir_ / "share/nautilus/scripts", dir_ / "share/kio/servicemenus", dir_ / "share/applications",
            dir_ / "data/file-manager-entries.json"};
  }
  // The name has to match the variable in the script that write_recorder produces.
  std::map<std::string, std::string> record_env() const { return {{"RECORD", record_.string()}}; }

  // Has to be declared before the two paths below, whose initializers use it: members are
  // initialized in declaration order.
  TempDir dir_;
  // Every character a shell or the Exec rules give a meaning to, in the program's path ("%" is in
  // the id only: GIO looks for the program before it expands the field codes).
  fs::path program_dir_ = dir_ / "odd 'dir' \"q\" $HOME `id` \\x ;&|<>*?#()~";
  fs::path record_ = dir_ / "record";
};

TEST_F(FileManagerEntries, EveryFormatHandsAHostileProgramPathAndIdOverUnchanged) {
  fs::create_directories(program_dir_);
  const auto program = write_recorder(program_dir_ / "quelt data");
  // The "%F" inside has to arrive as these two characters; a launcher that took it for the field
  // code would put the file's path there.
  const std::string id = "a b'c\"d$e`f\\g%F;h";
  const auto file = dir_ / "my file ; $(x).txt";
  write_text(file, "x");

  // The first item carries a destination and becomes item00, the second has none and becomes
  // item01, which is why their command lines below differ by "--dest".
  const FileManagerMenu menu{"Upload with Quelt Secure Data", program, {{"Pin", id}, {"Choose", std::nullopt}}};
  const auto service_menu = platform::service_menu_text(menu);
  ASSERT_TRUE(service_menu) << service_menu.error();
  const auto open_with = platform::open_with_entry_text(menu);
  ASSERT_TRUE(open_with) << open_with.error();
  const auto autostart = platform::autostart_file_text({"Quelt Secure Data", program, {"--hidden"}});
  ASSERT_TRUE(autostart) << autostart.error();

  struct Case {
    std::string name;
    std::string exec;
    std::vector<fs::path> files;
    std::vector<std::string> expected;
  };
  // The second case passes a file and a folder and expects both in one call, in that order. The
  // autostart entry gets no files and has to deliver its own argument alone.
  const std::vector<Case> cases = {
      {"service menu, pinned", raw_exec(*service_menu, "Desktop Action item00"), {file},
       {"--upload", "--dest", id, file.string()}},
      {"service menu, choose", raw_exec(*service_menu, "Desktop Action item01"), {file, dir_.path()},
       {"--upload", file.string(), dir_.path().string()}},
      {"open with", raw_exec(*open_with, "Desktop Entry"), {file}, {"--upload", file.string()}},
      {"autostart", raw_exec(*autostart, "Desktop Entry"), {}, {"--hidden"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a launch that never reached the program could pass on the arguments of the
    // previous case.
    fs::remove(record_);
    std::string error;
    EXPECT_EQ(launch_exec(c.exec, c.files, record_env(), kWait, &error), 0) << error << "\nExec=" << c.exec;
    EXPECT_EQ(recorded_args(record_), c.expected);
  }

  // The GNOME Files script, run from the folder of the chosen file with its name.
  for (const auto& [destination, expected] :
       std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>>{
           {id, {"--upload", "--dest", id, file.filename().string()}},
           {std::nullopt, {"--upload", file.filename().string()}}}) {
    // Without a destination the script has to leave out "--dest" altogether, not pass it with an
    // empty value.
    const auto script_text = platform::upload_script_text(program, destination);
    ASSERT_TRUE(script_text);
    const auto script = dir_ / "script";
    write_text(script, *script_text);
    fs::permissions(script, fs::perms::owner_all);
    fs::remove(record_);
    // The argument is the bare file name, which means something only because the script runs from
    // the folder that holds the file.
    EXPECT_EQ(run_script(script, {file.filename().string()}, dir_.path(), record_env(), kWait), 0);
    EXPECT_EQ(recorded_args(record_), expected);
  }
}

TEST_F(FileManagerEntries, AHostileLabelStaysOneEntryWithItsOwnText) {
  // Written unescaped, this label would end the Name line, add a second Exec line and open a group
  // with the name of the real second item.
  const std::string label = "Evil\" 'x'\nExec=touch /tmp/pwned\n[Desktop Action item01]\\ %F";
  const FileManagerMenu menu{" Title\n=x", "/opt/quelt/quelt-data", {{label, "p1"}, {"Choose", std::nullopt}}};
  const auto text = platform::service_menu_text(menu);
  ASSERT_TRUE(text);
  const auto groups = parse_desktop_entry(*text);
  ASSERT_TRUE(groups) << *text;
  std::vector<std::string> names;
  for (const auto& [name, keys] : *groups) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("Desktop Entry", "Desktop Action item00", "Desktop Action item01"));
  // Exactly two keys: the "Exec=" in the label has to remain part of the Name value.
  EXPECT_THAT(key_names(*groups, "Desktop Action item00"), ElementsAre("Name", "Exec"));
  EXPECT_EQ(value_of(*groups, "Desktop Action item00", "Name"), label);
  // GLib drops plain spaces after the equals sign, so the leading space survives only if it was
  // written as an escape.
  EXPECT_EQ(value_of(*groups, "Desktop Entry", "X-KDE-Submenu"), " Title\n=x");
  // A separator above "Choose destination…" when pins precede it.
  EXPECT_EQ(value_of(*groups, "Desktop Entry", "Actions"), "item00;_SEPARATOR_;item01;");

  // As a script's file name: one plain name.
  EXPECT_THAT(platform::script_file_names({label}),
              ElementsAre("Evil\" 'x'_Exec=touch _tmp_pwned_[Desktop Action item01]\\ %F"));
}

TEST(ScriptFileNames, AreUsableNamesAndUnique) {
  // Each arrow takes three bytes in UTF-8, so dropping one whole leaves 253. A plain cut at the
  // usual limit of 255 bytes would keep two bytes of it and leave an invalid name.
  const std::string long_label = std::string(250, 'a') + "\u203A\u203A";  // 256 bytes, cut before the last arrow
  // An empty label still needs a name, and a leading dot is replaced because it would hide the
  // script or, for "..", name the parent folder. Repeated labels are numbered from 2 in their
  // order, so no script overwrites another.
  EXPECT_THAT(platform::script_file_names({"", ".hidden", "..", "a/b", "x", "x", "x", long_label}),
              ElementsAre("_", "_hidden", "_.", "a_b", "x", "x (2)", "x (3)", std::string(250, 'a') + "\u203A"));
}

TEST(DesktopExecArgument, RefusesControlCharacters) {
  // An Exec argument with a control character is refused, while the plain value below can carry
  // tabs and line breaks as escapes.
  EXPECT_FALSE(platform::desktop_exec_argument("a\nb"));
  EXPECT_FALSE(platform::desktop_exec_argument("a\tb"));
  // Piece by piece: the leading space becomes \s, the backslash is doubled, the inner space stays,
  // tab, return and newline become \t, \r and \n, and byte 1, which has no escape, becomes U+FFFD
  // (EF BF BD).
  EXPECT_EQ(platform::desktop_entry_value(" lead\\ \t\r\n\x01"), "\\slead\\\\ \\t\\r\\n\xEF\xBF\xBD");
}

TEST_F(FileManagerEntries, InstallWritesEachFormatAndRemoveTakesBackEveryFile) {
  platform::XdgFileManagerEntries entries(locations());
  const auto at = locations();
  // Two pins share a label but not an id, so both need a script and the second gets " (2)".
  const FileManagerMenu menu{"Upload with Quelt Secure Data", "/opt/q/quelt-data",
                             {{"Office › photos", "p1"}, {"Office › photos", "p2"}, {"Choose destination…", std::nullopt}}};
  entries.install(menu);

  const auto scripts = at.scripts_dir / "Upload with Quelt Secure Data";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(scripts)) names.push_back(e.path().filename().string());
  // A directory iterator has no defined order, so the names are sorted before they are compared.
  std::ranges::sort(names);
  EXPECT_THAT(names, ElementsAre("Choose destination…", "Office › photos", "Office › photos (2)"));
  // The whole mode is compared, so a group or other bit would fail as well as a missing execute
  // bit.
  EXPECT_EQ(fs::status(scripts / "Office › photos").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(at.service_menus_dir / platform::kFileManagerEntryFile).permissions(), fs::perms::owner_all);
  const auto open_with = parse_desktop_entry(read_text(at.applications_dir / platform::kFileManagerEntryFile));
  ASSERT_TRUE(open_with);
  // The two types cover files of unspecified content and folders, and the list ends with a
  // semicolon as Desktop Entry lists do.
  EXPECT_EQ(value_of(*open_with, "Desktop Entry", "MimeType"), "application/octet-stream;inode/directory;");
  EXPECT_TRUE(fs::exists(at.record_file));

  // A second install replaces the first: the entries of an unpinned destination go.
  entries.install({menu.title, menu.executable, {{"Choose destination…", std::nullopt}}});
  names.clear();
  for (const auto& e : fs::directory_iterator(scripts)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ElementsAre("Choose destination…"));

  // A file of the user's own in the script folder, and one the record names outside our folders,
  // stay; everything we wrote goes.
  write_text(scripts / "mine.sh", "#!/bin/sh\necho mine\n");
  const auto outside = dir_ / "keep.txt";
  write_text(outside, "keep");
  // Replaces the record, so it no longer names the files that install wrote and remove has to find
  // those without it. The second path starts with the scripts folder but leaves it through "..",
  // so comparing prefixes alone would take it for ours.
  write_text(at.record_file, nlohmann::json::array({outside.string(), (at.scripts_dir / "../x").string()}).dump());
  entries.remove();
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(scripts / "mine.sh"));
  EXPECT_FALSE(fs::exists(scripts / "Choose destination…"));
  EXPECT_FALSE(fs::exists(at.service_menus_dir / platform::kFileManagerEntryFile));
  EXPECT_FALSE(fs::exists(at.applications_dir / platform::kFileManagerEntryFile));
  EXPECT_FALSE(fs::exists(at.record_file));

  // Scripts of an earlier edition's title, without any record, are ours by their first lines.
  const auto old = at.scripts_dir / "Upload to Quelt S3";
  write_text(old / "Choose", std::string(platform::kScriptHeader) + "exec /old --upload \"$@\"\n");
  entries.remove();
  // The folder itself has to go too, not just the script in it.
  EXPECT_FALSE(fs::exists(old));
  // Nothing there: still a success.
  EXPECT_NO_THROW(entries.remove());
}

TEST_F(FileManagerEntries, AProgramPathThatCannotBeWrittenFailsBeforeAnythingIsWritten) {
  platform::XdgFileManagerEntries entries(locations());
  try {
    // The newline cannot be put into an Exec line. The checks after the catch expect neither
    // folder nor record, so every text has to be formed before the first write.
    entries.install({"Title", "/opt/new\nline/quelt-data", {{"Choose", std::nullopt}}});
    FAIL() << "installed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::IoError);
  }
  EXPECT_FALSE(fs::exists(locations().scripts_dir));
  EXPECT_FALSE(fs::exists(locations().record_file));
}

TEST(XdgAutostart, FollowsXdgConfigHomeAndRemovesItsFile) {
  TempDir dir;
  std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()}};
  // Captures `vars` by reference: each later change to the map is what the same lookup answers
  // from then on.
  const EnvLookup env = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(platform::xdg_autostart_dir(env), dir / "home/.config/autostart");
  // The XDG rules ask for absolute paths, so a relative value counts as unset and the folder under
  // HOME is used again.
  vars["XDG_CONFIG_HOME"] = "relative/ignored";
  EXPECT_EQ(platform::xdg_autostart_dir(env), dir / "home/.config/autostart");
  vars["XDG_CONFIG_HOME"] = (dir / "config").string();
  EXPECT_EQ(platform::xdg_autostart_dir(env), dir / "config/autostart");

  platform::XdgStartAtLogin autostart(env);
  const platform::AutostartEntry entry{"Quelt Secure Data", "/opt/q/quelt-data", {"--hidden"}};
  EXPECT_EQ(autostart.is_enabled(entry), false);
  ASSERT_TRUE(autostart.enable(entry));
  // The file name comes from the entry's name, in lower case with hyphens for spaces.
  const auto file = dir / "config/autostart/quelt-secure-data.desktop";
  EXPECT_EQ(autostart.is_enabled(entry), true);
  // This test does not use the fixture and runs without GIO too; just the reading through GLib
  // depends on it.
  if (gio_launch_available()) {
    const auto groups = parse_desktop_entry(read_text(file));
    ASSERT_TRUE(groups);
    EXPECT_EQ(value_of(*groups, "Desktop Entry", "Exec"), "\"/opt/q/quelt-data\" \"--hidden\"");
    EXPECT_EQ(value_of(*groups, "Desktop Entry", "Name"), "Quelt Secure Data");
  }
  ASSERT_TRUE(autostart.disable(entry));
  EXPECT_FALSE(fs::exists(file));
  // Disabling what is already disabled is a success, so callers need not check first.
  EXPECT_TRUE(autostart.disable(entry));
  vars.clear();
  EXPECT_FALSE(autostart.is_enabled(entry));
}

}  // namespace
}  // namespace quelt::testing
