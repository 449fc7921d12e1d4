#include "transfer/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/app_error.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"

namespace quelt::transfer {
namespace {

constexpr std::string_view kInvalidDestination = "Invalid download destination";
constexpr std::string_view kChooseDirectory = "Choose a download directory";
constexpr std::string_view kChooseFilename = "Choose a download filename";
constexpr std::string_view kAlreadyExists = "The download destination already exists";
constexpr std::string_view kClosed = "Download is closed";
constexpr std::string_view kNotFinished = "Download has not finished writing";
// Written data is handed to the disk in windows of this size.
constexpr std::uint64_t kWritebackWindow = 8 * 1024 * 1024;

DownloadError error(DownloadErrorKind kind, std::string_view message) { return {kind, std::string(message), {}}; }

std::shared_ptr<spdlog::logger> download_log() { return log::get("quelt_data_lib::transfer::download"); }

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A plain name: not empty, not "." or "..", no separator and no NUL.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Opens (creating when missing) the subfolder `name` below `parent`, never through a link.
std::expected<int, std::error_code> open_child_folder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_code());
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  return fd;
}

// ".quelt-data-" + a version-4 UUID + ".part": the form `open_download_destination` gives.
bool is_download_temp_name(std::string_view name) {
  if (!name.starts_with(kDownloadTempPrefix) || !name.ends_with(kDownloadTempSuffix)) return false;
  name.remove_prefix(kDownloadTempPrefix.size());
  name.remove_suffix(kDownloadTempSuffix.size());
  return is_uuid_v4_text(name);
}

}  // namespace

DownloadError DownloadError::system(std::error_code code) { return {DownloadErrorKind::System, code.message(), code}; }

DirectoryHandle::~DirectoryHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- DownloadTarget ----------------------------------------------------------------------------

DownloadTarget::DownloadTarget(std::string temporary_name, std::string file_name, int file_fd, int folder_fd,
                               bool overwrite) noexcept
    : temporary_name_(std::move(temporary_name)),
      file_name_(std::move(file_name)),
      file_fd_(file_fd),
      file_open_(true),
      folder_fd_(folder_fd),
      overwrite_(overwrite) {}

DownloadTarget::DownloadTarget(DownloadTarget&& other) noexcept
    : temporary_name_(std::move(other.temporary_name_)),
      file_name_(std::move(other.file_name_)),
      file_fd_(std::exchange(other.file_fd_, -1)),
      file_open_(std::exchange(other.file_open_, false)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      overwrite_(other.overwrite_),
      written_(other.written_),
      writeback_from_(other.writeback_from_) {}

DownloadTarget& DownloadTarget::operator=(DownloadTarget&& other) noexcept {
  if (this != &other) {
    release();
    temporary_name_ = std::move(other.temporary_name_);
    file_name_ = std::move(other.file_name_);
    file_fd_ = std::exchange(other.file_fd_, -1);
    file_open_ = std::exchange(other.file_open_, false);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    overwrite_ = other.overwrite_;
    written_ = other.written_;
    writeback_from_ = other.writeback_from_;
  }
  return *this;
}

DownloadTarget::~DownloadTarget() { release(); }

void DownloadTarget::release() noexcept {
  if (folder_fd_ < 0) return;  // moved from, or already released
  remove_download_temp_file(*this);
  close_fd(folder_fd_);
}

// ---- The destination ---------------------------------------------------------------------------

std::expected<SharedDirectory, DownloadError> open_destination_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DownloadError::system(errno_code()));
  return std::make_shared<const DirectoryHandle>(fd);
}

std::expected<DownloadDestination, DownloadError> new_download_destination(SharedDirectory folder,
                                                                           const std::filesystem::path& name,
                                                                           bool overwrite) {
  if (name.empty() || name.has_root_path()) {
    return std::unexpected(error(DownloadErrorKind::InvalidInput, kInvalidDestination));
  }
  std::vector<std::string> components;
  for (const auto& part : name) {
    components.push_back(part.string());
  }
  // A trailing separator leaves an empty last component: a name without a file name, which the
  // open refuses with its own message. Every other component must be a plain name.
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    if (last && components[i].empty() && components.size() > 1) continue;
    if (!is_plain_name(components[i])) {
      return std::unexpected(error(DownloadErrorKind::InvalidInput, kInvalidDestination));
    }
  }
  return DownloadDestination{std::move(folder), std::move(components), overwrite};
}

std::expected<DownloadDestination, DownloadError> validate_download_path(const std::filesystem::path& path,
                                                                         bool overwrite) {
  if (!path.has_relative_path() || path.parent_path().empty()) {
    return std::unexpected(error(DownloadErrorKind::InvalidInput, kChooseDirectory));
  }
  const auto file_name = path.filename();
  if (file_name.empty()) return std::unexpected(error(DownloadErrorKind::InvalidInput, kChooseFilename));
  auto folder = open_destination_folder(path.parent_path());
  if (!folder) return std::unexpected(std::move(folder.error()));
  return new_download_destination(std::move(*folder), file_name, overwrite);
}

std::expected<DownloadTarget, DownloadError> open_download_destination(const DownloadDestination& destination) {
  if (!destination.folder || destination.name.empty()) {
    return std::unexpected(error(DownloadErrorKind::InvalidInput, kInvalidDestination));
  }
  // The folder of the file: the destination's own (a duplicate, so the target owns it), or its
  // subfolders opened one plain name at a time.
  int folder = ::fcntl(destination.folder->fd(), F_DUPFD_CLOEXEC, 0);
  if (folder < 0) return std::unexpected(DownloadError::system(errno_code()));
  for (std::size_t i = 0; i + 1 < destination.name.size(); ++i) {
    auto next = open_child_folder(folder, destination.name[i]);
    close_fd(folder);
    if (!next) return std::unexpected(DownloadError::system(next.error()));
    folder = *next;
  }

  const std::string& file_name = destination.name.back();
  if (file_name.empty()) {
    close_fd(folder);
    return std::unexpected(error(DownloadErrorKind::InvalidInput, kChooseFilename));
  }
  if (!destination.overwrite) {
    // Anything under the name counts, a link (even a dangling one) included.
    struct stat existing {};
    if (::fstatat(folder, file_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      close_fd(folder);
      return std::unexpected(error(DownloadErrorKind::AlreadyExists, kAlreadyExists));
    }
  }

  auto uuid = try_random_uuid_v4();
  if (!uuid) {
    close_fd(folder);
    return std::unexpected(DownloadError::system(uuid.error()));
  }
  std::string temporary = std::string(kDownloadTempPrefix) + *uuid + std::string(kDownloadTempSuffix);
  const int file = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) {
    const auto code = errno_code();
    close_fd(folder);
    return std::unexpected(DownloadError::system(code));
  }
  return DownloadTarget(std::move(temporary), file_name, file, folder, destination.overwrite);
}

// ---- Writing -----------------------------------------------------------------------------------

std::expected<void, DownloadError> write_download_chunk(DownloadTarget& target, std::span<const char> bytes) {
  if (!target.file_open_) return std::unexpected(error(DownloadErrorKind::Other, kClosed));
  while (!bytes.empty()) {
    const ssize_t n = ::write(target.file_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DownloadError::system(errno_code()));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    target.written_ += static_cast<std::uint64_t>(n);
  }
  // The disk starts on each written window at once instead of at the closing fsync, so the
  // network and the disk overlap and the fsync waits only for the last window. The call only
  // queues the write-out; a failure of it is not an error here (the fsync reports any).
  if (target.written_ - target.writeback_from_ >= kWritebackWindow) {
    (void)::sync_file_range(target.file_fd_, static_cast<off_t>(target.writeback_from_),
                            static_cast<off_t>(target.written_ - target.writeback_from_), SYNC_FILE_RANGE_WRITE);
    target.writeback_from_ = target.written_;
  }
  return {};
}

std::expected<void, DownloadError> finish_download_file(DownloadTarget& target) {
  if (!target.file_open_) return std::unexpected(error(DownloadErrorKind::Other, kClosed));
  if (::fsync(target.file_fd_) != 0) return std::unexpected(DownloadError::system(errno_code()));
  const int fd = std::exchange(target.file_fd_, -1);
  if (::close(fd) != 0) {
    // The descriptor is gone, but the data may not be whole: the target stays unfinished, so the
    // commit refuses it and the release deletes it.
    return std::unexpected(DownloadError::system(errno_code()));
  }
  target.file_open_ = false;
  return {};
}

std::expected<void, DownloadError> commit_download(DownloadTarget&& moved) {
  DownloadTarget target(std::move(moved));  // released on return, whatever the outcome
  if (target.file_open_) return std::unexpected(error(DownloadErrorKind::Other, kNotFinished));
  const int folder = target.folder_fd_;
  const char* from = target.temporary_name_.c_str();
  const char* to = target.file_name_.c_str();
  const int renamed = target.overwrite_ ? ::renameat(folder, from, folder, to)
                                        : ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
  if (renamed != 0) return std::unexpected(DownloadError::system(errno_code()));
  // The rename itself to disk; a failure here loses nothing that is not already in place.
  (void)::fsync(folder);
  return {};
}

std::size_t remove_stale_download_temp_files(const std::filesystem::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return 0;
  }
  // The names first, then the removals: a folder is not changed while it is read.
  std::vector<std::string> stale;
  try {
    while (const dirent* entry = ::readdir(listing)) {
      if (is_download_temp_name(entry->d_name)) stale.emplace_back(entry->d_name);
    }
  } catch (...) {
    stale.clear();
  }
  const uid_t self = ::geteuid();
  std::size_t removed = 0;
  for (const auto& name : stale) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(listing);  // closes `fd`
  if (removed > 0) {
    try {
      download_log()->info("Removed {} temporary file(s) of interrupted downloads", removed);
    } catch (...) {
    }
  }
  return removed;
}

void remove_download_temp_file(DownloadTarget& target) noexcept {
  if (target.file_fd_ >= 0) close_fd(target.file_fd_);
  target.file_open_ = false;
  if (target.folder_fd_ < 0 || target.temporary_name_.empty()) return;
  if (::unlinkat(target.folder_fd_, target.temporary_name_.c_str(), 0) != 0 && errno != ENOENT) {
    const auto code = errno_code();
    try {
      download_log()->warn("Could not remove download temporary file: {}", code.message());
    } catch (...) {
    }
  }
}

}  // namespace quelt::transfer
