#pragma once
// The file manager's "upload with" entries. Windows has one Explorer verb with a submenu and a
// Send To shortcut; the Linux desktop's file managers read files of their own, and this layer
// writes one set for each, all under $XDG_DATA_HOME (default ~/.local/share):
//
// - GNOME Files: a folder named after the menu title in nautilus/scripts, holding one
//   executable script per item (its file name is the label the Scripts menu shows);
// - Dolphin: the service menu kio/servicemenus/quelt-secure-data-upload.desktop, a submenu with
//   one action per item;
// - every file manager's "Open with" list: applications/quelt-secure-data-upload.desktop, the
//   counterpart of the Send To shortcut (`--upload` and the chosen items).
//
// Every path written is first put in a record file; removal deletes what the record names (only
// inside those folders), the fixed file names, and scripts carrying our first lines in the
// script folders of every title this program and its earlier editions used. Labels, paths and
// ids reach the files only through `file_manager_format.hpp`, so none of them can add a line, a
// key or an argument.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"

namespace quelt::platform {

/// One menu item: its label, and the pinned destination it uploads to (none: the user chooses).
struct FileManagerItem {
  std::string label;
  std::optional<std::string> destination;
  friend bool operator==(const FileManagerItem&, const FileManagerItem&) = default;
};

/// What to install: the submenu's title, the program the items start and the items in order.
struct FileManagerMenu {
  std::string title;
  std::filesystem::path executable;
  std::vector<FileManagerItem> items;
};

/// Where the entries go.
struct FileManagerLocations {
  std::filesystem::path scripts_dir;
  std::filesystem::path service_menus_dir;
  std::filesystem::path applications_dir;
  /// The record of every path written.
  std::filesystem::path record_file;
};

/// The file name of the Dolphin service menu and of the "Open with" entry.
inline constexpr std::string_view kFileManagerEntryFile = "quelt-secure-data-upload.desktop";
/// The first two lines of every script we write; removal recognises our scripts by them.
inline constexpr std::string_view kScriptHeader =
    "#!/bin/sh\n# Written by Quelt Secure Data: uploads the chosen items.\n";
/// The menu titles of this program and its earlier editions, in both languages: script folders
/// of these names are cleared of our scripts at every removal.
inline constexpr std::string_view kKnownMenuTitles[] = {
    "Upload with Quelt Secure Data", "Tải lên bằng Quelt Secure Data", "Upload with Quelt Data",
    "Tải lên bằng Quelt Data", "Upload to Quelt S3"};

/// The folders under $XDG_DATA_HOME (an absolute value) or $HOME/.local/share, with the record at
/// `record_file`.
std::expected<FileManagerLocations, std::string> xdg_file_manager_locations(const EnvLookup& env,
                                                                          std::filesystem::path record_file);

/// The script file names for `labels`, in order: "/" and control characters as "_", a leading
/// "." as "_" (the file would be hidden), an empty name as "_", cut to 255 bytes at a character
/// boundary, and a name taken by an earlier item followed by " (2)", " (3)", ...
std::vector<std::string> script_file_names(const std::vector<std::string>& labels);

/// The contents, as written (exposed for tests).
std::expected<std::string, std::string> upload_script_text(const std::filesystem::path& executable,
                                                           const std::optional<std::string>& destination);
std::expected<std::string, std::string> service_menu_text(const FileManagerMenu& menu);
std::expected<std::string, std::string> open_with_entry_text(const FileManagerMenu& menu);

/// Installs and removes the entries. Failures are `AppError` IoError.
class FileManagerEntries {
 public:
  virtual ~FileManagerEntries() = default;
  /// Removes what is there, then writes the entries of `menu`.
  virtual void install(const FileManagerMenu& menu) = 0;
  /// Removes every entry; nothing there counts as success.
  virtual void remove() = 0;
};

class XdgFileManagerEntries final : public FileManagerEntries {
 public:
  explicit XdgFileManagerEntries(FileManagerLocations locations);
  void install(const FileManagerMenu& menu) override;
  void remove() override;
  [[nodiscard]] const FileManagerLocations& locations() const noexcept { return locations_; }

 private:
  FileManagerLocations locations_;
};

}  // namespace quelt::platform
