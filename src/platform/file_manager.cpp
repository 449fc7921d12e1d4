/*
 * Adds upload entries to Linux file managers: Nautilus scripts, a KDE service menu and an "open
 * with" desktop entry. install() first calls remove(), builds all texts, writes a record of the
 * paths it is about to create and only then creates them. remove() works from that record, but
 * checks each path and also looks in the known places, so entries can be cleared when the record
 * is lost. The text builders touch no files and return errors as values, while install() and
 * remove() throw.
 */
#include "platform/file_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "platform/file_manager_format.hpp"

namespace quelt::platform {

namespace fs = std::filesystem;

namespace {

// The usual Linux limit for one file name, counted in bytes and not characters.
constexpr std::size_t kMaxFileNameBytes = 255;

AppError io_failure(const fs::path& path, int error) {
  return AppError::io(fmt::format("{}: {}", path.string(), std::strerror(error)));
}

// Cuts `name` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_to_bytes(std::string name, std::size_t limit) {
  if (name.size() <= limit) return name;
  // name[end] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut moves
  // back, so a character that does not fit goes whole: "a" plus a two-byte letter cut to 2 bytes
  // leaves "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

// Makes a label usable as a single file name. Slashes and control characters become "_", and so
// does a leading dot, which would hide the file or, for "..", name the parent folder. An empty
// label gives "_".
std::string script_base_name(const std::string& label) {
  std::string name;
  for (const char c : label) {
    const auto u = static_cast<unsigned char>(c);
    name += (c == '/' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  if (name.empty()) name = "_";
  if (name.front() == '.') name.front() = '_';
  return cut_to_bytes(std::move(name), kMaxFileNameBytes);
}

// Writes `text` to `path` through the atomic writer and gives it `mode`.
void write_entry(const fs::path& path, const std::string& text, fs::perms mode) {
  write_file_atomic(path, text);
  std::error_code ec;
  // The mode is set after the atomic write because that write puts the file in place.
  fs::permissions(path, mode, ec);
  if (ec) throw AppError::from_io(ec);
}

void create_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw AppError::io(fmt::format("{}: {}", dir.string(), ec.message()));
}

// Reads the paths that install() recorded. A missing file, broken JSON or another JSON type gives
// an empty list, since the parser is told not to throw, and entries that are not strings are
// skipped. Removal can thus go on with a damaged record.
std::vector<fs::path> read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const auto value = nlohmann::json::parse(in, nullptr, false);
  std::vector<fs::path> paths;
  if (!value.is_array()) return paths;
  for (const auto& entry : value) {
    if (entry.is_string()) paths.emplace_back(entry.get<std::string>());
  }
  return paths;
}

// Whether a recorded path is one this layer could have written: a plain name directly in one of
// its folders, or in a script folder directly below the scripts folder.
bool is_ours_to_remove(const FileManagerLocations& at, const fs::path& path) {
  // The record is plain data on disk, so its paths are checked before anything is deleted. A path
  // must equal its normal form, which refuses "scripts/../other", and one ending in a slash has no
  // file name and fails too.
  if (!path.is_absolute() || path.lexically_normal() != path || !path.has_filename()) return false;
  const auto name = path.filename();
  if (name == "." || name == "..") return false;
  const auto parent = path.parent_path();
  // A parent equal to scripts_dir admits the script folder itself; the last test admits the
  // scripts one level below it.
  return parent == at.service_menus_dir || parent == at.applications_dir || parent == at.scripts_dir ||
         parent.parent_path() == at.scripts_dir;
}

// Deletes a file (or a link, never what it points to); a missing one is fine.
void unlink_entry(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return;
  throw io_failure(path, errno);
}

// Recognises a script as ours by its first bytes. A file shorter than the header makes the read
// fail and is not taken for ours.
bool starts_with_header(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(kScriptHeader.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in && head == kScriptHeader;
}

}  // namespace

// Uses XDG_DATA_HOME when it is an absolute path, else ~/.local/share, and creates nothing.
std::expected<FileManagerLocations, std::string> xdg_file_manager_locations(const EnvLookup& env,
                                                                          fs::path record_file) {
  fs::path data;
  if (auto value = env("XDG_DATA_HOME"); value && !value->empty() && fs::path(*value).is_absolute()) {
    data = *value;
  } else if (auto home = env("HOME"); home && !home->empty() && fs::path(*home).is_absolute()) {
    data = fs::path(*home) / ".local" / "share";
  } else {
    return std::unexpected(std::string("Cannot name the file manager's folders: neither XDG_DATA_HOME nor HOME is an absolute path"));
  }
  return FileManagerLocations{data / "nautilus" / "scripts", data / "kio" / "servicemenus", data / "applications",
                              std::move(record_file)};
}

// Returns one name per label, in the same order, because install() pairs names and menu items by
// index.
std::vector<std::string> script_file_names(const std::vector<std::string>& labels) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const auto& label : labels) {
    const auto base = script_base_name(label);
    auto name = base;
    // Repeated names are numbered from 2: "Docs", "Docs" gives "Docs" and "Docs (2)". A later
    // label that is itself "Docs (2)" becomes "Docs (2) (2)".
    for (int n = 2; taken.contains(name); ++n) {
      const auto suffix = fmt::format(" ({})", n);
      // The base is cut, not the suffix, so the number survives at full length: " (2)" takes 4
      // bytes and leaves 251 for the base.
      name = cut_to_bytes(base, kMaxFileNameBytes - suffix.size()) + suffix;
    }
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

// Builds a shell script that replaces itself with the program and passes on its own arguments.
// Path and id are quoted for the shell, and "$@" keeps file names with spaces whole.
std::expected<std::string, std::string> upload_script_text(const fs::path& executable,
                                                           const std::optional<std::string>& destination) {
  // A NUL cannot be in a path, and a pin id holding one is refused with the others' rule.
  std::string command = "exec " + shell_single_quoted(executable.string()) + " --upload";
  if (destination) {
    if (destination->find('\0') != std::string::npos) return std::unexpected(std::string("the id holds a NUL"));
    command += " --dest " + shell_single_quoted(*destination);
  }
  return std::string(kScriptHeader) + command + " \"$@\"\n";
}

// Builds one submenu: the Actions line fixes the order and each id in it has its own group. Two
// items with destinations and one without give "item00;item01;_SEPARATOR_;item02;". One command
// that cannot be written fails the whole menu.
std::expected<std::string, std::string> service_menu_text(const FileManagerMenu& menu) {
  std::string actions;
  std::string groups;
  for (std::size_t i = 0; i < menu.items.size(); ++i) {
    const auto& item = menu.items[i];
    std::vector<std::string> command{menu.executable.string(), "--upload"};
    if (item.destination) {
      command.emplace_back("--dest");
      command.push_back(*item.destination);
    }
    auto exec = desktop_exec_line(command, "%F");
    if (!exec) return std::unexpected(exec.error());
    // The id comes from the position, so labels may repeat or hold any characters without breaking
    // the group names.
    const auto id = fmt::format("item{:02}", i);
    // The counterpart of Explorer's separator above "Choose destination…".
    if (!item.destination && i != 0) actions += "_SEPARATOR_;";
    actions += id + ";";
    groups += fmt::format("\n[Desktop Action {}]\nName={}\nExec={}\n", id, desktop_entry_value(item.label), *exec);
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Service\n"
      "MimeType=all/all;\n"
      "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
      "X-KDE-Submenu={}\n"
      "Actions={}\n"
      "{}",
      desktop_entry_value(menu.title), actions, groups);
}

// This entry has no destination argument; its types cover files of unknown kind and folders.
std::expected<std::string, std::string> open_with_entry_text(const FileManagerMenu& menu) {
  const std::vector<std::string> command{menu.executable.string(), "--upload"};
  auto exec = desktop_exec_line(command, "%F");
  if (!exec) return std::unexpected(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "MimeType=application/octet-stream;inode/directory;\n"
      "Terminal=false\n",
      desktop_entry_value(menu.title), *exec);
}

XdgFileManagerEntries::XdgFileManagerEntries(FileManagerLocations locations) : locations_(std::move(locations)) {}

// Replaces all entries with those of `menu`. The old ones are removed first, so after an exception
// the former menu may already be gone.
void XdgFileManagerEntries::install(const FileManagerMenu& menu) {
  remove();

  // Everything is built before anything is written.
  auto service_menu = service_menu_text(menu);
  auto open_with = open_with_entry_text(menu);
  if (!service_menu || !open_with) throw AppError::io(service_menu ? open_with.error() : service_menu.error());
  std::vector<std::string> labels;
  for (const auto& item : menu.items) labels.push_back(item.label);
  const auto names = script_file_names(labels);
  const auto script_dir = locations_.scripts_dir / script_base_name(menu.title);
  std::vector<std::pair<fs::path, std::string>> scripts;
  for (std::size_t i = 0; i < menu.items.size(); ++i) {
    auto text = upload_script_text(menu.executable, menu.items[i].destination);
    if (!text) throw AppError::io(text.error());
    scripts.emplace_back(script_dir / names[i], std::move(*text));
  }

  // The record first: whatever a crash leaves written is named in it.
  nlohmann::json record = nlohmann::json::array();
  // The folder is recorded along with its scripts so that remove() can also delete it once it is
  // empty.
  record.push_back(script_dir.string());
  for (const auto& [path, text] : scripts) record.push_back(path.string());
  const auto service_menu_file = locations_.service_menus_dir / kFileManagerEntryFile;
  const auto open_with_file = locations_.applications_dir / kFileManagerEntryFile;
  record.push_back(service_menu_file.string());
  record.push_back(open_with_file.string());
  // The replace handler keeps dump() from throwing on a path whose bytes are not valid UTF-8.
  write_file_atomic(locations_.record_file, record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));

  constexpr auto kExecutable = fs::perms::owner_all;
  create_folder(script_dir);
  for (const auto& [path, text] : scripts) write_entry(path, text, kExecutable);
  // Dolphin runs only service menus that are executable.
  create_folder(locations_.service_menus_dir);
  write_entry(service_menu_file, *service_menu, kExecutable);
  create_folder(locations_.applications_dir);
  write_entry(open_with_file, *open_with, kPrivateFileMode);
}

// Can be called repeatedly and with nothing installed, because missing files and folders are
// passed over. A file that cannot be deleted throws and ends the removal there.
void XdgFileManagerEntries::remove() {
  std::vector<fs::path> folders;
  for (const auto& path : read_record(locations_.record_file)) {
    if (!is_ours_to_remove(locations_, path)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Folders wait until the end: the record names the script folder before its scripts, and
      // rmdir succeeds only on an empty folder.
      folders.push_back(path);
    } else {
      unlink_entry(path);
    }
  }
  // Both files have fixed names, so they are removed even when no record names them.
  unlink_entry(locations_.service_menus_dir / kFileManagerEntryFile);
  unlink_entry(locations_.applications_dir / kFileManagerEntryFile);
  // Scripts of ours whose record is gone, in the folders of every title we used.
  for (const auto title : kKnownMenuTitles) {
    const auto dir = locations_.scripts_dir / std::string(title);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // is_regular_file follows links, hence the separate link test: a user's link to one of our
      // scripts is left alone.
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && starts_with_header(it->path())) unlink_entry(it->path());
    }
    folders.push_back(dir);
  }
  // Our script folders go when they are empty; a folder holding anything else stays.
  for (const auto& dir : folders) ::rmdir(dir.c_str());
  // The record goes last. If an earlier deletion throws, it is still there and the next call can
  // try the same paths again.
  unlink_entry(locations_.record_file);
}

}  // namespace quelt::platform
