#pragma once
// Small file helpers of the credential and profile stores.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace quelt::credentials {

/// The whole content of `path`, or the system's error.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

/// An exclusive `flock` on a lock file (created owner-only when missing), held while alive.
class FileLock {
 public:
  /// Blocks until the lock is held; the system's error when the file cannot be opened or locked.
  static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path);
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quelt::credentials
