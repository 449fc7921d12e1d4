#include "base/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/unique_fd.hpp"

namespace quelt {
namespace {

constexpr mode_t kPrivateMode = static_cast<mode_t>(kPrivateFolderMode);
// The permission bits of the group and of others.
constexpr mode_t kForeignBits = S_IRWXG | S_IRWXO;


// Takes the foreign bits off an open file or folder of ours; true when it changed anything.
bool drop_foreign_bits(int fd, const struct stat& info) {
  if (info.st_uid != ::geteuid() || (info.st_mode & kForeignBits) == 0) return false;
  return ::fchmod(fd, info.st_mode & 07700 & ~kForeignBits) == 0;
}

// How often a level is looked at again when it changes under the look (made or removed by
// someone else meanwhile).
constexpr int kLevelAttempts = 4;

// "IO error: {folder}: {the system's text}".
AppError level_error(const std::filesystem::path& level, int error) {
  return AppError::io(fmt::format("{}: {}", level.string(), std::generic_category().message(error)));
}

// Opens (and when needed makes) the level `name` below `parent`, the program's own folder.
std::expected<UniqueFd, AppError> open_work_level(int parent, const std::string& name,
                                                    const std::filesystem::path& level) {
  for (int attempt = 0; attempt < kLevelAttempts; ++attempt) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
      struct stat info {};
      if (::fstat(fd.get(), &info) != 0) return std::unexpected(level_error(level, errno));
      if (info.st_uid != ::geteuid()) {
        return std::unexpected(AppError::io(
            fmt::format("The working folder {} belongs to another user. Remove it and try again.", level.string())));
      }
      if ((info.st_mode & 07777) != kPrivateMode && ::fchmod(fd.get(), kPrivateMode) != 0) {
        return std::unexpected(level_error(level, errno));
      }
      return fd;
    }
    const int opened = errno;
    if (opened == ENOENT) {
      if (::mkdirat(parent, name.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
        return std::unexpected(level_error(level, errno));
      }
      continue;
    }
    if (opened != ELOOP && opened != ENOTDIR) return std::unexpected(level_error(level, opened));
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(level_error(level, errno));
    }
    if (!S_ISLNK(info.st_mode)) {
      return std::unexpected(AppError::io(
          fmt::format("The working folder {} is not a folder. Remove it and try again.", level.string())));
    }
    // A link in the folder's place: the link goes, never what it points at.
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(level_error(level, errno));
    }
  }
  return std::unexpected(level_error(level, EAGAIN));
}

}  // namespace

std::error_code create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path level;
  for (const auto& part : dir) {
    level /= part;
    if (part.empty() || level == level.root_path()) continue;
    if (::mkdir(level.c_str(), kPrivateMode) != 0 && errno != EEXIST) return errno_code();
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return errno_code();
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::expected<TightenReport, std::error_code> tighten_private_folder(const std::filesystem::path& dir) {
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(errno_code());
  TightenReport report;
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return std::unexpected(errno_code());
  // The folder first: once it is closed to others, nobody else can swap its entries meanwhile.
  report.folder_changed = drop_foreign_bits(folder.get(), info);

  auto opened = open_listing(folder.get());
  if (!opened) return std::unexpected(opened.error());
  const UniqueDir listing = std::move(*opened);
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat entry_info {};
    // Looked at without following links, and opened only when it is a regular file, so that a
    // pipe or a device is never opened.
    if (::fstatat(folder.get(), name.c_str(), &entry_info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(entry_info.st_mode) || entry_info.st_uid != ::geteuid() || (entry_info.st_mode & kForeignBits) == 0) {
      continue;
    }
    UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) continue;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (drop_foreign_bits(file.get(), opened)) ++report.files_changed;
  }
  return report;
}

std::expected<TightenReport, std::error_code> prepare_private_folder(const std::filesystem::path& dir) {
  if (auto error = create_private_directories(dir)) return std::unexpected(error);
  return tighten_private_folder(dir);
}

std::expected<void, AppError> prepare_work_folder(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative) {
  if (auto error = create_private_directories(root)) return std::unexpected(level_error(root, error.value()));
  UniqueFd parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return std::unexpected(level_error(root, errno));
  std::filesystem::path level = root;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    level /= part;
    if (name == ".." || part.has_root_path()) return std::unexpected(level_error(level, EINVAL));
    auto child = open_work_level(parent.get(), name, level);
    if (!child) return std::unexpected(std::move(child.error()));
    parent = std::move(*child);
  }
  return {};
}

std::expected<void, AppError> prepare_work_folder(const std::filesystem::path& folder) {
  return prepare_work_folder(folder.parent_path(), folder.filename());
}

}  // namespace quelt
