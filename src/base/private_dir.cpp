#include "base/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace quelt {
namespace {

constexpr mode_t kFolderMode = static_cast<mode_t>(kPrivateFolderMode);
// The permission bits of the group and of others.
constexpr mode_t kForeignBits = S_IRWXG | S_IRWXO;

std::error_code last_error() { return {errno, std::generic_category()}; }

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Takes the foreign bits off an open file or folder of ours; true when it changed anything.
bool drop_foreign_bits(int fd, const struct stat& info) {
  if (info.st_uid != ::geteuid() || (info.st_mode & kForeignBits) == 0) return false;
  return ::fchmod(fd, info.st_mode & 07700 & ~kForeignBits) == 0;
}

}  // namespace

std::error_code create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path level;
  for (const auto& part : dir) {
    level /= part;
    if (part.empty() || level == level.root_path()) continue;
    if (::mkdir(level.c_str(), kFolderMode) != 0 && errno != EEXIST) return last_error();
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return last_error();
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::expected<TightenReport, std::error_code> tighten_private_folder(const std::filesystem::path& dir) {
  Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(last_error());
  TightenReport report;
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return std::unexpected(last_error());
  // The folder first: once it is closed to others, nobody else can swap its entries meanwhile.
  report.folder_changed = drop_foreign_bits(folder.get(), info);

  const int listing_fd = ::dup(folder.get());
  if (listing_fd < 0) return std::unexpected(last_error());
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listing_fd));
  if (!listing) {
    const auto error = last_error();
    ::close(listing_fd);
    return std::unexpected(error);
  }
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
    Descriptor file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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

}  // namespace quelt
