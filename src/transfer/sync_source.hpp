#pragma once
// The file-system side of folder sync: the scan that finds and fingerprints every file below a
// folder (SHA-256 and MD5 in one pass), and the re-read at upload time that copies a previewed
// file into a private temporary file while proving it still has the previewed bytes. Files are
// opened only below an open folder descriptor, one plain name at a time and never through a
// link, so a relative path can never reach outside the folder. Everything here blocks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/transfer_job.hpp"
#include "transfer/folder_walk.hpp"

namespace quelt::transfer {

/// Files one scan accepts (folders do not count).
inline constexpr std::size_t kMaxSyncFiles = 10'000;
/// The longest destination key S3 accepts, in bytes.
inline constexpr std::size_t kMaxObjectKeyBytes = 1'024;
/// How long one scan, or one verification, may take.
inline constexpr std::chrono::seconds kSyncReadDeadline{300};
/// Bytes read at once while hashing.
inline constexpr std::size_t kSyncReadBuffer = 1'048'576;

/// One local file found by a scan.
struct SyncCandidate {
  /// `root` canonical, `relative` plain names, `sha256`, `size`; `previewed_this_run` true;
  /// no profile identity or expected ETag yet.
  records::SyncSource source;
  /// The prefix, then `relative` joined with "/".
  std::string key;
  /// 32 lower-case hexadecimal digits.
  std::string md5;
};

/// The digests of one read.
struct FileDigests {
  std::string sha256;
  std::uint64_t size = 0;
  std::string md5;
};

/// Every regular file below the absolute `folder`, sorted by key bytes (stable). `IoError`:
/// "Choose an absolute folder path, not a symbolic link", "The folder contains a symbolic link.
/// Select a folder without links.", "Sync is limited to 10,000 files. Choose a smaller folder.",
/// "Sync filenames must be valid Unicode", "A destination key exceeds S3's 1,024-byte limit",
/// "Local scan timed out", the errors of `open_sync_source_file` and `hash_sync_file`, and the
/// system's text.
std::expected<std::vector<SyncCandidate>, AppError> scan_sync_folder(const std::filesystem::path& folder,
                                                                     std::string_view prefix,
                                                                     std::chrono::seconds deadline = kSyncReadDeadline);

/// Opens the regular file at `relative` below `folder` for reading, each component a plain name
/// opened without following links. `IoError` "Invalid relative sync path", "Sync accepts regular
/// files only", "Sync source is not a regular file", or the system's text.
std::expected<UniqueFd, AppError> open_sync_source_file(int folder, const std::filesystem::path& relative);

/// Reads `file` to its end in `kSyncReadBuffer` pieces, hashing and (with `copy`) writing every
/// byte to `copy`. `IoError` "Local sync scan timed out. Choose a smaller folder." once
/// `deadline` passes, "Transfer cancelled" on `stop`, or the system's text. Closes `file`.
std::expected<FileDigests, AppError> hash_sync_file(UniqueFd file, std::optional<int> copy,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::stop_token stop = {});

/// A private temporary file (created exclusively, owner-only); dropping it deletes it.
class SyncTempCopy {
 public:
  SyncTempCopy(std::filesystem::path path, UniqueFd fd) noexcept : path_(std::move(path)), fd_(std::move(fd)) {}
  SyncTempCopy(SyncTempCopy&& other) noexcept;
  SyncTempCopy& operator=(SyncTempCopy&& other) = delete;
  SyncTempCopy(const SyncTempCopy&) = delete;
  SyncTempCopy& operator=(const SyncTempCopy&) = delete;
  ~SyncTempCopy();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

/// Creates a new `SyncTempCopy` in `folder` (none: the system's temporary folder).
std::expected<SyncTempCopy, AppError> make_sync_temp_copy(const std::optional<std::filesystem::path>& folder = {});

/// Copies the previewed file into a new temporary file while hashing it, within
/// `kSyncReadDeadline`; gives the copy when size and SHA-256 are still those of `source`, else
/// `IoError` "Local file changed since preview. Preview the folder again before syncing.". The
/// copy is removed on every failure and on `stop`.
std::expected<SyncTempCopy, AppError> verify_sync_source(const records::SyncSource& source, std::stop_token stop = {},
                                                         const std::optional<std::filesystem::path>& temp_folder = {});

}  // namespace quelt::transfer
