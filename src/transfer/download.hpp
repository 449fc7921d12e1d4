#pragma once
// Where every download writes: a temporary file beside the target, moved to the target name only
// after all data is written and on disk, so a half-written download never shows under the
// target name and an abandoned one leaves nothing behind.
//
// Two stages. `validate_download_path` (or `open_destination_folder` + `new_download_destination`
// for the files of a folder download) checks the target and opens its folder once; the
// `DownloadDestination` keeps that folder open and can be opened any number of times. When the
// data is about to arrive, `open_download_destination` makes a `DownloadTarget`:
//
//   auto target = open_download_destination(destination);
//   write_download_chunk(*target, bytes) ...;   // any number of times, in order
//   finish_download_file(*target);              // data forced to disk, file closed
//   commit_download(std::move(*target));        // moved into place
//
// A target dropped anywhere before its commit closes and deletes its temporary file. Written
// data is handed to the disk in windows of 8 MiB as it arrives, so the closing fsync waits for
// the last window only, not for the whole file.
//
// Every file operation after the folder was opened is made relative to its open descriptor
// (`openat`, `mkdirat`, `renameat2`, `unlinkat`), and names are plain names only, each component
// opened without following links: whatever a name holds, or however the folder's path is changed
// meanwhile, a download cannot land outside the folder that was opened. Temporary files are
// created for the owner only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/app_error.hpp"

namespace quelt::transfer {

/// Temporary files are ".quelt-data-" + a random version-4 UUID + ".part".
inline constexpr std::string_view kDownloadTempPrefix = ".quelt-data-";
inline constexpr std::string_view kDownloadTempSuffix = ".part";

/// What went wrong, as the callers tell it apart.
enum class DownloadErrorKind {
  InvalidInput,   // "Invalid download destination", "Choose a download directory", "Choose a download filename"
  AlreadyExists,  // "The download destination already exists"
  Other,          // "Download is closed", "Download has not finished writing"
  System,         // a file-system call failed; `code` holds its error
};

/// An I/O failure of a download. Its `message` is what the user reads (behind the `IoError`
/// prefix): the texts above, or the system's text of `code`.
struct DownloadError {
  DownloadErrorKind kind = DownloadErrorKind::Other;
  std::string message;
  std::error_code code;

  static DownloadError system(std::error_code code);
  [[nodiscard]] AppError to_app_error() const { return AppError::io(message); }
};

/// An open folder descriptor, closed when the last owner lets go.
class DirectoryHandle {
 public:
  explicit DirectoryHandle(int fd) noexcept : fd_(fd) {}
  ~DirectoryHandle();
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_;
};
using SharedDirectory = std::shared_ptr<const DirectoryHandle>;

/// The checked target of a download: a folder held open and a name below it. Immutable; copies
/// (a job and its retries) share the folder.
struct DownloadDestination {
  SharedDirectory folder;
  /// Plain names: subfolders below `folder`, then the file name.
  std::vector<std::string> name;
  bool overwrite = false;
};

/// One attempt at writing a destination: the open temporary file until it is finished, then the
/// finished file waiting for its commit. Owned by one task; move-only.
class DownloadTarget {
 public:
  DownloadTarget(DownloadTarget&& other) noexcept;
  DownloadTarget& operator=(DownloadTarget&& other) noexcept;
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;
  /// Removes the temporary file unless the target was committed.
  ~DownloadTarget();

  /// ".quelt-data-{uuid}.part", in the folder of the target name.
  [[nodiscard]] const std::string& temporary_name() const noexcept { return temporary_name_; }
  [[nodiscard]] const std::string& file_name() const noexcept { return file_name_; }
  /// Whether `finish_download_file` has succeeded (the file is closed and on disk).
  [[nodiscard]] bool finished() const noexcept { return !file_open_; }

 private:
  DownloadTarget(std::string temporary_name, std::string file_name, int file_fd, int folder_fd,
                 bool overwrite) noexcept;
  void release() noexcept;

  std::string temporary_name_;
  std::string file_name_;
  int file_fd_ = -1;
  bool file_open_ = false;
  int folder_fd_ = -1;
  bool overwrite_ = false;
  // Bytes written, and how many of them the disk has been asked to take (see
  // `write_download_chunk`).
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;

  friend std::expected<DownloadTarget, DownloadError> open_download_destination(const DownloadDestination&);
  friend std::expected<void, DownloadError> write_download_chunk(DownloadTarget&, std::span<const char>);
  friend std::expected<void, DownloadError> finish_download_file(DownloadTarget&);
  friend std::expected<void, DownloadError> commit_download(DownloadTarget&&);
  friend void remove_download_temp_file(DownloadTarget&) noexcept;
};

/// Removes what downloads cut off by a kill left in `folder`: regular files of this user named
/// ".quelt-data-{uuid}.part" exactly, never a link, a folder or any other name. For the folders
/// of the downloads that a start finds interrupted, before any download of the start runs (a
/// running download's file has the same form). Gives how many files were removed; a folder that
/// cannot be read removes none.
std::size_t remove_stale_download_temp_files(const std::filesystem::path& folder) noexcept;

/// The destination of a single download at `path`: its folder opened (it must exist; nothing is
/// created) and its last component as the name. "Choose a download directory" for a path without
/// a folder part (a bare name, the root), "Choose a download filename" for one without a file
/// name, "Invalid download destination" for "." or "..".
std::expected<DownloadDestination, DownloadError> validate_download_path(const std::filesystem::path& path,
                                                                         bool overwrite);

/// Opens an existing folder (not through a link at its last component) to be shared.
std::expected<SharedDirectory, DownloadError> open_destination_folder(const std::filesystem::path& path);

/// A destination of `name` below `folder`; "Invalid download destination" when the name is empty,
/// rooted, or holds "." or ".." components.
std::expected<DownloadDestination, DownloadError> new_download_destination(SharedDirectory folder,
                                                                           const std::filesystem::path& name,
                                                                           bool overwrite);

/// Creates the missing subfolders of the name below the folder, refuses an existing target
/// without overwrite ("The download destination already exists") and creates the temporary file.
std::expected<DownloadTarget, DownloadError> open_download_destination(const DownloadDestination& destination);

/// Appends `bytes` to the temporary file; "Download is closed" once finished.
std::expected<void, DownloadError> write_download_chunk(DownloadTarget& target, std::span<const char> bytes);

/// Forces the data to disk and closes the file; "Download is closed" once finished. On a failure
/// the file stays open, so the commit refuses it.
std::expected<void, DownloadError> finish_download_file(DownloadTarget& target);

/// Moves the finished file to its name: without overwrite by a rename that never replaces (a
/// file that appeared since the open makes it fail with the system's error), with overwrite
/// replacing. "Download has not finished writing" before a successful finish. The temporary
/// file is gone afterwards, whatever the outcome.
std::expected<void, DownloadError> commit_download(DownloadTarget&& target);

/// Closes the file if open and deletes the temporary file; a failure is only logged.
void remove_download_temp_file(DownloadTarget& target) noexcept;

}  // namespace quelt::transfer
