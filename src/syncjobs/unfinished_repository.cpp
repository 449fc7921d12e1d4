/*
 * Decides whether a folder holds nothing but the beginnings of a repository, and can empty it.
 * `walk` lists the top folder and sends each name to `folder_entry` or `file_entry`, which work
 * relative to open folder descriptors; the first entry that does not fit ends the walk with an
 * error. The same walk serves both public functions: the test runs it in `Mode::Look`, while
 * clearing runs it in `Mode::Look` and then in `Mode::Clear`. The top folder itself stays.
 */
#include "syncjobs/unfinished_repository.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.hpp"
#include "base/unique_fd.hpp"

namespace quelt::syncjobs {
namespace {

// Inclusive: a file of 65536 bytes is accepted, one of 65537 is refused.
constexpr off_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kKeyNameLength = 64;
constexpr std::string_view kTemporaryMark = "-tmp-";
// Accepted only while nothing is in them; a single entry makes the whole folder refused.
constexpr std::string_view kEmptyFolders[] = {"index", "locks", "snapshots"};

// `Clear` repeats every check of `Look` and removes each entry once it has passed.
enum class Mode { Look, Clear };

// The one error for content that does not fit the layout, as opposed to a failed system call,
// which keeps its `errno`.
std::error_code not_ours() { return std::make_error_code(std::errc::directory_not_empty); }


// Upper-case digits are refused. The length test also keeps out empty text, which `all_of` alone
// would accept.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "{base}-tmp-{digits}" with a `base` that `named` accepts, or a plain `base` when `plain` holds.
template <class Named>
bool file_name_fits(std::string_view name, Named named, bool plain) {
  if (plain && named(name)) return true;
  // Split at the first mark: "config-tmp-12" gives "config" and "12". "config-tmp-" fails for want
  // of digits, and "config-tmp-1-tmp-2" fails because "1-tmp-2" is not all digits.
  const auto mark = name.find(kTemporaryMark);
  if (mark == std::string_view::npos) return false;
  const std::string_view digits = name.substr(mark + kTemporaryMark.size());
  return named(name.substr(0, mark)) && !digits.empty() &&
         std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

bool key_file_name(std::string_view name) {
  return file_name_fits(name, [](std::string_view base) { return lower_hex(base, kKeyNameLength); }, true);
}

// A plain "config" does not fit, so a folder that has one is never taken for unfinished.
bool config_temporary_name(std::string_view name) {
  return file_name_fits(name, [](std::string_view base) { return base == "config"; }, false);
}

// Reads the whole listing before returning, so the caller can remove entries without disturbing a
// listing in progress.
std::expected<std::vector<std::string>, std::error_code> names_in(int folder) {
  auto opened = open_listing(folder);
  if (!opened) return std::unexpected(opened.error());
  const UniqueDir listing = std::move(*opened);
  std::vector<std::string> names;
  // `readdir` returns null both at the end and on failure; only `errno` tells them apart, so it is
  // zeroed before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(errno_code());
  return names;
}

// A subfolder, never through a link.
std::expected<UniqueFd, std::error_code> open_folder(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) return fd;
  // With these flags a link or a plain file under a folder's name fails to open, which counts as
  // foreign content.
  if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(not_ours());
  return std::unexpected(errno_code());
}

// A small regular file (never a link); removed when clearing.
std::error_code file_entry(int parent, const std::string& name, Mode mode) {
  struct stat info {};
  // Examines the entry itself, so a link fails the regular-file test whatever it points to.
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno_code();
  if (!S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes) return not_ours();
  if (mode == Mode::Clear && ::unlinkat(parent, name.c_str(), 0) != 0) return errno_code();
  return {};
}

// What a folder may hold: nothing, two-digit hex subfolders that are themselves empty, or key
// files.
enum class Rule { Empty, Data, Keys };

// The folder `name` of `parent` by its rule: its entries looked at (and removed when clearing),
// then the folder itself removed when clearing.
std::error_code folder_entry(int parent, const std::string& name, Rule rule, Mode mode) {
  auto folder = open_folder(parent, name);
  if (!folder) return folder.error();
  auto names = names_in(folder->get());
  if (!names) return names.error();
  for (const auto& child : *names) {
    std::error_code error;
    // "data/0a" passes if empty. The recursion stops there, since `Rule::Empty` refuses every
    // child.
    if (rule == Rule::Data && lower_hex(child, 2)) {
      error = folder_entry(folder->get(), child, Rule::Empty, mode);
    } else if (rule == Rule::Keys && key_file_name(child)) {
      error = file_entry(folder->get(), child, mode);
    } else {
      error = not_ours();
    }
    if (error) return error;
  }
  // Removes only an empty folder, so an entry added since the listing makes this fail instead of
  // being lost.
  if (mode == Mode::Clear && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    return errno == ENOTEMPTY || errno == EEXIST ? not_ours() : errno_code();
  }
  return {};
}

std::error_code walk(const std::filesystem::path& path, Mode mode) {
  UniqueFd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return errno_code();
  auto names = names_in(top.get());
  if (!names) return names.error();
  // An empty folder shows no sign of a repository, so looking refuses it; when clearing, there is
  // simply nothing left to do.
  if (names->empty()) return mode == Mode::Look ? not_ours() : std::error_code();
  // Looked at as a whole before anything goes, so that a folder that is not ours loses nothing.
  for (const auto& name : *names) {
    std::error_code error;
    if (name == "data") {
      error = folder_entry(top.get(), name, Rule::Data, mode);
    } else if (name == "keys") {
      error = folder_entry(top.get(), name, Rule::Keys, mode);
    } else if (std::ranges::find(kEmptyFolders, name) != std::end(kEmptyFolders)) {
      error = folder_entry(top.get(), name, Rule::Empty, mode);
    } else if (config_temporary_name(name)) {
      error = file_entry(top.get(), name, mode);
    } else {
      error = not_ours();
    }
    if (error) return error;
  }
  return {};
}

}  // namespace

// Any error gives false, including a folder that is missing or cannot be read.
bool is_unfinished_repository(const std::filesystem::path& folder) { return !walk(folder, Mode::Look); }

std::expected<void, std::error_code> clear_unfinished_repository(const std::filesystem::path& folder) {
  if (const auto error = walk(folder, Mode::Look)) return std::unexpected(error);
  // A failure here can leave the folder partly cleared, since entries already removed are not
  // restored.
  if (const auto error = walk(folder, Mode::Clear)) return std::unexpected(error);
  return {};
}

}  // namespace quelt::syncjobs
