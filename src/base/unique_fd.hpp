#pragma once
// Owned file descriptors and open folder listings, closed when dropped. Header only; used on any
// thread (one owner at a time).

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <system_error>
#include <utility>

namespace quelt {

/// An owned file descriptor, closed when dropped; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Gives up ownership.
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes what it holds and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// Closes an open folder listing (`fdopendir`, `opendir`).
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

/// A listing of the open folder `folder` on a descriptor of its own (`folder` stays open).
inline std::expected<UniqueDir, std::error_code> open_listing(int folder) {
  const int listing_fd = ::dup(folder);
  if (listing_fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  UniqueDir listing(::fdopendir(listing_fd));
  if (!listing) {
    const std::error_code error(errno, std::generic_category());
    ::close(listing_fd);
    return std::unexpected(error);
  }
  return listing;
}

}  // namespace quelt
